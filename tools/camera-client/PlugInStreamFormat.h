#pragma once
// What a loaded plug-in's stream says of its format: the picture's pixel
// format and size (its format description) and its frame rate, each only
// when the plug-in answers. Callers judge the values for their own use.

#include <cstdint>
#include <optional>

#include "platform/coremediaio/plugins/LoadedPlugIn.h"

namespace velmo::camera {

struct PlugInStreamFormat {
  struct Picture {
    FourCharCode mediaSubtype = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  std::optional<Picture> picture;
  std::optional<Float64> framesPerSecond;  // as reported, unchecked

  static PlugInStreamFormat read(const cmio::LoadedPlugIn& plugIn, CMIOObjectID stream);
};

}  // namespace velmo::camera
