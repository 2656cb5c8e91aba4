/*
 * Plays a socket from a script: client calls come in through a Handle, test calls come in on the
 * fake itself, and both move one connection state under lock_. Events are posted to the channel
 * while lock_ is still held, so they are queued in the order of the changes that caused them.
 * flush() follows once lock_ is released, because in synchronous mode the delegate runs inside it
 * and may call straight back in. A process-wide registry with a lock of its own keeps the
 * instances and the settings common to all fakes; the two locks are never held together.
 */
#include "platform/net/test/FakeGCDAsyncSocket.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/net/LoopbackPeer.h"
#include "platform/net/impl/GCDAsyncSocketErrors.h"

namespace {

struct Registry {
  velmo::Mutex lock;
  std::vector<std::shared_ptr<FakeGCDAsyncSocket>> instances GUARDED_BY(lock);
  std::optional<NSError> connectFailure GUARDED_BY(lock);
  velmo::SocketOwner peerOwner GUARDED_BY(lock);
  bool synchronous GUARDED_BY(lock) = false;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives sockets dropped during exit
  return *instance;
}

}  // namespace

// What the client holds; releasing the last reference is the drop.
class FakeGCDAsyncSocket::Handle final : public GCDAsyncSocket {
 public:
  // The handle owns the fake while the fake refers back only weakly, so there is no cycle and the
  // client's last release does end the handle. The fake itself lives on for as long as the
  // registry or a test holds it.
  explicit Handle(std::shared_ptr<FakeGCDAsyncSocket> fake) : fake_(std::move(fake)) {}
  ~Handle() override { fake_->dropped(); }

  bool connectToHost(const std::string& host, std::uint16_t port, NSError* errPtr) override {
    // A negative timeout fails the range check in connect(), so no timer is started; the recorded
    // call shows -1.
    return fake_->connect(host, port, -1, errPtr);
  }
  bool connectToHost(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) override {
    return fake_->connect(host, port, timeout, errPtr);
  }
  // Timeouts of reads and writes are ignored: a read waits until enough bytes are fed or the
  // connection ends.
  void writeData(NSDataRef data, double /*timeout*/, long tag) override { fake_->write(std::move(data), tag); }
  void readDataToLength(std::size_t length, double /*timeout*/, long tag) override { fake_->read(length, tag); }
  void readDataToLength(std::size_t length, double /*timeout*/, std::shared_ptr<NSData> buffer, long tag) override {
    fake_->read(length, tag, std::move(buffer));
  }
  void disconnect() override { fake_->disconnect(); }
  bool isConnected() const override { return fake_->state() == State::connected; }
  std::string description() const override {
    char text[48];
    std::snprintf(text, sizeof text, "<GCDAsyncSocket: %p>", static_cast<const void*>(this));
    return text;
  }

 private:
  const std::shared_ptr<FakeGCDAsyncSocket> fake_;
};

void FakeGCDAsyncSocket::install(bool synchronous) {
  {
    // The settings are reset before the factory is installed, so the first socket made through it
    // already sees them.
    Registry& r = registry();
    velmo::MutexLock guard(r.lock);
    r.instances.clear();
    r.connectFailure.reset();
    r.peerOwner = velmo::SocketOwner{::geteuid(), {}};
    r.synchronous = synchronous;
  }
  GCDAsyncSocket::setFactoryForTesting(&FakeGCDAsyncSocket::make);
  // The owner is looked up at each call, so setPeerOwner() also affects sockets that exist
  // already.
  net::setLoopbackPeerLookupForTesting([](const GCDAsyncSocket&) {
    Registry& r = registry();
    velmo::MutexLock guard(r.lock);
    return r.peerOwner;
  });
}

void FakeGCDAsyncSocket::uninstall() {
  GCDAsyncSocket::setFactoryForTesting(nullptr);
  net::setLoopbackPeerLookupForTesting(nullptr);
  // Declared outside the locked block, so that the references are released after the registry's
  // lock is. A fake whose handle the client still holds survives this.
  std::vector<std::shared_ptr<FakeGCDAsyncSocket>> forgotten;
  {
    Registry& r = registry();
    velmo::MutexLock guard(r.lock);
    forgotten.swap(r.instances);
    r.connectFailure.reset();
    r.synchronous = false;
  }
}

// connect() reads this on each call, so it applies to existing fakes too; nullopt lets connects
// succeed again.
void FakeGCDAsyncSocket::setConnectFailure(std::optional<NSError> error) {
  Registry& r = registry();
  velmo::MutexLock guard(r.lock);
  r.connectFailure = std::move(error);
}

