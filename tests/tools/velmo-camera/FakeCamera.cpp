/*
 * Runs a camera extension service inside the test process and feeds it pictures in a fixed,
 * repeating order. The constructor builds the card and live templates, points the runtime
 * directory at a temporary one, starts the service and then a sending thread. That thread sleeps
 * until a client starts the stream; from then on it picks the next letter of the cycle, copies the
 * matching template into a shared buffer and sends it. Stream callbacks and the thread meet in
 * streaming_, guarded by lock_ and signalled through changed_. The destructor joins the thread
 * before it stops the service.
 */
#include "tests/tools/velmo-camera/FakeCamera.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremedia/CMClock.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::camera::test {

namespace {

cf::Ref<CMFormatDescriptionRef> description(OSType subtype) {
  cf::Ref<CMFormatDescriptionRef> d;
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, subtype, kWidth, kHeight, nullptr, d.put());
  return d;
}

// Shared memory, so that the service can hand it to clients.
cf::Ref<CVPixelBufferRef> surfaceBuffer(OSType subtype) {
  // An empty dictionary under the IOSurface key is enough to request a buffer backed by an
  // IOSurface with default settings; without the key the buffer may be plain process memory.
  auto empty = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks));
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {empty.get()};
  auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, subtype, attributes.get(), buffer.put());
  return buffer;
}

}  // namespace

// Builds a '2vuy' picture, red on the left and grey on the right, with the stamp on top. The same
// arguments give the same bytes, which lets the tests rebuild a frame from its decoded stamp.
std::vector<std::uint8_t> liveFrame(std::uint32_t counter, std::uint64_t sendNanos) {
  std::vector<std::uint8_t> frame(2 * kWidth * kHeight);
  for (int row = 0; row < kHeight; ++row) {
    std::uint8_t* p = frame.data() + 2 * kWidth * row;
    for (int pair = 0; pair < kWidth / 2; ++pair, p += 4) {
      // Four bytes describe two pixels, so the pair starts at x = 2 * pair. Pair 319 (x = 638) is
      // the last red one and pair 320 (x = 640) the first grey one.
      const bool red = 2 * pair < kWidth / 2;
      p[0] = red ? 90 : 128;   // Cb
      p[1] = red ? 81 : 126;   // Y'
      p[2] = red ? 240 : 128;  // Cr
      p[3] = red ? 81 : 126;
    }
  }
  // Has to come after the fill, which would paint over the stamp.
  camera::FrameStamp{counter, sendNanos}.encode2vuy(frame);
  return frame;
}

// ---- sources ------------------------------------------------------------

class FakeCamera::Provider : public CMIOExtensionProviderSource {
 public:
  // Admits any client, so the tests need no permission set-up.
  bool connect(const std::shared_ptr<CMIOExtensionClient>&, NSError*) override { return true; }
  void disconnect(const std::shared_ptr<CMIOExtensionClient>&) override {}
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet&,
                                                                    NSError*) override {
    return CMIOExtensionProviderProperties();
  }
  bool setProviderProperties(const CMIOExtensionProviderProperties&, NSError*) override { return true; }
};

class FakeCamera::Device : public CMIOExtensionDeviceSource {
 public:
  CMIOExtensionPropertySet availableProperties() override {
    return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel};
  }
  // Fills in only the properties that were asked for; the values are the ones the list test looks
  // for.
  std::optional<CMIOExtensionDeviceProperties> deviceProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError*) override {
    CMIOExtensionDeviceProperties answer(CMIOExtensionPropertyStateDictionary{});
    if (properties.contains(CMIOExtensionPropertyDeviceTransportType)) answer.setTransportType(0x76697274);  // 'virt'
    if (properties.contains(CMIOExtensionPropertyDeviceModel)) answer.setModel("VelmoRoomDevice Model");
    return answer;
  }
  bool setDeviceProperties(const CMIOExtensionDeviceProperties&, NSError*) override { return true; }
};

