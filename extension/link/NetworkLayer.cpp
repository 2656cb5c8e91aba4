#include "extension/link/NetworkLayer.h"

#include <unistd.h>

#include <cinttypes>
#include <utility>

#include "framelink/FrameLink.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/foundation/NSError.h"
#include "platform/net/LoopbackPeer.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"

namespace {

const std::string host(framelink::kHost);
const std::string KQCAuthenticationFormat(framelink::kClientKindTag);
const std::string DriverVersion(framelink::kExtensionDriverVersion);
const std::string KQCApplicationName(framelink::kApplicationNamePrefix);
constexpr std::uint16_t kPort = framelink::kPort;

// What the sender closing the connection reports; a broken framing takes the
// same road back.
constexpr long kClosedByPeer = 7;
constexpr long kConnectionRefused = 61;
constexpr double kRetryAfterRefusalSeconds = 5;
constexpr double kRetryAfterLossSeconds = 20;

NSDataRef dataOf(const std::string& text) { return NSData::dataWithBytes(text.data(), text.size()); }
NSDataRef dataOf(const framelink::Bytes& bytes) { return NSData::dataWithBytes(bytes.data(), bytes.size()); }

// Whether a line of `limiter`'s kind is written now; writes the count of the
// lines held back before it first, through `write`.
template <class Write>
bool admitLine(velmo::LogRepeatLimiter& limiter, Write write) {
  const auto verdict = limiter.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) write(limiter.heldBackLine(verdict.heldBack));
  return verdict.write;
}

void systemLog(const std::string& line) { os_log(OS_LOG_DEFAULT, "%s", line.c_str()); }
void standardOutput(const std::string& line) { os::print(line); }

// Whether the other end of `sock`'s connection is this user's; logs why not.
bool isThisUsersSender(const GCDAsyncSocket& sock) {
  const velmo::SocketOwner owner = net::loopbackPeerOwner(sock);
  if (owner.uid == ::geteuid()) return true;
  if (owner.uid) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====sender of another user refused: uid %u",
           static_cast<unsigned>(*owner.uid));
  } else {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====sender of an unknown user refused: %s", owner.error.c_str());
  }
  return false;
}

}  // namespace

NetworkLayer& NetworkLayer::shared() {
  // Never destroyed: socket events and retries may still arrive during exit.
  static const auto* instance = new std::shared_ptr<NetworkLayer>(make());
  return **instance;
}

std::shared_ptr<NetworkLayer> NetworkLayer::make() { return make(PictureReceiver()); }

std::shared_ptr<NetworkLayer> NetworkLayer::make(PictureReceiver pictures) {
  return std::shared_ptr<NetworkLayer>(new NetworkLayer(std::move(pictures)));
}

std::int64_t NetworkLayer::currentChunkSize() const {
  velmo::MutexLock guard(stateLock_);
  return chunkSize;
}

void NetworkLayer::startConnect() {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====connectionRetry");
  velmo::MutexLock guard(stateLock_);
  // Replacing the socket drops the old one; its disconnect carries no error.
  mSocket = GCDAsyncSocket::create(weak_from_this(), dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0));
  receiving_ = {};  // the old socket's read, which no longer completes here
  linkEstablished_ = false;
  NSError error;
  if (!mSocket->connectToHost(host, kPort, &error)) {
    os::print(error.description());
  }
}

void NetworkLayer::stopConnect() {
  velmo::MutexLock guard(stateLock_);
  stopConnectLocked();
}

void NetworkLayer::stopConnectLocked() {
  reportHeldBackLines();
  mSocket.reset();
  receiving_ = {};
  linkEstablished_ = false;
  dataReceived = false;
  isConnected = false;
  dataqueue.clear();
}

void NetworkLayer::socketDidConnectToHost(const GCDAsyncSocketRef& sock, const std::string&, std::uint16_t) {
  os::print("didConnectToHost!\n");
  velmo::MutexLock guard(stateLock_);
  if (!isCurrent(sock)) return;
  // Another user's sender may hold the port: its frames are not this user's
  // camera, nor is the handshake its to read. For this user no sender of its
  // own listens there, which is what a refusal says, so it takes the
  // refusal's road: the link was never made, the status card stays, and the
  // quick retry finds this user's sender soon after the port is free.
  if (!isThisUsersSender(*sock)) {
    handleDisconnect(kConnectionRefused);
    return;
  }
  linkEstablished_ = true;
  isConnected = true;
  authSuccessfullData();
}

void NetworkLayer::authSuccessfullData() {
  const std::string text = KQCAuthenticationFormat + "_" + DriverVersion + "_" + getCurrentDate();
  if (mSocket) {
    mSocket->writeData(dataOf(text), -1, 0);
    mSocket->readDataToLength(framelink::kVersionReplyLength, -1, 0);
  }
}

void NetworkLayer::socketDidReadData(const GCDAsyncSocketRef& sock, const NSDataRef& data, long) {
  velmo::MutexLock guard(stateLock_);
  if (!isCurrent(sock)) return;
  const std::size_t length = data->length();
  if (length == framelink::kVersionReplyLength) {
    checkVersion(*data);
  } else if (length == framelink::kHeaderLength) {
    if (!parseHeaderData(*data)) return;
    readChunk();
  } else if (static_cast<std::int64_t>(length) == chunkSize) {
    if (admitLine(payloadLog_, systemLog)) {
      os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====  chunkSize %ld", static_cast<long>(chunkSize));
    }
    const bool inPicture = receiving_.picture && data == receiving_.buffer;
    PictureReceiver::Target received = std::exchange(receiving_, {});
    dataqueue.enequeue(inPicture ? LinkPayload(data, std::move(received.picture)) : LinkPayload(data));
    payloadsQueued_.fetch_add(1, std::memory_order_relaxed);
    if (inPicture) payloadsInPictures_.fetch_add(1, std::memory_order_relaxed);
    isErrorOccured = false;
    dataReceived = true;
    if (mSocket) mSocket->readDataToLength(framelink::kHeaderLength, -1, 0);
  }
}

