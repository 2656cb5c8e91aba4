/*
 * Wires a stream to a link that no network drives, so a test decides when a frame or card is made
 * and then inspects it. SetUp joins the two and registers the fixture as the queue's callback; a
 * tick then puts samples on that queue, altered() records the notice, and take() with pixelsOf()
 * turns a sample into bytes to compare. Tests that register their own callback displace this one
 * until they register it again.
 */
#pragma once
// A stream whose link client the test drives by hand, with the dispatch
// clock under the test's control and the client's queue and callback taken.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/dispatch/test/TestClock.h"
#include "plugin/Stream/Stream.h"

namespace velmo::test {

class PumpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stream->setInterface(link);
    stream->setObjectId(33);
    queue = cf::adopt(stream->copyBufferQueueWithAlteredProc(&PumpFixture::altered, this));
    ASSERT_TRUE(queue);
  }
  // Serving stops before the drain, so that no timer tick adds samples behind the loop, which ends
  // at the first null from the empty queue.
  void TearDown() override {
    if (stream) stream->stopServingFrames();
    while (auto sample = take()) {
    }
  }

  static void altered(CMIOStreamID id, void* token, void* refCon) {
    auto* self = static_cast<PumpFixture*>(refCon);
    self->lastStreamId = id;
    self->lastToken = token;
    // Counted last, so a thread that sees the new count also sees the id and token stored above.
    self->callbacks.fetch_add(1);
  }

  void setFlags(bool connected, bool error, bool data) {
    link->setIsConnected(connected);
    link->setIsErrorOccured(error);
    link->setDataReceived(data);
  }
  static NSDataRef payload(std::uint8_t seed, std::size_t size = 1843200) {
    auto data = NSData::dataWithLength(size);
    // The last term tells blocks of 2560 bytes apart: i * 7 alone repeats every 256 bytes. With
    // seed 0, byte 0 is 0 and byte 2560 is 17920 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < size; ++i) data->mutableBytes()[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 2560);
    return data;
  }
  // The oldest queued sample, which the test then owns.
  cf::Ref<CMSampleBufferRef> take() {
    return cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue.get()))));
  }
  static std::vector<std::uint8_t> pixelsOf(CVPixelBufferRef buffer) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    // Copied while the lock is held, as the base address is only valid until the unlock.
    std::vector<std::uint8_t> pixels(base, base + CVPixelBufferGetDataSize(buffer));
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return pixels;
  }
  static std::vector<std::uint8_t> pixelsOf(CMSampleBufferRef sample) {
    return pixelsOf(static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample)));
  }
  std::vector<std::uint8_t> cardPixels(int state) {
    return pixelsOf(stream->createPixelBufferWithTestAnimation(state).get());
  }

  dispatch::TestClock clock;  // before the stream, whose timer starts at "now"
  std::shared_ptr<Stream> stream = Stream::init();
  std::shared_ptr<CDrexVDriverInterface> link = CDrexVDriverInterface::init();
  cf::Ref<CMSimpleQueueRef> queue;
  std::atomic<int> callbacks{0};
  std::atomic<CMIOStreamID> lastStreamId{0};
  std::atomic<void*> lastToken{nullptr};
};

}  // namespace velmo::test
