// One frame tick of the pump, timed against the bare work it cannot avoid,
// in the same run:
//   live tick   (connected, no error, frames received; one 1,843,200-byte
//                payload queued before each tick, the enqueue timed apart)
//               against a block copy of 1,843,200 bytes into a reused buffer;
//   live tick with one camera-service client streaming, so each send hands
//               the picture's shared memory to the client;
//   card tick, drawn (not connected: a "CONNECTING I..." card drawn every
//               tick, the card kept from the tick before let go first, as
//               at a change of card) against a fill of the very buffer the
//               tick drew into, timed right after it, the faster of
//               ordinary and streaming stores;
//   card tick, resent (the same card kept and sent again, as between changes)
//               against a fill of a reused 1280 x 720 x 4 buffer;
//   the fill itself both ways, ordinary stores and streaming (non-temporal)
//               stores, into a warm buffer and into cold ones (a ring larger
//               than the last-level cache), to choose the graphics fill's way.
// Each figure is the median tick of a round; the best round counts.
//
//   bench_extension_tick [--rounds N] [--ticks N] [--no-client]

#include <emmintrin.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/extension/BenchSupport.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/corevideo/CVPixelBuffer.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_extension_tick";

struct Settings {
  int rounds = 5;
  int ticks = 300;
  bool client = true;
};

struct TickFigures {
  double tickNanos = 0;      // median frameTick()
  double p99Nanos = 0;       // 99th percentile frameTick()
  double enqueueNanos = 0;   // median enqueue before it (live ticks)
  double faultsPerTick = 0;  // minor page faults of the ticking thread
};

// One card's fill with streaming stores, as the graphics fill does for large areas.
void streamFill(std::uint32_t* target, std::uint32_t word, std::size_t words = kCardWords) {
  const __m128i four = _mm_set1_epi32(static_cast<int>(word));
  auto* p = reinterpret_cast<__m128i*>(target);  // vector and surface memory are 16-byte aligned
  for (std::size_t i = 0; i < words / 4; ++i) _mm_stream_si128(p + i, four);
  _mm_sfence();
}

struct FillWays {
  double plainWarm = 1e300, streamWarm = 1e300, plainCold = 1e300, streamCold = 1e300;
};

// Median of `count` fills each way; cold fills walk a ring of cards that
// together exceed the last-level cache, so each one starts out of cache.
FillWays fillBothWays(std::vector<std::vector<std::uint32_t>>& ring, int count) {
  auto time = [&](bool stream, bool cold) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      std::uint32_t* target = ring[cold ? static_cast<std::size_t>(i) % ring.size() : 0].data();
      const auto start = Clock::now();
      if (stream) {
        streamFill(target, 0xFF000000u);
      } else {
        std::fill(target, target + kCardWords, 0xFF000000u);
      }
      escape(target);
      times.push_back(nanosSince(start));
    }
    return median(std::move(times));
  };
  return {time(false, false), time(true, false), time(false, true), time(true, true)};
}

