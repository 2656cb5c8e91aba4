// Arbitrary byte streams from the "sender" through both link clients, via the
// scripted socket delivering events inline. The first byte picks the client
// and whether the version reply is made acceptable (so that header and
// payload parsing is reached); the next bytes cut the rest into chunks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "extension/link/NetworkLayer.h"
#include "framelink/FrameLink.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "plugin/link/CDrexVDriverInterface.h"

namespace {

std::string stampFor(bool utc) {
  NSDateFormatter formatter;
  formatter.setDateFormat(std::string(framelink::kDateStampPattern));
  if (utc) formatter.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  return formatter.stringFromDate(NSDate::date());
}

void play(FakeGCDAsyncSocket& socket, bool validReply, bool utc, std::span<const std::uint8_t> rest) {
  socket.acceptConnect();
  if (validReply) socket.feed("ABCD_00.00.00.00_" + stampFor(utc));
  std::size_t at = 0;
  while (at < rest.size()) {
    // Chunk lengths come from the stream itself: 1 to 256 bytes.
    const std::size_t length = std::min<std::size_t>(rest.size() - at, 1 + rest[at]);
    ++at;
    socket.feed(rest.subspan(at, std::min(length, rest.size() - at)));
    at += length;
  }
  if (rest.size() % 3 == 0) socket.closeByPeer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool installed = [] {
    FakeGCDAsyncSocket::install(/*synchronous=*/true);
    return true;
  }();
  static_cast<void>(installed);
  const std::uint8_t control = data[0];
  const bool plugIn = control & 1;
  const bool validReply = control & 2;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  if (plugIn) {
    auto link = CDrexVDriverInterface::init();
    link->setIsInterfaceUp(true);
    link->startSocket();
    if (auto socket = FakeGCDAsyncSocket::last()) play(*socket, validReply, true, rest);
    while (link->mDataQueueObj.dequeue()) {
    }
    // Released, not stopped: the socket goes with the client, and its last
    // event finds no delegate.
  } else {
    auto link = NetworkLayer::make();
    link->startConnect();
    if (auto socket = FakeGCDAsyncSocket::last()) play(*socket, validReply, false, rest);
    while (link->dataqueue.dequeue()) {
    }
    link->stopConnect();
  }
  FakeGCDAsyncSocket::install(true);  // forget this run's fakes
  return 0;
}
