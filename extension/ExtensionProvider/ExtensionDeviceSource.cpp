/*
 * Sets up and describes the virtual camera device whose frames the pump sends. The constructor
 * builds, in order of dependence, the card text style, the device, the video description, the
 * pixel-buffer pool and the stream. From then on the ticks on _timerQueue reuse the text style and
 * replace _videoDescription for each picture, so the description must match the picture about to
 * be sent.
 */
#include "extension/ExtensionProvider/ExtensionDeviceSource.h"

#include "extension/ExtensionProvider/FatalError.h"
#include "extension/ExtensionProvider/StatusCardStyle.h"
#include "extension/link/NetworkLayer.h"
#include "extension/link/PictureReceiver.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"
#include "platform/graphics/NSAttributedString.h"
#include "platform/os/log.h"

namespace {

const char* const kDeviceName = "Camera (Velmo Rooom Device)";
const char* const kStreamName = "VelmoRoomDevice.Video";
const char* const kDeviceModel = "VelmoRoomDevice Model";
constexpr std::int64_t kTransportTypeVirtual = 0x76697274;  // 'virt'
// The code that makes received frames and status cards passes 1280 and 720 as literals, so a
// change of size has to be made there too.
constexpr SInt32 kWidth = 1280;
constexpr SInt32 kHeight = 720;

}  // namespace

ExtensionDeviceSource::ExtensionDeviceSource() : ExtensionDeviceSource(NetworkLayer::shared()) {}

// The queue is serial, which lets the ticks use their state without locks. The device gets a
// reference to this object while it is still being built.
ExtensionDeviceSource::ExtensionDeviceSource(NetworkLayer& link)
    : _timerQueue(
          dispatch_queue_create("timerQueue", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                                                      QOS_CLASS_USER_INTERACTIVE, 0))),
      _formatType(kCVPixelFormatType_422YpCbCr8),
      link_(link) {
  paragraphStyle = NSMutableParagraphStyle::create();
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN ExtensionDeviceSource init ");
  paragraphStyle->setAlignment(NSTextAlignmentCenter);

  textFontAttributes = cf::adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 3, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(textFontAttributes.get(), NSFontAttributeName, textFont());
  CFDictionarySetValue(textFontAttributes.get(), NSForegroundColorAttributeName, textColor());
  CFDictionarySetValue(textFontAttributes.get(), NSParagraphStyleAttributeName, paragraphStyle.get());

  // The ids are made afresh here and for the stream below, so they differ from one construction to
  // the next.
  auto deviceID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
  device = std::make_shared<CMIOExtensionDevice>(kDeviceName, deviceID.get(), std::nullopt, *this);

  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, _formatType, kWidth, kHeight, nullptr, _videoDescription.put());
  auto attributes = pixelBufferAttributes(CMFormatDescriptionGetMediaSubType(_videoDescription.get()));
  // fillFrame() starts no timer when this pool is missing.
  CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), _bufferPool.put());

  // Both frame durations are 1/60 s, the same rate as the pump's tick interval.
  auto streamFormat = std::make_shared<CMIOExtensionStreamFormat>(_videoDescription.get(), CMTimeMake(1, 60),
                                                                  CMTimeMake(1, 60), std::nullopt);
  auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
  _streamSource = std::make_unique<ExtensionStreamSource>(kStreamName, streamID.get(), streamFormat, device, link_);
  NSError error;
  if (!device->addStream(_streamSource->stream, &error)) {
    fatalError("Failed to add stream: " + error.localizedDescription);
  }
}

ExtensionDeviceSource::~ExtensionDeviceSource() {
  // The timer's handler holds only a weak reference, so a running timer does not keep this object
  // alive; a tick that fires late finds nothing to lock and returns.
  if (_timer) dispatch_source_cancel(_timer);
}

CMIOExtensionPropertySet ExtensionDeviceSource::availableProperties() {
  return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel};
}

std::optional<CMIOExtensionDeviceProperties> ExtensionDeviceSource::deviceProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  // Starts empty and gains only the properties asked for.
  CMIOExtensionDeviceProperties deviceProperties{CMIOExtensionPropertyStateDictionary{}};
  if (properties.contains(CMIOExtensionPropertyDeviceTransportType)) {
    deviceProperties.setTransportType(kTransportTypeVirtual);
  }
  if (properties.contains(CMIOExtensionPropertyDeviceModel)) deviceProperties.setModel(kDeviceModel);
  return deviceProperties;
}

// The values are dropped and success is reported.
bool ExtensionDeviceSource::setDeviceProperties(const CMIOExtensionDeviceProperties&, NSError*) { return true; }

cf::Ref<CFDictionaryRef> ExtensionDeviceSource::pixelBufferAttributes(OSType pixelFormat) {
  return pictureAttributes(pixelFormat);
}

// Frames are '2vuy' and cards 'BGRA', so a tick calls this before frameTick() wraps its picture in
// a sample buffer with _videoDescription. A kept card needs it too, since a frame may have changed
// the description.
bool ExtensionDeviceSource::rebuildVideoDescription(OSType codecType) {
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, codecType, kWidth, kHeight, nullptr, _videoDescription.put());
  return static_cast<bool>(_videoDescription);
}
