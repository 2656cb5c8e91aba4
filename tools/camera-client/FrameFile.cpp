/*
 * Turns a file on disk into numbered 1280 x 720 '2vuy' frames that can be read over and over.
 * FrameFile::open looks at the first bytes and takes one of two paths: a raw file is mapped and
 * its descriptor kept, while a Y4M stream is checked by parseY4mHeader and repacked frame by frame
 * into heap buffers by convertY4m. Later calls tell the two apart by fd_ or converted_, each of
 * which is filled on one path alone. The frame count is settled in open, and indices beyond it
 * wrap round to the start.
 */
#include "tools/camera-client/FrameFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace velmo::camera {
namespace {

// The trailing blank belongs to the signature, so a longer first word does not match.
constexpr std::string_view kY4mSignature = "YUV4MPEG2 ";

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

std::unique_ptr<FrameFile> nothing(std::string* error, std::string text) {
  fail(error, std::move(text));
  return nullptr;
}

// With `ended`, the line may still hold bytes read before the end; open uses them to tell a clean
// end from a cut one.
enum class Line { whole, tooLong, ended };

// One line without its newline, never more than `limit` bytes of it.
Line readLine(std::FILE* in, std::string* line, std::size_t limit) {
  line->clear();
  for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
    // Tested before the limit, so a line of exactly `limit` bytes is still whole.
    if (c == '\n') return Line::whole;
    if (line->size() == limit) return Line::tooLong;
    line->push_back(static_cast<char>(c));
  }
  // getc gives EOF for a read error too, so the caller has to ask ferror which it was.
  return Line::ended;
}

}  // namespace

FrameFile::~FrameFile() {
  // For a Y4M file both members keep their defaults and nothing is released here; its stream was
  // closed in open.
  if (mapped_ != nullptr) munmap(mapped_, mappedSize_);
  if (fd_ >= 0) ::close(fd_);
}

// Compares the present size with the whole frames counted at open, not with the mapped size. A
// 4,000,000-byte file holds 2 frames (3,686,400 bytes): cut to 3,700,000 it is still complete, cut
// to 3,600,000 it is not. A failing fstat counts as not shrunk.
std::optional<std::string> FrameFile::shrunk() const {
  if (fd_ < 0) return std::nullopt;
  struct stat info {};
  // Bytes after the last whole frame are never sent: losing them loses nothing.
  if (fstat(fd_, &info) != 0 || static_cast<std::size_t>(info.st_size) >= frameCount_ * kFrameBytes) {
    return std::nullopt;
  }
  return "frame file '" + path_ + "' shrank from " + std::to_string(mappedSize_) + " to " +
         std::to_string(info.st_size) + " bytes while it was sent";
}

bool FrameFile::copyFrame(std::size_t index, std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset + out.size() > kFrameBytes) return false;
  // Index 5 of 3 frames gives frame 2. open hands out no file without frames, so the divisor is
  // not zero.
  const std::size_t start = (index % frameCount_) * kFrameBytes + offset;
  if (fd_ < 0) {
    std::memcpy(out.data(), converted_[index % frameCount_].get() + offset, out.size());
    return true;
  }
  // pread may deliver less than asked, so the loop goes on from `done`. It takes its own offset
  // and leaves the shared file position alone, so concurrent calls do not disturb each other.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file now ends before the range does; bytes copied so far stay in `out`.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The span borrows from this object and must not outlive it. Touching mapped pages beyond the end
// of a shortened raw file raises SIGBUS.
std::span<const std::uint8_t> FrameFile::frame(std::size_t index) const {
  if (!converted_.empty()) return {converted_[index % frameCount_].get(), kFrameBytes};
  return {frames_ + (index % frameCount_) * kFrameBytes, kFrameBytes};
}

void FrameFile::packPlanar422(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                              std::uint8_t* out) {
  for (int row = 0; row < kHeight; ++row) {
    const std::uint8_t* yr = y + static_cast<std::size_t>(row) * kWidth;
    const std::uint8_t* cbr = cb + static_cast<std::size_t>(row) * (kWidth / 2);
    const std::uint8_t* crr = cr + static_cast<std::size_t>(row) * (kWidth / 2);
    std::uint8_t* o = out + static_cast<std::size_t>(row) * 2 * kWidth;
    for (int pair = 0; pair < kWidth / 2; ++pair) {
      o[4 * pair + 0] = cbr[pair];
      o[4 * pair + 1] = yr[2 * pair];
      o[4 * pair + 2] = crr[pair];
      o[4 * pair + 3] = yr[2 * pair + 1];
    }
  }
}

