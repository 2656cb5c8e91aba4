#pragma once
// The working part of a real socket: the TCP connection and its read and
// write queues, driven by Asio on the I/O thread. Kept alive by shared_ptr
// from the public handle and from every pending handler, so a dropped handle
// can close the connection while handlers still finish.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "platform/foundation/NSData.h"
#include "platform/foundation/NSError.h"
#include "platform/net/impl/SocketEventChannel.h"

class AsioSocketCore : public std::enable_shared_from_this<AsioSocketCore> {
 public:
  explicit AsioSocketCore(std::shared_ptr<SocketEventChannel> channel);

  bool connect(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr);
  void write(NSDataRef data, long tag);
  // Into `buffer` when it is given and of `length` bytes, else a fresh one.
  void read(std::size_t length, long tag, std::shared_ptr<NSData> buffer = nullptr);
  // By the owner: ends the connection with a disconnected event (no error).
  void disconnect();
  // The handle is gone: ends the connection; the channel sends the last event.
  void drop();
  bool isConnected() const;
  // Both ends' addresses of the connection, while it is connected.
  struct Ends {
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint remote;
  };
  std::optional<Ends> connectionEnds() const;

 private:
  enum class Phase { idle, connecting, connected };
  struct ReadRequest {
    std::size_t length;
    long tag;
    std::shared_ptr<NSData> buffer;  // null: a fresh one
  };
  struct WriteRequest {
    NSDataRef data;
    long tag;
  };
  using Strand = asio::strand<asio::io_context::executor_type>;

  // With lock_ held. Ends the current connection: the delegate hears of it
  // (unless dropped) and the strand closes the socket.
  void finishLocked(std::optional<NSError> error, bool notify) REQUIRES(lock_);
  // Strand: ends the connection of `generation` if it is still the current one.
  void fail(std::uint64_t generation, const NSError& error);
  void connectTimedOut(std::uint64_t generation);

  // Strand.
  void startConnect(std::uint64_t generation, asio::ip::tcp::endpoint endpoint, std::string host, std::uint16_t port);
  void onConnected(std::uint64_t generation, const asio::error_code& ec, std::string host, std::uint16_t port);
  void closeSocket();
  void pumpReads();
  // One receive of what is still wanted of `data` after its first `done` bytes.
  void receiveRest(std::shared_ptr<NSData> data, std::size_t done, long tag);
  void onReceived(std::uint64_t generation, const asio::error_code& ec, std::shared_ptr<NSData> data, std::size_t done,
                  long tag);
  // Tells the kernel to report the socket readable only once `bytes` have
  // arrived (or the stream ended), so a read of a whole frame wakes once.
  void wakeAfter(std::size_t bytes);
  void pumpWrites();
  void onWritten(std::uint64_t generation, const asio::error_code& ec, long tag);
  void watchForPeerClose();
  // `graceOver`: unread bytes have waited long enough to be given up at a close.
  void checkPeer(std::uint64_t generation, bool graceOver);
  bool isIdleConnection(std::uint64_t generation) const;

  const std::shared_ptr<SocketEventChannel> channel_;

  // Connection phase as the callers see it, and the events handed to the
  // channel in order: lock_ (any thread, and the strand).
  mutable velmo::Mutex lock_;
  Phase phase_ GUARDED_BY(lock_) = Phase::idle;
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;  // current connection; bumped at each start and end
  std::optional<Ends> ends_ GUARDED_BY(lock_);      // while connected

  // Owned by strand_.
  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer peerCheck_;
  std::uint64_t ioGeneration_ = 0;  // connection that socket_ serves
  bool open_ = false;               // socket_ is connected and serves I/O
  std::deque<ReadRequest> reads_;
  bool reading_ = false;
  std::uint64_t readsStarted_ = 0;
  std::deque<WriteRequest> writes_;
  bool writing_ = false;
  bool watching_ = false;  // a readability wait is pending
  int lowWater_ = 1;       // the socket's SO_RCVLOWAT
};
