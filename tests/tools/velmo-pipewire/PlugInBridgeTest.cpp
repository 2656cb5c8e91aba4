// velmo-pipewire with the camera plug-in loaded into the process from a
// plug-ins folder, against a private PipeWire daemon and session manager,
// the embedded reference sender on 127.0.0.1:8001 and GStreamer's
// pipewiresrc as the consumer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "platform/dispatch/test/TestClock.h"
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

constexpr int kWidth = 1280, kHeight = 720;
constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;
const std::string kPlugInNode = "velmo-camera.com.drexwerk.velmovideo";
const std::string kServiceNode = "velmo-camera.com.Tavick.RoomDevice";

using Frame = std::vector<std::uint8_t>;

framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 29 + i * 7 + i / 2560);
  return bytes;
}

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

class PlugInBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
      GTEST_SKIP() << "PipeWire cannot start here: " << missing;
    }
    std::string why;
    base = velmo::test::makePlugInTestHome("velmo-pipewire-plugin", VELMO_PLUGIN_BUNDLE_PATH, &why);
    ASSERT_FALSE(base.empty()) << why;
    graph = std::make_unique<velmo::test::PipeWireGraph>(base + "/xdg", base + "/graph.log");
    if (!graph->start(&why)) GTEST_SKIP() << "PipeWire cannot start here: " << why;
  }

  void TearDown() override {
    watching.store(false);
    if (watcher.joinable()) watcher.join();
    consumer.reset();
    if (bridge) {
      bridge->requestStop();
      if (bridgeThread.joinable()) bridgeThread.join();
    }
    bridge.reset();
    source.reset();
    loader.reset();
    clock.reset();
    graph.reset();
    if (sender) sender->stop();
    std::error_code ignored;
    if (!base.empty() && !HasFailure()) fs::remove_all(base, ignored);
  }

  // The plug-in loaded here, as velmo-pipewire loads it, and its camera bridged.
  void startBridge() {
    loader = std::make_unique<cmio::PlugInLoader>();
    loader->loadFolder(cmio::PlugInLoader::plugInsFolder());
    const auto cameras = loader->cameras();
    ASSERT_EQ(cameras.size(), 1u) << "the plug-ins folder holds one bundle with one camera";
    source = std::make_unique<velmo::pipewire::PlugInCameraSource>(cameras.front());
    velmo::pipewire::CameraBridge::Options options;
    options.nodeName = kPlugInNode;
    options.log = [this](const std::string& line) {
      std::lock_guard guard(logLock);
      bridgeLog.push_back(line);
    };
    bridge = std::make_unique<velmo::pipewire::CameraBridge>(*source, options);
    bridgeThread = std::thread([this] { bridge->run(); });
    ASSERT_TRUE(eventually([&] { return bridge->nodeId().has_value(); }, 15s)) << log();
  }

  void startSender(std::vector<framelink::Bytes> frames, bool paused) {
    velmo::sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = std::move(frames);
    options.loopPayloads = true;
    options.framesPerSecond = 30;
    options.startPaused = paused;
    sender = std::make_unique<velmo::sender::ReferenceSender>(options);
    std::string error;
    ASSERT_TRUE(sender->start(&error)) << error;
  }

  void startConsumer(const std::string& node) {
    consumer = velmo::test::startUyvyConsumer(node, base + "/consumer.log");
  }

  // Reads the consumer's frames until one satisfies `wanted`.
  bool consumeUntil(const std::function<bool(const Frame&)>& wanted, std::chrono::seconds timeout = 20s) {
    return velmo::test::consumeUyvyUntil(*consumer, wanted, timeout, &framesRead);
  }

  std::string log() {
    std::lock_guard guard(logLock);
    std::string text = "the consumer read " + std::to_string(framesRead) + " frames in its last wait";
    if (bridge) {
      const auto& c = bridge->counters();
      text += "; the bridge delivered " + std::to_string(c.delivered.load()) + " (live " +
              std::to_string(c.live.load()) + ", cards " + std::to_string(c.cards.load()) + ", copied " +
              std::to_string(c.frameCopies.load()) + ", no free buffer " + std::to_string(c.noBuffer.load()) + ")";
    }
    text += "\nbridge log:";
    for (const auto& line : bridgeLog) text += "\n  " + line;
    return text;
  }

  // The plug-in's time, under the test's control, for the tests that need it:
  // its frame ticks (one per step) and its link's 20-second retries.
  // PipeWire, the bridge and the consumer keep real time.
  void step(std::chrono::nanoseconds delta) {
    clock->advance(delta);
    velmo::test::drainMainQueue();      // the retries run on the main run loop, this thread's
    std::this_thread::sleep_for(10ms);  // the tick, the bridge and PipeWire run meanwhile
    velmo::test::drainMainQueue();
  }
  // The bound only keeps a broken test from hanging: under ThreadSanitizer on
  // two busy cores, three live frames once took longer than 20 s to show.
  bool stepFramesUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step(std::chrono::nanoseconds(1s) / 30);
    }
    return true;
  }
  // The clock jumps to the link's retry, 20 s after it lost the sender (and
  // once more, should the jump have come before the retry was set), until
  // the sender sees the plug-in connect.
  bool retryUntilConnected() {
    for (int jump = 0; jump < 3; ++jump) {
      step(20s);
      if (sender->waitForConnections(1, 2s)) return true;
    }
    return false;
  }
  // Counts what the consumer is shown, on a thread of its own.
  void watchConsumer(std::vector<framelink::Bytes> frames) {
    watching.store(true);
    watcher = std::thread([this, frames = std::move(frames)] {
      Frame frame(kFrameBytes);
      while (watching.load()) {
        if (!consumer->readExactly(frame.data(), frame.size(), 500ms)) continue;
        if (looksLikeCard(frame)) {
          ++cardsShown;
        } else if (std::find(frames.begin(), frames.end(), frame) != frames.end()) {
          ++framesShown;
        } else {
          ++othersShown;
        }
      }
    });
  }

  std::string base;
  std::unique_ptr<velmo::test::PipeWireGraph> graph;
  std::optional<dispatch::TestClock> clock;  // made before the plug-in loads, gone after it
  std::unique_ptr<cmio::PlugInLoader> loader;
  std::unique_ptr<velmo::pipewire::PlugInCameraSource> source;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge;
  std::thread bridgeThread;
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
  std::mutex logLock;
  std::vector<std::string> bridgeLog;
  int framesRead = 0;
  std::thread watcher;
  std::atomic<bool> watching{false};
  std::atomic<int> cardsShown{0}, framesShown{0}, othersShown{0};
};

