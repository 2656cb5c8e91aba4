// Two camera-using programs on one camera at once, as users run them: the
// reference sender program (with its timing faults), the camera extension's
// program or the camera plug-in (which each velmo-camera loads into itself),
// two velmo-camera clients and, where PipeWire can run, a PipeWire consumer
// of velmo-pipewire's node for the camera. Every client is shown the
// sender's frames in order and none twice; a sender within the camera's rate
// has its frames shown; one client's snapshot or crash leaves the others
// their live frames.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/clients/ConsumerRecorder.h"
#include "tests/clients/ShownFrames.h"
#include "tests/clients/StatsClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolders.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tests/tools/velmo-pipewire/UyvyConsumer.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
using velmo::test::ConsumerRecorder;
using velmo::test::eventually;
using velmo::test::StatsClient;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The figures `velmo-camera stats --json` gives for the live frames it was
// shown after a newer one and those it was shown a second time, by the
// sender's stamps.
constexpr const char* kOutOfOrder = "out_of_order";
constexpr const char* kRepeated = "repeated";

enum class Camera { extension, plugIn };

struct CameraFacts {
  const char* name;  // as velmo-camera list gives it
  const char* node;  // velmo-pipewire's node.name for it
  double rate;       // frames per second
};

const CameraFacts& factsOf(Camera camera) {
  static const CameraFacts extension{"Camera (Velmo Rooom Device)", "velmo-camera.com.Tavick.RoomDevice", 60};
  static const CameraFacts plugIn{"Camera (Velmo Room Device)", "velmo-camera.com.drexwerk.velmovideo", 30};
  return camera == Camera::extension ? extension : plugIn;
}

// What the second velmo-camera client does beside the first, which measures
// all along.
enum class Beside {
  measures,  // measures too, for as long
  snapshot,  // takes one live snapshot once the first is live
  killed,    // streams once the first is live, and is killed (SIGKILL) mid-stream
};

struct ClientCase {
  const char* name;
  Camera camera;
  std::vector<std::string> senderFlags;
  double senderRate;
  Beside second;
};

std::ostream& operator<<(std::ostream& out, const ClientCase& c) { return out << c.name; }

// Senders with timing faults, within what the cameras show whole (their
// rate, bursts of up to four): both clients measure, and every frame is
// shown, once, in order.
const ClientCase kSenderCases[] = {
    {"ExtensionSenderInPairs", Camera::extension, {"--rate", "60", "--burst", "2"}, 60, Beside::measures},
    {"ExtensionJitteringSender", Camera::extension, {"--rate", "60", "--jitter", "3"}, 60, Beside::measures},
    {"PlugInSenderInTriples", Camera::plugIn, {"--rate", "30", "--burst", "3"}, 30, Beside::measures},
};

