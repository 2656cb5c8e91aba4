#pragma once
// Frames from a file for the sender: raw UYVY (consecutive 1,843,200-byte
// '2vuy' frames, mapped into memory and sent without copying) or YUV4MPEG2
// of 1280 x 720 in C422 (repacked from planes to '2vuy') or one of the 4:2:0
// colour spaces C420, C420jpeg, C420paldv, C420mpeg2 (chroma upsampled
// vertically). Anything else is refused with a clear message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::sender {

class FrameFile {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;

  // Opens `path`; a Y4M file is recognised by its "YUV4MPEG2 " signature,
  // everything else is read as raw UYVY. At most `maxY4mFrames` frames of a
  // Y4M file are converted (they are held in memory). On failure returns
  // nothing and sets *error; `note` receives remarks such as ignored bytes.
  static std::unique_ptr<FrameFile> open(const std::string& path, std::size_t maxY4mFrames, std::string* error,
                                         std::string* note = nullptr);

  ~FrameFile();
  FrameFile(const FrameFile&) = delete;
  FrameFile& operator=(const FrameFile&) = delete;

  std::size_t frameCount() const { return frameCount_; }
  std::span<const std::uint8_t> frame(std::size_t index) const;
  const std::string& description() const { return description_; }

  // A Y4M stream's picture, from its header line: only 1280 x 720 in the
  // colour spaces above. Nothing, with *why set (e.g. "is 640x480; only
  // 1280x720 is supported"), for anything else.
  struct Y4mFormat {
    std::string colourSpace;  // as in the header, without the 'C'
    bool is422 = false;
    std::size_t planeBytes = 0;  // Y, Cb and Cr of one frame
  };
  static std::optional<Y4mFormat> parseY4mHeader(const std::string& header, std::string* why);
  // One frame's planes (planeBytes bytes) to a '2vuy' frame (kFrameBytes bytes).
  static void convertY4m(const Y4mFormat& format, const std::uint8_t* planes, std::uint8_t* out);

  // Conversions, public for tests: planar Y, Cb, Cr of one 1280 x 720 picture to '2vuy'.
  static void packPlanar422(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out);
  static void packPlanar420(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out);

 private:
  FrameFile() = default;

  void* mapped_ = nullptr;  // raw files
  std::size_t mappedSize_ = 0;
  std::vector<std::uint8_t> converted_;  // Y4M files
  const std::uint8_t* frames_ = nullptr;
  std::size_t frameCount_ = 0;
  std::string description_;
};

}  // namespace velmo::sender
