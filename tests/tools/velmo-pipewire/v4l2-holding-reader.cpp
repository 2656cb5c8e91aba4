// A V4L2 reader that lags: it keeps the last few buffers it dequeued and
// gives each back only once newer ones have come, checking on the way that
// a buffer's picture did not change while it held it. Run through pw-v4l2,
// it reads a PipeWire node as a V4L2 video-call program that falls behind
// would. Prints one line: "frames F changed C errors E early R shortest T ms":
// of the C buffers found changed, R were held for less than --limit-ms (the
// node's hold limit, a quarter of a second, past which it may take a buffer
// back while others starve), and T is the shortest such hold (-1: none).
//   velmo-v4l2-holding-reader [--hold K] [--buffers B] [--seconds S] [--limit-ms L] [--device PATH]
// Built without the sanitizers: pw-v4l2 is preloaded into it.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;

// FNV-1a over every eighth byte pair: cheap, and any other picture of the
// camera differs in it.
std::uint64_t fingerprint(const std::uint8_t* bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i + 8 <= kFrameBytes; i += 16) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    hash = (hash ^ word) * 1099511628211ull;
  }
  return hash;
}

int fail(const char* what) {
  std::fprintf(stderr, "velmo-v4l2-holding-reader: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned hold = 4, buffers = 8;
  double seconds = 3;
  double limitMs = 250;
  std::string device = "/dev/video0";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--hold") {
      hold = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (option == "--buffers") {
      buffers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--limit-ms") {
      limitMs = std::atof(argv[i + 1]);
    } else if (option == "--device") {
      device = argv[i + 1];
    } else {
      std::fprintf(stderr, "velmo-v4l2-holding-reader: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const int fd = ::open(device.c_str(), O_RDWR);
  if (fd < 0) return fail("open");
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = kWidth;
  format.fmt.pix.height = kHeight;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
  if (::ioctl(fd, VIDIOC_S_FMT, &format) < 0) return fail("VIDIOC_S_FMT");
  v4l2_requestbuffers request{};
  request.count = buffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (::ioctl(fd, VIDIOC_REQBUFS, &request) < 0) return fail("VIDIOC_REQBUFS");
  if (request.count <= hold) {
    std::fprintf(stderr, "velmo-v4l2-holding-reader: %u buffers cannot hold %u\n", request.count, hold);
    return 1;
  }
  std::vector<const std::uint8_t*> mapped(request.count);
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (::ioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) return fail("VIDIOC_QUERYBUF");
    if (buffer.length < kFrameBytes) {
      std::fprintf(stderr, "velmo-v4l2-holding-reader: buffers of %u bytes\n", buffer.length);
      return 1;
    }
    void* memory = ::mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
    if (memory == MAP_FAILED) return fail("mmap");
    mapped[index] = static_cast<const std::uint8_t*>(memory);
    if (::ioctl(fd, VIDIOC_QBUF, &buffer) < 0) return fail("VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (::ioctl(fd, VIDIOC_STREAMON, &type) < 0) return fail("VIDIOC_STREAMON");

  struct Held {
    std::uint32_t index;
    std::uint64_t fingerprint;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Held> held;
  int frames = 0, changed = 0, errors = 0;
  // Of the changed ones, those held for less than the node's hold limit.
  int changedEarly = 0;
  double shortestChanged = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && errors < 5) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
      std::fprintf(stderr, "velmo-v4l2-holding-reader: VIDIOC_DQBUF: %s\n", std::strerror(errno));
      ++errors;
      continue;
    }
    ++frames;
    held.push_back({buffer.index, fingerprint(mapped[buffer.index]), std::chrono::steady_clock::now()});
    while (held.size() > hold) {
      const Held oldest = held.front();
      held.pop_front();
      if (fingerprint(mapped[oldest.index]) != oldest.fingerprint) {
        ++changed;
        const double heldMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - oldest.since).count();
        if (heldMs < limitMs) ++changedEarly;
        if (shortestChanged < 0 || heldMs < shortestChanged) shortestChanged = heldMs;
      }
      v4l2_buffer back{};
      back.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      back.memory = V4L2_MEMORY_MMAP;
      back.index = oldest.index;
      if (::ioctl(fd, VIDIOC_QBUF, &back) < 0) {
        std::fprintf(stderr, "velmo-v4l2-holding-reader: VIDIOC_QBUF: %s\n", std::strerror(errno));
        ++errors;
      }
    }
  }
  std::printf("frames %d changed %d errors %d early %d shortest %.0f ms\n", frames, changed, errors, changedEarly,
              shortestChanged);
  ::ioctl(fd, VIDIOC_STREAMOFF, &type);
  ::close(fd);
  return 0;
}
