#pragma once
// Hands a socket's events to its delegate, one at a time and in the order the
// socket produced them: the next event is dispatched only after the delegate
// returned from the previous one, so the order holds on a concurrent delegate
// queue too. Shared by the Asio socket and the test fake, so that both keep
// the same delivery and drop rules:
// - an event is handed over only while the socket handle is alive and the
//   delegate still exists; otherwise it is discarded;
// - an event whose socket its owner let go of while the event was on its way
//   (the hand-over then holds the last reference) is discarded too, so that
//   nothing of a dropped socket reaches the delegate but the drop's event;
// - when the handle is dropped, pending events are discarded and, if the
//   delegate has not yet been told that the current connection ended, one
//   disconnected event with an empty socket and no error follows.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "platform/net/GCDAsyncSocket.h"

class SocketEventChannel : public std::enable_shared_from_this<SocketEventChannel> {
 public:
  enum class Delivery {
    queue,   // dispatch_async to the delegate queue, as the platform does
    inlined  // on the thread that calls deliverInline() (fuzzers)
  };
  enum class EventKind { connected, read, write, disconnected };
  // Where a hand-over stands when the test hook runs: `taken` right after the
  // event was taken with a reference to its socket, before the check that the
  // owner still holds the socket; `handing` right before the delegate is
  // called; `handed` once it returned.
  enum class HandOverStage { taken, handing, handed };
  using HandOverHook = std::function<void(HandOverStage, EventKind)>;

  static std::shared_ptr<SocketEventChannel> make(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                                  dispatch_queue_t delegateQueue, Delivery delivery = Delivery::queue);

  // The handle passed to the delegate. Set once, before the first event.
  void bind(std::weak_ptr<GCDAsyncSocket> socket);

  // A connect call was accepted: the delegate is owed one disconnected event.
  void connectionStarted();
  void connected(std::string host, std::uint16_t port);
  void readCompleted(NSDataRef data, long tag);
  void writeCompleted(long tag);
  void disconnected(std::optional<NSError> error);
  // The last handle was released.
  void dropped();

  // Test seam (the scripted fake): runs on the delivering thread at each
  // stage of every hand-over (the drop's final event has no `taken` stage),
  // so a test can place a call of its own between the socket and the delegate.
  void setHandOverHook(HandOverHook hook);

  // Delivery::inlined only: hands over what is pending on this thread, unless
  // another call up the stack (a delegate handler's caller) is already doing so.
  // Call it with no lock held: the delegate may call back into the socket.
  void deliverInline();

  SocketEventChannel(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue, Delivery delivery);

 private:
  struct Event {
    using Kind = EventKind;
    Kind kind;
    std::string host;
    std::uint16_t port = 0;
    NSDataRef data;
    long tag = 0;
    std::optional<NSError> error;
    bool afterDrop = false;  // the final event of a dropped socket: no handle needed
  };

  void post(Event event);
  // Hands over the oldest pending event; true when more are pending (the
  // caller keeps the turn), false when the turn ended.
  bool deliverOne();
  // Whether the caller starts a turn of queued delivery; with lock_ held.
  bool takeTurnLocked() REQUIRES(lock_);
  void dispatchTurn();

  const std::weak_ptr<GCDAsyncSocketDelegate> delegate_;
  const dispatch_queue_t queue_;
  const Delivery delivery_;

  velmo::Mutex lock_;
  std::weak_ptr<GCDAsyncSocket> socket_ GUARDED_BY(lock_);
  std::deque<Event> pending_ GUARDED_BY(lock_);
  bool turnTaken_ GUARDED_BY(lock_) = false;  // an event is being handed over
  bool dropped_ GUARDED_BY(lock_) = false;
  HandOverHook hook_ GUARDED_BY(lock_);
  // Connections whose disconnected event has not reached the delegate yet.
  int owedDisconnects_ GUARDED_BY(lock_) = 0;
};
