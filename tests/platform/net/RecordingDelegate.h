#pragma once
// A socket delegate for tests: records every event with the queue it ran on,
// notices handlers that overlap, and lets a test act inside a handler (as a
// link client issues its next read there).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/GCDAsyncSocket.h"

namespace velmo::test {

struct SocketEvent {
  enum class Kind { connected, read, write, disconnected };
  SocketEvent(Kind kind, const GCDAsyncSocket* socket) : kind(kind), socket(socket) {}
  Kind kind;
  const GCDAsyncSocket* socket = nullptr;  // nullptr: the event came with an empty reference
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> data;
  long tag = 0;
  std::optional<NSError> error;
  std::string queueLabel;
};

class RecordingDelegate : public GCDAsyncSocketDelegate {
 public:
  // Runs inside each handler, before the event is recorded; set before use.
  std::function<void(const GCDAsyncSocketRef&, const SocketEvent&)> onEvent;

  void socketDidConnectToHost(const GCDAsyncSocketRef& sock, const std::string& host, std::uint16_t port) override {
    SocketEvent event{SocketEvent::Kind::connected, sock.get()};
    event.host = host;
    event.port = port;
    handle(sock, std::move(event));
  }
  void socketDidReadData(const GCDAsyncSocketRef& sock, const NSDataRef& data, long tag) override {
    SocketEvent event{SocketEvent::Kind::read, sock.get()};
    event.data.assign(data->bytes(), data->bytes() + data->length());
    event.tag = tag;
    handle(sock, std::move(event));
  }
  void socketDidWriteDataWithTag(const GCDAsyncSocketRef& sock, long tag) override {
    SocketEvent event{SocketEvent::Kind::write, sock.get()};
    event.tag = tag;
    handle(sock, std::move(event));
  }
  void socketDidDisconnect(const GCDAsyncSocketRef& sock, const NSError* error) override {
    SocketEvent event{SocketEvent::Kind::disconnected, sock.get()};
    if (error) event.error = *error;
    handle(sock, std::move(event));
  }

  std::vector<SocketEvent> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<SocketEvent> eventsOf(SocketEvent::Kind kind) const {
    std::vector<SocketEvent> found;
    for (auto& event : events()) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  // Waits (10 s at most) until `pred(events)` holds.
  bool waitUntil(const std::function<bool(const std::vector<SocketEvent>&)>& pred) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return pred(events_); });
  }
  bool waitForCount(std::size_t count) const {
    return waitUntil([count](const auto& events) { return events.size() >= count; });
  }
  bool waitFor(SocketEvent::Kind kind) const {
    return waitUntil([kind](const auto& events) {
      return std::any_of(events.begin(), events.end(), [kind](const auto& e) { return e.kind == kind; });
    });
  }
  int maxConcurrentHandlers() const { return maxInside_.load(); }

 private:
  void handle(const GCDAsyncSocketRef& sock, SocketEvent event) {
    const int inside = ++inside_;
    int seen = maxInside_.load();
    while (inside > seen && !maxInside_.compare_exchange_weak(seen, inside)) {
    }
    event.queueLabel = dispatch_queue_get_label(nullptr);
    // Gives a wrongly overlapping second handler the chance to show itself:
    // a short while of the clock's, not of yields, which on a loaded machine
    // can each give the core away for a whole time slice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    // Recorded after the hook ran, so a test that has seen the event no
    // longer shares the hook's captures with this thread.
    if (onEvent) onEvent(sock, event);
    --inside_;
    {
      std::lock_guard guard(lock_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<SocketEvent> events_;  // guarded by lock_
  std::atomic<int> inside_{0};
  std::atomic<int> maxInside_{0};
};

}  // namespace velmo::test
