#include "platform/net/impl/AsioSocketCore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/net/impl/GCDAsyncSocketErrors.h"
#include "platform/net/impl/IoThread.h"

namespace {

// How long bytes that nobody reads keep a peer's close from being reported:
// a read issued within this time still gets them.
constexpr auto kUnreadBytesGrace = std::chrono::milliseconds(100);

NSError errorFor(const asio::error_code& ec) {
  if (ec == asio::error::eof) return net::socketError(GCDAsyncSocketClosedError);
  if (ec.category() == asio::system_category()) return net::posixError(ec.value());
  return NSError{GCDAsyncSocketErrorDomain, GCDAsyncSocketOtherError, ec.message()};
}

}  // namespace

AsioSocketCore::AsioSocketCore(std::shared_ptr<SocketEventChannel> channel)
    : channel_(std::move(channel)),
      strand_(asio::make_strand(net::IoThread::context())),
      socket_(net::IoThread::context()),
      peerCheck_(net::IoThread::context()) {}

bool AsioSocketCore::connect(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) {
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    asio::error_code ec;
    address = asio::ip::make_address(host, ec);
    if (host.empty() || ec) {
      if (errPtr) *errPtr = net::socketError(GCDAsyncSocketBadParamError);
      return false;
    }
  }
  // Beyond this a time-out can never come; also keeps the nanoseconds in range.
  constexpr double kLongestTimeout = 1e9;
  velmo::MutexLock guard(lock_);
  if (phase_ != Phase::idle) {
    if (errPtr) *errPtr = net::socketError(GCDAsyncSocketBadConfigError);
    return false;
  }
  phase_ = Phase::connecting;
  const std::uint64_t generation = ++generation_;
  channel_->connectionStarted();
  asio::post(strand_, [self = shared_from_this(), generation, endpoint = asio::ip::tcp::endpoint(address, port), host,
                       port] { self->startConnect(generation, endpoint, host, port); });
  if (timeout >= 0 && timeout < kLongestTimeout) {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(timeout * NSEC_PER_SEC)),
                   dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [weakSelf = weak_from_this(), generation] {
                     if (auto self = weakSelf.lock()) self->connectTimedOut(generation);
                   });
  }
  return true;
}

void AsioSocketCore::write(NSDataRef data, long tag) {
  if (!data || data->length() == 0) return;
  asio::post(strand_, [self = shared_from_this(), data = std::move(data), tag]() mutable {
    self->writes_.push_back(WriteRequest{std::move(data), tag});
    self->pumpWrites();
  });
}

void AsioSocketCore::read(std::size_t length, long tag, std::shared_ptr<NSData> buffer) {
  if (length == 0) return;
  if (buffer && buffer->length() != length) buffer.reset();
  asio::post(strand_, [self = shared_from_this(), length, tag, buffer = std::move(buffer)]() mutable {
    self->reads_.push_back(ReadRequest{length, tag, std::move(buffer)});
    self->pumpReads();
  });
}

void AsioSocketCore::disconnect() {
  velmo::MutexLock guard(lock_);
  if (phase_ != Phase::idle) finishLocked(std::nullopt, true);
}

void AsioSocketCore::drop() {
  velmo::MutexLock guard(lock_);
  channel_->dropped();
  if (phase_ != Phase::idle) finishLocked(std::nullopt, false);
}

bool AsioSocketCore::isConnected() const {
  velmo::MutexLock guard(lock_);
  return phase_ == Phase::connected;
}

std::optional<AsioSocketCore::Ends> AsioSocketCore::connectionEnds() const {
  velmo::MutexLock guard(lock_);
  return ends_;
}

void AsioSocketCore::finishLocked(std::optional<NSError> error, bool notify) {
  phase_ = Phase::idle;
  ends_.reset();
  ++generation_;
  if (notify) channel_->disconnected(std::move(error));
  if (strand_.running_in_this_thread()) {
    closeSocket();
  } else {
    asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
  }
}

