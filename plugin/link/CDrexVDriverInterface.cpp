#include "plugin/link/CDrexVDriverInterface.h"

#include <unistd.h>

#include "framelink/FrameLink.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/corefoundation/CFString.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/NSLog.h"
#include "platform/net/LoopbackPeer.h"

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr double kConnectTimeout = 30;
// The delay after a connect call that fails at once. The longer one below follows a disconnect,
// which is also how an attempt that started and then failed is reported.
constexpr double kImmediateRetrySeconds = 5;
constexpr double kRetrySeconds = 20;
const char* const kNotRunning = "Velmo is not Running.";

// "%@" arguments: a string object that lives for the statement.
cf::Ref<CFStringRef> S(const std::string& text) { return cf::makeString(text); }
// A null socket, like a null error below, is written as "(null)", so the disconnect log lines can
// pass either without a test.
cf::Ref<CFStringRef> S(const GCDAsyncSocketRef& sock) { return cf::makeString(sock ? sock->description() : "(null)"); }
cf::Ref<CFStringRef> S(const NSError* error) { return cf::makeString(error ? error->description() : "(null)"); }

NSDataRef dataOf(const std::string& text) { return NSData::dataWithBytes(text.data(), text.size()); }

framelink::ByteView viewOf(const NSData& data) { return framelink::ByteView(data.bytes(), data.length()); }

// Whether the other end of `sock`'s connection is this user's; logs why not.
bool isThisUsersSender(const GCDAsyncSocket& sock) {
  const velmo::SocketOwner owner = net::loopbackPeerOwner(sock);
  if (owner.uid == ::geteuid()) return true;
  if (owner.uid) {
    NSLog("DrexVideoData: sender of another user (uid %u), dropping the link", static_cast<unsigned>(*owner.uid));
  } else {
    NSLog("DrexVideoData: sender of an unknown user (%@), dropping the link", S(owner.error).get());
  }
  return false;
}

}  // namespace

// The client has to be owned by a shared_ptr: the socket and the retry timers get
// weak_from_this(), which would be empty otherwise.
std::shared_ptr<CDrexVDriverInterface> CDrexVDriverInterface::init() {
  return std::shared_ptr<CDrexVDriverInterface>(new CDrexVDriverInterface());
}

std::int32_t CDrexVDriverInterface::port() const {
  velmo::MutexLock guard(stateLock_);
  return port_;
}

std::uint64_t CDrexVDriverInterface::currentChunkSize() const {
  velmo::MutexLock guard(stateLock_);
  return chunkSize;
}

// No text is stored as a null pointer, which differs from an empty string. Each call stores a new
// constant string, so a reader keeps the one it loaded even when the message changes.
void CDrexVDriverInterface::setMessage(std::optional<std::string> text) {
  messageToShow.store(text ? std::make_shared<const std::string>(std::move(*text)) : nullptr);
}

// For lines that come with every header or payload. The count of lines held back is written before
// the newly admitted line, so the log reads in order.
template <class... Arguments>
void CDrexVDriverInterface::logLimited(velmo::LogRepeatLimiter& limiter, const char* format, Arguments... arguments) {
  const auto verdict = limiter.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) NSLog("%s", limiter.heldBackLine(verdict.heldBack).c_str());
  if (verdict.write) NSLog(format, arguments...);
}

void CDrexVDriverInterface::reportHeldBackLines() {
  for (velmo::LogRepeatLimiter* limiter :
       {&readLogs_.didRead, &readLogs_.readLength, &readLogs_.payload, &readLogs_.packetType, &readLogs_.commandType,
        &readLogs_.dataLength, &readLogs_.errorCode}) {
    if (const auto count = limiter->takeHeldBack()) NSLog("%s", limiter->heldBackLine(count).c_str());
  }
}

void CDrexVDriverInterface::startSocket() {
  velmo::MutexLock guard(stateLock_);
  startSocketLocked();
}