void FrameFile::packPlanar420(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                              std::uint8_t* out) {
  constexpr int kChromaRows = kHeight / 2;
  constexpr int kChromaWidth = kWidth / 2;
  for (int row = 0; row < kHeight; ++row) {
    // Each chroma row lies between two luma rows: weight 3/4 on the nearer
    // chroma row and 1/4 on the next one on the same side.
    const int near = row / 2;
    // Even rows lean on the chroma row above, odd rows on the one below: row 4 takes 2 and 1, row
    // 5 takes 2 and 3. The clamp makes rows 0 and 719 use their nearer chroma row twice.
    const int far = std::clamp(row % 2 == 0 ? near - 1 : near + 1, 0, kChromaRows - 1);
    const std::uint8_t* yr = y + static_cast<std::size_t>(row) * kWidth;
    const std::uint8_t* cbn = cb + static_cast<std::size_t>(near) * kChromaWidth;
    const std::uint8_t* cbf = cb + static_cast<std::size_t>(far) * kChromaWidth;
    const std::uint8_t* crn = cr + static_cast<std::size_t>(near) * kChromaWidth;
    const std::uint8_t* crf = cr + static_cast<std::size_t>(far) * kChromaWidth;
    std::uint8_t* o = out + static_cast<std::size_t>(row) * 2 * kWidth;
    for (int pair = 0; pair < kChromaWidth; ++pair) {
      // Adding 2 rounds to nearest: 100 near and 120 far give (300 + 120 + 2) / 4 = 105. The
      // largest result is 255, so the cast loses nothing.
      o[4 * pair + 0] = static_cast<std::uint8_t>((3 * cbn[pair] + cbf[pair] + 2) / 4);
      o[4 * pair + 1] = yr[2 * pair];
      o[4 * pair + 2] = static_cast<std::uint8_t>((3 * crn[pair] + crf[pair] + 2) / 4);
      o[4 * pair + 3] = yr[2 * pair + 1];
    }
  }
}

std::optional<FrameFile::Y4mFormat> FrameFile::parseY4mHeader(const std::string& header, std::string* why) {
  int width = 0;
  int height = 0;
  Y4mFormat format;
  format.colourSpace = "420jpeg";  // the format's default
  std::istringstream tokens(header);
  std::string token;
  while (tokens >> token) {
    // A token read by >> is not empty, so token[0] exists. The signature word starts with 'Y' and
    // is skipped like other unused tags.
    switch (token[0]) {
      case 'W':
        // atoi gives 0 for text that is no number, and a missing tag leaves 0 as well; both then
        // fail the size check.
        width = std::atoi(token.c_str() + 1);
        break;
      case 'H':
        height = std::atoi(token.c_str() + 1);
        break;
      case 'C':
        format.colourSpace = token.substr(1);
        break;
      default:
        break;
    }
  }
  if (width != kWidth || height != kHeight) {
    // The text starts with a verb because open puts the file's name in front of it.
    fail(why, "is " + std::to_string(width) + "x" + std::to_string(height) + "; only 1280x720 is supported");
    return std::nullopt;
  }
  const auto& c = format.colourSpace;
  if (c == "422") {
    format.is422 = true;
  } else if (c != "420" && c != "420jpeg" && c != "420paldv" && c != "420mpeg2") {
    fail(why, "has colour space C" + c + "; supported are C422, C420, C420jpeg, C420paldv and C420mpeg2");
    return std::nullopt;
  }
  const std::size_t lumaBytes = static_cast<std::size_t>(kWidth) * kHeight;
  // C422 gives 921,600 + 2 x 460,800 = 1,843,200 bytes, 4:2:0 gives 921,600 + 2 x 230,400 =
  // 1,382,400. open reads this many bytes after each FRAME line.
  format.planeBytes = lumaBytes + 2 * (format.is422 ? lumaBytes / 2 : lumaBytes / 4);
  return format;
}

void FrameFile::convertY4m(const Y4mFormat& format, const std::uint8_t* planes, std::uint8_t* out) {
  const std::size_t lumaBytes = static_cast<std::size_t>(kWidth) * kHeight;
  const std::size_t chromaBytes = format.is422 ? lumaBytes / 2 : lumaBytes / 4;
  if (format.is422) {
    packPlanar422(planes, planes + lumaBytes, planes + lumaBytes + chromaBytes, out);
  } else {
    packPlanar420(planes, planes + lumaBytes, planes + lumaBytes + chromaBytes, out);
  }
}

