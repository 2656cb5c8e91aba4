#pragma once
// A scriptable stand-in for the socket, for unit tests and fuzzers of the
// link clients. Installed through GCDAsyncSocket::setFactoryForTesting, it
// makes one FakeGCDAsyncSocket per create() call. The client holds a handle
// (the GCDAsyncSocketRef); the test holds the FakeGCDAsyncSocket, which
// records what the client did and plays the peer. Events reach the delegate
// under the same rules as the real socket (one at a time, in order, on the
// delegate queue; the same drop rule), because both share SocketEventChannel.
//
// Thread-safe: the client may call in on its queues while the test scripts.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Mutex.h"
#include "common/TcpSocketOwner.h"
#include "platform/net/GCDAsyncSocket.h"
#include "platform/net/impl/SocketEventChannel.h"

class FakeGCDAsyncSocket : public std::enable_shared_from_this<FakeGCDAsyncSocket> {
 public:
  struct ConnectCall {
    std::string host;
    std::uint16_t port;
    double timeout;  // negative: none
  };
  enum class State { idle, connecting, connected };

  // Installs the fake factory and forgets earlier instances. `synchronous`:
  // events are handed to the delegate on the thread that caused them, inside
  // the scripting or client call, instead of through the delegate queue; for
  // single-threaded fuzzers.
  static void install(bool synchronous = false);
  // Restores the real socket and forgets the instances.
  static void uninstall();
  // While set, every connect call fails at once with `error` (still recorded).
  static void setConnectFailure(std::optional<NSError> error);
  // Who every fake's peer is, as the loopback peer look-up (LoopbackPeer.h)
  // reports it: this process's user from install() on.
  static void setPeerOwner(velmo::SocketOwner owner);

  // Every fake made since install(), oldest first; last() is nullptr if none.
  static std::vector<std::shared_ptr<FakeGCDAsyncSocket>> instances();
  static std::shared_ptr<FakeGCDAsyncSocket> last();

  // Playing the peer. Each acts only where it makes sense (connect while
  // connecting, close while connecting or connected) and returns whether it did.
  bool acceptConnect();  // connected event
  bool refuse();         // disconnected, NSPOSIXErrorDomain 61
  bool closeByPeer();    // disconnected, GCDAsyncSocketErrorDomain 7
  bool failWith(const NSError& error);
  // Incoming bytes: they complete the outstanding read whenever enough are
  // buffered; reads issued later keep consuming the buffer. Bytes fed before
  // the connection is made wait for it.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // Runs `hook` on the delivering thread at each stage of every hand-over of
  // this socket's events (see SocketEventChannel): a call made there lands
  // between the socket and the client, as one made on another thread at that
  // moment would. Stage `handing` stands for a handler that has begun and
  // waits for the client's lock. Set it before the events it is meant for.
  void onHandOver(SocketEventChannel::HandOverHook hook);
  // The common case of onHandOver: runs `action` in the hand-over of this
  // socket's next event of `kind`, right before the client's handler, as if a
  // call on another thread had taken the client's lock first. The flag turns
  // true once the handler has returned. Replaces any hook set before.
  std::shared_ptr<const std::atomic<bool>> runBeforeNext(SocketEventChannel::EventKind kind,
                                                         std::function<void()> action);

  // What the client did.
  std::vector<ConnectCall> connectCalls() const;
  std::vector<std::vector<std::uint8_t>> writes() const;  // each write whole, in order
  std::vector<std::uint8_t> writtenBytes() const;         // all writes joined
  std::optional<std::size_t> outstandingRead() const;     // length of the read being served
  std::size_t queuedReads() const;                        // reads issued and not completed
  std::size_t bufferedBytes() const;                      // fed and not yet read
  // Buffers of completed reads that anyone (the client's queue) still holds.
  std::size_t readBuffersHeld() const;
  int disconnectCalls() const;
  State state() const;
  bool isDropped() const;  // the client released its last reference
  // The client's handle while it holds one (for comparing event sockets).
  GCDAsyncSocketRef handle() const;

  FakeGCDAsyncSocket(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue, bool synchronous);

 private:
  class Handle;
  struct Read {
    std::size_t length;
    long tag;
    std::shared_ptr<NSData> buffer;  // the client's, or null for a fresh one
  };
  struct Write {
    NSDataRef data;
    long tag;
  };

  static GCDAsyncSocketRef make(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue);

  // Client calls, through the handle.
  bool connect(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr);
  void write(NSDataRef data, long tag);
  void read(std::size_t length, long tag, std::shared_ptr<NSData> buffer = nullptr);
  void disconnect();
  void dropped();
  void timedOut(std::uint64_t generation);

  // With lock_ held.
  void finishLocked(std::optional<NSError> error) REQUIRES(lock_);
  void serveLocked() REQUIRES(lock_);
  // Hands pending events over in synchronous mode; with no lock held.
  void flush();

  const std::shared_ptr<SocketEventChannel> channel_;

  mutable velmo::Mutex lock_;
  std::weak_ptr<GCDAsyncSocket> handle_ GUARDED_BY(lock_);
  State state_ GUARDED_BY(lock_) = State::idle;
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;  // current connection, for its time-out
  std::string host_ GUARDED_BY(lock_);
  std::uint16_t port_ GUARDED_BY(lock_) = 0;
  std::vector<ConnectCall> connectCalls_ GUARDED_BY(lock_);
  std::vector<std::vector<std::uint8_t>> writes_ GUARDED_BY(lock_);
  std::vector<Write> unsentWrites_ GUARDED_BY(lock_);  // issued before the connection was made
  std::deque<Read> reads_ GUARDED_BY(lock_);
  std::vector<std::uint8_t> incoming_ GUARDED_BY(lock_);
  std::size_t incomingOffset_ GUARDED_BY(lock_) = 0;                        // bytes of incoming_ already read
  std::vector<std::weak_ptr<const NSData>> readBuffers_ GUARDED_BY(lock_);  // every read delivered
  int disconnectCalls_ GUARDED_BY(lock_) = 0;
  bool dropped_ GUARDED_BY(lock_) = false;
};
