// The fault matrix: every case of the table against every camera, each with
// the embedded reference sender on 127.0.0.1:8001 and the test clock for the
// reconnect delays. Each case checks the picture the camera shows, that the
// link recovers by its rules, and that the camera leaves no platform object
// or descriptor behind. The table of results is printed when the program
// ends (scripts/fault-matrix).

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "platform/corefoundation/CFBase.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "tests/faults/ExtensionCamera.h"
#include "tests/faults/FaultCase.h"
#include "tests/faults/FaultMatrixTable.h"
#include "tests/faults/PlugInCamera.h"
#include "tests/faults/ProcessFigures.h"
#include "tests/faults/TickUntil.h"
#include "tests/support/Eventually.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::faults {
namespace {

using namespace std::chrono_literals;

struct CameraEntry {
  const char* name;
  std::function<std::unique_ptr<CameraUnderTest>(dispatch::TestClock&)> make;
};

const std::vector<CameraEntry>& cameras() {
  static const std::vector<CameraEntry> entries = {
      {"Extension", [](dispatch::TestClock& clock) { return std::make_unique<ExtensionCamera>(clock); }},
      {"PlugIn", [](dispatch::TestClock& clock) { return std::make_unique<PlugInCamera>(clock); }},
  };
  return entries;
}

// Bounds that only keep a broken camera from hanging the run: far more ticks
// than any picture needs, and real time for the link's own socket events.
constexpr int kMaxTicks = 900;
constexpr int kSteadyTicks = 30;
constexpr auto kWait = 10s;
// Longer than every reconnect delay: a link that stays up must not be redone.
constexpr auto kQuietTime = 25s;

bool isOneOf(const framelink::Bytes& pixels, const std::vector<framelink::Bytes>& frames) {
  return std::find(frames.begin(), frames.end(), pixels) != frames.end();
}

std::string describe(const Picture& picture) {
  switch (picture.kind) {
    case Picture::Kind::card:
      return "card " + std::to_string(picture.card);
    case Picture::Kind::live:
      if (isOneOf(picture.pixels, caseFrames())) return "a sent frame";
      if (isOneOf(picture.pixels, recoveryFrames())) return "a recovery frame";
      return "a live picture unlike any sent";
    case Picture::Kind::other:
      return "an unknown picture";
  }
  return "?";
}

std::string seconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(d.count()) / 1e9);
  return text;
}

