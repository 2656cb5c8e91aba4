/*
 * Shows approval requests as desktop notifications over the session bus and reports the button the
 * user presses. ask and withdraw only queue work under lock_ and wake the thread that runs run();
 * that thread alone uses the bus connection, calls_ and shown_, so those need no lock. A request
 * goes through connect and show into calls_ while the server's reply is pending, moves to shown_
 * under the notification's id in notifyAnswered, and leaves on withdrawal, on the closed signal or
 * with the connection. actionInvoked passes the answer to decision_ on that same thread.
 */
#include "platform/systemextensions/service/DesktopApprovalPrompt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/stdio.h"

namespace systemextensions {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAllow = "allow";
constexpr const char* kDeny = "deny";

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

// The notification body is a small markup language: the request's words are
// shown as they are.
std::string escaped(const std::string& text) {
  // One pass over the text, so an ampersand added by an escape is not escaped again, and text that
  // already looks like an entity shows literally.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Must stay on the monotonic clock: run() compares it with the deadlines of sd_bus_get_timeout,
// which are absolute times on that clock.
std::uint64_t nowMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// Plain functions for sd-bus's C interface, which hands back one pointer: the Call for a reply,
// whose self leads to the prompt, and the prompt itself for signals.
struct DesktopApprovalPrompt::Callbacks {
  static int notifyReply(sd_bus_message* reply, void* call, sd_bus_error*) {
    static_cast<Call*>(call)->self->notifyAnswered(static_cast<Call*>(call), reply);
    return 0;
  }
  static int actionInvoked(sd_bus_message* signal, void* self, sd_bus_error*) {
    static_cast<DesktopApprovalPrompt*>(self)->actionInvoked(signal);
    return 0;
  }
  static int notificationClosed(sd_bus_message* signal, void* self, sd_bus_error*) {
    static_cast<DesktopApprovalPrompt*>(self)->notificationClosed(signal);
    return 0;
  }
};

DesktopApprovalPrompt::DesktopApprovalPrompt(Decision decision)
    : decision_(std::move(decision)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started last, as run() may use decision_ and wake_ before the constructor returns.
  thread_ = std::thread([this] { run(); });
}

// Work queued earlier still runs first. The decision handler may be called until join returns, so
// what it uses must live at least that long; wake_ is closed only afterwards because the thread
// polls it.
DesktopApprovalPrompt::~DesktopApprovalPrompt() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

std::string DesktopApprovalPrompt::summaryFor(const Request& request) {
  // The notification protocol takes the summary as plain text; only the body carries markup and is
  // escaped.
  return "Allow the camera extension " + request.identifier + "?";
}

std::string DesktopApprovalPrompt::bodyFor(const Request& request) {
  const std::string version = request.version.empty() ? "" : " " + request.version;
  const std::string application = request.application.empty() ? "An application" : request.application;
  return escaped(application + " asks to install the camera extension " + request.identifier + version +
                 ", which then runs as your camera while you are logged in.\n"
                 "In a terminal: velmo-sysext approve " +
                 request.identifier);
}

void DesktopApprovalPrompt::ask(const Request& request) {
  post([this, request] { show(request); });
}

void DesktopApprovalPrompt::withdraw(std::uint64_t ticket) {
  post([this, ticket] { close(ticket); });
}

void DesktopApprovalPrompt::post(std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
  }
  // The eventfd stays readable until run() drains it, so a wake-up sent while the thread is busy
  // is not lost.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void DesktopApprovalPrompt::run() {
  for (;;) {
    std::deque<std::function<void()>> work;
    bool stopping = false;
    {
      std::lock_guard guard(lock_);
      // Taken out under the lock but run without it, so a slow step does not hold up ask() or
      // withdraw(). stopping_ is read in the same locked section, so work queued before it was set
      // is not left behind.
      work.swap(work_);
      stopping = stopping_;
    }
    for (auto& step : work) step();
    if (stopping) break;
    if (bus_ != nullptr) {
      int processed = 0;
      // Each call handles at most one message, so it repeats until 0 says there is nothing left to
      // do.
      while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (processed < 0) disconnect("the session bus connection ended (" + errorText(processed) + ")");
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus_ != nullptr) {
      fds[1].fd = sd_bus_get_fd(bus_);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        const std::uint64_t now = nowMicroseconds();
        // Rounded up to whole milliseconds, or poll would return just before the deadline and
        // spin: 1,500 microseconds left give 2 ms. A passed deadline gives 0, and no wait exceeds
        // 60 seconds.
        timeout = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
      }
    }
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      say("the desktop notifications stop: poll failed (" + std::string(std::strerror(errno)) + ")");
      break;
    }
    // Resets the counter, or the next poll would return at once. The descriptor is non-blocking,
    // so this also returns when only the bus woke the thread.
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
  }
  // What it shows goes with it: nobody could answer it any more.
  if (bus_ != nullptr) {
    for (const auto& [id, shown] : shown_) closeNotification(shown.server, id);
    // One still on its way is closed as soon as its id comes, for a second at most.
    for (auto& [ticket, call] : calls_) call->withdrawn = true;
    const std::uint64_t until = nowMicroseconds() + 1'000'000;
    // notifyAnswered runs inside sd_bus_process, closes the withdrawn notification and takes its
    // call out of calls_, which lets the loop end early.
    while (!calls_.empty() && bus_ != nullptr) {
      const std::uint64_t now = nowMicroseconds();
      if (now >= until) break;
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus_, until - now);
    }
    // The flush in disconnect sends the close requests that are still queued.
    if (bus_ != nullptr) disconnect("");
  }
}

