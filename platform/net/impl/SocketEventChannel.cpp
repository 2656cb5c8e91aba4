#include "platform/net/impl/SocketEventChannel.h"

#include <utility>

std::shared_ptr<SocketEventChannel> SocketEventChannel::make(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                                             dispatch_queue_t delegateQueue, Delivery delivery) {
  return std::make_shared<SocketEventChannel>(std::move(delegate), std::move(delegateQueue), delivery);
}

SocketEventChannel::SocketEventChannel(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue,
                                       Delivery delivery)
    : delegate_(std::move(delegate)), queue_(std::move(delegateQueue)), delivery_(delivery) {}

void SocketEventChannel::bind(std::weak_ptr<GCDAsyncSocket> socket) {
  velmo::MutexLock guard(lock_);
  socket_ = std::move(socket);
}

void SocketEventChannel::connectionStarted() {
  velmo::MutexLock guard(lock_);
  ++owedDisconnects_;
}

void SocketEventChannel::connected(std::string host, std::uint16_t port) {
  post(Event{Event::Kind::connected, std::move(host), port, nullptr, 0, std::nullopt, false});
}

void SocketEventChannel::readCompleted(NSDataRef data, long tag) {
  post(Event{Event::Kind::read, {}, 0, std::move(data), tag, std::nullopt, false});
}

void SocketEventChannel::writeCompleted(long tag) {
  post(Event{Event::Kind::write, {}, 0, nullptr, tag, std::nullopt, false});
}

void SocketEventChannel::disconnected(std::optional<NSError> error) {
  post(Event{Event::Kind::disconnected, {}, 0, nullptr, 0, std::move(error), false});
}

void SocketEventChannel::dropped() {
  bool startTurn = false;
  {
    velmo::MutexLock guard(lock_);
    if (dropped_) return;
    dropped_ = true;
    // Nothing pending can be handed over without the handle; free the
    // buffers it holds now rather than when the turn reaches them.
    pending_.clear();
    if (owedDisconnects_ == 0) return;
    owedDisconnects_ = 0;
    pending_.push_back(Event{Event::Kind::disconnected, {}, 0, nullptr, 0, std::nullopt, true});
    startTurn = takeTurnLocked();
  }
  if (startTurn) dispatchTurn();
}

void SocketEventChannel::post(Event event) {
  bool startTurn = false;
  {
    velmo::MutexLock guard(lock_);
    if (dropped_) return;
    pending_.push_back(std::move(event));
    startTurn = takeTurnLocked();
  }
  if (startTurn) dispatchTurn();
}

bool SocketEventChannel::takeTurnLocked() {
  // Inline delivery waits for the owner's deliverInline() call.
  if (delivery_ == Delivery::inlined || turnTaken_) return false;
  if (!queue_) {
    // Without a delegate queue nothing can be delivered, as on the platform.
    pending_.clear();
    return false;
  }
  turnTaken_ = true;
  return true;
}

void SocketEventChannel::dispatchTurn() {
  dispatch_async(queue_, [self = shared_from_this()] {
    if (self->deliverOne()) self->dispatchTurn();
  });
}

void SocketEventChannel::deliverInline() {
  {
    velmo::MutexLock guard(lock_);
    if (turnTaken_ || pending_.empty()) return;
    turnTaken_ = true;
  }
  while (deliverOne()) {
  }
}

bool SocketEventChannel::deliverOne() {
  {
    Event event;
    GCDAsyncSocketRef socket;
    HandOverHook hook;
    bool deliver = true;
    {
      velmo::MutexLock guard(lock_);
      if (pending_.empty()) {
        turnTaken_ = false;
        return false;
      }
      event = std::move(pending_.front());
      pending_.pop_front();
      hook = hook_;
      if (!event.afterDrop) {
        socket = socket_.lock();
        deliver = socket != nullptr;
      }
    }
    if (deliver && !event.afterDrop) {
      if (hook) hook(HandOverStage::taken, event.kind);
      velmo::MutexLock guard(lock_);
      // The owner let go while the event was on its way: this reference is
      // the last one, and releasing it below is the drop, whose own event
      // then ends the connection for the delegate.
      deliver = socket.use_count() > 1;
      if (deliver && event.kind == Event::Kind::disconnected && owedDisconnects_ > 0) --owedDisconnects_;
    }
    if (deliver) {
      if (hook) hook(HandOverStage::handing, event.kind);
      if (auto delegate = delegate_.lock()) {
        switch (event.kind) {
          case Event::Kind::connected:
            delegate->socketDidConnectToHost(socket, event.host, event.port);
            break;
          case Event::Kind::read:
            delegate->socketDidReadData(socket, event.data, event.tag);
            break;
          case Event::Kind::write:
            delegate->socketDidWriteDataWithTag(socket, event.tag);
            break;
          case Event::Kind::disconnected:
            delegate->socketDidDisconnect(socket, event.error ? &*event.error : nullptr);
            break;
        }
      }
      if (hook) hook(HandOverStage::handed, event.kind);
    }
    // `socket` may be the last reference: releasing it here, with no lock
    // held, runs the drop, which queues the final event behind this one.
  }
  velmo::MutexLock guard(lock_);
  if (pending_.empty()) {
    turnTaken_ = false;
    return false;
  }
  return true;
}

void SocketEventChannel::setHandOverHook(HandOverHook hook) {
  velmo::MutexLock guard(lock_);
  hook_ = std::move(hook);
}
