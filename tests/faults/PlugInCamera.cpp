#include "tests/faults/PlugInCamera.h"

#include <stdlib.h>

#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include "common/TickPhase.h"
#include "framelink/FrameLink.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "plugin/Stream/Stream.h"
#include "tests/support/Eventually.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::faults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConnectLine = "DrexVideoData: Start Connetion ----------- ";
constexpr std::string_view kDropPrefix = "DrexVideoData: eror)))))))))) in Severver class";
constexpr std::string_view kPayloadPrefix = "DrexVideo: read data  ";
// The ends of a tick that queues nothing.
constexpr std::string_view kEmptyTick = "DrexVideoData: fillFrame data length 0";
constexpr std::string_view kFullQueue = "DrexVideo: Queue is full, bailing out";
constexpr auto kTickWait = std::chrono::seconds(10);

std::size_t hashOf(CVPixelBufferRef picture) {
  CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const char*>(CVPixelBufferGetBaseAddress(picture));
  const std::size_t hash = std::hash<std::string_view>()(std::string_view(base, CVPixelBufferGetDataSize(picture)));
  CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  return hash;
}

// Every card the plug-in's own card code draws for states 1, 2 and 5 with
// each text its link can show, by the hash of its bytes. Made once.
const std::map<std::size_t, int>& cardsByHash() {
  static const std::map<std::size_t, int> cards = [] {
    std::map<std::size_t, int> made;
    std::vector<std::shared_ptr<const std::string>> texts = {nullptr, std::make_shared<const std::string>(""),
                                                             std::make_shared<const std::string>(
                                                                 "Velmo is not Running.")};
    for (std::uint16_t code = 1001; code <= 1006; ++code) {
      if (auto text = framelink::errorCodeText(code)) texts.push_back(std::make_shared<const std::string>(*text));
    }
    auto painter = Stream::init();
    auto link = CDrexVDriverInterface::init();
    painter->setInterface(link);
    for (int state : {1, 2, 5}) {
      for (const auto& text : texts) {
        link->messageToShow.store(text);
        auto card = painter->createPixelBufferWithTestAnimation(state);
        made.emplace(hashOf(card.get()), state);
      }
    }
    return made;
  }();
  return cards;
}

}  // namespace

PlugInCamera::PlugInCamera(dispatch::TestClock& clock) : clock_(clock) {}

PlugInCamera::~PlugInCamera() { stop(); }

LinkRules PlugInCamera::linkRules() const {
  // Every drop, a refused connection and its own framing breaks included,
  // ends in the disconnect handler's 20-second retry on the main run loop;
  // a rejected version reply drops the link.
  return LinkRules{.afterRefusal = std::chrono::seconds(20),
                   .afterClose = std::chrono::seconds(20),
                   .afterReset = std::chrono::seconds(20),
                   .afterBrokenFraming = std::chrono::seconds(20),
                   .keepsRejectedHandshakeOpen = false};
}

std::chrono::nanoseconds PlugInCamera::tickInterval() const { return std::chrono::nanoseconds(NSEC_PER_SEC / FPS); }

void PlugInCamera::warmUp() {
  static bool done = false;  // the test's thread only
  if (done) return;
  done = true;
  cardsByHash();
  // The bundle loaded and its stream run once: the library, its fonts and
  // the loader's threads stay for the process. A sender listens, so that no
  // refusal leaves a retry timer due in a case.
  sender::SenderOptions options;
  options.log = [](const std::string&) {};
  sender::ReferenceSender sender(options);
  std::string error;
  if (sender.start(&error) && start(&error)) {
    sender.waitForApplicationNames(1, std::chrono::seconds(10));
    std::vector<Picture> ignored;
    advance(tickInterval(), &ignored, &error);
  }
  stop();
  // The link's socket goes on its own queue after the stop: the case's
  // baseline is taken once the sender has seen it close and what the socket
  // queue still held has been let go.
  sender.waitForClosed(1, std::chrono::seconds(10));
  sender.stop();
  long objects = cf::liveObjectCount();
  for (int steady = 0; steady < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long now = cf::liveObjectCount();
    steady = now == objects ? steady + 1 : 0;
    objects = now;
  }
}

void PlugInCamera::queueAltered(CMIOObjectID, void*, void* refCon) {
  static_cast<PlugInCamera*>(refCon)->samplesQueued_.fetch_add(1);
}

bool PlugInCamera::start(std::string* error) {
  // The counts are this camera's since its start, not a warm-up's.
  log_.clear();
  folders_ = std::make_unique<velmo::test::TestFolders>();
  if (folders_->path().empty()) {
    *error = "cannot make a plug-ins folder";
    return false;
  }
  folder_ = folders_->plugIns();
  std::error_code linked;
  fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, folder_ / "com.drexwerk.velmovideo.plugin", linked);
  if (linked) {
    *error = "cannot link the bundle: " + linked.message();
    return false;
  }
  loader_ = std::make_unique<cmio::PlugInLoader>();
  loader_->loadFolder(folder_.string());
  if (loader_->cameras().size() != 1) {
    *error = "expected one camera from the bundle";
    for (const auto& message : loader_->messages()) *error += "; " + message;
    return false;
  }
  camera_ = loader_->cameras().front();
  samplesQueued_ = 0;
  ticksDue_ = 0;
  carried_ = {};
  if (camera_.plugIn->copyBufferQueue(camera_.stream, &PlugInCamera::queueAltered, this, queue_.put()) != 0) {
    *error = "no buffer queue";
    return false;
  }
  if (camera_.plugIn->startStream(camera_.device, camera_.stream) != 0) {
    *error = "the stream did not start";
    return false;
  }
  streaming_ = true;
  // The frame timer starts at the stream's making, in the past by now: its
  // first tick is due at once, the next ones a frame interval apart.
  clock_.advance(std::chrono::nanoseconds(0));
  ++ticksDue_;
  if (!waitForTicks(error)) return false;
  std::vector<Picture> ignored;
  takeSamples(&ignored);
  return true;
}