bool DesktopApprovalPrompt::connect() {
  // An open connection is reused; after a failure the next show() tries again.
  if (bus_ != nullptr) return true;
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    bus_ = nullptr;
    say("no desktop notification: no session bus (" + errorText(r) + ")");
    return false;
  }
  // The answers come as signals: listened for before anything is shown.
  r = sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "ActionInvoked", Callbacks::actionInvoked, this);
  if (r >= 0) {
    r = sd_bus_match_signal(bus_, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                            Callbacks::notificationClosed, this);
  }
  if (r < 0) {
    disconnect("no desktop notification: the session bus does not answer (" + errorText(r) + ")");
    return false;
  }
  // Answers are taken from this user's own bus only: a bus run by someone
  // else (a foreign address in DBUS_SESSION_BUS_ADDRESS) could approve.
  sd_bus_creds* creds = nullptr;
  uid_t owner = 0;
  r = sd_bus_get_owner_creds(bus_, SD_BUS_CREDS_EUID, &creds);
  if (r >= 0) r = sd_bus_creds_get_euid(creds, &owner);
  sd_bus_creds_unref(creds);
  if (r < 0 || owner != ::geteuid()) {
    disconnect("no desktop notification: the session bus " +
               (r < 0 ? "does not say whose it is (" + errorText(r) + ")"
                      : "belongs to uid " + std::to_string(owner) + ", not to this user"));
    return false;
  }
  return true;
}

void DesktopApprovalPrompt::disconnect(const std::string& why) {
  if (!why.empty()) say(why);
  // Dropping the slot cancels the pending reply, so no callback can reach a Call that clear()
  // destroys.
  for (auto& [ticket, call] : calls_) sd_bus_slot_unref(call->slot);
  calls_.clear();
  shown_.clear();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

void DesktopApprovalPrompt::show(const Request& request) {
  if (!connect()) return;
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, kServer, kPath, kInterface, "Notify");
  if (r >= 0) {
    // In the protocol's order: application name, id of a notification to replace (0 for a new
    // one), icon, summary, body.
    r = sd_bus_message_append(message, "susss", "Velmo camera", 0u, "camera-web", summaryFor(request).c_str(),
                              bodyFor(request).c_str());
  }
  // Four strings, key and label in turn; the key is what ActionInvoked brings back.
  if (r >= 0) r = sd_bus_message_append(message, "as", 4, kAllow, "Allow", kDeny, "Don't Allow");
  // Shown until it is answered: an approval never times out.
  if (r >= 0) r = sd_bus_message_append(message, "a{sv}i", 1, "urgency", "y", 1, 0);
  auto call = std::make_unique<Call>();
  call->self = this;
  call->request = request;
  // The reply is handled only in sd_bus_process, on this same thread, so the record is in calls_
  // before notifyReply can run.
  if (r >= 0) r = sd_bus_call_async(bus_, &call->slot, message, Callbacks::notifyReply, call.get(), 0);
  sd_bus_message_unref(message);
  if (r < 0) {
    disconnect("no desktop notification for " + request.identifier + " (" + errorText(r) + ")");
    return;
  }
  calls_[request.ticket] = std::move(call);
}