sender::SenderOptions caseOptions() {
  sender::SenderOptions options;
  options.log = [](const std::string&) {};
  options.payloads = caseFrames();
  options.loopPayloads = true;
  return options;
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
 protected:
  const FaultCase& fault() const { return faultCases()[std::get<1>(GetParam())]; }

  void SetUp() override {
    camera_ = cameras()[std::get<0>(GetParam())].make(clock_);
    camera_->warmUp();
    // Surfaces kept for reuse are the cache's, not a leak.
    cv::SurfaceCache::shared().clear();
    // No link or sender is up between cases, but the sockets of the warm-up
    // and of an earlier case close on their own queues, later under load: the
    // baseline waits for them, as the end waits for this case's.
    ASSERT_TRUE(velmo::test::eventually([] { return openNetworkSockets().empty(); }))
        << "network sockets still open before the case: " << [] {
             std::string text;
             for (const auto& d : openNetworkSockets()) text += d + "; ";
             return text;
           }();
    objectsBefore_ = cf::liveObjectCount();
    figuresBefore_ = ProcessFigures::of();
    descriptorsBefore_ = openDescriptors();
    expectation_ = expect(fault(), camera_->linkRules());
  }

  void TearDown() override {
    camera_->stop();
    camera_.reset();
    if (sender_) sender_->stop();
    sender_.reset();
    cv::SurfaceCache::shared().clear();
    EXPECT_TRUE(velmo::test::eventually([&] { return cf::liveObjectCount() == objectsBefore_; }))
        << "platform objects left: " << cf::liveObjectCount() - objectsBefore_;
    EXPECT_TRUE(velmo::test::eventually([&] {
      const auto now = ProcessFigures::of();
      return now && figuresBefore_ && now->descriptors == figuresBefore_->descriptors;
    })) << "descriptors left open: "
        << descriptorChanges(descriptorsBefore_);
    std::string seen;
    for (const auto& part : observed_) seen += (seen.empty() ? "" : ", ") + part;
    FaultMatrixTable::shared().add(
        {fault().name, cameras()[std::get<0>(GetParam())].name, expectation_.describe(), seen, !HasFailure()});
  }

  void startSender(sender::SenderOptions options) {
    if (sender_) sender_->stop();
    sender_ = std::make_unique<sender::ReferenceSender>(std::move(options));
    std::string error;
    ASSERT_TRUE(sender_->start(&error)) << error;
  }

  bool tickUntil(const std::function<bool(const Picture&)>& done) {
    std::string error;
    const bool shown = faults::tickUntil(*camera_, done, kMaxTicks, &error);
    if (!error.empty()) ADD_FAILURE() << error;
    return shown;
  }

  std::vector<Picture> ticks(int count) {
    std::vector<Picture> all;
    for (int i = 0; i < count; ++i) {
      std::string error;
      if (!camera_->tick(&all, &error)) ADD_FAILURE() << error;
    }
    return all;
  }

  // The picture the case must show.
  void checkPicture() {
    const auto& e = expectation_;
    switch (e.show) {
      case Expectation::Show::card: {
        if (e.afterDrop) {
          ASSERT_TRUE(camera_->waitForLinkDrops(1, kWait)) << "the link was not dropped";
          dropTime_ = clock_.now();
          if (e.dropCode) {
            const auto code = camera_->lastDropCode();
            EXPECT_EQ(code, e.dropCode) << "the error of the drop";
            observed_.push_back(code ? "link dropped with code " + std::to_string(*code)
                                     : "link dropped without a code");
          } else {
            observed_.push_back("link dropped");
          }
        }
        std::string first;
        ASSERT_TRUE(tickUntil([&](const Picture& p) {
          if (first.empty() && e.afterDrop) first = describe(p);
          return p.kind == Picture::Kind::card && p.card == e.card;
        })) << "card "
            << e.card << " never shown";
        if (e.afterDrop) {
          EXPECT_EQ(first, "card " + std::to_string(e.card)) << "first picture after the drop";
        }
        std::string steady = "card " + std::to_string(e.card);
        for (const auto& p : ticks(kSteadyTicks)) {
          if (describe(p) != "card " + std::to_string(e.card))
            steady = "card " + std::to_string(e.card) + ", then " + describe(p);
        }
        EXPECT_EQ(steady, "card " + std::to_string(e.card));
        observed_.push_back(steady);
        break;
      }
      case Expectation::Show::liveSent: {
        int live = 0;
        std::string wrong;
        ASSERT_TRUE(tickUntil([&](const Picture& p) {
          if (p.kind == Picture::Kind::live && isOneOf(p.pixels, caseFrames())) {
            ++live;
          } else if (live > 0 && wrong.empty()) {
            wrong = describe(p);
          }
          return live == 20;
        })) << "only "
            << live << " live frames";
        EXPECT_EQ(wrong, "") << "between the live frames";
        observed_.push_back(wrong.empty() ? "live frames as sent" : "live frames and " + wrong);
        break;
      }
      case Expectation::Show::injected: {
        std::string wrong;
        bool live = false;
        ASSERT_TRUE(tickUntil([&](const Picture& p) {
          if (p.kind == Picture::Kind::live && p.pixels == fault().injected) return true;
          // Before the first frame the link may still be coming up.
          if (p.kind == Picture::Kind::live && isOneOf(p.pixels, caseFrames())) {
            live = true;
          } else if (live && wrong.empty()) {
            wrong = describe(p);
          }
          return false;
        })) << "the odd payload was never shown as expected";
        EXPECT_EQ(wrong, "");
        observed_.push_back(wrong.empty() ? "the odd payload as a picture" : "the odd payload, and " + wrong);
        break;
      }
      case Expectation::Show::nothingNew: {
        ASSERT_TRUE(camera_->waitForPayloads(3, kWait)) << "the frames before the stall did not arrive";
        ticks(10);  // the queued frames come out
        const auto after = ticks(kSteadyTicks);
        EXPECT_TRUE(after.empty()) << after.size() << " pictures after the stall, the first " << describe(after[0]);
        observed_.push_back(after.empty() ? "no new pictures" : "pictures after the stall");
        break;
      }
    }
  }

  // The link takes `delay` from dropTime_ to try again, then shows the
  // recovery sender's frames.
  void checkReconnect(std::chrono::seconds delay) {
    const std::size_t attempts = camera_->connectAttempts();
    auto options = caseOptions();
    options.payloads = recoveryFrames();
    startSender(options);
    const auto tick = camera_->tickInterval();
    const auto early = dropTime_ + static_cast<std::uint64_t>((delay - tick).count());
    std::vector<Picture> ignored;
    std::string error;
    ASSERT_GE(early, clock_.now());
    ASSERT_TRUE(camera_->advance(std::chrono::nanoseconds(early - clock_.now()), &ignored, &error)) << error;
    ASSERT_EQ(camera_->connectAttempts(), attempts) << "reconnected before " << seconds(delay - tick);
    // The link arms its retry on a queue of its own a little after it logs
    // the drop this test saw, so the retry may fall due some ticks after
    // dropTime_ + delay: up to a second is allowed, far from the other delay.
    const int lateTicks = static_cast<int>(std::chrono::nanoseconds(1s) / tick);
    for (int i = 0; i < 3 + lateTicks && camera_->connectAttempts() == attempts; ++i) {
      ASSERT_TRUE(camera_->tick(&ignored, &error)) << error;
      if (i >= 2) velmo::test::eventually([&] { return camera_->connectAttempts() > attempts; }, 50ms);
    }
    ASSERT_GT(camera_->connectAttempts(), attempts) << "no reconnect by " << seconds(delay + 1s + 2 * tick);
    const auto took = std::chrono::nanoseconds(clock_.now() - dropTime_);
    EXPECT_GE(took, delay);
    observed_.push_back("reconnect after " + seconds(took));
    ASSERT_TRUE(tickUntil([](const Picture& p) {
      return p.kind == Picture::Kind::live && isOneOf(p.pixels, recoveryFrames());
    })) << "no live frame after the reconnect";
    observed_.push_back("live again");
  }

  // No reconnect, no drop for longer than any reconnect delay.
  void checkStaysUp() {
    const std::size_t attempts = camera_->connectAttempts();
    const std::size_t drops = camera_->linkDrops();
    std::vector<Picture> ignored;
    std::string error;
    ASSERT_TRUE(camera_->advance(kQuietTime, &ignored, &error)) << error;
    EXPECT_EQ(camera_->connectAttempts(), attempts) << "the link was redone";
    EXPECT_EQ(camera_->linkDrops(), drops) << "the link was dropped";
    observed_.push_back(camera_->connectAttempts() == attempts && camera_->linkDrops() == drops ? "link stays up"
                                                                                                : "link redone");
  }

  void checkRecovery() {
    const auto& e = expectation_;
    switch (e.then) {
      case Expectation::Then::reconnect:
        checkReconnect(e.delay);
        break;
      case Expectation::Then::staysUp: {
        checkStaysUp();
        if (e.show == Expectation::Show::liveSent) {
          // The sender streams on: its frames keep coming after the quiet time.
          ASSERT_TRUE(tickUntil([](const Picture& p) {
            return p.kind == Picture::Kind::live && isOneOf(p.pixels, caseFrames());
          })) << "no frame after the quiet time";
          observed_.push_back("frames still shown");
          break;
        }
        auto bytes = framelink::dataHeader(static_cast<std::int32_t>(framelink::kFrameBytes));
        bytes.insert(bytes.end(), recoveryFrames()[0].begin(), recoveryFrames()[0].end());
        const std::size_t payloads = camera_->payloadsReceived();
        sender_->sendRaw(bytes, "recovery frame");
        // Ticks go by on the test clock as fast as they run; the frame comes
        // over the network in real time.
        ASSERT_TRUE(camera_->waitForPayloads(payloads + 1, kWait)) << "the next frame did not arrive";
        ASSERT_TRUE(tickUntil([](const Picture& p) {
          return p.kind == Picture::Kind::live && p.pixels == recoveryFrames()[0];
        })) << "the next frame was not shown";
        observed_.push_back("next frame shown");
        break;
      }
      case Expectation::Then::staysUntilSenderCloses: {
        checkStaysUp();
        const std::size_t drops = camera_->linkDrops();
        sender_->closeAll();
        ASSERT_TRUE(camera_->waitForLinkDrops(drops + 1, kWait)) << "the sender's close was not seen";
        dropTime_ = clock_.now();
        observed_.push_back("sender closes");
        checkReconnect(e.delay);
        break;
      }
    }
  }

  dispatch::TestClock clock_;
  std::unique_ptr<CameraUnderTest> camera_;
  std::unique_ptr<sender::ReferenceSender> sender_;
  Expectation expectation_;
  std::uint64_t dropTime_ = 0;
  std::vector<std::string> observed_;

  long objectsBefore_ = 0;
  std::vector<std::string> descriptorsBefore_;
  std::optional<ProcessFigures> figuresBefore_;
};

TEST_P(FaultMatrix, ShowsTheRightPictureAndRecovers) {
  if (fault().configure) {
    auto options = caseOptions();
    fault().configure(options);
    startSender(options);
  }
  std::string error;
  ASSERT_TRUE(camera_->start(&error)) << error;
  checkPicture();
  if (HasFatalFailure()) return;
  checkRecovery();
}

std::string caseName(const ::testing::TestParamInfo<FaultMatrix::ParamType>& info) {
  return std::string(cameras()[std::get<0>(info.param)].name) + "_" + faultCases()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cameras().size()),
                                            ::testing::Range<std::size_t>(0, faultCases().size())),
                         caseName);

// Prints the table once every case has run.
class TablePrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (FaultMatrixTable::shared().rows().empty()) return;
    std::cout << '\n';
    FaultMatrixTable::shared().print(std::cout);
  }
};
[[maybe_unused]] auto* const printer = ::testing::AddGlobalTestEnvironment(new TablePrinter);

}  // namespace
}  // namespace velmo::faults