void AsioSocketCore::fail(std::uint64_t generation, const NSError& error) {
  velmo::MutexLock guard(lock_);
  if (generation == generation_) finishLocked(error, true);
}

void AsioSocketCore::connectTimedOut(std::uint64_t generation) {
  velmo::MutexLock guard(lock_);
  if (generation == generation_ && phase_ == Phase::connecting) {
    finishLocked(net::socketError(GCDAsyncSocketConnectTimeoutError), true);
  }
}

void AsioSocketCore::startConnect(std::uint64_t generation, asio::ip::tcp::endpoint endpoint, std::string host,
                                  std::uint16_t port) {
  {
    velmo::MutexLock guard(lock_);
    if (generation != generation_) return;  // ended before it began
  }
  ioGeneration_ = generation;
  asio::error_code ec;
  socket_.open(endpoint.protocol(), ec);
  if (ec) {
    fail(generation, errorFor(ec));
    return;
  }
  // asio opens without close-on-exec; a program the host process starts
  // would keep the link open after this socket lets it go.
  ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
  socket_.async_connect(endpoint,
                        asio::bind_executor(strand_, [self = shared_from_this(), generation, host = std::move(host),
                                                      port](const asio::error_code& result) mutable {
                          self->onConnected(generation, result, std::move(host), port);
                        }));
}

void AsioSocketCore::onConnected(std::uint64_t generation, const asio::error_code& ec, std::string host,
                                 std::uint16_t port) {
  if (generation != ioGeneration_) return;
  {
    velmo::MutexLock guard(lock_);
    if (generation != generation_) return;  // disconnected, dropped or timed out meanwhile
    if (ec) {
      finishLocked(errorFor(ec), true);
      return;
    }
    asio::error_code ignored;
    // Small writes (the handshake) must not wait for more bytes to join them.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Kept for asking who holds the other end, from the delegate's queue,
    // which may not touch socket_.
    asio::error_code localFailed;
    asio::error_code remoteFailed;
    Ends ends{socket_.local_endpoint(localFailed), socket_.remote_endpoint(remoteFailed)};
    if (!localFailed && !remoteFailed) ends_ = ends;
    phase_ = Phase::connected;
    open_ = true;
    channel_->connected(std::move(host), port);
  }
  pumpWrites();
  pumpReads();
}

void AsioSocketCore::closeSocket() {
  open_ = false;
  reading_ = false;
  writing_ = false;
  watching_ = false;
  reads_.clear();
  writes_.clear();
  peerCheck_.cancel();
  lowWater_ = 1;
  asio::error_code ignored;
  socket_.close(ignored);  // pending operations end with operation_aborted
}

void AsioSocketCore::pumpReads() {
  if (!open_ || reading_) return;
  if (reads_.empty()) {
    watchForPeerClose();
    return;
  }
  ReadRequest request = std::move(reads_.front());
  reads_.pop_front();
  reading_ = true;
  ++readsStarted_;
  // The bytes land in the buffer that is delivered: no copy after the kernel's.
  std::shared_ptr<NSData> buffer = request.buffer ? std::move(request.buffer) : NSData::dataWithLength(request.length);
  receiveRest(std::move(buffer), 0, request.tag);
}

// A frame arrives in some thirty segments; reading each as it comes would
// cost a wake-up and a receive per segment. With the low-water mark at the
// bytes still wanted, the socket turns readable once they are all there, and
// one receive takes them.
void AsioSocketCore::receiveRest(std::shared_ptr<NSData> data, std::size_t done, long tag) {
  const std::size_t rest = data->length() - done;
  wakeAfter(rest);
  auto* at = data->mutableBytes() + done;
  socket_.async_receive(asio::buffer(at, rest),
                        asio::bind_executor(strand_, [self = shared_from_this(), generation = ioGeneration_,
                                                      data = std::move(data), done,
                                                      tag](const asio::error_code& ec, std::size_t received) mutable {
                          self->onReceived(generation, ec, std::move(data), done + received, tag);
                        }));
}

