/*
 * Names the pixel formats, works out where the planes of a frame lie and lists the modes to offer
 * for a camera's rate. The functions keep no state, so each result depends on the arguments alone.
 * A mode from offeredModes can be passed to frameLayout, since its sizes are even and not zero.
 */
#include "tools/velmo-pipewire/VideoMode.h"

#include <turbojpeg.h>

namespace velmo::pipewire {

std::string_view formatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::uyvy:
      return "UYVY";
    case PixelFormat::yuy2:
      return "YUY2";
    case PixelFormat::nv12:
      return "NV12";
    case PixelFormat::i420:
      return "I420";
    case PixelFormat::mjpg:
      return "MJPG";
  }
  return "unknown";
}

std::string describe(const VideoMode& mode) {
  return std::string(formatName(mode.format)) + " " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
         " at " + std::to_string(mode.fps) + " fps";
}

FrameLayout frameLayout(const VideoMode& mode) {
  FrameLayout layout;
  const std::size_t w = mode.width, h = mode.height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) return layout;
  switch (mode.format) {
    case PixelFormat::uyvy:
    case PixelFormat::yuy2:
      layout.planeCount = 1;
      layout.planes[0] = {0, 2 * w, h};
      layout.frameSize = 2 * w * h;
      break;
    case PixelFormat::nv12:
      layout.planeCount = 2;
      layout.planes[0] = {0, w, h};
      // For 640x480 the chroma starts at 307200 and adds 640 * 240 = 153600 bytes, 460800 in all.
      layout.planes[1] = {w * h, w, h / 2};
      layout.frameSize = w * h + w * (h / 2);
      break;
    case PixelFormat::i420:
      layout.planeCount = 3;
      layout.planes[0] = {0, w, h};
      layout.planes[1] = {w * h, w / 2, h / 2};
      // For 640x480 Cb starts at 307200 and Cr 320 * 240 = 76800 bytes later, at 384000.
      layout.planes[2] = {w * h + (w / 2) * (h / 2), w / 2, h / 2};
      layout.frameSize = w * h + 2 * (w / 2) * (h / 2);
      break;
    case PixelFormat::mjpg: {
      // The library's own bound for any picture of this size, whatever it
      // shows: a frame never needs more.
      const unsigned long bound = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_422);
      // tjBufSize returns -1 cast to unsigned for arguments it rejects; taken as a size it would
      // be enormous, so the layout stays all zero.
      if (bound == static_cast<unsigned long>(-1)) return layout;
      layout.frameSize = bound;
      layout.variableSize = true;
      break;
    }
  }
  return layout;
}

std::vector<VideoMode> offeredModes(std::uint32_t cameraFps) {
  std::vector<VideoMode> modes;
  if (cameraFps == 0) return modes;
  std::vector<std::uint32_t> rates{cameraFps};
  // A 60 fps camera gets 60 and 30, a 50 fps one only 50; at exactly 30 nothing is added, which
  // avoids a duplicate.
  if (cameraFps > 30 && cameraFps % 30 == 0) rates.push_back(30);
  constexpr PixelFormat kFormats[] = {PixelFormat::uyvy, PixelFormat::yuy2, PixelFormat::nv12, PixelFormat::i420,
                                      PixelFormat::mjpg};
  constexpr std::uint32_t kSizes[][2] = {{kCameraWidth, kCameraHeight}, {640, 480}, {640, 360}};
  // The nesting sets the order of preference: format first, then size, then rate. At 60 fps this
  // gives 5 * 3 * 2 = 30 modes.
  for (const PixelFormat format : kFormats) {
    for (const auto& size : kSizes) {
      for (const std::uint32_t fps : rates) modes.push_back({format, size[0], size[1], fps});
    }
  }
  return modes;
}

}  // namespace velmo::pipewire
