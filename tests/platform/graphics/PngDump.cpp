/*
 * Copies a test bitmap's colour bytes into packed RGB rows and writes them through libpng,
 * dropping the alpha byte. Nothing is converted or written unless the environment names a folder,
 * and that folder must already exist.
 */
#include "PngDump.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace graphics_test {

bool dumpPng(const TestBitmap& bitmap, const std::string& name) {
  const char* folder = std::getenv("VELMO_GRAPHICS_PNG_DIR");
  if (!folder) return false;
  const std::size_t width = bitmap.width();
  const std::size_t height = bitmap.height();
  // Byte order and alpha position together fix the channel offsets: kBGRASkipFirst is
  // little-endian with alpha first, giving 2, 1, 0 for R, G, B, while kARGBPremultipliedFirst
  // gives 1, 2, 3.
  const bool little = (bitmap.info() & kCGBitmapByteOrderMask) == kCGBitmapByteOrder32Little;
  const bool alphaFirst = (bitmap.info() & kCGBitmapAlphaInfoMask) == kCGImageAlphaNoneSkipFirst ||
                          (bitmap.info() & kCGBitmapAlphaInfoMask) == kCGImageAlphaPremultipliedFirst;
  // Offsets of R, G, B for the two families of layouts the stand-in offers.
  const int r = alphaFirst ? (little ? 2 : 1) : (little ? 3 : 0);
  const int g = alphaFirst ? (little ? 1 : 2) : (little ? 2 : 1);
  const int b = alphaFirst ? (little ? 0 : 3) : (little ? 1 : 2);

  std::vector<png_byte> rgb(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::array<UInt8, 4> p = bitmap.pixel(x, y);
      png_byte* q = &rgb[(y * width + x) * 3];
      q[0] = p[r];
      q[1] = p[g];
      q[2] = p[b];
    }
  }
  const std::string path = std::string(folder) + "/" + name + ".png";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, which then returns non-zero. The pixel
  // buffer and file handle are created before it, so their destructors still run on the early
  // return.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::size_t y = 0; y < height; ++y) png_write_row(png, &rgb[y * width * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace graphics_test
