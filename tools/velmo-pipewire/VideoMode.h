#pragma once
// The video modes a node offers its consumers, and how one frame of each lies
// in memory. The camera delivers 1280 x 720 UYVY; every other mode is made
// from it by a FrameConverter.
//
// Layouts are what PipeWire consumers and V4L2 readers assume for a single
// block of memory with no row padding:
//   UYVY, YUY2  packed 4:2:2, one plane, rows of 2 * width bytes;
//   NV12        Y' plane (width bytes per row), then one plane of interleaved
//               Cb Cr pairs (width bytes per row, height / 2 rows);
//   I420        Y' plane, then Cb, then Cr (width / 2 bytes per row,
//               height / 2 rows each);
//   MJPG        one baseline JPEG (JFIF, full-range Y'CbCr, 4:2:2) per frame,
//               of varying size up to a stated maximum.
// Every width and height here is even, so no plane needs rounding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::pipewire {

// What the camera delivers, and so what every conversion starts from.
inline constexpr std::uint32_t kCameraWidth = 1280;
inline constexpr std::uint32_t kCameraHeight = 720;

enum class PixelFormat { uyvy, yuy2, nv12, i420, mjpg };

// "UYVY", "YUY2", "NV12", "I420", "MJPG": for messages and logs.
std::string_view formatName(PixelFormat format);

struct VideoMode {
  PixelFormat format = PixelFormat::uyvy;
  std::uint32_t width = kCameraWidth;
  std::uint32_t height = kCameraHeight;
  std::uint32_t fps = 0;
  bool operator==(const VideoMode&) const = default;
};

// "YUY2 640x480 at 30 fps".
std::string describe(const VideoMode& mode);

struct PlaneLayout {
  std::size_t offset = 0;  // from the start of the frame
  std::size_t stride = 0;  // bytes from one row to the next
  std::size_t rows = 0;
};

struct FrameLayout {
  std::size_t planeCount = 0;  // 0 for MJPG: a compressed frame has no rows
  std::array<PlaneLayout, 3> planes{};
  // Bytes of one frame; for MJPG the most one frame can take.
  std::size_t frameSize = 0;
  bool variableSize = false;  // MJPG: each frame says its own size
};

// The layout of one frame of the mode; an all-zero layout for a width or
// height that is zero or odd.
FrameLayout frameLayout(const VideoMode& mode);

// Every mode a node of a camera running at cameraFps offers, in order of
// preference: UYVY at the camera's size and rate first (its frames go out
// as the camera made them), then each format at 1280 x 720, 640 x 480 and
// 640 x 360, each at the camera's rate and, for a camera faster than 30 fps
// whose rate is a multiple of 30, also at 30 fps (every n-th frame).
// Empty for a rate of 0.
std::vector<VideoMode> offeredModes(std::uint32_t cameraFps);

}  // namespace velmo::pipewire