// Needs stateLock_ held. The port is set even when a socket already exists, and a second call
// during an attempt or a live connection has no further effect.
void CDrexVDriverInterface::startSocketLocked() {
  NSLog("DrexVideoData: Start Connetion ----------- ");
  port_ = framelink::kPort;
  // An existing connection or attempt is left alone.
  if (gcdConnectedSocket) return;
  auto queue = dispatch_queue_create("my_Connect_Socket_queue", DISPATCH_QUEUE_SERIAL);
  // The socket gets a weak reference to this client and a serial queue for its callbacks, so they
  // arrive one at a time and do not keep the client alive.
  gcdConnectedSocket = GCDAsyncSocket::create(weak_from_this(), queue);
  NSLog("DrexVideoData: Get IP %@ and port %d", S(kHost).get(), port_);
  NSError error;
  // True means only that the attempt has begun; its result comes later through
  // socketDidConnectToHost or socketDidDisconnect. False is an immediate failure, handled here.
  if (!gcdConnectedSocket->connectToHost(kHost, static_cast<std::uint16_t>(port_), kConnectTimeout, &error)) {
    setMessage(kNotRunning);
    // Empties gcdConnectedSocket. If it stayed set, the retry scheduled below would return early,
    // as if an attempt were still running.
    stopSocketLocked();
    NSLog("DrexVideoData: eror In Start Connection----------- %@", S(error.description()).get());
    scheduleStartOnCurrentRunLoop(kImmediateRetrySeconds);
  }
}

void CDrexVDriverInterface::startInterface() {
  velmo::MutexLock guard(stateLock_);
  setIsInterfaceUp(true);
  startSocketLocked();
}

void CDrexVDriverInterface::stopInterface() {
  velmo::MutexLock guard(stateLock_);
  // The flag falls under the same lock as the socket, so the disconnect that follows this drop
  // finds the interface down and schedules no retry.
  setIsInterfaceUp(false);
  stopSocketLocked();
}

void CDrexVDriverInterface::stopSocket() {
  velmo::MutexLock guard(stateLock_);
  stopSocketLocked();
}

void CDrexVDriverInterface::stopSocketLocked() {
  // Callbacks compare their socket with this reference, so emptying it is what makes late ones
  // from the dropped socket count as stale.
  gcdConnectedSocket.reset();
  setDataReceived(false);
  closeSocketLocked();
  setMessage(kNotRunning);
}

void CDrexVDriverInterface::closeSocket() {
  velmo::MutexLock guard(stateLock_);
  closeSocketLocked();
}

// Resets what users of the link can see but leaves the socket reference alone; dropping that is
// stopSocketLocked's part. Needs stateLock_ held.
void CDrexVDriverInterface::closeSocketLocked() {
  reportHeldBackLines();
  NSLog("DrexVideoData: In close socket");
  // Payloads of the old link must not be shown as the first pictures of the next one.
  mDataQueueObj.clear();
  setIsConnected(false);
  setDataReceived(false);
  setMessage(kNotRunning);
}

void CDrexVDriverInterface::socketDidConnectToHost(const GCDAsyncSocketRef& sock, const std::string&, std::uint16_t) {
  velmo::MutexLock guard(stateLock_);
  NSLog("DrexVideoData: didConnectToHost %@ and recived sock is %@", S(sock).get(), S(gcdConnectedSocket).get());
  NSLog("didConnectToHost %@ and recived sock is %@", S(sock).get(), S(gcdConnectedSocket).get());
  if (sock != gcdConnectedSocket) return;
  // Another user's sender may hold the port: its frames are not this user's
  // camera, nor is the handshake its to read. The drop's disconnect matches
  // the now empty socket and retries as after any lost link, so the status
  // card stays until this user's sender answers.
  if (sock && !isThisUsersSender(*sock)) {
    stopSocketLocked();
    return;
  }
  setIsConnected(true);
  AuthSuccessfullData();
}

// Sends the client tag, the driver version and the date stamp, joined by underscores, and then
// asks for the reply. The length asked for is what lets socketDidReadData recognise the reply.
void CDrexVDriverInterface::AuthSuccessfullData() {
  const std::string text = std::string(framelink::kClientKindTag) + "_" + std::string(framelink::kPlugInDriverVersion) +
                           "_" + getCurrentDateString();
  NSLog("DrexVideoData:  Here Authentication byte is and data is %@,%lu", S(text).get(),
        static_cast<unsigned long>(text.size()));
  writeDataOnConnection(dataOf(text));
  // A negative timeout means no limit, so a server that stays silent holds the link at this step
  // until it is closed from either side.
  if (gcdConnectedSocket) gcdConnectedSocket->readDataToLength(framelink::kVersionReplyLength, -1, 0);
}

void CDrexVDriverInterface::writeDataOnConnection(const NSDataRef& data) {
  if (gcdConnectedSocket) gcdConnectedSocket->writeData(data, -1, 0);
}