// A steady sender; the second client leaves while the first streams.
const ClientCase kLeavingCases[] = {
    {"ExtensionSnapshotBeside", Camera::extension, {"--rate", "60"}, 60, Beside::snapshot},
    {"ExtensionClientKilledBeside", Camera::extension, {"--rate", "60"}, 60, Beside::killed},
    {"PlugInSnapshotBeside", Camera::plugIn, {"--rate", "30"}, 30, Beside::snapshot},
    {"PlugInClientKilledBeside", Camera::plugIn, {"--rate", "30"}, 30, Beside::killed},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string number(double v) {
  std::ostringstream text;
  text << v;
  return text.str();
}

class TwoClients : public ::testing::TestWithParam<ClientCase> {
 protected:
  void SetUp() override {
    const ClientCase& c = GetParam();
    // The plug-in only where it is the camera under test, so that the
    // extension's cases have no second camera in their programs.
    if (c.camera == Camera::plugIn) {
      fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, base_ + "/PlugIns/com.drexwerk.velmovideo.plugin");
    }
    folders_.unset("PIPEWIRE_REMOTE");
    folders_.unset("DBUS_SESSION_BUS_ADDRESS");

    std::vector<std::string> sender = {VELMO_SENDER_PROGRAM, "--quiet"};
    sender.insert(sender.end(), c.senderFlags.begin(), c.senderFlags.end());
    sender_ = std::make_unique<ChildProcess>(sender, false, base_ + "/sender.log");
    // The cameras retry a refused link only after 20 s: the sender listens first.
    ASSERT_TRUE(
        eventually([&] { return readFile(base_ + "/sender.log").find("listening on") != std::string::npos; }, 10s))
        << readFile(base_ + "/sender.log");
    if (c.camera == Camera::extension) {
      extension_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_EXTENSION_PROGRAM}, false,
                                                  base_ + "/extension.log");
      ASSERT_TRUE(eventually([&] { return fs::exists(base_ + "/velmo/com.Tavick.RoomDevice.camera"); }, 10s))
          << readFile(base_ + "/extension.log");
    }
    startPipeWireConsumer();
  }

  void TearDown() override {
    if (recorder_) recorder_->stop();
    consumer_.reset();
    bridge_.reset();
    graph_.reset();
    extension_.reset();
    sender_.reset();
  }

  // velmo-pipewire publishes the camera, a consumer streams it until its
  // first live frame; where PipeWire cannot run, pipeWireMissing_ says why.
  void startPipeWireConsumer() {
    const CameraFacts& camera = factsOf(GetParam().camera);
    pipeWireMissing_ = velmo::test::PipeWireGraph::missingPrograms();
    if (!pipeWireMissing_.empty()) return;
    graph_ = std::make_unique<velmo::test::PipeWireGraph>(base_ + "/xdg", base_ + "/graph.log");
    if (!graph_->start(&pipeWireMissing_)) return;
    bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_PIPEWIRE_PROGRAM, "--camera", camera.name},
                                             false, base_ + "/velmo-pipewire.log");
    ASSERT_TRUE(eventually(
        [&] {
          ChildProcess dump({"pw-dump", "Node"}, true, base_ + "/dump.log");
          return dump.readAll(10s).find("\"node.name\": \"" + std::string(camera.node) + "\"") != std::string::npos;
        },
        20s))
        << readFile(base_ + "/velmo-pipewire.log");
    consumer_ = velmo::test::startUyvyConsumer(camera.node, base_ + "/consumer.log");
    recorder_ = std::make_unique<ConsumerRecorder>(*consumer_);
    ASSERT_TRUE(recorder_->waitForLive(30s, &consumerLive_))
        << "the PipeWire consumer was shown no live frame; read " << recorder_->pictures().size() << " pictures\n"
        << readFile(base_ + "/velmo-pipewire.log") << readFile(base_ + "/consumer.log");
  }

  std::unique_ptr<StatsClient> startStats(const std::string& who, double seconds) {
    return std::make_unique<StatsClient>(std::vector<std::string>{VELMO_CAMERA_PROGRAM, "stats", "--json", "--seconds",
                                                                  number(seconds), "--camera",
                                                                  factsOf(GetParam().camera).name},
                                         base_ + "/" + who + ".log");
  }

  void report(const std::string& who, const std::string& what) {
    std::cout << "[ clients  ] " << GetParam().name << ", " << who << ": " << what << std::endl;
  }

  // A client's summary: frames shown, none after a newer one, none twice.
  void expectInOrder(const std::string& who, const nlohmann::json& summary, const std::string& why,
                     const StatsClient& client) {
    ASSERT_TRUE(summary.is_object()) << who << ": " << why << "\n" << client.lines();
    std::ostringstream line;
    line << summary.value("live", 0) << " live, " << summary.value("cards", 0) << " cards";
    for (const char* figure : {kOutOfOrder, kRepeated}) {
      const bool given = summary.contains(figure) && summary[figure].is_number_integer();
      EXPECT_TRUE(given) << who << "'s summary gives no \"" << figure << "\": " << summary.dump();
      if (!given) continue;
      line << ", " << figure << " " << summary[figure].get<long long>();
      EXPECT_EQ(summary[figure].get<long long>(), 0) << who << ": " << summary.dump();
    }
    if (summary.contains("latency_ms")) line << ", latency (ms) " << summary["latency_ms"].dump();
    report(who, line.str());
    EXPECT_GT(summary.value("live", 0), 0) << who << ": " << summary.dump();
  }

  // Once a client was live, none of its later seconds held a card: another
  // client's start, stop or crash never took its frames away.
  void expectNoCardOnceLive(const std::string& who, const std::vector<StatsClient::Window>& windows) {
    const auto live = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.live > 0; });
    ASSERT_NE(live, windows.end()) << who << " was shown no live frame";
    std::string seconds;
    std::uint64_t cards = 0;
    for (auto w = live + 1; w != windows.end(); ++w) {
      cards += w->cards;
      seconds += " " + std::to_string(w->live) + "/" + std::to_string(w->cards);
    }
    EXPECT_EQ(cards, 0u) << who << " was shown status cards after its live frames (live/cards each second:" << seconds
                         << ")";
  }

  // The consumer's pictures that arrived from `from` until `until`.
  velmo::test::ShownTally consumerTally(Clock::time_point from, Clock::time_point until) {
    return velmo::test::tallyShown(recorder_->pictures(), from, until);
  }

  void expectConsumerInOrder(const velmo::test::ShownTally& tally) {
    report("the PipeWire consumer", tally.describe());
    EXPECT_GT(tally.live, 0u);
    EXPECT_EQ(tally.afterNewer, 0u) << tally.describe();
    EXPECT_EQ(tally.shownTwice, 0u) << tally.describe();
  }

  void skipIfPipeWireMissing() {
    if (!pipeWireMissing_.empty()) {
      GTEST_SKIP() << "the velmo-camera clients were checked, but PipeWire cannot run here for the third: "
                   << pipeWireMissing_;
    }
  }

  bool withConsumer() const { return recorder_ != nullptr; }

  // Kept when the test fails, for the programs' logs in it.
  velmo::test::TestFolders folders_{{.keepOnFailure = true}};
  const std::string base_ = folders_.path();
  std::unique_ptr<ChildProcess> sender_, extension_, bridge_, consumer_;
  std::unique_ptr<velmo::test::PipeWireGraph> graph_;
  std::unique_ptr<ConsumerRecorder> recorder_;
  Clock::time_point consumerLive_{};
  std::string pipeWireMissing_;
};

