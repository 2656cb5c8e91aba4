#pragma once
// A peer of another user: a child process that takes a spare uid (keeping
// only the right to pass file permissions, so it can reach this user's
// sockets as an attacker with a leaked path or a lax folder could), connects
// to a Unix socket, sends bytes and says whether anything came back. Needs
// root (to take the uid); `available()` says whether it can run.

#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace velmo::test {

inline constexpr uid_t kForeignUid = 54321;

enum class ForeignPeerOutcome { answered, closedUnanswered, noConnection, setupFailed };

inline bool foreignPeerAvailable() { return ::geteuid() == 0; }

// Everything between fork and exit is a plain system call: the test process
// has threads, so the child may not allocate.
inline ForeignPeerOutcome askAsForeignPeer(const std::string& path, int type, const std::string& request,
                                           uid_t uid = kForeignUid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  const pid_t child = ::fork();
  if (child < 0) return ForeignPeerOutcome::setupFailed;
  if (child == 0) {
    ::prctl(PR_SET_KEEPCAPS, 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(13);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(13);
    const int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(12);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(11);  // closed already
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) ::_exit(10);  // still open after 20 s: served, not refused
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 10 : 11);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return ForeignPeerOutcome::setupFailed;
  switch (WEXITSTATUS(status)) {
    case 10:
      return ForeignPeerOutcome::answered;
    case 11:
      return ForeignPeerOutcome::closedUnanswered;
    case 12:
      return ForeignPeerOutcome::noConnection;
    default:
      return ForeignPeerOutcome::setupFailed;
  }
}

}  // namespace velmo::test