std::string CDrexVDriverInterface::getCurrentDateString() const {
  NSLog("DrexVideoData: IN getCurrentDateString");
  NSDateFormatter formatter;
  formatter.setDateFormat(std::string(framelink::kDateStampPattern));
  // The stamp is sent to the server and also used to check its reply, so it must not depend on the
  // time zone set on the machine.
  formatter.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  const std::string stamp = formatter.stringFromDate(NSDate::date());
  NSLog("DrexVideoData: IN getCurrentDateString  date string is %@", S(stamp).get());
  return stamp;
}

void CDrexVDriverInterface::socketDidReadData(const GCDAsyncSocketRef& sock, const NSDataRef& data, long) {
  velmo::MutexLock guard(stateLock_);
  const std::size_t length = data->length();
  logLimited(readLogs_.didRead, "DrexVideoData: didReadData  length .......... %lu",
             static_cast<unsigned long>(length));
  // A read may wait for the lock while a stop (and a new start) replaces the
  // socket: acting on it would issue a second read on the new socket or
  // refill the queue the stop just emptied.
  if (!sock || sock != gcdConnectedSocket) return;
  if (length == framelink::kVersionReplyLength) {
    getDriverVersion(*data);
  } else if (length == framelink::kHeaderLength) {
    if (!passHeaderData(*data)) return;
    logLimited(readLogs_.readLength, "DrexVideo: data length %lu", static_cast<unsigned long>(chunkSize));
    if (gcdConnectedSocket) gcdConnectedSocket->readDataToLength(static_cast<std::size_t>(chunkSize), -1, 0);
  } else if (length == chunkSize) {
    logLimited(readLogs_.payload, "DrexVideo: read data  %lu", static_cast<unsigned long>(length));
    mDataQueueObj.enqueue(data);
    payloadsQueued_.fetch_add(1, std::memory_order_relaxed);
    setDataReceived(true);
    setIsErrorOccured(false);
    if (gcdConnectedSocket) gcdConnectedSocket->readDataToLength(framelink::kHeaderLength, -1, 0);
  }
}

// Nothing waits for a write to finish: the reads that follow are issued together with the writes.
void CDrexVDriverInterface::socketDidWriteDataWithTag(const GCDAsyncSocketRef&, long) {}

void CDrexVDriverInterface::getDriverVersion(const NSData& data) {
  NSLog("DrexVideoData: getDriverVersion  length .......... %lu", static_cast<unsigned long>(data.length()));
  // The stamp is made anew for this check, not kept from the text that was sent.
  if (framelink::plugInAcceptsVersionReply(viewOf(data), getCurrentDateString())) {
    NSLog("DrexVideoData: Driver version is matched");
    sendAppName();
    NSLog("DrexVideoData: Driver After version is matched");
  } else {
    NSLog("DrexVideoData: Driver version is failed");
    // The drop's disconnect matches the now empty socket and starts the retry.
    stopSocketLocked();
  }
}

void CDrexVDriverInterface::sendAppName() {
  const Text owner = ownerAppName.load();
  // With no known owner the placeholder "(null)" goes through the same conversion, so the server
  // still gets a length and a name.
  const std::string text = framelink::applicationName(owner ? *owner : "(null)");
  NSLog("DrexVideoData:  Here AppNmae byte is and data is %@,%lu", S(text).get(),
        static_cast<unsigned long>(text.size()));
  // Taken from the converted text, not from the owner's name, because it must describe the bytes
  // that follow. The length has to be written first, then the text.
  const framelink::Bytes length = framelink::applicationNameLength(text);
  writeDataOnConnection(NSData::dataWithBytes(length.data(), length.size()));
  writeDataOnConnection(dataOf(text));
  if (gcdConnectedSocket) gcdConnectedSocket->readDataToLength(framelink::kHeaderLength, -1, 0);
}

// On true, chunkSize holds the length of the next read. On false, the socket has been dropped and
// the caller must not read on.
bool CDrexVDriverInterface::passHeaderData(const NSData& data) {
  const framelink::HeaderView header(viewOf(data));
  logLimited(readLogs_.packetType, "DrexVideoData:  Here packetTypeData  is %d", static_cast<int>(header.packetType()));
  switch (header.packetType()) {
    case framelink::kPacketTypeCommand:
      processCommand(data);
      return true;
    case framelink::kPacketTypeData:
      return ProcessData(data);
    default:
      // A header of a type the link does not know says nothing of what
      // follows it. Reading the last payload's length from there would take
      // the next header and most of its payload as one picture and keep every
      // later read out of step, showing garbage as live frames for good.
      dropForProtocolError("unknown packet type");
      return false;
  }
}