class BothMeasure : public TwoClients {};
class OneLeaves : public TwoClients {};

// Both velmo-camera clients measure for the same six seconds, the PipeWire
// consumer streaming beside them.
TEST_P(BothMeasure, EachIsShownTheSendersFramesInOrderAndOnce) {
  const ClientCase& c = GetParam();
  // A sender faster than the camera has only some of its frames shown.
  const double shownRate = std::min(c.senderRate, factsOf(c.camera).rate);
  const auto started = Clock::now();
  auto a = startStats("A", 6);
  auto b = startStats("B", 6);
  // The consumer's pictures count while both clients stream.
  Clock::time_point firstEnded{};
  ASSERT_TRUE(eventually(
      [&] {
        if (firstEnded == Clock::time_point{} && (!a->running() || !b->running())) firstEnded = Clock::now();
        return !a->running() && !b->running();
      },
      60s));
  for (auto* client : {a.get(), b.get()}) {
    const std::string who = client == a.get() ? "client A" : "client B";
    std::string why;
    const auto summary = client->finish(0ms, &why);
    const auto windows = client->windows();
    expectInOrder(who, summary, why, *client);
    expectNoCardOnceLive(who, windows);
    // The seconds after the one the link started in.
    const auto live = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.live > 0; });
    std::uint64_t shown = 0, seconds = 0;
    for (auto w = live == windows.end() ? live : live + 1; w != windows.end(); ++w, ++seconds) shown += w->live;
    ASSERT_GE(seconds, 3u) << who << " measured too few whole seconds\n" << client->lines();
    // A client shown only the newest of each burst of three sees a third
    // or two of them; one shown pairs newest first, every frame.
    EXPECT_GE(static_cast<double>(shown), 0.9 * shownRate * static_cast<double>(seconds))
        << who << " was shown " << shown << " live frames in " << seconds << " s of a " << c.senderRate
        << " fps sender\n"
        << client->lines();
  }
  if (withConsumer()) {
    const auto tally = consumerTally(std::max(started, consumerLive_), firstEnded - 300ms);
    expectConsumerInOrder(tally);
    EXPECT_EQ(tally.cards(), 0u) << tally.describe();
    EXPECT_GE(tally.shownShare(), 0.9) << tally.describe();
  }
  skipIfPipeWireMissing();
}

