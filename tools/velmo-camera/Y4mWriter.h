#pragma once
// Writes a YUV4MPEG2 file of planar 4:2:2 pictures ("C422"), the raw video
// format that ffmpeg and mpv read without options: one header line, then per
// picture "FRAME\n" and the Y', Cb and Cr planes. A file is valid after every
// whole frame, so a recording cut short still plays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace velmo::camera {

class Y4mWriter {
 public:
  struct Rate {
    std::uint32_t numerator = 60;  // frames per `denominator` seconds
    std::uint32_t denominator = 1;
  };

  // Creates (or truncates) `path` and writes the header. Width must be even.
  static std::unique_ptr<Y4mWriter> create(const std::string& path, int width, int height, Rate rate,
                                           std::string* error);
  // The header line for these values, newline included.
  static std::string header(int width, int height, Rate rate);
  // The rate for a frame duration of value / timescale seconds, reduced
  // (1/60 s gives 60:1, 1001/30000 s gives 30000:1001).
  static Rate rateForFrameDuration(std::int64_t value, std::int32_t timescale);

  ~Y4mWriter();
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  std::size_t frameBytes() const { return frameBytes_; }
  // One picture: the three planes one after another, frameBytes() bytes.
  bool writeFrame(std::span<const std::uint8_t> planes, std::string* error);
  // Flushes and closes; the file is complete. Later writes fail.
  bool finish(std::string* error);
  std::uint64_t framesWritten() const { return frames_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  Y4mWriter(std::string path, std::FILE* file, std::size_t frameBytes);
  bool failed(std::string* error, const char* what);

  const std::string path_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  const std::size_t frameBytes_;
  std::uint64_t frames_ = 0;
};

}  // namespace velmo::camera