// Offers one format, 1280x720 '2vuy' at 60 fps, and turns start and stop calls into the counters
// of the owning camera. Cards are sent as BGRA all the same, so a client has to go by each
// picture's own format.
class FakeCamera::Stream : public CMIOExtensionStreamSource {
 public:
  explicit Stream(FakeCamera& camera)
      : camera_(camera),
        format_(std::make_shared<CMIOExtensionStreamFormat>(description(kCVPixelFormatType_422YpCbCr8).get(),
                                                            CMTimeMake(1, 60), CMTimeMake(1, 60), std::nullopt)) {}

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {format_}; }
  CMIOExtensionPropertySet availableProperties() override {
    return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
  }
  std::optional<CMIOExtensionStreamProperties> streamProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError*) override {
    CMIOExtensionStreamProperties answer(CMIOExtensionPropertyStateDictionary{});
    if (properties.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) answer.setActiveFormatIndex(0);
    if (properties.contains(CMIOExtensionPropertyStreamFrameDuration)) answer.setFrameDuration(CMTimeMake(1, 60));
    return answer;
  }
  bool setStreamProperties(const CMIOExtensionStreamProperties&, NSError*) override { return true; }
  bool authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>&) override { return true; }
  // The count changes under the lock, so the sending thread can't miss the wake-up between testing
  // its condition and going to sleep.
  bool startStream(NSError*) override {
    ++camera_.starts_;
    {
      std::lock_guard guard(camera_.lock_);
      ++camera_.streaming_;
    }
    camera_.changed_.notify_all();
    return true;
  }
  bool stopStream(NSError*) override {
    // No signal is needed here: sendLoop tests streaming_ before each picture and goes to sleep by
    // itself once it is 0.
    ++camera_.stops_;
    std::lock_guard guard(camera_.lock_);
    --camera_.streaming_;
    return true;
  }

 private:
  // Not owned. The camera owns this source, so the reference holds for the source's whole life.
  FakeCamera& camera_;
  const std::shared_ptr<CMIOExtensionStreamFormat> format_;
};

// ---- camera -------------------------------------------------------------

FakeCamera::FakeCamera(std::string cycle)
    : cycle_(std::move(cycle)), liveTemplate_(liveFrame(0, 0)), cardTemplate_(4 * kWidth * kHeight) {
  for (int row = 0; row < kHeight; ++row) {
    std::uint8_t* p = cardTemplate_.data() + 4 * kWidth * row;
    for (int x = 0; x < kWidth; ++x, p += 4) {
      // The box includes its left and top edges and excludes its right and bottom ones; the tests
      // use the same condition to check the result.
      const bool white = x >= kBoxLeft && x < kBoxRight && row >= kBoxTop && row < kBoxBottom;
      p[0] = p[1] = p[2] = white ? 255 : 0;
      p[3] = 0xFF;
    }
  }
  char pattern[] = "/tmp/velmo-camera-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  // The environment must name this directory before startService below, since the socket is
  // expected in it, as socketPath shows.
  runtimeDir_ = pattern;
  ::setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  // The sources come first, as the extension objects below take them by reference.
  providerSource_ = std::make_unique<Provider>();
  deviceSource_ = std::make_unique<Device>();
  streamSource_ = std::make_unique<Stream>(*this);
  provider_ = std::make_shared<CMIOExtensionProvider>(*providerSource_, nullptr);
  auto deviceID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
  auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
  device_ = std::make_shared<CMIOExtensionDevice>("Camera (Velmo Rooom Device)", deviceID.get(), std::nullopt,
                                                  *deviceSource_);
  stream_ = std::make_shared<CMIOExtensionStream>("VelmoRoomDevice.Video", streamID.get(),
                                                  CMIOExtensionStreamDirection::source,
                                                  CMIOExtensionStreamClockType::hostTime, *streamSource_);
  NSError error;
  // Built from the inside out, with the service started last, so that a client can't find a
  // provider without its device or stream. The first failure skips the remaining steps and leaves
  // its reason in error.
  if (!device_->addStream(stream_, &error) || !provider_->addDevice(device_, &error) ||
      !CMIOExtensionProvider::startService(provider_, kBundle, &error)) {
    throw std::runtime_error("the test camera did not start: " + error.localizedDescription);
  }
  // Started last because sendLoop uses the stream and the templates straight away.
  sender_ = std::thread([this] { sendLoop(); });
}

