#include "tests/faults/ExtensionCamera.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/Eventually.h"

namespace velmo::faults {
namespace {

constexpr const char* kBundleIdentifier = "com.Tavick.RoomDevice";
constexpr std::string_view kConnectLine = "DrexVieoDataNew:osStatus =====connectionRetry";
constexpr std::string_view kDropPrefix = "DrexVieoDataNew:osStatus =====socketDidDisconnect ";
constexpr std::string_view kPayloadPrefix = "DrexVieoDataNew:osStatus =====  chunkSize ";

// Copies the bytes while the buffer is locked, so the result stays valid after the buffer is gone.
// The size must not exceed the buffer's data size.
framelink::Bytes bytesOf(CVPixelBufferRef buffer, std::size_t size) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  framelink::Bytes bytes(base, base + size);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return bytes;
}

}  // namespace

ExtensionCamera::ExtensionCamera(dispatch::TestClock& clock) : clock_(clock) {}

// Also cleans up after a start() that failed halfway, since stop() takes down only what exists.
ExtensionCamera::~ExtensionCamera() { stop(); }

LinkRules ExtensionCamera::linkRules() const {
  // A header that cannot be framed is handled as a close by the sender, and
  // so is every other loss of a link that was made.
  return LinkRules{.afterRefusal = std::chrono::seconds(5),
                   .afterClose = std::chrono::seconds(20),
                   .afterReset = std::chrono::seconds(20),
                   .afterBrokenFraming = std::chrono::seconds(20),
                   .keepsRejectedHandshakeOpen = true};
}

std::chrono::nanoseconds ExtensionCamera::tickInterval() const { return std::chrono::nanoseconds(NSEC_PER_SEC / 60); }

framelink::Bytes ExtensionCamera::cardPixels(int code) {
  ExtensionDeviceSource painter(*NetworkLayer::make());
  auto card = painter.createPixelBufferforErrorCode(code);
  // The whole data size is kept, because classify() treats a card of another length as no match.
  return bytesOf(card.get(), CVPixelBufferGetDataSize(card.get()));
}

void ExtensionCamera::warmUp() {
  static bool done = false;  // the test's thread only
  if (done) return;
  done = true;
  cardPixels(1);
  // A link of its own, gone before any event of it could be handled.
  auto link = NetworkLayer::make();
  link->startConnect();
  link->stopConnect();
}

bool ExtensionCamera::start(std::string* error) {
  folders_ = std::make_unique<velmo::test::TestFolders>(velmo::test::TestFolders::Options{.setEnvironment = false});
  if (folders_->path().empty()) {
    *error = "cannot make a runtime folder";
    return false;
  }
  folders_->set("VELMO_PLATFORM_RUNTIME_DIR", folders_->runtime());
  dropped_ = 0;
  for (int code : {1, 2, 5}) cards_[code] = cardPixels(code);
  // The error flag outlives a link reset; a fresh extension process starts
  // without it, and so does each camera here.
  NetworkLayer::shared().isErrorOccured = false;

  source_ = std::make_unique<ExtensionProviderSource>(nullptr);
  NSError nsError;
  if (!CMIOExtensionProvider::startService(source_->provider, kBundleIdentifier, &nsError)) {
    *error = "camera service did not start: " + nsError.localizedDescription;
    return false;
  }
  client_ = CameraServiceClient::connect(kBundleIdentifier, &nsError);
  if (!client_) {
    *error = "no camera-service client: " + nsError.localizedDescription;
    return false;
  }
  auto devices = client_->devices({}, &nsError);
  if (!devices || devices->size() != 1) {
    *error = "expected one device";
    return false;
  }
  auto streams = client_->streams(devices->at(0).deviceID, &nsError);
  if (!streams || streams->size() != 1) {
    *error = "expected one stream";
    return false;
  }
  streamID_ = streams->at(0).streamID;
  if (!client_->startStream(streamID_, &nsError)) {
    *error = "the stream did not start: " + nsError.localizedDescription;
    return false;
  }
  return true;
}

void ExtensionCamera::stop() {
  if (client_) {
    NSError ignored;
    client_->stopStream(streamID_, &ignored);
    client_.reset();
  }
  if (source_) {
    CMIOExtensionProvider::stopService(source_->provider);
    // The last tick may still be running with the device source.
    dispatch_sync(source_->deviceSource->_timerQueue, [] {});
    source_.reset();
  }
  folders_.reset();
}