TEST_F(PlugInBridge, TheNodeCarriesThePlugInCamerasNameAndItsThirtyFrames) {
  startBridge();
  ChildProcess dump({"pw-dump", std::to_string(*bridge->nodeId())}, true, base + "/dump.log");
  const std::string json = dump.readAll(10s);
  for (const char* expected :
       {"\"node.name\": \"velmo-camera.com.drexwerk.velmovideo\"", "\"media.class\": \"Video/Source\"",
        "\"media.role\": \"Camera\"", "\"node.description\": \"Camera (Velmo Room Device)\"", "\"format\": \"UYVY\"",
        "\"width\": 1280", "\"height\": 720", "\"num\": 30"}) {
    EXPECT_NE(json.find(expected), std::string::npos) << "missing " << expected << " in\n" << json;
  }
  EXPECT_EQ(source->streamStarts(), 0u) << "nobody consumes: the plug-in's stream must not run";
}

TEST_F(PlugInBridge, AConsumerGetsACardThenTheSendersFramesByteForByteAndTheCameraStopsAfterIt) {
  const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  startSender(frames, true);
  startBridge();
  startConsumer(kPlugInNode);
  // Linked, but the sender withholds its frames: the plug-in's ARGB card, converted.
  EXPECT_TRUE(consumeUntil(looksLikeCard)) << "expected a status card\n" << log();
  EXPECT_GT(bridge->counters().cards.load(), 0u);

  sender->resumeFrames();
  std::set<std::size_t> seen;
  EXPECT_TRUE(consumeUntil([&](const Frame& f) {
    const auto match = std::find(frames.begin(), frames.end(), f);
    if (match != frames.end()) seen.insert(static_cast<std::size_t>(match - frames.begin()));
    return seen.size() == frames.size();
  })) << "saw "
      << seen.size() << " of the sender's frames\n"
      << log();
  const auto& counters = bridge->counters();
  EXPECT_EQ(counters.unfit.load(), 0u);
  // The plug-in's frames are its own memory: each crosses with one copy, counted.
  EXPECT_GT(counters.frameCopies.load(), 0u);
  EXPECT_EQ(counters.frameCopies.load() + counters.zeroCopy.load(), counters.live.load());
  EXPECT_EQ(source->streamStarts(), 1u);

  consumer->stop();
  EXPECT_TRUE(eventually([&] { return source->streamStops() == 1u; }, 15s)) << log();
}

