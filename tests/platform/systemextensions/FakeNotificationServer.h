#pragma once
// A desktop notification server for tests, on a given bus: it owns
// org.freedesktop.Notifications and answers Notify and CloseNotification as
// the desktop's does (CloseNotification is followed by NotificationClosed),
// records what it was asked to show, and emits ActionInvoked and
// NotificationClosed when the test plays the user. Built with sd-bus, as the
// service's client is; its connection is served by a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct sd_bus sd_bus;

namespace velmo::test {

class FakeNotificationServer {
 public:
  struct Notification {
    std::uint32_t id = 0;
    std::string appName, icon, summary, body;
    std::vector<std::string> actions;  // key, label, key, label, ...
    std::int32_t expireTimeout = -1;
    bool open = true;  // until closed by its client or dismissed
  };

  // Connects to `address` and takes the name; ready() says whether it could.
  explicit FakeNotificationServer(const std::string& address);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

  // Everything it was asked to show, in order.
  std::vector<Notification> notifications() const;
  // The user clicked the action `key` of notification `id`.
  void invokeAction(std::uint32_t id, const std::string& key);
  // The user dismissed notification `id` (reason 2).
  void dismiss(std::uint32_t id);

  // Another client of the bus sends ActionInvoked as though it were the server.
  static bool impersonateAction(const std::string& address, std::uint32_t id, const std::string& key);

 private:
  struct Callbacks;
  friend struct Callbacks;
  void run();
  void emit(const std::function<void(sd_bus*)>& signal);

  sd_bus* bus_ = nullptr;  // used on the thread only, after construction
  bool ready_ = false;
  std::string failure_;
  mutable std::mutex lock_;
  std::vector<Notification> notifications_;         // guarded by lock_
  std::vector<std::function<void(sd_bus*)>> todo_;  // guarded by lock_: signals to send
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmo::test
