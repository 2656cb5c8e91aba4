#include "plugin/ObjectStore.h"

#include <algorithm>
#include <array>
#include <utility>

#include "plugin/NoDestructor.h"

namespace {

// One row of the name table: a four-character code as a 32-bit number with the first character in
// the highest byte. 'clas' is the bytes 0x63, 0x6C, 0x61, 0x73 and so becomes 0x636C6173. The name
// points at a string literal, so nobody frees it.
struct SelectorName {
  CMIOObjectPropertySelector selector;
  const char* name;
};

// Where two constants share a value, the name here is the one returned.
constexpr SelectorName kSelectorNames[] = {
    {0x636C6173, "kCMIOObjectPropertyClass"},                                                // 'clas'
    {0x6F706C67, "kCMIOObjectPropertyCreator"},                                              // 'oplg'
    {0x6C63636E, "kCMIOObjectPropertyElementCategoryName"},                                  // 'lccn'
    {0x6C63686E, "kCMIOObjectPropertyElementName"},                                          // 'lchn'
    {0x6C636E6E, "kCMIOObjectPropertyElementNumberName"},                                    // 'lcnn'
    {0x6C697361, "kCMIOObjectPropertyListenerAdded"},                                        // 'lisa'
    {0x6C697372, "kCMIOObjectPropertyListenerRemoved"},                                      // 'lisr'
    {0x6C6D616B, "kCMIOObjectPropertyManufacturer"},                                         // 'lmak'
    {0x6C6E616D, "kCMIOObjectPropertyName"},                                                 // 'lnam'
    {0x6F776E64, "kCMIOObjectPropertyOwnedObjects"},                                         // 'ownd'
    {0x73746476, "kCMIOObjectPropertyOwner"},                                                // 'stdv'
    {0x79657320, "kCMIOHardwarePropertyAllowScreenCaptureDevices"},                          // 'yes '
    {0x77736364, "kCMIOHardwarePropertyAllowWirelessScreenCaptureDevices"},                  // 'wscd'
    {0x64496E20, "kCMIOHardwarePropertyDefaultInputDevice"},                                 // 'dIn '
    {0x644F7574, "kCMIOHardwarePropertyDefaultOutputDevice"},                                // 'dOut'
    {0x64756964, "kCMIOHardwarePropertyDeviceForUID"},                                       // 'duid'
    {0x64657623, "kCMIOHardwarePropertyDevices"},                                            // 'dev#'
    {0x696E6F74, "kCMIOHardwarePropertyIsInitingOrExiting"},                                 // 'inot'
    {0x70696269, "kCMIOHardwarePropertyPlugInForBundleID"},                                  // 'pibi'
    {0x6D617374, "kCMIOHardwarePropertyProcessIsMaster"},                                    // 'mast'
    {0x736C6570, "kCMIOHardwarePropertySleepingIsAllowed"},                                  // 'slep'
    {0x73627973, "kCMIOHardwarePropertySuspendedBySystem"},                                  // 'sbys'
    {0x756E6C64, "kCMIOHardwarePropertyUnloadingIsAllowed"},                                 // 'unld'
    {0x75736572, "kCMIOHardwarePropertyUserSessionIsActiveOrHeadless"},                      // 'user'
    {0x706D736D, "kCMIODevicePropertyAVCDeviceSignalMode"},                                  // 'pmsm'
    {0x706D6174, "kCMIODevicePropertyAVCDeviceType"},                                        // 'pmat'
    {0x706D6163, "kCMIODevicePropertyCanProcessAVCCommand"},                                 // 'pmac'
    {0x72343232, "kCMIODevicePropertyCanProcessRS422Command"},                               // 'r422'
    {0x66726E64, "kCMIODevicePropertyCanSwitchFrameRatesWithoutFrameDrops"},                 // 'frnd'
    {0x706D6373, "kCMIODevicePropertyClientSyncDiscontinuity"},                              // 'pmcs'
    {0x64666C74, "kCMIODevicePropertyDeviceCanBeDefaultDevice"},                             // 'dflt'
    {0x64696666, "kCMIODevicePropertyDeviceHasChanged"},                                     // 'diff'
    {0x73657272, "kCMIODevicePropertyDeviceHasStreamingError"},                              // 'serr'
    {0x6C69766E, "kCMIODevicePropertyDeviceIsAlive"},                                        // 'livn'
    {0x676F696E, "kCMIODevicePropertyDeviceIsRunning"},                                      // 'goin'
    {0x676F6E65, "kCMIODevicePropertyDeviceIsRunningSomewhere"},                             // 'gone'
    {0x706D6E68, "kCMIODevicePropertyDeviceMaster"},                                         // 'pmnh'
    {0x75696420, "kCMIODevicePropertyDeviceUID"},                                            // 'uid '
    {0x69786E61, "kCMIODevicePropertyExcludeNonDALAccess"},                                  // 'ixna'
    {0x6F696E6B, "kCMIODevicePropertyHogMode"},                                              // 'oink'
    {0x63737264, "kCMIODevicePropertyIIDCCSRData"},                                          // 'csrd'
    {0x69756E73, "kCMIODevicePropertyIIDCInitialUnitSpace"},                                 // 'iuns'
    {0x6C746E63, "kCMIODevicePropertyLatency"},                                              // 'ltnc'
    {0x706C7364, "kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID"},                    // 'plsd'
    {0x706C7564, "kCMIODevicePropertyLinkedCoreAudioDeviceUID"},                             // 'plud'
    {0x646C6F63, "kCMIODevicePropertyLocation"},                                             // 'dloc'
    {0x6D756964, "kCMIODevicePropertyModelUID"},                                             // 'muid'
    {0x706C7567, "kCMIODevicePropertyPlugIn"},                                               // 'plug'
    {0x706D7363, "kCMIODevicePropertySMPTETimeCallback"},                                    // 'pmsc'
    {0x696E7074, "kCMIODevicePropertyScopeInput"},                                           // 'inpt'
    {0x6F757470, "kCMIODevicePropertyScopeOutput"},                                          // 'outp'
    {0x70747275, "kCMIODevicePropertyScopePlayThrough"},                                     // 'ptru'
    {0x736C6179, "kCMIODevicePropertyStreamConfiguration"},                                  // 'slay'
    {0x73746D23, "kCMIODevicePropertyStreams"},                                              // 'stm#'
    {0x73627975, "kCMIODevicePropertySuspendedByUser"},                                      // 'sbyu'
    {0x7472616E, "kCMIODevicePropertyTransportType"},                                        // 'tran'
    {0x76646967, "kCMIODevicePropertyVideoDigitizerComponents"},                             // 'vdig'
    {0x70646364, "kCMIOStreamPropertyCanProcessDeckCommand"},                                // 'pdcd'
    {0x706D636C, "kCMIOStreamPropertyClock"},                                                // 'pmcl'
    {0x6465636B, "kCMIOStreamPropertyDeck"},                                                 // 'deck'
    {0x63756563, "kCMIOStreamPropertyDeckCueing"},                                           // 'cuec'
    {0x64726F70, "kCMIOStreamPropertyDeckDropness"},                                         // 'drop'
    {0x74636F64, "kCMIOStreamPropertyDeckFrameNumber"},                                      // 'tcod'
    {0x6C6F636C, "kCMIOStreamPropertyDeckLocal"},                                            // 'locl'
    {0x74687264, "kCMIOStreamPropertyDeckThreaded"},                                         // 'thrd'
    {0x706D6E32, "kCMIOStreamPropertyDeviceSyncTimeoutInMSec"},                              // 'pmn2'
    {0x73646972, "kCMIOStreamPropertyDirection"},                                            // 'sdir'
    {0x706D6564, "kCMIOStreamPropertyEndOfData"},                                            // 'pmed'
    {0x706F7074, "kCMIOStreamPropertyFirstOutputPresentationTimeStamp"},                     // 'popt'
    {0x70667420, "kCMIOStreamPropertyFormatDescription"},                                    // 'pft '
    {0x70667461, "kCMIOStreamPropertyFormatDescriptions"},                                   // 'pfta'
    {0x6E667274, "kCMIOStreamPropertyFrameRate"},                                            // 'nfrt'
    {0x66727267, "kCMIOStreamPropertyFrameRateRanges"},                                      // 'frrg'
    {0x6E667223, "kCMIOStreamPropertyFrameRates"},                                           // 'nfr#'
    {0x69706C73, "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio"},  // 'ipls'
    {0x6D667274, "kCMIOStreamPropertyMinimumFrameRate"},                                     // 'mfrt'
    {0x706D6E33, "kCMIOStreamPropertyNoDataEventCount"},                                     // 'pmn3'
    {0x706D6E31, "kCMIOStreamPropertyNoDataTimeoutInMSec"},                                  // 'pmn1'
    {0x706D6F71, "kCMIOStreamPropertyOutputBufferQueueSize"},                                // 'pmoq'
    {0x706D6F72, "kCMIOStreamPropertyOutputBufferRepeatCount"},                              // 'pmor'
    {0x706D6F75, "kCMIOStreamPropertyOutputBufferUnderrunCount"},                            // 'pmou'
    {0x6D696666, "kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback"},              // 'miff'
    {0x706D6F73, "kCMIOStreamPropertyOutputBuffersRequiredForStartup"},                      // 'pmos'
    {0x70726664, "kCMIOStreamPropertyPreferredFormatDescription"},                           // 'prfd'
    {0x70726672, "kCMIOStreamPropertyPreferredFrameRate"},                                   // 'prfr'
    {0x736F6E70, "kCMIOStreamPropertyScheduledOutputNotificationProc"},                      // 'sonp'
    {0x7363686E, "kCMIOStreamPropertyStartingChannel"},                                      // 'schn'
    {0x73746D67, "kCMIOStreamPropertyStillImage"},                                           // 'stmg'
    {0x73746674, "kCMIOStreamPropertyStillImageFormatDescriptions"},                         // 'stft'
    {0x7465726D, "kCMIOStreamPropertyTerminalType"},                                         // 'term'
    {0x63656C6D, "kCMIOControlPropertyElement"},                                             // 'celm'
    {0x63736370, "kCMIOControlPropertyScope"},                                               // 'cscp'
    {0x63766172, "kCMIOControlPropertyVariant"},                                             // 'cvar'
};
// Adding or dropping a row stops the build until this count is changed as well, so a row cannot
// disappear unnoticed.
static_assert(std::size(kSelectorNames) == 93);

// Selectors whose data the property log prints as an object with %@. Listing one that holds plain
// bytes would make the log follow those bytes as a pointer; one that is left out is logged as a
// number instead.
constexpr CMIOObjectPropertySelector kBridgedSelectors[] = {
    0x6C63636E,  // kCMIOObjectPropertyElementCategoryName
    0x6C63686E,  // kCMIOObjectPropertyElementName
    0x6C636E6E,  // kCMIOObjectPropertyElementNumberName
    0x6C6D616B,  // kCMIOObjectPropertyManufacturer
    0x6C6E616D,  // kCMIOObjectPropertyName
    0x75696420,  // kCMIODevicePropertyDeviceUID
    0x6D756964,  // kCMIODevicePropertyModelUID
    0x706D636C,  // kCMIOStreamPropertyClock
    0x70667420,  // kCMIOStreamPropertyFormatDescription
    0x70667461,  // kCMIOStreamPropertyFormatDescriptions
};

}  // namespace

