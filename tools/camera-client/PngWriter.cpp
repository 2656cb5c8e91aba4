#include "tools/camera-client/PngWriter.h"

#include <png.h>

#include <cstdio>

namespace velmo::camera {

bool PngWriter::writeRgb(const std::string& path, int width, int height, const std::uint8_t* rgb, std::size_t rowBytes,
                         std::string* error) {
  if (width <= 0 || height <= 0 || rowBytes < 3 * static_cast<std::size_t>(width)) {
    *error = "cannot write a " + std::to_string(width) + "x" + std::to_string(height) + " picture";
    return false;
  }
  // libpng's simplified interface reports errors in `message` rather than by
  // longjmp, so nothing here has to survive a jump.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, rgb, static_cast<png_int_32>(rowBytes), nullptr);
  if (!ok) {
    *error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace velmo::camera