NSDataRef makePayload() {
  auto data = NSData::dataWithLength(kFrameBytes);
  for (std::size_t i = 0; i < kFrameBytes; ++i) data->mutableBytes()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

void setFlags(NetworkLayer& link, bool connected, bool error, bool data) {
  link.isConnected = connected;
  link.isErrorOccured = error;
  link.dataReceived = data;
}

// `ticks` ticks on the calling thread. Live ticks get the payload queued
// first and must each turn it into a '2vuy' picture; anything else (a flag
// changed under the benchmark's feet) ends the run.
TickFigures runTicks(ExtensionDeviceSource& device, NetworkLayer& link, const NSDataRef& payload, bool live, int ticks,
                     std::chrono::microseconds gap) {
  std::vector<double> tickTimes, enqueueTimes;
  tickTimes.reserve(static_cast<std::size_t>(ticks));
  enqueueTimes.reserve(static_cast<std::size_t>(ticks));
  long faults = 0;
  const OSType expected = live ? kCVPixelFormatType_422YpCbCr8 : kCVPixelFormatType_32BGRA;
  for (int i = 0; i < ticks; ++i) {
    if (live) {
      const auto enqueueStart = Clock::now();
      link.dataqueue.enequeue(payload);
      enqueueTimes.push_back(nanosSince(enqueueStart));
    }
    const long faultsBefore = threadMinorFaults();
    const auto start = Clock::now();
    device.frameTick();
    tickTimes.push_back(nanosSince(start));
    faults += threadMinorFaults() - faultsBefore;
    if (CMFormatDescriptionGetMediaSubType(device._videoDescription.get()) != expected ||
        (live && !link.dataqueue.isEmpty())) {
      die(kProgram, "a tick did not produce the expected picture (link flags changed?)");
    }
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  return {median(tickTimes), quantile(tickTimes, 0.99), median(enqueueTimes), static_cast<double>(faults) / ticks};
}

struct DrawnFigures {
  double tickNanos = 1e300;  // median frameTick() that drew its card
  double p99Nanos = 0;
  double fillNanos = 0;  // median fill of the buffer the tick drew, right after it, the faster way
  double faultsPerTick = 0;
};

// Card ticks that each draw their card. The card kept from the tick before is
// let go outside the timing, so each tick takes a surface and draws into it;
// the baseline fills that same surface (all its rows) right after the tick,
// once with ordinary stores and once with streaming ones, and the faster
// way's median counts. Each write leaves the surface out of the cache for
// the next (the draw's and the baseline's last fill stream), as a card drawn
// at a change of card finds its surface.
DrawnFigures runDrawnCardTicks(ExtensionDeviceSource& device, int ticks) {
  std::vector<double> tickTimes, plainTimes, streamTimes;
  tickTimes.reserve(static_cast<std::size_t>(ticks));
  plainTimes.reserve(static_cast<std::size_t>(ticks));
  streamTimes.reserve(static_cast<std::size_t>(ticks));
  long faults = 0;
  for (int i = 0; i < ticks; ++i) {
    device._lastCard = nullptr;
    const long faultsBefore = threadMinorFaults();
    const auto start = Clock::now();
    device.frameTick();
    tickTimes.push_back(nanosSince(start));
    faults += threadMinorFaults() - faultsBefore;
    CVPixelBufferRef card = device._lastCard.get();
    if (!card || CMFormatDescriptionGetMediaSubType(device._videoDescription.get()) != kCVPixelFormatType_32BGRA) {
      die(kProgram, "a card tick drew no card (link flags changed?)");
    }
    CVPixelBufferLockBaseAddress(card, 0);
    auto* words = static_cast<std::uint32_t*>(CVPixelBufferGetBaseAddress(card));
    const std::size_t count = CVPixelBufferGetBytesPerRow(card) * CVPixelBufferGetHeight(card) / 4;
    auto fillStart = Clock::now();
    std::fill(words, words + count, 0xFF000000u);
    escape(words);
    plainTimes.push_back(nanosSince(fillStart));
    fillStart = Clock::now();
    streamFill(words, 0xFF000000u, count);
    escape(words);
    streamTimes.push_back(nanosSince(fillStart));
    CVPixelBufferUnlockBaseAddress(card, 0);
  }
  device._lastCard = nullptr;  // its pixels are the fill's now, not a card's
  return {median(tickTimes), quantile(tickTimes, 0.99), std::min(median(plainTimes), median(streamTimes)),
          static_cast<double>(faults) / ticks};
}

struct Best {
  double memcpyNanos = 1e300, fillNanos = 1e300;
  FillWays fill;
  TickFigures live{1e300, 0, 0, 0}, client{1e300, 0, 0, 0}, card{1e300, 0, 0, 0};
  DrawnFigures drawn;
  void keep(TickFigures& best, const TickFigures& round) {
    if (round.tickNanos < best.tickNanos) best = round;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--rounds" || arg == "--ticks") && i + 1 < argc) {
      (arg == "--rounds" ? settings.rounds : settings.ticks) = std::atoi(argv[++i]);
    } else if (arg == "--no-client") {
      settings.client = false;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--rounds N] [--ticks N] [--no-client]\n"
          "Times one frame tick of the camera extension's pump (ExtensionDeviceSource::frameTick) on a link\n"
          "whose flags are set by hand, against a baseline measured in the same run:\n"
          "  live tick (a 1,843,200-byte payload queued before each tick) vs a memcpy of 1,843,200 bytes\n"
          "    into a reused buffer (goal <= 1.5x), without and with one camera-service client streaming;\n"
          "  status-card tick (not connected) drawing its card every tick vs a fill of the buffer it drew,\n"
          "    timed right after it, the faster of ordinary and streaming stores (goal <= 1.3x); and the\n"
          "    kept card resent vs a fill of a reused 1280 x 720 x 4 buffer (no goal);\n"
          "  the fill itself with ordinary and with streaming stores, into warm and cold buffers.\n"
          "Median tick per round, best of the rounds (default 5 rounds of 300 ticks). The client variant\n"
          "starts its stream through the camera service, which also starts the link client: run it where\n"
          "nothing listens on 127.0.0.1:8001 (a private network namespace, see bench/run-extension-benchmarks).\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (settings.rounds < 1 || settings.ticks < 1) die(kProgram, "--rounds and --ticks must be at least 1");

  const NSDataRef payload = makePayload();
  std::vector<std::uint8_t> copyTarget(kFrameBytes);
  std::vector<std::uint32_t> fillTarget(kCardWords);
  // 24 cards, 88 MB: more than this kind of machine's last-level cache.
  std::vector<std::vector<std::uint32_t>> fillRing(24, std::vector<std::uint32_t>(kCardWords, 0));

  // Without a client: nothing subscribes, so the send stops before the
  // descriptor is asked for and the pump's surfaces are reused.
  auto link = NetworkLayer::make();
  auto device = std::make_shared<ExtensionDeviceSource>(*link);

  // With a client: a second device source published by a camera service of
  // its own, streamed by a real client on another thread.
  RuntimeDirectory runtime;
  std::unique_ptr<HostedDevice> hosted;
  std::unique_ptr<CameraServiceClient> client;
  std::shared_ptr<NetworkLayer> clientLink;
  std::atomic<bool> draining{true};
  std::atomic<std::uint64_t> received{0};
  std::thread drain;
  if (settings.client) {
    clientLink = NetworkLayer::make();
    hosted = std::make_unique<HostedDevice>(std::make_shared<ExtensionDeviceSource>(*clientLink),
                                            "com.Tavick.RoomDevice.bench");
    client = connectAndStart(kProgram, "com.Tavick.RoomDevice.bench", std::chrono::seconds(10));
    // Starting the stream started the pump's timer and the link client; the
    // benchmark ticks by hand on a link it controls, so both are stopped
    // again. The client stays subscribed.
    hosted->onClientQueue([&] { hosted->device->stopStreaming(); });
    dispatch_sync(hosted->device->_timerQueue, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let a refused connect settle
    if (hosted->device->_streamSource->stream->subscriberCount() != 1) die(kProgram, "the client is not subscribed");
    drain = std::thread([&] {
      while (draining) {
        NSError error;
        if (client->nextSample(std::chrono::milliseconds(50), &error)) received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  Best best;
  for (int round = 1; round <= settings.rounds; ++round) {
    const double copy = memcpyNanos(payload->bytes(), copyTarget.data(), settings.ticks);
    setFlags(*link, true, false, true);
    const TickFigures live = runTicks(*device, *link, payload, true, settings.ticks, {});
    const double fill = fillNanos(fillTarget.data(), settings.ticks);
    setFlags(*link, false, false, false);
    const TickFigures card = runTicks(*device, *link, payload, false, settings.ticks, {});
    const DrawnFigures drawn = runDrawnCardTicks(*device, settings.ticks);
    if (drawn.tickNanos < best.drawn.tickNanos) best.drawn = drawn;
    TickFigures withClient;
    if (settings.client) {
      setFlags(*clientLink, true, false, true);
      // A short pause between ticks lets the client keep up, as at 60 Hz.
      withClient =
          runTicks(*hosted->device, *clientLink, payload, true, settings.ticks, std::chrono::microseconds(2000));
      best.keep(best.client, withClient);
    }
    std::printf("round %d/%d: memcpy %.0f us, live tick %.0f us (enqueue %.2f us), ", round, settings.rounds,
                copy / 1e3, live.tickNanos / 1e3, live.enqueueNanos / 1e3);
    if (settings.client)
      std::printf("with client %.0f us (%.0f faults/tick), ", withClient.tickNanos / 1e3, withClient.faultsPerTick);
    std::printf("fill %.0f us, card tick resent %.0f us, drawn %.0f us (fill of its buffer %.0f us)\n", fill / 1e3,
                card.tickNanos / 1e3, drawn.tickNanos / 1e3, drawn.fillNanos / 1e3);
    std::fflush(stdout);
    const FillWays ways = fillBothWays(fillRing, std::max(settings.ticks / 4, 24));
    best.fill.plainWarm = std::min(best.fill.plainWarm, ways.plainWarm);
    best.fill.streamWarm = std::min(best.fill.streamWarm, ways.streamWarm);
    best.fill.plainCold = std::min(best.fill.plainCold, ways.plainCold);
    best.fill.streamCold = std::min(best.fill.streamCold, ways.streamCold);
    best.memcpyNanos = std::min(best.memcpyNanos, copy);
    best.fillNanos = std::min(best.fillNanos, fill);
    best.keep(best.live, live);
    best.keep(best.card, card);
  }

  std::printf("frame tick, median of %d ticks, best of %d rounds:\n", settings.ticks, settings.rounds);
  std::printf("  memcpy 1,843,200 B      %8.1f us\n", best.memcpyNanos / 1e3);
  std::printf(
      "  live tick, no client    %8.1f us  ratio %.2f (goal <= 1.5)  p99 %.0f us, %.1f faults/tick; "
      "enqueue before it %.2f us, not included\n",
      best.live.tickNanos / 1e3, best.live.tickNanos / best.memcpyNanos, best.live.p99Nanos / 1e3,
      best.live.faultsPerTick, best.live.enqueueNanos / 1e3);
  if (settings.client) {
    std::printf(
        "  live tick, one client   %8.1f us  ratio %.2f (no goal; what a client costs)  p99 %.0f us, "
        "%.1f faults/tick\n",
        best.client.tickNanos / 1e3, best.client.tickNanos / best.memcpyNanos, best.client.p99Nanos / 1e3,
        best.client.faultsPerTick);
  }
  std::printf("  fill 1280x720x4         %8.1f us\n", best.fillNanos / 1e3);
  std::printf(
      "  card tick, drawn        %8.1f us  ratio %.2f to a fill of the buffer it drew (%.1f us) (goal <= 1.3: %s)"
      "  p99 %.0f us, %.1f faults/tick\n",
      best.drawn.tickNanos / 1e3, best.drawn.tickNanos / best.drawn.fillNanos, best.drawn.fillNanos / 1e3,
      best.drawn.tickNanos / best.drawn.fillNanos <= 1.3 ? "met" : "not met", best.drawn.p99Nanos / 1e3,
      best.drawn.faultsPerTick);
  std::printf(
      "  card tick, resent       %8.1f us  ratio %.2f to the fill (no goal: the kept card sent again)  p99 %.0f us, "
      "%.1f faults/tick\n",
      best.card.tickNanos / 1e3, best.card.tickNanos / best.fillNanos, best.card.p99Nanos / 1e3,
      best.card.faultsPerTick);
  std::printf(
      "  fill both ways, 1280x720x4: ordinary stores warm %.1f us, cold %.1f us; "
      "streaming stores warm %.1f us, cold %.1f us\n",
      best.fill.plainWarm / 1e3, best.fill.plainCold / 1e3, best.fill.streamWarm / 1e3, best.fill.streamCold / 1e3);

  if (settings.client) {
    draining = false;
    drain.join();
    std::printf("  (the client received %llu samples)\n", static_cast<unsigned long long>(received.load()));
    client.reset();
    hosted.reset();
  }
  return 0;
}