// The function-local static is constructed once even when several threads arrive together, and
// NoDestructor keeps the store usable while the process exits.
ObjectStore& ObjectStore::SharedObjectStore() {
  static plugin::NoDestructor<ObjectStore> store;
  return store.get();
}

std::shared_ptr<PropertyObject> ObjectStore::GetObjectWithId(CMIOObjectID objectId) {
  return SharedObjectStore().getObject(objectId);
}

// The pointer is copied while the lock is held, so a registration on another thread cannot free
// the object between the find and the return. Using find instead of operator[] keeps an unknown id
// from adding an empty entry.
std::shared_ptr<PropertyObject> ObjectStore::getObject(CMIOObjectID objectId) const {
  std::lock_guard guard(lock_);
  auto found = objectMap.find(objectId);
  return found == objectMap.end() ? nullptr : found->second;
}

void ObjectStore::setObject(std::shared_ptr<PropertyObject> object, CMIOObjectID objectId) {
  // Declared before the guard and therefore destroyed after it: if this was the last reference to
  // the old object, its destructor runs with the mutex already released and may use the store
  // without deadlocking.
  std::shared_ptr<PropertyObject> replaced;
  std::lock_guard guard(lock_);
  // operator[] makes a null entry for a new id, so the exchange yields null the first time and the
  // earlier object on a later registration. A null object leaves the id mapped to null, which
  // getObject reports just like an unknown id.
  replaced = std::exchange(objectMap[objectId], std::move(object));
}

std::string ObjectStore::StringFromPropertySelector(CMIOObjectPropertySelector selector) {
  // A linear scan that stops at the first match, so the order of the rows matters where two share
  // a value.
  for (const auto& entry : kSelectorNames) {
    if (entry.selector == selector) return entry.name;
  }
  std::string text = "Unknown selector: ";
  // The lowest byte goes first, so the code reads backwards: 'abcd' is 0x61626364 and is appended
  // as "dcba". Bytes are added as they are, printable or not.
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((selector >> shift) & 0xFF);
  return text;
}

// Only the exact selector counts; the scope and element of an address play no part. The name
// selector 0x6C6E616D gives true, while 0x73746D23, a list of stream ids, gives false.
bool ObjectStore::IsBridgedTypeForSelector(CMIOObjectPropertySelector selector) {
  return std::find(std::begin(kBridgedSelectors), std::end(kBridgedSelectors), selector) != std::end(kBridgedSelectors);
}