void PlugInCamera::stop() {
  if (streaming_) {
    camera_.plugIn->stopStream(camera_.device, camera_.stream);
    streaming_ = false;
  }
  if (queue_) {
    std::vector<Picture> ignored;
    takeSamples(&ignored);
    queue_.reset();
  }
  loader_.reset();
  camera_ = {};
  folders_.reset();
  folder_.clear();
}

std::size_t PlugInCamera::ticksDone() const {
  return samplesQueued_.load() + log_.count(kEmptyTick) + log_.count(kFullQueue);
}

bool PlugInCamera::ticksDoneWithin(std::chrono::milliseconds patience) {
  for (int spin = 0; spin < 200; ++spin) {
    if (samplesQueued_.load() >= ticksDue_) return true;
    std::this_thread::yield();
  }
  return velmo::test::eventually([&] { return ticksDone() >= ticksDue_; }, patience);
}

bool PlugInCamera::waitForTicks(std::string* error) {
  // Most ticks queue a sample: look at the counter a while before the log.
  for (int spin = 0; spin < 200; ++spin) {
    if (samplesQueued_.load() >= ticksDue_) return true;
    std::this_thread::yield();
  }
  if (velmo::test::eventually([&] { return ticksDone() >= ticksDue_; }, kTickWait)) return true;
  *error = "a frame tick that fell due did not run";
  return false;
}

bool PlugInCamera::advance(std::chrono::nanoseconds delta, std::vector<Picture>* pictures, std::string* error) {
  const auto interval = tickInterval();
  carried_ += delta;
  velmo::test::drainMainQueue();
  const auto intervals = carried_ / interval;
  if (intervals == 0) return true;
  carried_ -= intervals * interval;
  // One step over all the frame intervals: the frame timer merges the fires
  // of one step into one tick, as it does after a stall, so a long wait for
  // a reconnect costs one tick and not one per interval.
  clock_.advance(intervals * interval);
  velmo::test::drainMainQueue();
  if (streaming_) {
    ++ticksDue_;
    // The tick follows the payloads' arrival: its grid moves by up to
    // kMaxStep a tick and a tick whose frame is late is put off, so the tick
    // of this step may come a little after it. Time moves on in small steps
    // until it has run.
    constexpr auto kNudge = std::chrono::microseconds(250);
    const auto allowance =
        std::chrono::nanoseconds(TickPhase::kMaxStep + TickPhase::kMaxPostpones * TickPhase::kPostponeBy);
    for (std::chrono::nanoseconds extra{0}; extra < allowance && !ticksDoneWithin(std::chrono::milliseconds(20));
         extra += kNudge) {
      clock_.advance(kNudge);
    }
    if (!waitForTicks(error)) return false;
  }
  std::vector<Picture> unwanted;
  takeSamples(pictures ? pictures : &unwanted);
  return true;
}

void PlugInCamera::takeSamples(std::vector<Picture>* pictures) {
  while (auto sample =
             cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue_.get()))))) {
    pictures->push_back(classify(sample.get()));
  }
}

Picture PlugInCamera::classify(CMSampleBufferRef sample) const {
  Picture picture;
  picture.sequence = CMIOSampleBufferGetSequenceNumber(sample);
  auto buffer = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample));
  if (!buffer) return picture;
  const OSType format = CVPixelBufferGetPixelFormatType(buffer);
  if (format == kCVPixelFormatType_32ARGB) {
    const auto& cards = cardsByHash();
    auto found = cards.find(hashOf(buffer));
    if (found != cards.end()) {
      picture.kind = Picture::Kind::card;
      picture.card = found->second;
    }
  } else if (format == kCVPixelFormatType_422YpCbCr8) {
    picture.kind = Picture::Kind::live;
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    const std::size_t size = std::min<std::size_t>(CVPixelBufferGetDataSize(buffer), framelink::kFrameBytes);
    picture.pixels.assign(base, base + size);
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  }
  return picture;
}

std::size_t PlugInCamera::linesStartingWith(std::string_view prefix) const {
  const auto texts = log_.texts();
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

std::size_t PlugInCamera::connectAttempts() const { return log_.count(kConnectLine); }
std::size_t PlugInCamera::linkDrops() const { return linesStartingWith(kDropPrefix); }
std::size_t PlugInCamera::payloadsReceived() const { return linesStartingWith(kPayloadPrefix); }

std::optional<long> PlugInCamera::lastDropCode() const {
  // The drop line carries the error's description: "... Code=54 ...".
  static constexpr std::string_view kCode = "Code=";
  const auto texts = log_.texts();
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (!it->starts_with(kDropPrefix)) continue;
    const auto at = it->find(kCode);
    if (at == std::string::npos) continue;  // "(null)": the end of the client's own drop
    return std::stol(it->substr(at + kCode.size()));
  }
  return std::nullopt;
}

bool PlugInCamera::waitForLinkDrops(std::size_t drops, std::chrono::milliseconds timeout) const {
  return velmo::test::eventually([&] { return linkDrops() >= drops; }, timeout);
}

bool PlugInCamera::waitForPayloads(std::size_t payloads, std::chrono::milliseconds timeout) const {
  return velmo::test::eventually([&] { return payloadsReceived() >= payloads; }, timeout);
}

}  // namespace velmo::faults