void DesktopApprovalPrompt::close(std::uint64_t ticket) {
  if (const auto call = calls_.find(ticket); call != calls_.end()) {
    call->second->withdrawn = true;  // closed once its id is known
    return;
  }
  // shown_ is keyed by notification id, so the ticket has to be searched for. When the
  // notification was dismissed or never shown, none matches and nothing is left to close.
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second.ticket != ticket) continue;
    closeNotification(it->second.server, it->first);
    shown_.erase(it);
    return;
  }
}

void DesktopApprovalPrompt::closeNotification(const std::string& server, std::uint32_t id) {
  // To the server that showed it; no answer is awaited.
  const int r = sd_bus_call_method_async(bus_, nullptr, server.c_str(), kPath, kInterface, "CloseNotification", nullptr,
                                         nullptr, "u", id);
  if (r < 0) say("cannot close the desktop notification " + std::to_string(id) + " (" + errorText(r) + ")");
}

void DesktopApprovalPrompt::notifyAnswered(Call* call, sd_bus_message* reply) {
  // The call's record goes when this returns; its slot with it.
  auto owned = calls_.extract(call->request.ticket);
  const std::string identifier = call->request.identifier;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    say("no desktop notification for " + identifier + ": " + (error->name ? error->name : "") +
        (error->message ? std::string(": ") + error->message : std::string()) + "; velmo-sysext approve " + identifier +
        " approves it");
  } else {
    std::uint32_t id = 0;
    const int r = sd_bus_message_read(reply, "u", &id);
    const char* sender = sd_bus_message_get_sender(reply);
    if (r < 0 || sender == nullptr) {
      say("the notification server's answer for " + identifier + " cannot be read");
    } else if (call->withdrawn) {
      closeNotification(sender, id);
    } else {
      // The sender is kept because later signals count only when they come from the same bus name.
      shown_[id] = Shown{call->request.ticket, identifier, sender, false};
    }
  }
  sd_bus_slot_unref(call->slot);
}

void DesktopApprovalPrompt::actionInvoked(sd_bus_message* signal) {
  std::uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(signal, "us", &id, &action) < 0) return;
  const auto shown = shown_.find(id);
  const char* sender = sd_bus_message_get_sender(signal);
  // Another application's notification, or a signal from anyone but the
  // server that showed ours: not an answer.
  if (shown == shown_.end() || sender == nullptr || shown->second.server != sender || shown->second.answered) return;
  const bool allow = std::strcmp(action, kAllow) == 0;
  // Any other action leaves the request open to an answer.
  if (!allow && std::strcmp(action, kDeny) != 0) return;
  // Set before the handler runs, so a second press decides nothing. The entry stays until the
  // notification is closed or withdrawn, or the connection ends.
  shown->second.answered = true;
  decision_(shown->second.identifier, shown->second.ticket, allow);
}

void DesktopApprovalPrompt::notificationClosed(sd_bus_message* signal) {
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  if (sd_bus_message_read(signal, "uu", &id, &reason) < 0) return;
  const auto shown = shown_.find(id);
  const char* sender = sd_bus_message_get_sender(signal);
  // Dismissed: the request still waits, for the control program.
  if (shown != shown_.end() && sender != nullptr && shown->second.server == sender) shown_.erase(shown);
}

}  // namespace systemextensions
