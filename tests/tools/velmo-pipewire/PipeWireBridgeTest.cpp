// velmo-pipewire's bridge against real parts: a private PipeWire daemon and
// session manager, the camera extension program, the embedded reference
// sender on 127.0.0.1:8001, and GStreamer's pipewiresrc as a consumer that
// knows nothing of this project.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "tests/support/Eventually.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tests/tools/velmo-pipewire/UyvyConsumer.h"
#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/ServiceCameraSource.h"
#include "tools/velmo-pipewire/UyvyConversion.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
using velmo::test::eventually;

namespace {

// Checks one PipeWire video node from end to end, by comparing whole frames. A sender's payloads
// pass through the camera extension and the bridge to a consumer, and the tests match the bytes
// that come out against those payloads or against cards drawn in the test process. The fixture
// starts the graph, the extension and the bridge; a test adds the sender and the consumer in the
// order its case needs. Next to the pictures, the bridge's counters and the source's start and
// stop counts tell how frames crossed and when the camera ran.
constexpr int kWidth = 1280, kHeight = 720;
constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;
const std::string kNodeName = "velmo-camera.com.Tavick.RoomDevice";

using Frame = std::vector<std::uint8_t>;

// The pattern makes a shifted, torn or mixed frame differ from the one sent. 2560 is the length of
// a UYVY row, and 2560 * 13 is a multiple of 256, so without the last term all rows would be
// alike. With seed 1, byte 0 is 31, byte 1 is 44, and byte 2560, where the second row starts, is
// 32. Different seeds give different frames, as 31 is odd.
framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + i / 2560);
  return bytes;
}

// The card as the consumer should see it: the extension's drawing, converted.
Frame expectedCard(int code) {
  // This painter lives in the test process and draws the card itself, so the expected picture does
  // not come through the node under test.
  ExtensionDeviceSource painter(*NetworkLayer::make());
  auto card = painter.createPixelBufferforErrorCode(code);
  CVPixelBufferLockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
  Frame uyvy(kFrameBytes);
  // The card's rows may be padded, so its stride is asked of the buffer; the result is packed at 2
  // * kWidth bytes a row, as the comparison of whole frames needs. The base address is read
  // between lock and unlock, which take the same flag.
  velmo::pipewire::bgraToUyvy(static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(card.get())),
                              CVPixelBufferGetBytesPerRow(card.get()), kWidth, kHeight, uyvy.data(), 2 * kWidth);
  CVPixelBufferUnlockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
  return uyvy;
}

