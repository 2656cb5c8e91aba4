#pragma once
// A D-Bus session bus of the test's own: Debian's dbus-daemon with a session
// configuration that listens on a socket in the test's folder and activates
// no services, so nothing of the machine's desktop answers on it. It may be
// run as another user (with setpriv), one whose bus lets everyone in.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmo::test {

class PrivateSessionBus {
 public:
  // Whether dbus-daemon is installed (Debian's dbus-daemon package).
  static bool available();

  // Whether a bus can run as another user here (setpriv, and root to use it).
  static bool canRunAsAnotherUser();

  // Starts the bus with its socket and configuration in `folder`; as the
  // user `owner` when one is given (`folder` must let that user in).
  explicit PrivateSessionBus(const std::string& folder, std::optional<uid_t> owner = std::nullopt);
  // Ends the bus.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The bus's address for DBUS_SESSION_BUS_ADDRESS; empty when it did not start.
  const std::string& address() const { return address_; }
  // Why it did not start.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
};

}  // namespace velmo::test