void FakeGCDAsyncSocket::setPeerOwner(velmo::SocketOwner owner) {
  Registry& r = registry();
  velmo::MutexLock guard(r.lock);
  r.peerOwner = std::move(owner);
}

std::vector<std::shared_ptr<FakeGCDAsyncSocket>> FakeGCDAsyncSocket::instances() {
  Registry& r = registry();
  velmo::MutexLock guard(r.lock);
  return r.instances;
}

std::shared_ptr<FakeGCDAsyncSocket> FakeGCDAsyncSocket::last() {
  Registry& r = registry();
  velmo::MutexLock guard(r.lock);
  return r.instances.empty() ? nullptr : r.instances.back();
}

GCDAsyncSocketRef FakeGCDAsyncSocket::make(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                           dispatch_queue_t delegateQueue) {
  Registry& r = registry();
  bool synchronous;
  {
    velmo::MutexLock guard(r.lock);
    // The delivery mode is fixed here for the life of the fake; a later install() does not change
    // it.
    synchronous = r.synchronous;
  }
  auto fake = std::make_shared<FakeGCDAsyncSocket>(std::move(delegate), std::move(delegateQueue), synchronous);
  auto handle = std::make_shared<Handle>(fake);
  {
    velmo::MutexLock guard(fake->lock_);
    fake->handle_ = handle;
  }
  // The channel needs the handle before its first event, and the fake enters the registry only
  // after this, so a test that finds it through last() gets one that is fully set up.
  fake->channel_->bind(handle);
  velmo::MutexLock guard(r.lock);
  r.instances.push_back(fake);
  return handle;
}

FakeGCDAsyncSocket::FakeGCDAsyncSocket(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue,
                                       bool synchronous)
    : channel_(SocketEventChannel::make(std::move(delegate), std::move(delegateQueue),
                                        synchronous ? SocketEventChannel::Delivery::inlined
                                                    : SocketEventChannel::Delivery::queue)) {}

bool FakeGCDAsyncSocket::connect(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) {
  std::optional<NSError> failure;
  {
    Registry& r = registry();
    velmo::MutexLock guard(r.lock);
    failure = r.connectFailure;
  }
  velmo::MutexLock guard(lock_);
  // Recorded before any check, so refused calls are listed as well. Of several reasons to fail,
  // the first wins: the scripted failure, then a connection already under way, then an empty host.
  connectCalls_.push_back(ConnectCall{host, port, timeout});
  if (!failure && state_ != State::idle) failure = net::socketError(GCDAsyncSocketBadConfigError);
  if (!failure && host.empty()) failure = net::socketError(GCDAsyncSocketBadParamError);
  if (failure) {
    if (errPtr) *errPtr = *failure;
    return false;
  }
  state_ = State::connecting;
  host_ = host;
  port_ = port;
  // Tells a timer which connection it belongs to. A first connect gets 1, its disconnect raises
  // the count to 2 and the next connect gets 3, so the first timer, still carrying 1, does
  // nothing.
  const std::uint64_t generation = ++generation_;
  channel_->connectionStarted();
  constexpr double kLongestTimeout = 1e9;  // as the real socket: beyond it, none
  // Zero is a real timeout and starts a timer. The upper bound also keeps the conversion in range:
  // below 1e9 seconds the product stays below 1e18 nanoseconds, which fits in 64 signed bits.
  if (timeout >= 0 && timeout < kLongestTimeout) {
    // The same dispatch clock as the real socket, so tests advance it.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(timeout * NSEC_PER_SEC)),
                   dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [weakSelf = weak_from_this(), generation] {
                     if (auto self = weakSelf.lock()) self->timedOut(generation);
                   });
  }
  return true;
}

void FakeGCDAsyncSocket::write(NSDataRef data, long tag) {
  if (!data || data->length() == 0) return;  // as the real socket: nothing to send, no event
  {
    velmo::MutexLock guard(lock_);
    // The bytes are copied into the record in whatever state the socket is, so writes() also lists
    // those that never complete.
    writes_.emplace_back(data->bytes(), data->bytes() + data->length());
    if (state_ == State::connected) {
      channel_->writeCompleted(tag);
    } else {
      // Waits for acceptConnect() to report it; if the connection ends first, it is discarded
      // without a write event.
      unsentWrites_.push_back(Write{std::move(data), tag});
    }
  }
  flush();
}