// Owns the parts of one test. GoogleTest runs TearDown even after a skip or a fatal failure in
// SetUp, so clean-up has to cope with members that were never set.
class PipeWireBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
      GTEST_SKIP() << "PipeWire cannot start here: " << missing;
    }
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/velmo-pipewire-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    base = pattern;
    const std::string xdg = base + "/xdg", velmoDir = base + "/velmo";
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(velmoDir.c_str(), 0700), 0);
    // The environment is set before any part starts: child processes inherit it, and the bridge in
    // this process finds the daemon through the same runtime folder. The two variables cleared
    // below could otherwise lead to the user's own PipeWire daemon or session bus.
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    setenv("VELMO_PLATFORM_RUNTIME_DIR", velmoDir.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    graph = std::make_unique<velmo::test::PipeWireGraph>(xdg, base + "/graph.log");
    std::string why;
    if (!graph->start(&why)) GTEST_SKIP() << "PipeWire cannot start here: " << why;
    startExtension();
    startBridge(false);
  }

  // Any earlier bridge must have been stopped first: assigning to a std::thread that is still
  // joinable ends the program. The source is made before the bridge, which works on a reference to
  // it. Returns once the node has an id, so tests may dereference nodeId() straight away.
  void startBridge(bool copyFrames) {
    velmo::pipewire::ServiceCameraSource::Options sourceOptions;
    sourceOptions.askSurfaces = !copyFrames;  // as velmo-pipewire --copy-frames does
    source = std::make_unique<velmo::pipewire::ServiceCameraSource>(sourceOptions);
    velmo::pipewire::CameraBridge::Options options;
    options.nodeName = kNodeName;
    options.copyFrames = copyFrames;
    // The lock is needed because the bridge runs on its own thread while the test thread may be
    // reading the lines in log().
    options.log = [this](const std::string& line) {
      std::lock_guard guard(logLock);
      bridgeLog.push_back(line);
    };
    bridge = std::make_unique<velmo::pipewire::CameraBridge>(*source, options);
    bridgeThread = std::thread([this] { bridge->run(); });
    ASSERT_TRUE(eventually([&] { return bridge->nodeId().has_value(); }, 15s)) << log();
  }

  // Asks run() to return and joins its thread before the bridge is destroyed, then lets go of the
  // source the bridge was using. A second call finds no bridge and does nothing harmful, so a test
  // may stop the bridge itself before TearDown does.
  void stopBridge() {
    if (bridge) {
      bridge->requestStop();
      if (bridgeThread.joinable()) bridgeThread.join();
    }
    bridge.reset();
    source.reset();
  }

  // Users go before what they use: the consumer, the bridge, the extension, then the daemon.
  void TearDown() override {
    consumer.reset();
    stopBridge();
    extension.reset();
    graph.reset();
    if (sender) sender->stop();
    // The daemon may still be removing its socket as it ends.
    std::error_code ignored;
    // A failed test keeps its folder, for the logs of the child processes in it.
    if (!base.empty() && !HasFailure()) std::filesystem::remove_all(base, ignored);
  }

  void startExtension() {
    extension = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_EXTENSION_PROGRAM}, false,
                                               base + "/extension.log");
  }

  // Takes the frames by value, so a test keeps its own copy to compare with. The sender repeats
  // them in a loop, which lets a test wait for a frame without catching its first showing.
  void startSender(std::vector<framelink::Bytes> frames) {
    velmo::sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = std::move(frames);
    options.loopPayloads = true;
    sender = std::make_unique<velmo::sender::ReferenceSender>(options);
    std::string error;
    ASSERT_TRUE(sender->start(&error)) << error;
  }

  void startConsumer() { consumer = velmo::test::startUyvyConsumer(kNodeName, base + "/consumer.log"); }

  // Reads the consumer's frames until one satisfies `wanted`.
  bool consumeUntil(const std::function<bool(const Frame&)>& wanted, std::chrono::seconds timeout = 20s) {
    return velmo::test::consumeUyvyUntil(*consumer, wanted, timeout, &framesRead);
  }

  // Needs a bridge, so it cannot be called between stopBridge and startBridge. The lock covers the
  // log lines alone; the counters are loaded one after another while frames still flow, so their
  // sums may be off by a few.
  std::string log() {
    std::lock_guard guard(logLock);
    const auto& c = bridge->counters();
    std::string text = "the consumer read " + std::to_string(framesRead) +
                       " frames in its last wait; the bridge delivered " + std::to_string(c.delivered.load()) +
                       " (live " + std::to_string(c.live.load()) + ", cards " + std::to_string(c.cards.load()) +
                       ", zero-copy " + std::to_string(c.zeroCopy.load()) + ", copied " +
                       std::to_string(c.frameCopies.load()) + ", before the first zero-copy " +
                       std::to_string(c.copiesBeforeFirstZeroCopy.load()) + ", no free buffer " +
                       std::to_string(c.noBuffer.load()) + ")\nbridge log:";
    for (const auto& line : bridgeLog) text += "\n  " + line;
    return text;
  }

  std::string base;
  std::unique_ptr<velmo::test::PipeWireGraph> graph;
  std::unique_ptr<ChildProcess> extension;
  // Declared before the bridge, so that it is destroyed after it.
  std::unique_ptr<velmo::pipewire::ServiceCameraSource> source;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge;
  std::thread bridgeThread;
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
  // Guards bridgeLog, which the bridge's log callback fills.
  std::mutex logLock;
  std::vector<std::string> bridgeLog;
  int framesRead = 0;  // by the last consumeUntil
};

TEST_F(PipeWireBridge, TheNodeIsAVideoSourceCameraWithTheCamerasNameAndFormat) {
  ChildProcess dump({"pw-dump", std::to_string(*bridge->nodeId())}, true, base + "/dump.log");
  const std::string json = dump.readAll(10s);
  // These are plain text searches in pw-dump's output, so the spacing after each colon counts as
  // well as the value.
  for (const char* expected :
       {"\"node.name\": \"velmo-camera.com.Tavick.RoomDevice\"", "\"media.class\": \"Video/Source\"",
        "\"media.role\": \"Camera\"", "\"node.description\": \"Camera (Velmo Rooom Device)\"", "\"format\": \"UYVY\"",
        "\"width\": 1280", "\"height\": 720", "\"num\": 60"}) {
    EXPECT_NE(json.find(expected), std::string::npos) << "missing " << expected << " in\n" << json;
  }
  // Nobody consumes: the camera has not been started.
  EXPECT_EQ(source->streamStarts(), 0u);
}