void NetworkLayer::readChunk() {
  if (!mSocket) return;
  const auto length = static_cast<std::size_t>(chunkSize);
  receiving_ = pictures_.targetFor(length).value_or(PictureReceiver::Target{});
  mSocket->readDataToLength(length, -1, receiving_.buffer, 0);
}

void NetworkLayer::socketDidWriteDataWithTag(const GCDAsyncSocketRef&, long) {}

void NetworkLayer::checkVersion(const NSData& data) {
  // A rejected reply leaves the link open and silent until the sender closes it.
  if (framelink::extensionAcceptsVersionReply(framelink::ByteView(data.bytes(), data.length()), getCurrentDate())) {
    sendAppName();
  }
}

void NetworkLayer::sendAppName() {
  const std::string text = KQCApplicationName + "_" + "Other";
  os::print("Here appne send is " + text);
  const framelink::Bytes length = framelink::applicationNameLength(text);
  if (mSocket) mSocket->writeData(dataOf(length), -1, 0);
  if (mSocket) mSocket->writeData(dataOf(text), -1, 0);
  if (mSocket) mSocket->readDataToLength(framelink::kHeaderLength, -1, 0);
}

bool NetworkLayer::parseHeaderData(const NSData& headerData) {
  const framelink::HeaderView header(framelink::ByteView(headerData.bytes(), headerData.length()));
  switch (header.packetType()) {
    case framelink::kPacketTypeCommand:
      if (admitLine(headerCommandLog_, standardOutput)) os::print("command");
      processCommand(headerData);
      return true;
    case framelink::kPacketTypeData: {
      const std::int64_t length = header.payloadLength();
      const auto check = framelink::checkPayloadLength(length);
      if (check != framelink::PayloadLengthCheck::ok) {
        os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====protocolError %" PRId64 " %.*s", length,
               static_cast<int>(framelink::describe(check).size()), framelink::describe(check).data());
        handleDisconnect(kClosedByPeer);
        return false;
      }
      chunkSize = length;
      return true;
    }
    default:
      // Without a known packet type the rest of the stream cannot be framed.
      os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====protocolError unknown packet type %d",
             static_cast<int>(header.packetType()));
      handleDisconnect(kClosedByPeer);
      return false;
  }
}

void NetworkLayer::processCommand(const NSData& data) {
  const framelink::HeaderView header(framelink::ByteView(data.bytes(), data.length()));
  switch (header.commandType()) {
    case framelink::kCommandPlain:
      if (admitLine(plainCommandLog_, standardOutput)) os::print("command");
      break;
    case framelink::kCommandErrorReport:
      isErrorOccured = true;
      break;
    default:
      break;
  }
  chunkSize = static_cast<std::int64_t>(framelink::kHeaderLength);
}

void NetworkLayer::socketDidDisconnect(const GCDAsyncSocketRef& sock, const NSError* error) {
  // Our own drop reports no error and needs nothing.
  if (!error) return;
  velmo::MutexLock guard(stateLock_);
  // The end of a socket already replaced or dropped: the link it carried is
  // gone, and resetting now would tear down its successor.
  if (!isCurrent(sock)) return;
  handleDisconnect(error->code);
}

bool NetworkLayer::isCurrent(const GCDAsyncSocketRef& sock) const {
  // An event may wait for the lock while a start or stop replaces the socket;
  // acting on it then would issue a second read on the new socket or refill
  // what the reset just emptied.
  return sock && sock == mSocket;
}

void NetworkLayer::handleDisconnect(long code) {
  // The stream's own stop drops the socket without an error, so a link that
  // was made and ends here was lost to the sender or the network. A reset or
  // a time-out leaves the same dead picture as a close by the sender and
  // takes the same road back; an attempt that never connected keeps the
  // refusal's quick retry, and no retry for anything else.
  const bool wasEstablished = linkEstablished_;
  stopConnectLocked();
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====socketDidDisconnect %ld", code);
  if (code == kConnectionRefused) {
    connectionRetry(kRetryAfterRefusalSeconds);
  } else if (code == kClosedByPeer || wasEstablished) {
    connectionRetry(kRetryAfterLossSeconds);
  }
}

void NetworkLayer::connectionRetry(double timeSecond) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====connectionRetry %f", timeSecond);
  // Not cancelled by a stop: a retry pending when the stream stops still connects.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(timeSecond * NSEC_PER_SEC)),
                 dispatch_get_main_queue(), [weakSelf = weak_from_this()] {
                   if (auto self = weakSelf.lock()) self->startConnect();
                 });
}

void NetworkLayer::reportHeldBackLines() {
  if (const auto count = payloadLog_.takeHeldBack()) systemLog(payloadLog_.heldBackLine(count));
  if (const auto count = headerCommandLog_.takeHeldBack()) standardOutput(headerCommandLog_.heldBackLine(count));
  if (const auto count = plainCommandLog_.takeHeldBack()) standardOutput(plainCommandLog_.heldBackLine(count));
}

std::string NetworkLayer::getCurrentDate() const {
  NSDateFormatter formatter;
  formatter.setDateFormat(std::string(framelink::kDateStampPattern));
  return formatter.stringFromDate(NSDate::date());
}