void CDrexVDriverInterface::processCommand(const NSData& data) {
  const framelink::HeaderView header(viewOf(data));
  logLimited(readLogs_.commandType, "DrexVideoData:  Here commandType is %d", static_cast<int>(header.commandType()));
  if (header.commandType() == framelink::kCommandErrorReport) processErrorCode(data);
  // A command has no payload, so the next bytes are another header. Without this line the length
  // of the last payload would be read from there.
  chunkSize = framelink::kHeaderLength;
}

bool CDrexVDriverInterface::ProcessData(const NSData& data) {
  const std::int64_t length = framelink::HeaderView(viewOf(data)).payloadLength();
  // A negative length becomes huge here: -1 turns into 18,446,744,073,709,551,615. That value is
  // logged, while the check below works on the signed length and comes before any read is issued.
  chunkSize = static_cast<std::uint64_t>(length);  // sign-extended, as the link carries it
  logLimited(readLogs_.dataLength, "DrexVideoData:  data length is here chunk size  %lu",
             static_cast<unsigned long>(chunkSize));
  const auto check = framelink::checkPayloadLength(length);
  if (check != framelink::PayloadLengthCheck::ok) {
    dropForProtocolError(std::string(framelink::describe(check)).c_str());
    return false;
  }
  return true;
}

void CDrexVDriverInterface::processErrorCode(const NSData& data) {
  // The flag stays up until a payload arrives or another part of the client clears it. A code
  // without a known text removes the message instead of leaving the previous one.
  setIsErrorOccured(true);
  const std::uint16_t code = framelink::HeaderView(viewOf(data)).errorCode();
  logLimited(readLogs_.errorCode, "DrexVideoData:  Here processErrorCode  is %d", static_cast<int>(code));
  const auto text = framelink::errorCodeText(code);
  setMessage(text ? std::optional<std::string>(*text) : std::nullopt);
}

// Only drops the link. The retry comes from the disconnect callback, which finds the socket
// already empty and treats the end as its own.
void CDrexVDriverInterface::dropForProtocolError(const char* reason) {
  NSLog("DrexVideoData: protocol error, dropping the link: %@", S(reason).get());
  stopSocketLocked();
}

void CDrexVDriverInterface::socketDidDisconnect(const GCDAsyncSocketRef& sock, const NSError* error) {
  velmo::MutexLock guard(stateLock_);
  // Two empty references count as the same socket: that is our own drop. Any
  // other socket was replaced or dropped before its end was told: its link is
  // gone already, and the flags and the text belong to the current one.
  const bool current = sock == gcdConnectedSocket;
  if (current) setIsConnected(false);
  NSLog("DrexVideoData: eror)))))))))) in Severver class%@", S(error).get());
  if (current) setMessage(kNotRunning);
  NSLog("DrexVideoData: eror)))))))))) in Severver sock%@", S(sock).get());
  NSLog("DrexVideoData: eror)))))))))) in Severver gcdConnectedSocket%@", S(gcdConnectedSocket).get());
  NSLog("DrexVideoData: eror)))))))))) in Start Interface %d", isInterfaceUp() ? 1 : 0);
  if (!current) return;
  // Clears the reference so that the next start makes a new socket. After a refused version reply,
  // for instance, the socket is already empty here, this call changes little, and the retry
  // follows in 20 seconds if the interface is still up.
  stopSocketLocked();
  if (isInterfaceUp()) scheduleStartOnMainRunLoop(kRetrySeconds);
}

void CDrexVDriverInterface::scheduleStartOnCurrentRunLoop(double seconds) {
  // Fires only while the thread that asked runs its run loop, and is not
  // cancelled by a stop.
  CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds,
                                                            0, 0, 0, [weakSelf = weak_from_this()](CFRunLoopTimerRef) {
                                                              if (auto self = weakSelf.lock()) self->startSocket();
                                                            });
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
  CFRelease(timer);
}

// The disconnect callback runs on a dispatch queue, whose worker threads do not normally run a run
// loop, so a timer added there would not fire. The delay is counted from the moment the main queue
// runs the block.
void CDrexVDriverInterface::scheduleStartOnMainRunLoop(double seconds) {
  dispatch_async(dispatch_get_main_queue(), [weakSelf = weak_from_this(), seconds] {
    if (auto self = weakSelf.lock()) self->scheduleStartOnCurrentRunLoop(seconds);
  });
}
