#pragma once
// The camera extension's client of the frame link. The stream source starts
// it, the frame pump stops it; in between it connects to the sender, runs the
// handshake, queues every payload and keeps the three flags the pump reads on
// each tick. It reconnects by itself after a refusal, and after anything that
// ends a link it had made: a close by the sender, a reset, a time-out.
// A payload that makes a whole picture is read straight into one
// (PictureReceiver) and queued with it, for the pump to send uncopied.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "extension/link/LinkPayload.h"
#include "extension/link/PictureReceiver.h"
#include "extension/link/Queue.h"
#include "platform/foundation/NSData.h"
#include "platform/net/GCDAsyncSocket.h"

class NetworkLayer final : public GCDAsyncSocketDelegate, public std::enable_shared_from_this<NetworkLayer> {
 public:
  // The process's instance, made on first use and never torn down.
  static NetworkLayer& shared();
  // A separate instance, for tests; the extension uses shared().
  static std::shared_ptr<NetworkLayer> make();
  // One whose payloads land where `pictures` says (tests of other platforms).
  static std::shared_ptr<NetworkLayer> make(PictureReceiver pictures);

  void startConnect() EXCLUDES(stateLock_);
  void stopConnect() EXCLUDES(stateLock_);

  // Read by the frame pump on every tick without a lock.
  std::atomic<bool> isConnected{false};
  std::atomic<bool> isErrorOccured{false};
  std::atomic<bool> dataReceived{false};
  // Received payloads; serialises its own operations. Its elements, and the
  // pictures some of them lie in, belong to whoever took them out.
  Queue<LinkPayload> dataqueue;

  std::int64_t currentChunkSize() const EXCLUDES(stateLock_);
  // Payloads queued since the instance was made; read without a lock (tests
  // and benchmarks count with it, as the log lines are rate-limited).
  std::uint64_t payloadsQueued() const { return payloadsQueued_.load(std::memory_order_relaxed); }
  // Of those, the ones read straight into a picture.
  std::uint64_t payloadsInPictures() const { return payloadsInPictures_.load(std::memory_order_relaxed); }

  // Socket events, on the global concurrent queue of default quality of service.
  void socketDidConnectToHost(const GCDAsyncSocketRef& sock, const std::string& host, std::uint16_t port) override;
  void socketDidReadData(const GCDAsyncSocketRef& sock, const NSDataRef& data, long tag) override;
  void socketDidWriteDataWithTag(const GCDAsyncSocketRef& sock, long tag) override;
  void socketDidDisconnect(const GCDAsyncSocketRef& sock, const NSError* error) override;

 private:
  explicit NetworkLayer(PictureReceiver pictures) : pictures_(std::move(pictures)) {}

  void stopConnectLocked() REQUIRES(stateLock_);
  // Whether an event comes from the socket now held; events of any other
  // socket change nothing.
  bool isCurrent(const GCDAsyncSocketRef& sock) const REQUIRES(stateLock_);
  void authSuccessfullData() REQUIRES(stateLock_);
  void checkVersion(const NSData& data) REQUIRES(stateLock_);
  void sendAppName() REQUIRES(stateLock_);
  // False when the header breaks the link's framing.
  bool parseHeaderData(const NSData& headerData) REQUIRES(stateLock_);
  // Asks for the chunkSize bytes that follow a header, into a picture when they can make one.
  void readChunk() REQUIRES(stateLock_);
  void processCommand(const NSData& data) REQUIRES(stateLock_);
  void handleDisconnect(long code) REQUIRES(stateLock_);
  void connectionRetry(double timeSecond);
  std::string getCurrentDate() const;
  // Writes the counts of lines the limiters held back and did not report yet.
  void reportHeldBackLines() REQUIRES(stateLock_);

  // Every change of the socket, the flags and chunkSize happens under this
  // lock, whichever thread the call or event comes from.
  mutable velmo::Mutex stateLock_;
  GCDAsyncSocketRef mSocket GUARDED_BY(stateLock_);
  // Whether mSocket's connection was made (its connected event handled):
  // its loss, by whatever error, is then retried as a close is.
  bool linkEstablished_ GUARDED_BY(stateLock_) = false;
  std::int64_t chunkSize GUARDED_BY(stateLock_) = 0;
  const PictureReceiver pictures_;
  // The picture the read now outstanding fills, if it fills one; the socket
  // holds its buffer too, until it hands it back or is dropped.
  PictureReceiver::Target receiving_ GUARDED_BY(stateLock_);
  std::atomic<std::uint64_t> payloadsQueued_{0};
  std::atomic<std::uint64_t> payloadsInPictures_{0};

  // The lines a sender can make repeat at its own rate: one per payload, and
  // "command" twice per command header. Used under stateLock_.
  velmo::LogRepeatLimiter payloadLog_{"DrexVieoDataNew:osStatus =====  chunkSize"};
  velmo::LogRepeatLimiter headerCommandLog_{"command"};
  velmo::LogRepeatLimiter plainCommandLog_{"command"};
};
