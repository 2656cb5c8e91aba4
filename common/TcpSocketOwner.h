#pragma once
// Who owns a TCP socket of this machine, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) report it: the user that made the socket, or, for one
// a listener accepted, the user that made the listener. Users of one machine
// share its loopback, so each end of the frame link asks who holds the other
// end before it trusts it.
//
// Linux only. No state: each call opens, asks and closes its own netlink
// socket, and gives up after a second rather than block its caller.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace velmo {

struct SocketOwner {
  std::optional<uid_t> uid;  // empty: unknown, and `error` says why
  std::string error;
};

// The owner of the socket whose own end is `local` and whose peer is
// `remote` (both IPv4 or both IPv6). A connection's other end is the socket
// whose own end is the connection's remote one: pass them crosswise. While
// that end is still a half-open request on a listener, the listener's owner
// is given (the socket it becomes takes that owner).
SocketOwner tcpSocketOwner(const sockaddr& local, const sockaddr& remote);

// The owner of the other end of the connected TCP socket `fd`, when that end
// lives on this machine.
SocketOwner tcpPeerOwner(int fd);

}  // namespace velmo
