#pragma once
// The camera plug-in's client of the frame link. Its stream marks it wanted
// and starts it when a camera client starts streaming, and marks it unwanted
// and stops it at the stream's stop; in between it connects to the sender,
// runs the handshake, queues every payload and reconnects by itself every
// 20 seconds while it is wanted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "common/SharedValue.h"
#include "platform/foundation/NSData.h"
#include "platform/net/GCDAsyncSocket.h"
#include "plugin/link/DataQueue.h"

class CDrexVDriverInterface final : public GCDAsyncSocketDelegate,
                                    public std::enable_shared_from_this<CDrexVDriverInterface> {
 public:
  using Text = std::shared_ptr<const std::string>;

  static std::shared_ptr<CDrexVDriverInterface> init();

  void startSocket() EXCLUDES(stateLock_);
  void stopSocket() EXCLUDES(stateLock_);
  // The stream's start and stop: isInterfaceUp and the socket change
  // together, so that the drop of a socket just stopped, told in between,
  // cannot take the next start's wish for its own and schedule a reconnect
  // that would still fire after the stream has stopped.
  void startInterface() EXCLUDES(stateLock_);
  void stopInterface() EXCLUDES(stateLock_);
  void closeSocket() EXCLUDES(stateLock_);

  bool isConnected() const { return isConnected_.load(); }
  void setIsConnected(bool value) { isConnected_.store(value); }
  bool DataReceived() const { return dataReceived_.load(); }
  void setDataReceived(bool value) { dataReceived_.store(value); }
  bool isErrorOccured() const { return isErrorOccured_.load(); }
  void setIsErrorOccured(bool value) { isErrorOccured_.store(value); }
  bool isInterfaceUp() const { return isInterfaceUp_.load(); }
  void setIsInterfaceUp(bool value) { isInterfaceUp_.store(value); }

  // The text of the link's last trouble, replaced whole; a reader keeps the
  // text it got alive for as long as it holds it. Null: no text.
  velmo::SharedValue<const std::string> messageToShow;
  // Set by the stream before startSocket; null sends "(null)".
  velmo::SharedValue<const std::string> ownerAppName;
  DataQueue mDataQueueObj;

  std::int32_t port() const EXCLUDES(stateLock_);
  std::uint64_t currentChunkSize() const EXCLUDES(stateLock_);
  // Payloads queued since init; read without a lock (tests and benchmarks
  // count with it, as the log lines are rate-limited).
  std::uint64_t payloadsQueued() const { return payloadsQueued_.load(std::memory_order_relaxed); }

  // Socket events, on this socket's serial queue "my_Connect_Socket_queue".
  void socketDidConnectToHost(const GCDAsyncSocketRef& sock, const std::string& host, std::uint16_t port) override;
  void socketDidReadData(const GCDAsyncSocketRef& sock, const NSDataRef& data, long tag) override;
  void socketDidWriteDataWithTag(const GCDAsyncSocketRef& sock, long tag) override;
  void socketDidDisconnect(const GCDAsyncSocketRef& sock, const NSError* error) override;

 private:
  CDrexVDriverInterface() = default;

  void startSocketLocked() REQUIRES(stateLock_);
  void stopSocketLocked() REQUIRES(stateLock_);
  void closeSocketLocked() REQUIRES(stateLock_);
  void AuthSuccessfullData() REQUIRES(stateLock_);
  void writeDataOnConnection(const NSDataRef& data) REQUIRES(stateLock_);
  std::string getCurrentDateString() const;
  void getDriverVersion(const NSData& data) REQUIRES(stateLock_);
  void sendAppName() REQUIRES(stateLock_);
  // False when the header breaks the link's framing.
  bool passHeaderData(const NSData& data) REQUIRES(stateLock_);
  void processCommand(const NSData& data) REQUIRES(stateLock_);
  bool ProcessData(const NSData& data) REQUIRES(stateLock_);
  void processErrorCode(const NSData& data) REQUIRES(stateLock_);
  void dropForProtocolError(const char* reason) REQUIRES(stateLock_);
  void scheduleStartOnCurrentRunLoop(double seconds);
  void scheduleStartOnMainRunLoop(double seconds);
  void setMessage(std::optional<std::string> text);
  // NSLog through `limiter`: the line, after the count of those it held back.
  template <class... Arguments>
  static void logLimited(velmo::LogRepeatLimiter& limiter, const char* format, Arguments... arguments);
  // Writes the counts of lines the limiters held back and did not report yet.
  void reportHeldBackLines() REQUIRES(stateLock_);

  std::atomic<bool> isConnected_{false};
  std::atomic<bool> dataReceived_{false};
  std::atomic<bool> isErrorOccured_{false};
  std::atomic<bool> isInterfaceUp_{false};

  // Every change of the socket, the port, chunkSize and the texts happens
  // under this lock, from the stream's threads, the run loops or the socket's
  // queue.
  mutable velmo::Mutex stateLock_;
  GCDAsyncSocketRef gcdConnectedSocket GUARDED_BY(stateLock_);
  std::int32_t port_ GUARDED_BY(stateLock_) = 0;
  std::uint64_t chunkSize GUARDED_BY(stateLock_) = 0;
  std::atomic<std::uint64_t> payloadsQueued_{0};

  // The lines a sender can make repeat at its own rate, one or more per
  // header or payload. Used under stateLock_.
  struct ReadLogs {
    // Both reads of a payload (header and bytes) write this one.
    velmo::LogRepeatLimiter didRead{"DrexVideoData: didReadData  length ..........",
                                    velmo::LogRepeatLimiter::kDefaultWindowNanos,
                                    2 * velmo::LogRepeatLimiter::kDefaultBurst};
    velmo::LogRepeatLimiter readLength{"DrexVideo: data length"};
    velmo::LogRepeatLimiter payload{"DrexVideo: read data"};
    velmo::LogRepeatLimiter packetType{"DrexVideoData:  Here packetTypeData  is"};
    velmo::LogRepeatLimiter commandType{"DrexVideoData:  Here commandType is"};
    velmo::LogRepeatLimiter dataLength{"DrexVideoData:  data length is here chunk size"};
    velmo::LogRepeatLimiter errorCode{"DrexVideoData:  Here processErrorCode  is"};
  } readLogs_;
};