// The plug-in's link retries 20 s after the sender refused or went away,
// on the main run loop; all the while the node shows the plug-in's card,
// and the sender's frames again once the link is back.
TEST_F(PlugInBridge, TheNodeShowsTheCardWhileTheSenderIsAwayAndFramesAgainOnceTheLinkRetries) {
  clock.emplace();
  const std::vector<framelink::Bytes> frames = {frameOf(4), frameOf(5)};
  startBridge();
  startConsumer(kPlugInNode);
  watchConsumer(frames);
  // The sender is not there at first: the link is refused, the node shows the card.
  EXPECT_TRUE(stepFramesUntil([&] { return cardsShown.load() >= 3; })) << log();
  EXPECT_EQ(framesShown.load(), 0);

  startSender(frames, false);
  ASSERT_TRUE(retryUntilConnected()) << "the plug-in's link did not try again\n" << log();
  EXPECT_TRUE(stepFramesUntil([&] { return framesShown.load() >= 3; })) << log();

  // The sender stops mid-stream: the card again, the same node, the same stream.
  sender->stop();
  const int cardsBefore = cardsShown.load();
  EXPECT_TRUE(stepFramesUntil([&] { return cardsShown.load() >= cardsBefore + 3; })) << log();
  startSender(frames, false);
  ASSERT_TRUE(retryUntilConnected()) << "the plug-in's link did not try again\n" << log();
  const int framesBefore = framesShown.load();
  EXPECT_TRUE(stepFramesUntil([&] { return framesShown.load() >= framesBefore + 3; })) << log();

  EXPECT_EQ(othersShown.load(), 0) << "pictures that are neither the card nor the sender's frames";
  EXPECT_EQ(source->streamStarts(), 1u) << "the link's trouble is the plug-in's own: the stream runs on";
  EXPECT_EQ(bridge->counters().unfit.load(), 0u);
}

// The executable publishes every camera reachable: the extension's (through
// its camera service) and the plug-in's, each as its own node.
TEST_F(PlugInBridge, TheToolPublishesTheExtensionsAndThePlugInsCameraAsTwoNodes) {
  ChildProcess extension({VELMO_EXTENSION_PROGRAM}, false, base + "/extension.log");
  ChildProcess tool({VELMO_PIPEWIRE_PROGRAM}, false, base + "/tool.log");
  auto nodes = [&] {
    ChildProcess dump({"pw-dump", "Node"}, true, base + "/dump.log");
    return dump.readAll(10s);
  };
  std::string json;
  EXPECT_TRUE(eventually(
      [&] {
        json = nodes();
        return json.find("\"node.description\": \"Camera (Velmo Room Device)\"") != std::string::npos &&
               json.find("\"node.description\": \"Camera (Velmo Rooom Device)\"") != std::string::npos;
      },
      20s))
      << json;
  EXPECT_NE(json.find("\"node.name\": \"" + kPlugInNode + "\""), std::string::npos);
  EXPECT_NE(json.find("\"node.name\": \"" + kServiceNode + "\""), std::string::npos);
  // The extension's camera is the desktop's preferred one: the session
  // manager's default camera, which V4L2 programs through pw-v4l2 open
  // unless told otherwise, is the node of the highest priority, and a
  // V4L2 camera of the machine's own has 1000 at most.
  auto priorityOf = [&](const std::string& node) {
    const auto objects = nlohmann::json::parse(json, nullptr, false);
    for (const auto& object : objects.is_array() ? objects : nlohmann::json::array()) {
      const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.is_object() && props.value("node.name", "") == node) return props.value("priority.session", 0);
    }
    return -1;
  };
  EXPECT_GT(priorityOf(kServiceNode), 1000) << json;
  EXPECT_GT(priorityOf(kServiceNode), priorityOf(kPlugInNode)) << json;
  std::string preferred;
  EXPECT_TRUE(eventually(
      [&] {
        ChildProcess metadata({"pw-metadata", "-n", "default", "0", "default.video.source"}, true,
                              base + "/metadata.log");
        preferred = metadata.readAll(10s);
        return preferred.find("\"name\":\"" + kServiceNode + "\"") != std::string::npos;
      },
      15s))
      << preferred;

  // Asked for one camera by name, it publishes only that one.
  tool.stop();
  ASSERT_TRUE(eventually([&] { return nodes().find(kPlugInNode) == std::string::npos; }, 15s));
  ChildProcess chosen({VELMO_PIPEWIRE_PROGRAM, "--camera", "Camera (Velmo Room Device)"}, false, base + "/chosen.log");
  EXPECT_TRUE(eventually([&] { return (json = nodes()).find(kPlugInNode) != std::string::npos; }, 20s)) << json;
  // The tool names every camera it publishes before it publishes any.
  std::ifstream toolLog(base + "/chosen.log");
  const std::string said((std::istreambuf_iterator<char>(toolLog)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("as node \"" + kPlugInNode + "\""), std::string::npos) << said;
  EXPECT_EQ(said.find("the camera service"), std::string::npos) << said;
  EXPECT_EQ(nodes().find(kServiceNode), std::string::npos);
}

}  // namespace