TEST_F(PipeWireBridge, AConsumerGetsTheCardsThenTheSendersFramesByteForByte) {
  const Frame connecting = expectedCard(1);
  startConsumer();
  EXPECT_TRUE(consumeUntil([&](const Frame& f) { return f == connecting; }))
      << "expected \"CONNECTING I...\" while no sender runs\n"
      << log();

  const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  startSender(frames);
  // Holds the indices of the payloads seen, so repeats and the frame at which the consumer joins
  // the loop do not matter: 2, 3, 3, 1 completes the set. Cards match no payload and are passed
  // over.
  std::set<std::size_t> seen;
  EXPECT_TRUE(consumeUntil([&](const Frame& f) {
    const auto match = std::find(frames.begin(), frames.end(), f);
    if (match != frames.end()) seen.insert(static_cast<std::size_t>(match - frames.begin()));
    return seen.size() == frames.size();
  })) << "saw "
      << seen.size() << " of the sender's frames\n"
      << log();
  EXPECT_EQ(bridge->counters().unfit.load(), 0u);

  // Once the node's buffers are the camera's own surfaces, frames cross
  // without a copy, and still whole: the camera never rewrites a surface a
  // consumer may be reading.
  const auto& counters = bridge->counters();
  // The predicate ignores the picture and watches the counter, but consumeUntil keeps reading
  // meanwhile, so buffers go on being returned to the node.
  EXPECT_TRUE(consumeUntil([&](const Frame&) { return counters.zeroCopy.load() >= 60; }))
      << "zero-copy " << counters.zeroCopy.load() << ", copied " << counters.frameCopies.load() << "\n"
      << log();
  // Baselines, so that copies made before the surfaces were in use do not weigh in the comparison
  // below. Going from 60 to 115 without a copy and from 10 to 15 with one would count as 55
  // against 5.
  const auto handedOver = counters.zeroCopy.load(), copied = counters.frameCopies.load();
  int whole = 0;
  EXPECT_TRUE(consumeUntil([&](const Frame& f) {
    EXPECT_NE(std::find(frames.begin(), frames.end(), f), frames.end()) << "a frame that the sender did not send";
    // Counts wrong frames too: a mismatch fails the test but does not prolong the wait.
    return ++whole == 60;
  }));
  EXPECT_GT(counters.zeroCopy.load() - handedOver, counters.frameCopies.load() - copied)
      << "most frames should cross without a copy once the surfaces are known";
  EXPECT_EQ(source->streamStarts(), 1u) << "renegotiating buffers must not restart the camera\n" << log();

  // Frames that follow an error report would show again; the sender falls silent.
  sender->pauseFrames();
  sender->sendErrorReport(1003);
  // The sender's error number and the card's code are separate numberings: report 1003 is expected
  // to show card 5. Live frames still in flight simply fail the match until the card arrives.
  const Frame noSignal = expectedCard(5);
  EXPECT_TRUE(consumeUntil([&](const Frame& f) { return f == noSignal; })) << "expected \"NO SIGNAL...\"";
}

TEST_F(PipeWireBridge, LiveFramesCrossInTheCamerasSurfacesFromTheFirstFrameWithBuffersSetOnce) {
  const std::vector<framelink::Bytes> frames = {frameOf(4), frameOf(5)};
  // The sender runs before the consumer here, unlike in the test above.
  startSender(frames);
  startConsumer();
  const auto& counters = bridge->counters();
  ASSERT_TRUE(consumeUntil([&](const Frame& f) { return std::find(frames.begin(), frames.end(), f) != frames.end(); }))
      << log();
  // The first live frame came in the camera's memory: the node knew the
  // camera's surfaces before it set its buffers.
  EXPECT_GE(counters.zeroCopy.load(), 1u) << log();
  EXPECT_EQ(counters.copiesBeforeFirstZeroCopy.load(), 0u) << log();
  int whole = 0;
  EXPECT_TRUE(consumeUntil([&](const Frame& f) {
    EXPECT_NE(std::find(frames.begin(), frames.end(), f), frames.end()) << "a frame that the sender did not send";
    return ++whole == 120;
  })) << log();
  // While the consumer holds every surface of the camera's set, a picture
  // comes in other memory and is copied: a few are, more where the consumer
  // falls behind (a loaded machine, a sanitizer: over a quarter seen); a
  // node that had let the surfaces go would copy all of them.
  EXPECT_GT(counters.zeroCopy.load(), counters.frameCopies.load()) << log();
  EXPECT_EQ(counters.bufferSets.load(), 1u) << log();
  EXPECT_EQ(counters.renegotiations.load(), 0u) << log();
  EXPECT_EQ(source->streamStarts(), 1u) << log();
}

