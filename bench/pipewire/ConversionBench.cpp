// What each format a node offers costs per frame: one FrameConverter::convert
// of a 1280 x 720 UYVY camera frame into every mode, against a memcpy of one
// such frame into a reused buffer, measured in the same run. The frames are
// a test card (gradients, bars, fine lines and a little noise, moving from
// frame to frame) so that the JPEG's cost and size are those of a busy
// picture, not of a flat one. Output goes into one reused buffer per mode,
// as the node converts into buffers mapped once.
// Median per round, best of the rounds.
//
//   bench_pipewire_conversion [--rounds N] [--frames N]

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/Measure.h"
#include "tools/velmo-pipewire/FrameConverter.h"
#include "tools/velmo-pipewire/VideoMode.h"

using namespace velmo::bench;
using velmo::pipewire::FrameConverter;
using velmo::pipewire::PixelFormat;
using velmo::pipewire::VideoMode;

namespace {

const char* const kProgram = "bench_pipewire_conversion";
constexpr std::size_t kW = 1280, kH = 720, kStride = 2 * kW;
constexpr int kCardFrames = 8;

std::vector<std::uint8_t> testCard(int frame) {
  std::vector<std::uint8_t> card(kStride * kH);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(frame);
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const std::size_t moved = x + 8 * static_cast<std::size_t>(frame);
      int luma = 16 + static_cast<int>((x * 120) / kW + (y * 60) / kH);
      if ((moved / 80) % 4 == 0) luma += 40;                  // bars
      if (y > 500 && y < 620 && (moved % 6) < 2) luma = 220;  // fine lines
      luma += static_cast<int>(noise >> 29) - 4;              // sensor noise
      card[y * kStride + 2 * x + 1] = static_cast<std::uint8_t>(luma < 16 ? 16 : (luma > 235 ? 235 : luma));
      if (x % 2 == 0) {
        card[y * kStride + 2 * x] = static_cast<std::uint8_t>(64 + (moved * 128) / (kW + 64));
        card[y * kStride + 2 * x + 2] = static_cast<std::uint8_t>(200 - (y * 128) / kH);
      }
    }
  }
  return card;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, frames = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--rounds" || arg == "--frames") && i + 1 < argc) {
      (arg == "--rounds" ? rounds : frames) = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--rounds N] [--frames N]\n"
          "Times the conversion of a 1280 x 720 UYVY frame into each format and size a node offers\n"
          "(UYVY, YUY2, NV12, I420, MJPG at 1280x720, 640x480, 640x360) against a memcpy of one frame,\n"
          "measured in the same run. Prints per mode the median time, its ratio to the memcpy, the share\n"
          "of one core it takes at 60 frames/s, and the frame's size (MJPG: the mean JPEG size).\n"
          "Median per round, best of the rounds (default 3 rounds of 120 frames).\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (rounds < 1 || frames < 1) die(kProgram, "--rounds and --frames must be at least 1");

  std::vector<std::vector<std::uint8_t>> cards;
  for (int i = 0; i < kCardFrames; ++i) cards.push_back(testCard(i));
  std::vector<std::uint8_t> copy(kFrameBytes);

  std::vector<VideoMode> modes;
  for (const VideoMode& mode : velmo::pipewire::offeredModes(30)) modes.push_back(mode);

  struct Result {
    VideoMode mode;
    double nanos = 1e300;
    double bytes = 0;
  };
  std::vector<Result> results;
  double bestMemcpy = 1e300;
  for (const VideoMode& mode : modes) {
    std::string error;
    auto converter = FrameConverter::create(mode, &error);
    if (!converter) die(kProgram, error);
    std::vector<std::uint8_t> out(converter->maxFrameSize());
    Result result{mode};
    for (int round = 0; round < rounds; ++round) {
      bestMemcpy = std::min(bestMemcpy, memcpyNanos(cards[0].data(), copy.data(), frames));
      std::vector<double> times;
      double bytes = 0;
      for (int i = 0; i < frames; ++i) {
        const auto& card = cards[static_cast<std::size_t>(i % kCardFrames)];
        const auto start = Clock::now();
        const std::size_t size = converter->convert(card.data(), kStride, out.data(), out.size());
        escape(out.data());
        times.push_back(nanosSince(start));
        if (size == 0) die(kProgram, converter->lastError());
        bytes += static_cast<double>(size);
      }
      result.nanos = std::min(result.nanos, median(std::move(times)));
      result.bytes = bytes / frames;
    }
    results.push_back(result);
  }

  std::printf("memcpy of a 1280x720 UYVY frame: %.1f us (the baseline)\n", bestMemcpy / 1e3);
  for (const Result& r : results) {
    const std::string name = std::string(velmo::pipewire::formatName(r.mode.format)) + " " +
                             std::to_string(r.mode.width) + "x" + std::to_string(r.mode.height);
    std::printf("%-14s conversion %8.1f us   ratio to memcpy %6.2f   at 60 fps %5.1f %% of a core   %9.0f bytes%s\n",
                name.c_str(), r.nanos / 1e3, r.nanos / bestMemcpy, r.nanos * 60 / 1e7, r.bytes,
                r.mode.format == PixelFormat::mjpg ? " (mean)" : "");
  }
  std::fflush(stdout);
  return 0;
}
