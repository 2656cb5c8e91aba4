#pragma once
// Log lines that contain a piece of text (LogCapture::count matches whole lines).

#include <algorithm>
#include <string_view>

#include "platform/os/log.h"
#include "platform/os/test/Capture.h"

namespace velmo::test {

inline std::size_t linesContaining(const os::LogCapture& log, std::string_view piece) {
  const auto texts = log.texts();
  return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& line) {
    return line.find(piece) != std::string::npos;
  }));
}

}  // namespace velmo::test
