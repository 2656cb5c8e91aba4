/*
 * Writes pictures through stdio to a YUV4MPEG2 file. create() checks the values, opens the file
 * and writes the header; writeFrame() then appends pictures of exactly the size fixed there.
 * finish() closes the file and reports errors that the destructor would swallow, so call it before
 * relying on the result. An empty file_ marks the closed state.
 */
#include "tools/velmo-camera/Y4mWriter.h"

#include <cerrno>
#include <cstring>
#include <numeric>

namespace velmo::camera {

namespace {
// The array includes a terminating zero, which must not reach the file; hence the sizeof minus 1
// where it is written.
constexpr char kFrameMarker[] = "FRAME\n";
// Large writes keep stdio from splitting each 1.8 MB picture into 4 KiB calls.
constexpr std::size_t kFileBuffer = 1 << 20;
}  // namespace

std::string Y4mWriter::header(int width, int height, Rate rate) {
  std::string text = "YUV4MPEG2 W";
  text.append(std::to_string(width)).append(" H").append(std::to_string(height));
  text.append(" F").append(std::to_string(rate.numerator)).append(":").append(std::to_string(rate.denominator));
  // Progressive, square pixels, 4:2:2. The whole line for 1280x720 at 60:1 is "YUV4MPEG2 W1280
  // H720 F60:1 Ip A1:1 C422".
  text.append(" Ip A1:1 C422\n");
  return text;
}

Y4mWriter::Rate Y4mWriter::rateForFrameDuration(std::int64_t value, std::int32_t timescale) {
  // Unusable durations fall back to the default 60:1. The upper bound keeps the cast below from
  // cutting off high bits.
  if (value <= 0 || timescale <= 0 || value > UINT32_MAX) return {};
  const auto num = static_cast<std::uint32_t>(timescale);
  const auto den = static_cast<std::uint32_t>(value);
  // The rate is the duration inverted: 1000/60000 s becomes 60000:1000, and the divisor 1000
  // reduces it to 60:1.
  const std::uint32_t divisor = std::gcd(num, den);
  return {num / divisor, den / divisor};
}

std::unique_ptr<Y4mWriter> Y4mWriter::create(const std::string& path, int width, int height, Rate rate,
                                             std::string* error) {
  // 4:2:2 halves the colour planes only horizontally, so an odd height is fine. These checks
  // precede fopen, so refused values leave an existing file untouched.
  if (width <= 0 || height <= 0 || width % 2 != 0) {
    *error = "cannot write a " + std::to_string(width) + "x" + std::to_string(height) +
             " picture as 4:2:2 (the width must be even)";
    return nullptr;
  }
  if (rate.numerator == 0 || rate.denominator == 0) {
    *error = "the frame rate must not be zero";
    return nullptr;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // A full plane and two of half width make 2 x width x height bytes, 1843200 for 1280x720;
  // widening first avoids int overflow. From here the writer owns the file and closes it on
  // failure.
  std::unique_ptr<Y4mWriter> writer(
      new Y4mWriter(path, file, 2 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height)));
  // Has to precede the first write to the stream.
  std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  const std::string line = header(width, height, rate);
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
    writer->failed(error, "write the header of");
    return nullptr;
  }
  return writer;
}

Y4mWriter::Y4mWriter(std::string path, std::FILE* file, std::size_t frameBytes)
    : path_(std::move(path)), file_(file), frameBytes_(frameBytes) {}

Y4mWriter::~Y4mWriter() = default;

// Reads errno, so call it before anything else can change it. The constant false lets callers
// return its result directly.
bool Y4mWriter::failed(std::string* error, const char* what) {
  if (error) *error = std::string("cannot ") + what + " " + path_ + ": " + std::strerror(errno);
  return false;
}

bool Y4mWriter::writeFrame(std::span<const std::uint8_t> planes, std::string* error) {
  if (!file_) {
    if (error) *error = path_ + " is already closed";
    return false;
  }
  if (planes.size() != frameBytes_) {
    if (error) *error = "a frame of " + std::to_string(planes.size()) + " bytes, not " + std::to_string(frameBytes_);
    return false;
  }
  if (std::fwrite(kFrameMarker, 1, sizeof kFrameMarker - 1, file_.get()) != sizeof kFrameMarker - 1 ||
      std::fwrite(planes.data(), 1, planes.size(), file_.get()) != planes.size()) {
    return failed(error, "write to");
  }
  // Counts pictures stdio accepted; the latest may still be in its buffer.
  ++frames_;
  return true;
}

bool Y4mWriter::finish(std::string* error) {
  if (!file_) return true;
  const bool flushed = std::fflush(file_.get()) == 0;
  const int flushErrno = errno;
  // release() comes first because fclose ends the stream even when it fails, and the deleter must
  // not close it twice.
  const bool closed = std::fclose(file_.release()) == 0;
  // fclose may have overwritten errno, so the flush error, the earlier cause, is put back for the
  // message.
  if (!flushed) errno = flushErrno;
  if (!flushed || !closed) return failed(error, "finish");
  return true;
}

}  // namespace velmo::camera