TEST_F(PipeWireBridge, WithCopyFramesEveryLiveFrameIsCopiedIntoTheNodesOwnBuffers) {
  // SetUp started a bridge that shares surfaces; it has to go before one with the other options
  // takes its place.
  stopBridge();
  startBridge(true);
  const std::vector<framelink::Bytes> frames = {frameOf(6), frameOf(7)};
  startSender(frames);
  startConsumer();
  int whole = 0;
  EXPECT_TRUE(consumeUntil([&](const Frame& f) {
    // Cards return false before the count, so the 30 are all frames of the sender.
    if (std::find(frames.begin(), frames.end(), f) == frames.end()) return false;
    return ++whole == 30;
  })) << log();
  // Taken only now, since the counters of the first bridge went with it.
  const auto& counters = bridge->counters();
  EXPECT_EQ(counters.zeroCopy.load(), 0u) << log();
  EXPECT_EQ(counters.frameCopies.load(), counters.live.load()) << log();
  EXPECT_EQ(counters.bufferSets.load(), 1u) << log();
}

TEST_F(PipeWireBridge, TheCameraStreamsOnlyWhileAConsumerDoes) {
  const Frame live = frameOf(7);
  startSender({live});
  EXPECT_EQ(source->streamStarts(), 0u);
  EXPECT_EQ(sender->connections().size(), 0u) << "an idle camera must not link to the sender";

  startConsumer();
  ASSERT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();
  EXPECT_EQ(source->streamStarts(), 1u);
  EXPECT_TRUE(bridge->consumerStreaming());

  // Stopping the consumer should stop the stream first and then close the one link to the sender;
  // the new consumer below must cause a second start.
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return source->streamStops() == 1u; }, 15s)) << log();
  EXPECT_TRUE(sender->waitForClosed(1, 10s)) << "the stopped camera keeps its link to the sender";
  EXPECT_FALSE(bridge->consumerStreaming());

  startConsumer();
  EXPECT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();
  EXPECT_EQ(source->streamStarts(), 2u);
}

TEST_F(PipeWireBridge, TheNodeStaysWhileTheCameraProgramRestarts) {
  const Frame live = frameOf(9);
  startSender({frameOf(9)});
  startConsumer();
  ASSERT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();
  // Noted before the camera program is killed, to be compared at the end: the consumer is never
  // restarted, so it depends on this node staying.
  const auto node = bridge->nodeId();

  extension->kill();
  // The consumer drains what was in flight; then nothing comes until the camera is back.
  std::this_thread::sleep_for(300ms);
  startExtension();
  const auto startsBefore = source->streamStarts();
  EXPECT_TRUE(eventually([&] { return source->streamStarts() > startsBefore; }, 15s)) << log();
  // The same consumer, on the same node, sees the new camera's frames.
  EXPECT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();
  EXPECT_EQ(bridge->nodeId(), node);
}

TEST_F(PipeWireBridge, TheNodeComesBackAfterTheDaemonRestarts) {
  const Frame live = frameOf(4);
  startSender({frameOf(4)});
  startConsumer();
  ASSERT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();

  consumer.reset();
  graph->stop();
  // The old id must be seen to vanish before the daemon returns; otherwise the wait for an id
  // after the restart could be met by the old one.
  EXPECT_TRUE(eventually([&] { return !bridge->nodeId().has_value(); }, 15s)) << log();
  EXPECT_TRUE(eventually([&] { return source->streamStops() >= 1u; }, 15s)) << "the camera keeps streaming for nobody";
  std::string why;
  ASSERT_TRUE(graph->start(&why)) << why;
  ASSERT_TRUE(eventually([&] { return bridge->nodeId().has_value(); }, 20s)) << log();

  // The earlier consumer was dropped with the old daemon, so a new one connects; the bridge is
  // still the object SetUp made and has reconnected by itself.
  startConsumer();
  EXPECT_TRUE(consumeUntil([&](const Frame& f) { return f == live; })) << log();
}

}  // namespace
