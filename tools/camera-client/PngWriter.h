#pragma once
// Writes an 8-bit RGB picture as a PNG file (libpng).

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmo::camera {

class PngWriter {
 public:
  // `rgb` holds `height` rows of 3 * width bytes, `rowBytes` apart. On
  // failure nothing usable is left at `path` and *error says why.
  static bool writeRgb(const std::string& path, int width, int height, const std::uint8_t* rgb, std::size_t rowBytes,
                       std::string* error);
};

}  // namespace velmo::camera