void FakeGCDAsyncSocket::read(std::size_t length, long tag, std::shared_ptr<NSData> buffer) {
  if (length == 0) return;  // as the real socket
  // A client's buffer is used only when its length matches exactly. A read of 16 bytes with a
  // 32-byte buffer gets a fresh 16-byte one instead.
  if (buffer && buffer->length() != length) buffer.reset();
  {
    velmo::MutexLock guard(lock_);
    reads_.push_back(Read{length, tag, std::move(buffer)});
    serveLocked();
  }
  flush();
}

void FakeGCDAsyncSocket::disconnect() {
  {
    velmo::MutexLock guard(lock_);
    // Counted even while idle, when the call has no other effect.
    ++disconnectCalls_;
    if (state_ != State::idle) finishLocked(std::nullopt);
  }
  flush();
}

void FakeGCDAsyncSocket::dropped() {
  {
    velmo::MutexLock guard(lock_);
    dropped_ = true;
    // Told even when the state is idle, since the event that ended the connection may still be
    // pending in the channel.
    channel_->dropped();
    if (state_ != State::idle) {
      // The channel already owes the delegate the drop's event; end quietly.
      state_ = State::idle;
      // Makes a connect timer that is still running miss its connection.
      ++generation_;
      reads_.clear();
      unsentWrites_.clear();
    }
  }
  flush();
}

void FakeGCDAsyncSocket::timedOut(std::uint64_t generation) {
  {
    velmo::MutexLock guard(lock_);
    // Both checks are needed. Accepting a connection leaves the generation as it is, so only the
    // state stops the timer then; a newer attempt is also connecting, so only the generation
    // protects it.
    if (generation != generation_ || state_ != State::connecting) return;
    finishLocked(net::socketError(GCDAsyncSocketConnectTimeoutError));
  }
  flush();
}

bool FakeGCDAsyncSocket::acceptConnect() {
  {
    velmo::MutexLock guard(lock_);
    if (state_ != State::connecting) return false;
    // Set before serveLocked(), which does nothing unless connected. The client thus sees the
    // connected event, then its early writes completed in order, then the reads that bytes fed
    // beforehand can fill.
    state_ = State::connected;
    channel_->connected(host_, port_);
    for (const Write& write : unsentWrites_) channel_->writeCompleted(write.tag);
    unsentWrites_.clear();
    serveLocked();
  }
  flush();
  return true;
}

bool FakeGCDAsyncSocket::refuse() { return failWith(net::posixError(ECONNREFUSED)); }

bool FakeGCDAsyncSocket::closeByPeer() { return failWith(net::socketError(GCDAsyncSocketClosedError)); }

bool FakeGCDAsyncSocket::failWith(const NSError& error) {
  {
    velmo::MutexLock guard(lock_);
    // With no connection there is nothing to end, and no event is posted.
    if (state_ == State::idle) return false;
    finishLocked(error);
  }
  flush();
  return true;
}

void FakeGCDAsyncSocket::feed(std::span<const std::uint8_t> bytes) {
  {
    velmo::MutexLock guard(lock_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    serveLocked();
  }
  flush();
}

void FakeGCDAsyncSocket::feed(std::string_view bytes) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Callers make sure the state is not idle, so each connection posts at most one disconnected event
// from here. Unfinished reads and writes get no event of their own, and leftover bytes cannot leak
// into the next connection.
void FakeGCDAsyncSocket::finishLocked(std::optional<NSError> error) {
  state_ = State::idle;
  ++generation_;
  // What the connection still held goes with it.
  reads_.clear();
  unsentWrites_.clear();
  incoming_.clear();
  incomingOffset_ = 0;
  channel_->disconnected(std::move(error));
}

// Serves reads strictly in order: a long read at the front holds back shorter ones behind it. With
// 10 bytes buffered and three reads of 4, two complete and the third waits with 2 bytes left.
void FakeGCDAsyncSocket::serveLocked() {
  if (state_ != State::connected) return;
  while (!reads_.empty() && incoming_.size() - incomingOffset_ >= reads_.front().length) {
    Read read = std::move(reads_.front());
    reads_.pop_front();
    NSDataRef data;
    if (read.buffer) {
      // Fits exactly, because read() kept the buffer only if its length equals the read's.
      std::memcpy(read.buffer->mutableBytes(), incoming_.data() + incomingOffset_, read.length);
      data = std::move(read.buffer);
    } else {
      data = NSData::dataWithBytes(incoming_.data() + incomingOffset_, read.length);
    }
    // Forget the buffers nobody holds any more, so a long stream keeps the list short.
    if (readBuffers_.size() >= 64) {
      std::erase_if(readBuffers_, [](const auto& buffer) { return buffer.expired(); });
    }
    // Kept as a weak pointer, so that this record does not itself keep the buffer alive; it must
    // be taken before the next line moves the data away.
    readBuffers_.push_back(data);
    channel_->readCompleted(std::move(data), read.tag);
    incomingOffset_ += read.length;
  }
  if (incomingOffset_ == incoming_.size()) {
    incoming_.clear();
    incomingOffset_ = 0;
  } else if (incomingOffset_ > incoming_.size() / 2) {
    // Consumed bytes are cut off only once they exceed half the buffer, so each cut moves fewer
    // bytes than it removes. With 8 of 10 consumed, 2 are moved to the front; with 4 of 10,
    // nothing moves yet.
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(incomingOffset_));
    incomingOffset_ = 0;
  }
}

