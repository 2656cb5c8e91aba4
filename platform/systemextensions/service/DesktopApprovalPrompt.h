#pragma once
// The approval prompt as a desktop notification: a request that waits for
// approval is shown through org.freedesktop.Notifications on the user's
// session bus, with the actions Allow and Don't Allow. A click on one is the
// user's answer to that request alone: the notification's id names the
// request's ticket, and an action is taken only from the notification server
// that showed it, on a bus that this user runs.
//
// Without a session bus or a notification server nothing is shown and
// nothing fails: the control program still approves. A closed connection is
// opened again for the next request.
//
// It talks to the bus with libsystemd's sd-bus from a thread of its own
// (which owns the connection and every notification's record); ask() and
// withdraw() only queue their work for that thread. The decision handler
// runs on that thread too.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/systemextensions/service/ApprovalPrompt.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

namespace systemextensions {

class DesktopApprovalPrompt : public ApprovalPrompt {
 public:
  explicit DesktopApprovalPrompt(Decision decision);
  // Closes the notifications it shows, then the connection.
  ~DesktopApprovalPrompt() override;
  DesktopApprovalPrompt(const DesktopApprovalPrompt&) = delete;
  DesktopApprovalPrompt& operator=(const DesktopApprovalPrompt&) = delete;

  void ask(const Request& request) override;
  void withdraw(std::uint64_t ticket) override;

  // The notification's texts for a request (its body as the notification
  // markup wants it, with the request's own words escaped).
  static std::string summaryFor(const Request& request);
  static std::string bodyFor(const Request& request);

 private:
  // A Notify call whose reply has not come yet.
  struct Call {
    DesktopApprovalPrompt* self = nullptr;
    Request request;
    sd_bus_slot* slot = nullptr;
    bool withdrawn = false;
  };
  // A notification on screen.
  struct Shown {
    std::uint64_t ticket = 0;
    std::string identifier;
    std::string server;  // the unique bus name of the server that showed it
    bool answered = false;
  };

  void post(std::function<void()> work);
  void run();
  // All below on the thread.
  bool connect();
  void disconnect(const std::string& why);
  void show(const Request& request);
  void close(std::uint64_t ticket);
  void closeNotification(const std::string& server, std::uint32_t id);
  // What the bus delivers: the Notify reply, and the server's two signals.
  void notifyAnswered(Call* call, sd_bus_message* reply);
  void actionInvoked(sd_bus_message* signal);
  void notificationClosed(sd_bus_message* signal);
  struct Callbacks;  // sd-bus's handler signatures, in the source
  friend struct Callbacks;

  const Decision decision_;
  const int wake_;  // an eventfd: work was queued

  std::mutex lock_;
  std::deque<std::function<void()>> work_;  // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_

  // The thread's own.
  sd_bus* bus_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Call>> calls_;  // by ticket
  std::map<std::uint32_t, Shown> shown_;                  // by notification id

  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace systemextensions
