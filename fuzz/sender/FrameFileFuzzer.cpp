// The sender's reader of frame files (Y4M headers and frames, raw UYVY).
// Whatever the bytes, it opens the file with whole frames or refuses it with
// a reason; it never reads past what the file holds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/camera-client/FrameFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a path: hand it the bytes through an anonymous file.
  static const int fd = ::memfd_create("fuzz-frame-file", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    __builtin_trap();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string error;
  const auto file = velmo::camera::FrameFile::open(path, 4, &error);
  if (!file) {
    if (error.empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  if (file->frameCount() == 0) __builtin_trap();
  // Touch the first and last byte of every frame so a short frame shows.
  volatile std::uint8_t sink = 0;
  for (std::size_t i = 0; i < file->frameCount(); ++i) {
    const auto frame = file->frame(i);
    if (frame.size() != velmo::camera::FrameFile::kFrameBytes) __builtin_trap();
    sink = sink + frame.front() + frame.back();
  }
  return 0;
}
