// One tick of the plug-in's frame pump (Stream::fillFrame), timed against the
// bare work it cannot avoid, in the same run:
//   live tick (connected, a 1,843,200-byte payload queued before each tick)
//             against a memcpy of 1,843,200 bytes into a reused buffer;
//   card tick (not connected: "CONNECTING I..." every tick) against a fill
//             of a 1280 x 720 x 4 buffer.
// Each tick also builds its sample buffer, posts the clock event and queues
// the sample, which the benchmark takes and releases outside the timing.
// Median tick per round, best of the rounds; and the page faults a tick takes.
//
//   bench_plugin_tick [--rounds N] [--ticks N]

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/support/Measure.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "plugin/Stream/Stream.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_plugin_tick";

double memcpyNanos(int repeats) {
  std::vector<std::uint8_t> from(kFrameBytes, 7), to(kFrameBytes);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    std::memcpy(to.data(), from.data(), kFrameBytes);
    escape(to.data());
    times.push_back(nanosSince(start));
  }
  return median(times);
}

double fillNanos(int repeats) {
  std::vector<std::uint32_t> card(1280 * 720);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    std::fill(card.begin(), card.end(), 0xFF000000u + static_cast<std::uint32_t>(i & 1));
    escape(card.data());
    times.push_back(nanosSince(start));
  }
  return median(times);
}

double tickNanos(Stream& stream, CDrexVDriverInterface& link, CMSimpleQueueRef queue, const NSDataRef& payload,
                 bool live, int ticks, double* faultsPerTick) {
  std::vector<double> times;
  long faults = 0;
  const OSType expected = live ? kCVPixelFormatType_422YpCbCr8 : kCVPixelFormatType_32ARGB;
  for (int i = 0; i < ticks; ++i) {
    if (live) link.mDataQueueObj.enqueue(payload);
    const long faultsBefore = threadMinorFaults();
    const auto start = Clock::now();
    stream.fillFrame();
    times.push_back(nanosSince(start));
    faults += threadMinorFaults() - faultsBefore;
    auto sample = cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue))));
    auto picture = sample ? static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get())) : nullptr;
    if (!picture || CVPixelBufferGetPixelFormatType(picture) != expected) die(kProgram, "a tick made no such picture");
  }
  *faultsPerTick = static_cast<double>(faults) / ticks;
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, ticks = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--rounds" || arg == "--ticks") && i + 1 < argc) {
      (arg == "--rounds" ? rounds : ticks) = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--rounds N] [--ticks N]\n"
          "Times the camera plug-in's frame tick (Stream::fillFrame) on a link whose flags are set by hand,\n"
          "against a baseline measured in the same run:\n"
          "  live tick (a 1,843,200-byte payload queued before each) vs a memcpy of it (goal <= 1.5x);\n"
          "  card tick (not connected) vs a fill of a 1280 x 720 x 4 buffer (goal <= 1.5x).\n"
          "The plug-in's log lines (standard error) go to /dev/null while it runs.\n"
          "Median tick per round, best of the rounds (default 5 rounds of 200 ticks).\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (rounds < 1 || ticks < 1) die(kProgram, "--rounds and --ticks must be at least 1");

  auto stream = Stream::init();
  auto link = CDrexVDriverInterface::init();
  stream->setInterface(link);
  auto queue = cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
  auto payload = NSData::dataWithLength(kFrameBytes);
  for (std::size_t i = 0; i < kFrameBytes; ++i) payload->mutableBytes()[i] = static_cast<std::uint8_t>(i * 7 + 3);

  double bestMemcpy = 1e300, bestFill = 1e300, bestLive = 1e300, bestCard = 1e300;
  double liveFaults = 0, cardFaults = 0;  // minor page faults per tick, last round
  {
    QuietStandardError quiet;
    for (int round = 0; round < rounds; ++round) {
      bestMemcpy = std::min(bestMemcpy, memcpyNanos(ticks));
      link->setIsConnected(true);
      link->setIsErrorOccured(false);
      link->setDataReceived(true);
      bestLive = std::min(bestLive, tickNanos(*stream, *link, queue.get(), payload, true, ticks, &liveFaults));
      bestFill = std::min(bestFill, fillNanos(ticks));
      link->setIsConnected(false);
      bestCard = std::min(bestCard, tickNanos(*stream, *link, queue.get(), payload, false, ticks, &cardFaults));
    }
  }
  std::printf("live tick  %8.1f us   memcpy of a frame %8.1f us   ratio %.2f (goal <= 1.5)\n", bestLive / 1e3,
              bestMemcpy / 1e3, bestLive / bestMemcpy);
  std::printf("card tick  %8.1f us   fill of a card    %8.1f us   ratio %.2f (goal <= 1.5)\n", bestCard / 1e3,
              bestFill / 1e3, bestCard / bestFill);
  // Each tick's picture is a new shared-memory buffer, whose pages fault in
  // as the tick writes them; the baselines write into buffers already mapped.
  std::printf("minor page faults per tick: live %.0f, card %.0f (a 3,686,400-byte card is %zu pages)\n", liveFaults,
              cardFaults, static_cast<std::size_t>(1280 * 720 * 4 / ::sysconf(_SC_PAGESIZE)));
  std::fflush(stdout);
  return 0;
}
