#include "tests/platform/systemextensions/FakeNotificationServer.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace velmo::test {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// On failure returns a negative errno and leaves *bus null, since sd_bus_unref() returns null.
// Being marked as a bus client makes the connection send the Hello call that a message bus expects
// first.
int connectTo(const std::string& address, sd_bus** bus) {
  int r = sd_bus_new(bus);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(*bus, address.c_str())) < 0 || (r = sd_bus_set_bus_client(*bus, 1)) < 0 ||
      (r = sd_bus_start(*bus)) < 0) {
    *bus = sd_bus_unref(*bus);
  }
  return r;
}

}  // namespace

struct FakeNotificationServer::Callbacks {
  // Reads the arguments strictly in signature order; a negative return makes sd-bus answer the
  // caller with an error.
  static int notify(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    int r = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    n.appName = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    if ((r = sd_bus_message_enter_container(call, 'a', "s")) < 0) return r;
    const char* action = nullptr;
    while ((r = sd_bus_message_read(call, "s", &action)) > 0) n.actions.push_back(action);
    if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) return r;
    // The hints are not recorded, but must be stepped over to reach the timeout behind them.
    if ((r = sd_bus_message_skip(call, "a{sv}")) < 0) return r;
    if ((r = sd_bus_message_read(call, "i", &n.expireTimeout)) < 0) return r;
    {
      std::lock_guard guard(self->lock_);
      // Records are never erased, so an id is its index plus one: the third notification gets id 3
      // and stays at index 2. close() and dismiss() depend on this.
      n.id = static_cast<std::uint32_t>(self->notifications_.size() + 1);
      self->notifications_.push_back(n);
    }
    return sd_bus_reply_method_return(call, "u", n.id);
  }
  static int close(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::uint32_t id = 0;
    const int r = sd_bus_message_read(call, "u", &id);
    if (r < 0) return r;
    // Stays false for a second close or an id out of range, such as 0; the caller then gets its
    // empty reply but no signal goes out.
    bool wasOpen = false;
    {
      std::lock_guard guard(self->lock_);
      if (id >= 1 && id <= self->notifications_.size()) {
        wasOpen = self->notifications_[id - 1].open;
        self->notifications_[id - 1].open = false;
      }
    }
    // Reason 3: closed by a call to CloseNotification.
    if (wasOpen)
      sd_bus_emit_signal(sd_bus_message_get_bus(call), kPath, kInterface, "NotificationClosed", "uu", id, 3u);
    return sd_bus_reply_method_return(call, "");
  }
};

FakeNotificationServer::FakeNotificationServer(const std::string& address) {
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Callbacks::notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", Callbacks::close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END,
  };
  int r = connectTo(address, &bus_);
  if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, kPath, kInterface, vtable, this);
  // Comes after the object is registered, so a client that sees the name owned finds the methods
  // there.
  if (r >= 0) r = sd_bus_request_name(bus_, kName, 0);
  if (r < 0) {
    failure_ = std::string("cannot serve ") + kName + " on " + address + ": " + std::strerror(-r);
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    return;
  }
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

FakeNotificationServer::~FakeNotificationServer() {
  stop_ = true;
  // The thread must have ended before bus_ is released, because run() uses it without a lock.
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

void FakeNotificationServer::run() {
  while (!stop_) {
    std::vector<std::function<void(sd_bus*)>> todo;
    {
      std::lock_guard guard(lock_);
      todo.swap(todo_);
    }
    for (auto& signal : todo) signal(bus_);
    if (!todo.empty()) sd_bus_flush(bus_);
    int r = 0;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) break;
    // Short waits: the test's requests are looked at between them.
    sd_bus_wait(bus_, 5'000);
  }
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications() const {
  std::lock_guard guard(lock_);
  return notifications_;
}

void FakeNotificationServer::emit(const std::function<void(sd_bus*)>& signal) {
  std::lock_guard guard(lock_);
  todo_.push_back(signal);
}

void FakeNotificationServer::invokeAction(std::uint32_t id, const std::string& key) {
  emit([id, key](sd_bus* bus) { sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", id, key.c_str()); });
}

// The record is closed at once, but the signal leaves later from run(). A CloseNotification
// handled in between finds it closed and emits no second signal.
void FakeNotificationServer::dismiss(std::uint32_t id) {
  {
    std::lock_guard guard(lock_);
    if (id >= 1 && id <= notifications_.size()) notifications_[id - 1].open = false;
  }
  // Reason 2: dismissed by the user.
  emit([id](sd_bus* bus) { sd_bus_emit_signal(bus, kPath, kInterface, "NotificationClosed", "uu", id, 2u); });
}

bool FakeNotificationServer::impersonateAction(const std::string& address, std::uint32_t id, const std::string& key) {
  sd_bus* bus = nullptr;
  if (connectTo(address, &bus) < 0) return false;
  // The bus stamps this signal with the new connection's unique name as sender, which lets a
  // listener tell it from the server's own.
  int r = sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", id, key.c_str());
  // A call after it returns once the bus has passed the signal on: what
  // anyone sends later reaches its listeners after it.
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, "");
  }
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace velmo::test