// Client A measures; once it is live, client B takes a snapshot or streams
// and is killed; A and the PipeWire consumer keep their live frames.
TEST_P(OneLeaves, TheOthersKeepTheirLiveFrames) {
  const ClientCase& c = GetParam();
  const CameraFacts& camera = factsOf(c.camera);
  const double shownRate = std::min(c.senderRate, camera.rate);
  auto a = startStats("A", 60);
  ASSERT_TRUE(a->waitForLive(20s)) << "client A was shown no live frame\n" << a->lines();
  Clock::time_point stopped;
  if (c.second == Beside::snapshot) {
    ChildProcess b({VELMO_CAMERA_PROGRAM, "snapshot", "--live", "--timeout", "10", "--camera", camera.name, "-o",
                    base_ + "/B.png"},
                   true, base_ + "/B.log");
    ASSERT_TRUE(eventually([&] { return !b.running(); }, 30s)) << "the snapshot did not end";
    stopped = Clock::now();
    const std::string said = b.readAll(2s);
    EXPECT_TRUE(WIFEXITED(b.exitStatus()) && WEXITSTATUS(b.exitStatus()) == 0)
        << said << readFile(base_ + "/B.log").substr(0, 4000);
    EXPECT_NE(said.find("saved live frame"), std::string::npos) << said;
    report("client B", said.substr(0, said.find('\n')));
  } else {
    auto b = startStats("B", 60);
    ASSERT_TRUE(b->waitForLive(20s)) << "client B was shown no live frame\n" << b->lines();
    b->kill();
    stopped = Clock::now();
    report("client B", "killed while streaming");
  }
  // Three whole seconds of client A's after the other's stop.
  const auto after = stopped + 1100ms;
  auto secondsAfter = [&] {
    const auto windows = a->windows();
    std::vector<StatsClient::Window> later;
    std::copy_if(windows.begin(), windows.end(), std::back_inserter(later),
                 [&](const auto& w) { return w.read >= after; });
    return later;
  };
  EXPECT_TRUE(eventually([&] { return secondsAfter().size() >= 3; }, 20s)) << a->lines();
  const auto ended = Clock::now();
  const auto windows = a->windows();
  std::string why;
  const auto summary = a->finish(0ms, &why);
  expectInOrder("client A", summary, why, *a);
  expectNoCardOnceLive("client A", windows);
  std::string seconds;
  for (const auto& w : secondsAfter()) seconds += " " + std::to_string(w.live) + "/" + std::to_string(w.cards);
  report("client A", "after the other's stop, live/cards each second:" + seconds);
  for (const auto& w : secondsAfter()) {
    // Live frames keep coming, at (well within) the camera's rate.
    EXPECT_GE(static_cast<double>(w.live), 0.5 * shownRate)
        << "client A after the other's stop, live/cards each second:" << seconds;
  }
  if (withConsumer()) {
    const auto tally = consumerTally(consumerLive_, ended);
    expectConsumerInOrder(tally);
    EXPECT_EQ(tally.cards(), 0u) << "the PipeWire consumer lost its live frames: " << tally.describe();
    const auto afterStop = consumerTally(stopped + 500ms, ended);
    const double span = std::chrono::duration<double>(ended - (stopped + 500ms)).count();
    report("the PipeWire consumer", "after the other's stop: " + afterStop.describe());
    EXPECT_GE(static_cast<double>(afterStop.live), 0.5 * shownRate * span) << afterStop.describe();
  }
  skipIfPipeWireMissing();
}

std::string caseName(const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, BothMeasure, ::testing::ValuesIn(kSenderCases), caseName);
INSTANTIATE_TEST_SUITE_P(Cases, OneLeaves, ::testing::ValuesIn(kLeavingCases), caseName);

}  // namespace
