#pragma once
// Frames from a file for the sender: raw UYVY (consecutive 1,843,200-byte
// '2vuy' frames, mapped into memory and sent without copying) or YUV4MPEG2
// of 1280 x 720 in C422 (repacked from planes to '2vuy') or one of the 4:2:0
// colour spaces C420, C420jpeg, C420paldv, C420mpeg2 (chroma upsampled
// vertically). Anything else is refused with a clear message, as is what is
// no regular file (opened without blocking, so a FIFO never waits here).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::camera {

class FrameFile {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;
  // A Y4M header or frame line longer than this is no header: nothing more is read.
  static constexpr std::size_t kMaxY4mLine = 4096;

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

  // A raw file stays mapped while it is sent: cut short meanwhile, its
  // mapping no longer holds every frame. Nothing while the file still holds
  // all its whole frames (and always for a Y4M file, read into memory);
  // else what happened, for the log. Thread-safe.
  std::optional<std::string> shrunk() const;
  // Copies bytes [offset, offset + out.size()) of frame `index`; of a raw
  // file, read from the file rather than from its mapping, which cannot be
  // touched once the file was cut. False when the file no longer holds them.
  bool copyFrame(std::size_t index, std::size_t offset, std::span<std::uint8_t> out) const;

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
  int fd_ = -1;  // raw files: the mapped file, for shrunk() and copyFrame()
  std::string path_;
  // Y4M files, a buffer a frame: grown one frame at a time, never copied.
  std::vector<std::unique_ptr<std::uint8_t[]>> converted_;
  const std::uint8_t* frames_ = nullptr;  // raw files: the mapping
  std::size_t frameCount_ = 0;
  std::string description_;
};

}  // namespace velmo::camera
