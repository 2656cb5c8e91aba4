// Many consumer sessions on the plug-in camera's node, one after another,
// each starting and stopping the plug-in's stream: the memory this process's
// allocator holds must settle after the first few sessions instead of
// growing with each one. The plug-in is loaded here as velmo-pipewire loads
// it, against a private PipeWire graph and the embedded reference sender on
// 127.0.0.1:8001, with GStreamer's pipewiresrc as the consumer.
//
// What is measured: in a plain build, what malloc holds from the system
// (mallinfo2: its arenas and its mapped chunks, free space in them
// included), so that memory freed into a thread's arena and kept there counts
// as much as memory never freed; under a sanitizer, whose allocator replaces
// malloc's, the bytes allocated and not yet freed.

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tests/support/Eventually.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tests/tools/velmo-pipewire/UyvyConsumer.h"
#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/PlugInCameraSource.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
using velmo::test::eventually;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_SANITIZED_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMO_SANITIZED_MALLOC 1
#endif
#endif

#ifdef VELMO_SANITIZED_MALLOC
// The sanitizer runtimes' allocator statistics (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

const std::string kPlugInNode = "velmo-camera.com.drexwerk.velmovideo";

// Sessions before the first measure: pools, caches and PipeWire's buffers
// fill in the first ones.
constexpr int kWarmUpSessions = 4;
constexpr int kMeasuredSessions = 16;
// A status card's text lines, were they kept in the arena of each worker
// thread that draws them, would add 1.5 MB for every new drawing thread;
// what a settled process still moves by is some kilobytes.
constexpr std::size_t kAllowedGrowth = 1024 * 1024;

std::size_t heapHeld() {
#ifdef VELMO_SANITIZED_MALLOC
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
#endif
}

// Anonymous memory of the process in kB, for the failure message.
std::size_t anonymousKilobytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  std::size_t value = 0;
  while (rollup >> key) {
    if (key == "Anonymous:" && rollup >> value) return value;
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

using Frame = std::vector<std::uint8_t>;

// A status card as UYVY: black (Y' 16, Cb Cr 128) around white text (Y' near 235).
bool looksLikeCard(const Frame& f) {
  std::size_t black = 0, white = 0;
  for (std::size_t i = 0; i + 3 < f.size(); i += 4) {
    const bool neutral = f[i] == 128 && f[i + 2] == 128;
    if (neutral && f[i + 1] == 16 && f[i + 3] == 16) ++black;
    if (f[i + 1] >= 200 || f[i + 3] >= 200) ++white;
  }
  const std::size_t pairs = f.size() / 4;
  return black > pairs * 8 / 10 && white > 1000;
}

framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 5 + i / 2560);
  return bytes;
}

class PlugInSessionsHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
      GTEST_SKIP() << "PipeWire cannot start here: " << missing;
    }
    std::string why;
    base = velmo::test::makePlugInTestHome("velmo-plugin-sessions", VELMO_PLUGIN_BUNDLE_PATH, &why);
    ASSERT_FALSE(base.empty()) << why;
    graph = std::make_unique<velmo::test::PipeWireGraph>(base + "/xdg", base + "/graph.log");
    if (!graph->start(&why)) GTEST_SKIP() << "PipeWire cannot start here: " << why;
  }

  void TearDown() override {
    consumer.reset();
    if (bridge) {
      bridge->requestStop();
      if (bridgeThread.joinable()) bridgeThread.join();
    }
    bridge.reset();
    source.reset();
    loader.reset();
    graph.reset();
    if (sender) sender->stop();
    std::error_code ignored;
    if (!base.empty() && !HasFailure()) fs::remove_all(base, ignored);
  }

  void startSender() {
    velmo::sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = frames;
    options.loopPayloads = true;
    options.framesPerSecond = 60;  // as fast as a desktop sender, twice the plug-in's rate
    sender = std::make_unique<velmo::sender::ReferenceSender>(options);
    std::string error;
    ASSERT_TRUE(sender->start(&error)) << error;
  }

  void startBridge() {
    loader = std::make_unique<cmio::PlugInLoader>();
    loader->loadFolder(cmio::PlugInLoader::plugInsFolder());
    const auto cameras = loader->cameras();
    ASSERT_EQ(cameras.size(), 1u) << "the plug-ins folder holds one bundle with one camera";
    source = std::make_unique<velmo::pipewire::PlugInCameraSource>(cameras.front());
    velmo::pipewire::CameraBridge::Options options;
    options.nodeName = kPlugInNode;
    options.stopDelay = 100ms;  // short, so that the sessions are quick; each waits for the stop
    options.log = [](const std::string&) {};
    bridge = std::make_unique<velmo::pipewire::CameraBridge>(*source, options);
    bridgeThread = std::thread([this] { bridge->run(); });
    ASSERT_TRUE(eventually([&] { return bridge->nodeId().has_value(); }, 15s));
  }

  // One consumer until it has been shown one of the sender's frames, or
  // while the sender withholds them a status card, then gone, and the
  // plug-in's stream stopped after it. The plug-in's link connects anew at
  // each start.
  void session(int number, bool live) {
    if (live) {
      sender->resumeFrames();
    } else {
      sender->pauseFrames();
    }
    consumer = velmo::test::startUyvyConsumer(kPlugInNode, base + "/consumer.log");
    int read = 0;
    const bool shown = velmo::test::consumeUyvyUntil(
        *consumer,
        [&](const Frame& f) {
          return live ? std::find(frames.begin(), frames.end(), f) != frames.end() : looksLikeCard(f);
        },
        20s, &read);
    ASSERT_TRUE(shown) << "session " << number << ": no " << (live ? "frame of the sender's" : "status card") << " in "
                       << read << " frames read";
    consumer.reset();
    ASSERT_TRUE(eventually([&] { return source->streamStops() == static_cast<std::uint64_t>(number); }, 15s))
        << "session " << number << ": the plug-in's stream did not stop after its consumer";
  }

  const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  std::string base;
  std::unique_ptr<velmo::test::PipeWireGraph> graph;
  std::unique_ptr<cmio::PlugInLoader> loader;
  std::unique_ptr<velmo::pipewire::PlugInCameraSource> source;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge;
  std::thread bridgeThread;
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
};

TEST_F(PlugInSessionsHeap, TheHeapSettlesOverManySessionsOnThePlugInsNode) {
  ASSERT_NO_FATAL_FAILURE(startSender());
  ASSERT_NO_FATAL_FAILURE(startBridge());
  std::vector<std::size_t> held;  // after each session from the last warm-up one on
  std::ostringstream series;
  for (int number = 1; number <= kWarmUpSessions + kMeasuredSessions; ++number) {
    // Live frames and status cards in turn.
    const bool live = number % 2 == 1;
    ASSERT_NO_FATAL_FAILURE(session(number, live));
    if (number < kWarmUpSessions) continue;
    held.push_back(heapHeld());
    series << "\nafter session " << number << ": " << held.back() << " bytes (anonymous " << anonymousKilobytes()
           << " kB)";
  }
  EXPECT_EQ(source->streamStarts(), static_cast<std::uint64_t>(kWarmUpSessions + kMeasuredSessions))
      << "each session starts the stream anew";
  // A frame may still be on its way out when a measure is taken (a slow
  // build shows one now and then): what grows is the floor, the least of a
  // few sessions' measures, early and late.
  constexpr std::size_t kFloorOf = 4;
  const std::size_t early = *std::min_element(held.begin(), held.begin() + kFloorOf);
  const std::size_t late = *std::min_element(held.end() - kFloorOf, held.end());
  EXPECT_LT(late, early + kAllowedGrowth) << "the heap held:" << series.str();
}

}  // namespace
