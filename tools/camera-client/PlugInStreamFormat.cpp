/*
 * Asks a plug-in stream for its format description and its frame rate, one property after the
 * other. The two answers are independent: if one fails, its field stays empty and the other is
 * still read.
 */
#include "tools/camera-client/PlugInStreamFormat.h"

#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"

namespace velmo::camera {

PlugInStreamFormat PlugInStreamFormat::read(const cmio::LoadedPlugIn& plugIn, CMIOObjectID stream) {
  PlugInStreamFormat format;
  const CMIOObjectPropertyAddress formatAddress{kCMIOStreamPropertyFormatDescription, kCMIOObjectPropertyScopeGlobal,
                                                kCMIOObjectPropertyElementMain};
  CFTypeRef description = nullptr;
  UInt32 used = 0;
  // Accepts the answer only if the call succeeds, fills exactly one pointer and that pointer is
  // not null.
  if (plugIn.getPropertyData(stream, formatAddress, sizeof description, &used, &description) == 0 &&
      used == sizeof description && description) {
    // The property hands over a reference, which is released once the values are copied out.
    auto owned = cf::adopt(static_cast<CMFormatDescriptionRef>(description));
    const auto dimensions = CMVideoFormatDescriptionGetDimensions(owned.get());
    format.picture = Picture{CMFormatDescriptionGetMediaSubType(owned.get()), dimensions.width, dimensions.height};
  }
  const CMIOObjectPropertyAddress rateAddress{kCMIOStreamPropertyFrameRate, kCMIOObjectPropertyScopeGlobal,
                                              kCMIOObjectPropertyElementMain};
  Float64 rate = 0;
  if (plugIn.getPropertyData(stream, rateAddress, sizeof rate, &used, &rate) == 0 && used == sizeof rate) {
    format.framesPerSecond = rate;
  }
  return format;
}

}  // namespace velmo::camera