std::unique_ptr<FrameFile> FrameFile::open(const std::string& path, std::size_t maxY4mFrames, std::string* error,
                                           std::string* note) {
  // Without blocking: a FIFO or a device would otherwise hold the open until
  // a writer comes, with nothing able to stop it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nothing(error, "cannot open frame file '" + path + "': " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nothing(error, "frame file '" + path + "' is not a regular file");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  char signature[kY4mSignature.size()] = {};
  // pread leaves the file position at 0, so the stream made from fd below still starts at the
  // header. A file shorter than the signature counts as raw.
  const bool isY4m = ::pread(fd, signature, sizeof signature, 0) == static_cast<ssize_t>(sizeof signature) &&
                     std::string_view(signature, sizeof signature) == kY4mSignature;
  std::unique_ptr<FrameFile> file(new FrameFile());

  if (!isY4m) {
    // This also keeps an empty file away from mmap, which refuses a length of zero.
    if (size < kFrameBytes) {
      ::close(fd);
      return nothing(error, "raw UYVY file '" + path + "' holds " + std::to_string(size) +
                                " bytes, less than one 1280x720 frame (" + std::to_string(kFrameBytes) + " bytes)");
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      // Saved first, because close may overwrite errno.
      const int failure = errno;
      ::close(fd);
      return nothing(error, "cannot map frame file '" + path + "': " + std::strerror(failure));
    }
    file->mapped_ = map;
    file->mappedSize_ = size;
    // From here the destructor closes fd; the returns above have to do it themselves.
    file->fd_ = fd;
    file->path_ = path;
    file->frames_ = static_cast<const std::uint8_t*>(map);
    file->frameCount_ = size / kFrameBytes;
    if (size % kFrameBytes != 0 && note != nullptr) {
      *note =
          "ignoring the last " + std::to_string(size % kFrameBytes) + " bytes of '" + path + "' (not a whole frame)";
    }
    file->description_ = "raw UYVY '" + path + "', " + std::to_string(file->frameCount_) + " frames";
    return file;
  }

  std::FILE* in = ::fdopen(fd, "rb");
  if (in == nullptr) {
    const int failure = errno;
    ::close(fd);
    return nothing(error, "cannot read frame file '" + path + "': " + std::strerror(failure));
  }
  // The stream now owns fd, so fclose releases both on each return below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
  std::string header;
  const Line headerLine = readLine(in, &header, kMaxY4mLine);
  if (headerLine == Line::tooLong) {
    return nothing(error,
                   "Y4M file '" + path + "' has a header line longer than " + std::to_string(kMaxY4mLine) + " bytes");
  }
  if (headerLine == Line::ended) return nothing(error, "Y4M file '" + path + "' has no complete header line");
  std::string why;
  const auto format = parseY4mHeader(header, &why);
  if (!format) return nothing(error, "Y4M file '" + path + "' " + why);
  std::vector<std::uint8_t> planes(format->planeBytes);
  std::size_t frames = 0;
  bool truncated = false;
  std::string line;
  for (;;) {
    const Line frameLine = readLine(in, &line, kMaxY4mLine);
    if (frameLine == Line::tooLong) {
      return nothing(error, "Y4M file '" + path + "': frame header " + std::to_string(frames + 1) + " is longer than " +
                                std::to_string(kMaxY4mLine) + " bytes");
    }
    // An end with nothing read is the regular end of the stream.
    if (frameLine == Line::ended && line.empty()) break;
    // Only the start is compared, since parameters may follow the word FRAME.
    if (line.rfind("FRAME", 0) != 0) {
      return nothing(error, "Y4M file '" + path + "': expected FRAME at frame " + std::to_string(frames));
    }
    // A line cut by the end of the file has no planes after it, so the read is skipped. Frames
    // converted earlier are kept.
    if (frameLine == Line::ended || std::fread(planes.data(), 1, planes.size(), in) != planes.size()) {
      if (note != nullptr) *note = "ignoring an incomplete last frame in '" + path + "'";
      break;
    }
    // Checked after a further frame was read in full, so a file with exactly maxY4mFrames frames
    // is not reported as truncated.
    if (frames == maxY4mFrames) {
      truncated = true;
      break;
    }
    // The buffer starts uninitialised; convertY4m writes all of its bytes.
    auto& out = file->converted_.emplace_back(new std::uint8_t[kFrameBytes]);
    convertY4m(*format, planes.data(), out.get());
    ++frames;
  }
  // A read error also ends the loop above, looking like a short file, so it is ruled out before
  // the frames are accepted.
  if (std::ferror(in)) return nothing(error, "cannot read Y4M file '" + path + "': " + std::strerror(errno));
  if (frames == 0) return nothing(error, "Y4M file '" + path + "' holds no complete frame");
  if (truncated && note != nullptr) {
    *note = "using only the first " + std::to_string(frames) + " frames of '" + path + "'";
  }
  file->frameCount_ = frames;
  file->description_ = "Y4M C" + format->colourSpace + " '" + path + "', " + std::to_string(frames) + " frames";
  return file;
}

}  // namespace velmo::camera
