#pragma once
// Pictures into the node's UYVY format. UYVY is the same byte order as the
// camera's '2vuy' (Cb, Y'0, Cr, Y'1 per pixel pair), so live frames are only
// copied row by row. Status cards, drawn as 32-bit BGRA (the extension's) or
// ARGB (the plug-in's), are converted with the recorder's BT.601
// limited-range arithmetic, chroma from the mean colour of each pixel pair.
// Widths are even; rows are `srcStride` and `dstStride` bytes apart.

#include <cstddef>
#include <cstdint>

namespace velmo::pipewire {

void copyUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
              std::size_t dstStride);
void bgraToUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
                std::size_t dstStride);
void argbToUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
                std::size_t dstStride);

}  // namespace velmo::pipewire
