#pragma once
// A device source following a link client of its own whose flags and queue
// the test sets by hand, with a recording stand-in for the stream's clients.

#include <gtest/gtest.h>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/os/log.h"
#include "tests/extension/ExtensionProvider/RecordingSubscriber.h"

namespace velmo::test {

class PumpFixture : public ::testing::Test {
 protected:
  void SetUp() override { device->_streamSource->stream->addSubscriber(subscriber); }
  void TearDown() override { device->_streamSource->stream->removeSubscriber(subscriber.get()); }

  void setFlags(bool connected, bool error, bool data) {
    link->isConnected = connected;
    link->isErrorOccured = error;
    link->dataReceived = data;
  }
  static NSDataRef payload(std::uint8_t seed, std::size_t size = 1843200) {
    auto data = NSData::dataWithLength(size);
    for (std::size_t i = 0; i < size; ++i) data->mutableBytes()[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
  }
  static std::vector<std::uint8_t> bytesOf(const NSDataRef& data) {
    return std::vector<std::uint8_t>(data->bytes(), data->bytes() + data->length());
  }
  // The pixels of a card drawn now, to tell which card a sample shows.
  std::vector<std::uint8_t> cardPixels(int code) {
    auto card = device->createPixelBufferforErrorCode(code);
    CVPixelBufferLockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(card.get()));
    std::vector<std::uint8_t> pixels(base, base + CVPixelBufferGetDataSize(card.get()));
    CVPixelBufferUnlockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
    return pixels;
  }

  std::shared_ptr<NetworkLayer> link = NetworkLayer::make();
  std::shared_ptr<ExtensionDeviceSource> device = std::make_shared<ExtensionDeviceSource>(*link);
  std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
};

}  // namespace velmo::test
