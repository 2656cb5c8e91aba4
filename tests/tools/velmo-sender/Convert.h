#pragma once
// 2vuy to BGRA as a camera client would convert (BT.601, video range), for
// checking that the stamp survives colour conversion.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmo::sender::test {

inline std::vector<std::uint8_t> toBgra(const std::vector<std::uint8_t>& uyvy, int width = 1280, int height = 720) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const std::size_t pair = static_cast<std::size_t>(row) * width * 2 + static_cast<std::size_t>(x / 2) * 4;
      const double y = 1.164 * (uyvy[pair + 1 + 2 * (x % 2)] - 16);
      const double cb = uyvy[pair] - 128.0;
      const double cr = uyvy[pair + 2] - 128.0;
      std::uint8_t* out = &bgra[(static_cast<std::size_t>(row) * width + x) * 4];
      out[0] = clamp(y + 2.017 * cb);
      out[1] = clamp(y - 0.392 * cb - 0.813 * cr);
      out[2] = clamp(y + 1.596 * cr);
      out[3] = 255;
    }
  }
  return bgra;
}

}  // namespace velmo::sender::test