void FakeGCDAsyncSocket::flush() { channel_->deliverInline(); }

void FakeGCDAsyncSocket::onHandOver(SocketEventChannel::HandOverHook hook) {
  channel_->setHandOverHook(std::move(hook));
}

std::shared_ptr<const std::atomic<bool>> FakeGCDAsyncSocket::runBeforeNext(SocketEventChannel::EventKind kind,
                                                                           std::function<void()> action) {
  using Stage = SocketEventChannel::HandOverStage;
  struct Progress {
    std::atomic<bool> ran{false};
    std::atomic<bool> handled{false};
  };
  auto progress = std::make_shared<Progress>();
  onHandOver([kind, action = std::move(action), progress](Stage stage, SocketEventChannel::EventKind event) {
    if (event != kind || progress->handled) return;
    // The flag is set before the action runs, so a hand-over that the action itself causes cannot
    // run it again.
    if (stage == Stage::handing && !progress->ran.exchange(true)) {
      action();
    } else if (stage == Stage::handed && progress->ran) {
      // Reached only after the action has run, so the end of an earlier event's handler is not
      // mistaken for the awaited one.
      progress->handled = true;
    }
  });
  // Points at the one flag but shares ownership of the whole Progress, so it stays valid after the
  // hook is replaced.
  return std::shared_ptr<const std::atomic<bool>>(progress, &progress->handled);
}

std::vector<FakeGCDAsyncSocket::ConnectCall> FakeGCDAsyncSocket::connectCalls() const {
  velmo::MutexLock guard(lock_);
  return connectCalls_;
}

std::vector<std::vector<std::uint8_t>> FakeGCDAsyncSocket::writes() const {
  velmo::MutexLock guard(lock_);
  return writes_;
}

std::vector<std::uint8_t> FakeGCDAsyncSocket::writtenBytes() const {
  velmo::MutexLock guard(lock_);
  std::vector<std::uint8_t> joined;
  for (const auto& write : writes_) joined.insert(joined.end(), write.begin(), write.end());
  return joined;
}

std::optional<std::size_t> FakeGCDAsyncSocket::outstandingRead() const {
  velmo::MutexLock guard(lock_);
  if (reads_.empty()) return std::nullopt;
  // The full length asked for, whatever has arrived: a read of 10 with 4 bytes buffered still
  // gives 10, and bufferedBytes() gives 4.
  return reads_.front().length;
}

std::size_t FakeGCDAsyncSocket::queuedReads() const {
  velmo::MutexLock guard(lock_);
  return reads_.size();
}

std::size_t FakeGCDAsyncSocket::bufferedBytes() const {
  velmo::MutexLock guard(lock_);
  return incoming_.size() - incomingOffset_;
}

std::size_t FakeGCDAsyncSocket::readBuffersHeld() const {
  velmo::MutexLock guard(lock_);
  // Entries pruned by serveLocked() had expired already, so pruning never changes this count.
  return static_cast<std::size_t>(
      std::count_if(readBuffers_.begin(), readBuffers_.end(), [](const auto& buffer) { return !buffer.expired(); }));
}

int FakeGCDAsyncSocket::disconnectCalls() const {
  velmo::MutexLock guard(lock_);
  return disconnectCalls_;
}

FakeGCDAsyncSocket::State FakeGCDAsyncSocket::state() const {
  velmo::MutexLock guard(lock_);
  return state_;
}

bool FakeGCDAsyncSocket::isDropped() const {
  velmo::MutexLock guard(lock_);
  return dropped_;
}

GCDAsyncSocketRef FakeGCDAsyncSocket::handle() const {
  velmo::MutexLock guard(lock_);
  // Null from the moment the last reference goes, which is just before dropped() runs and
  // isDropped() turns true.
  return handle_.lock();
}