// The order matters: wake the thread, wait for it to end, and only then stop the service it sends
// through.
FakeCamera::~FakeCamera() {
  {
    std::lock_guard guard(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  sender_.join();
  CMIOExtensionProvider::stopService(provider_);
  ::unsetenv("VELMO_PLATFORM_RUNTIME_DIR");
  // The overload with an error code doesn't throw on a failed removal, which would end the program
  // inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir_, ignored);
}

std::string FakeCamera::socketPath() const { return runtimeDir_ + "/" + kBundle + ".camera"; }

// The sending thread copies the callback before each picture, so a new one counts from the next
// picture on, and the old one may still run once after this returns.
void FakeCamera::onSent(std::function<void(std::uint64_t)> callback) {
  std::lock_guard guard(lock_);
  onSent_ = std::move(callback);
}

// Runs on the sending thread until quit_ is set. The index moves on even when a picture fails,
// which keeps the place in the cycle, while sent_ counts only the successful ones.
void FakeCamera::sendLoop() {
  std::uint64_t index = 0;
  for (;;) {
    std::function<void(std::uint64_t)> callback;
    {
      std::unique_lock lock(lock_);
      changed_.wait(lock, [&] { return quit_ || streaming_ > 0; });
      if (quit_) return;
      // Copied under the lock but called after it is released, so the callback may call onSent
      // itself without a deadlock.
      callback = onSent_;
    }
    if (sendOne(index++)) {
      const std::uint64_t sent = ++sent_;
      if (callback) callback(sent);
    }
    // Paces the pictures a little faster than the real camera; the receiver
    // never depends on this timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The index picks the letter: in "LLLC", index 7 gives 7 % 4 = 3, a card. The cycle must not be
// empty. The templates and stamps_ are used by the sending thread alone once it runs, so they need
// no lock. Returns false when no picture went out.
bool FakeCamera::sendOne(std::uint64_t index) {
  const char kind = cycle_[index % cycle_.size()];
  const bool live = kind != 'C';
  const OSType subtype = live ? kCVPixelFormatType_422YpCbCr8 : kCVPixelFormatType_32BGRA;
  auto buffer = surfaceBuffer(subtype);
  if (!buffer) return false;
  // The memory may be touched by the CPU only between this call and the matching unlock, which
  // must come before the buffer is sent.
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  // Rows in the buffer may be longer than the picture's, so the copies below go row by row and not
  // in one block.
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer.get());
  // Pictures are copied from ones made once, so that sanitizer builds keep up.
  if (live) {
    std::vector<std::uint8_t>& frame = liveTemplate_;
    // How far back to look in stamps_: 1 is the newest, 2 the one before it, 0 asks for a new
    // stamp.
    const std::size_t back = kind == 'R' ? 1 : kind == 'O' ? 2 : 0;
    // With too little history, as for an R at the very start, a new frame is sent instead of a
    // repeat.
    if (back == 0 || stamps_.size() < back) {
      stamps_.push_back({static_cast<std::uint32_t>(index), camera::FrameStamp::monotonicNanos()});
      // Two stamps are enough, since no letter reaches further back.
      if (stamps_.size() > 2) stamps_.erase(stamps_.begin());
      stamps_.back().encode2vuy(frame);
    } else {
      // Encodes the old counter and send time again, so the repeat is byte for byte the earlier
      // frame. stamps_ stays as it is, so after LL an R and then an O give the second frame and
      // then the first.
      stamps_[stamps_.size() - back].encode2vuy(frame);
    }
    for (int row = 0; row < kHeight; ++row) {
      std::memcpy(base + bytesPerRow * row, frame.data() + 2 * kWidth * row, 2 * kWidth);
    }
  } else {
    for (int row = 0; row < kHeight; ++row) {
      std::memcpy(base + bytesPerRow * row, cardTemplate_.data() + 4 * kWidth * row, 4 * kWidth);
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  const auto format = description(subtype);
  const CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  // Only the presentation time is given, taken from the host clock the stream declares; duration
  // and decode time stay unset.
  CMSampleTimingInfo timing{kCMTimeInvalid, now, kCMTimeInvalid};
  cf::Ref<CMSampleBufferRef> sample;
  CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, buffer.get(), true, nullptr, nullptr, format.get(), &timing,
                                     sample.put());
  if (!sample) return false;
  // The same instant as the presentation time, in nanoseconds: 2.5 s becomes 2500000000.
  const auto hostNanos = static_cast<std::uint64_t>(CMTimeGetSeconds(now) * 1e9);
  return stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, hostNanos);
}

}  // namespace velmo::camera::test