void AsioSocketCore::onReceived(std::uint64_t generation, const asio::error_code& ec, std::shared_ptr<NSData> data,
                                std::size_t done, long tag) {
  if (generation != ioGeneration_ || !open_) return;
  if (ec) {
    // The end of the stream, also in the middle of a read: what came of it is
    // given up, as a read that cannot be completed.
    reading_ = false;
    fail(generation, errorFor(ec));
    return;
  }
  if (done < data->length()) {
    receiveRest(std::move(data), done, tag);
    return;
  }
  reading_ = false;
  {
    velmo::MutexLock guard(lock_);
    if (generation != generation_) return;
    channel_->readCompleted(std::move(data), tag);
  }
  pumpReads();
}

void AsioSocketCore::wakeAfter(std::size_t bytes) {
  // Beyond this a read wakes more than once; the kernel grows the receive
  // buffer to hold the mark (and caps the mark at what it can hold), so no
  // mark can keep a read from ever completing.
  constexpr std::size_t kLargestMark = 8 * 1024 * 1024;
  const int mark = static_cast<int>(std::clamp<std::size_t>(bytes, 1, kLargestMark));
  if (mark == lowWater_) return;
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) lowWater_ = mark;
}

void AsioSocketCore::pumpWrites() {
  if (!open_ || writing_ || writes_.empty()) return;
  writing_ = true;
  const WriteRequest& request = writes_.front();
  asio::async_write(socket_, asio::buffer(request.data->bytes(), request.data->length()),
                    asio::bind_executor(strand_,
                                        [self = shared_from_this(), generation = ioGeneration_, data = request.data,
                                         tag = request.tag](const asio::error_code& ec, std::size_t) {
                                          self->onWritten(generation, ec, tag);
                                        }));
}

void AsioSocketCore::onWritten(std::uint64_t generation, const asio::error_code& ec, long tag) {
  if (generation != ioGeneration_ || !open_) return;
  writing_ = false;
  writes_.pop_front();
  if (ec) {
    fail(generation, errorFor(ec));
    return;
  }
  {
    velmo::MutexLock guard(lock_);
    if (generation != generation_) return;
    channel_->writeCompleted(tag);
  }
  pumpWrites();
}

bool AsioSocketCore::isIdleConnection(std::uint64_t generation) const {
  return generation == ioGeneration_ && open_ && !reading_ && reads_.empty();
}

// With no read outstanding the peer's close would go unseen until the next
// read; waiting for readability notices it while the link is quiet.
void AsioSocketCore::watchForPeerClose() {
  if (watching_) return;
  watching_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this(),
                                                   generation = ioGeneration_](const asio::error_code& ec) {
                       if (generation != self->ioGeneration_ || !self->open_) return;
                       self->watching_ = false;
                       if (ec) {
                         if (ec != asio::error::operation_aborted) self->fail(generation, errorFor(ec));
                         return;
                       }
                       self->checkPeer(generation, false);
                     }));
}

void AsioSocketCore::checkPeer(std::uint64_t generation, bool graceOver) {
  // A read issued meanwhile meets the end of the stream itself.
  if (!isIdleConnection(generation)) return;
  const int fd = socket_.native_handle();
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
  pollfd state{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) state.revents = 0;
  if (state.revents & POLLERR) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    fail(generation, net::posixError(error != 0 ? error : EIO));
    return;
  }
  const bool peerClosed = (state.revents & (POLLRDHUP | POLLHUP)) != 0;
  if (peerClosed && (unread == 0 || graceOver)) {
    fail(generation, net::socketError(GCDAsyncSocketClosedError));
    return;
  }
  if (unread > 0) {
    // The bytes wait for the next read. Waiting for readability again would
    // return at once while they are there, so look again after a while.
    peerCheck_.expires_after(kUnreadBytesGrace);
    peerCheck_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation, peerClosed,
                                                        readsStarted = readsStarted_](const asio::error_code& ec) {
      // A read in between took the bytes; this look is stale.
      if (!ec && readsStarted == self->readsStarted_) self->checkPeer(generation, peerClosed);
    }));
    return;
  }
  watchForPeerClose();
}