bool ExtensionCamera::advance(std::chrono::nanoseconds delta, std::vector<Picture>* pictures, std::string* error) {
  // Counted by the stream: the pump's lines of a lasting card are limited.
  const auto& stream = *source_->deviceSource->_streamSource->stream;
  const std::uint64_t before = stream.sentSampleCount();
  clock_.advance(delta);
  velmo::test::drainMainQueue();
  // The ticks that fell due were handed to the timer queue; once this
  // returns they have run and sent their pictures.
  dispatch_sync(source_->deviceSource->_timerQueue, [] {});
  const std::uint64_t sent = stream.sentSampleCount() - before;
  // A long step can make more pictures than the service keeps for a client
  // that is not reading; it drops the oldest, and says so with the newest.
  const std::uint64_t droppedBefore = dropped_;
  for (std::uint64_t received = 0; received + (dropped_ - droppedBefore) < sent; ++received) {
    NSError nsError;
    auto sample = client_->nextSample(std::chrono::seconds(10), &nsError);
    if (!sample) {
      *error = "a picture the pump sent did not reach the client: " + nsError.localizedDescription;
      return false;
    }
    dropped_ = sample->droppedByService;
    pictures->push_back(classify(*sample));
  }
  return true;
}

Picture ExtensionCamera::classify(const CameraServiceSample& sample) const {
  Picture picture;
  picture.sequence = sample.sequenceNumber;
  if (sample.mediaSubtype == kCVPixelFormatType_32BGRA) {
    // Without detail the format alone decides: the card's code stays 0 and no pixels are compared
    // or copied, which keeps long runs cheap.
    if (!detail_) {
      picture.kind = Picture::Kind::card;
      return picture;
    }
    CVPixelBufferLockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(sample.pixelBuffer.get()));
    auto matches = [&](int code) {
      const auto& card = cards_.at(code);
      // The size is compared first, so memcmp never reads beyond the end of either picture. The
      // buffer has to stay locked for as long as this is used.
      return card.size() == sample.dataSize && std::memcmp(base, card.data(), card.size()) == 0;
    };
    // Cards come in runs: the last one matched is the likely one.
    if (matches(lastCard_)) {
      picture.kind = Picture::Kind::card;
      picture.card = lastCard_;
    } else {
      // A BGRA picture that equals none of the cards keeps the kind other, so a damaged card is
      // not taken for a good one.
      for (const auto& [code, card] : cards_) {
        if (code != lastCard_ && matches(code)) {
          picture.kind = Picture::Kind::card;
          picture.card = lastCard_ = code;
          break;
        }
      }
    }
    CVPixelBufferUnlockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  } else if (sample.mediaSubtype == kCVPixelFormatType_422YpCbCr8) {
    picture.kind = Picture::Kind::live;
    if (detail_) picture.pixels = bytesOf(sample.pixelBuffer.get(), sample.dataSize);
  }
  return picture;
}

// Counts over everything captured so far, so a caller interested in one step has to subtract an
// earlier count, as advance() does.
std::size_t ExtensionCamera::linesStartingWith(std::string_view prefix) const {
  const auto texts = log_.texts();
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

std::size_t ExtensionCamera::connectAttempts() const { return log_.count(kConnectLine); }
std::size_t ExtensionCamera::linkDrops() const { return linesStartingWith(kDropPrefix); }
std::size_t ExtensionCamera::payloadsReceived() const { return linesStartingWith(kPayloadPrefix); }

std::optional<long> ExtensionCamera::lastDropCode() const {
  const auto texts = log_.texts();
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (it->starts_with(kDropPrefix)) return std::stol(it->substr(kDropPrefix.size()));
  }
  return std::nullopt;
}

bool ExtensionCamera::waitForLinkDrops(std::size_t drops, std::chrono::milliseconds timeout) const {
  // Tests for at least the wanted number, since the count may pass it between two looks.
  return velmo::test::eventually([&] { return linkDrops() >= drops; }, timeout);
}

bool ExtensionCamera::waitForPayloads(std::size_t payloads, std::chrono::milliseconds timeout) const {
  return velmo::test::eventually([&] { return payloadsReceived() >= payloads; }, timeout);
}

}  // namespace velmo::faults
