/*
 * Finds the user that owns one end of a TCP connection on this machine by asking the kernel's
 * socket diagnostics over netlink. tcpPeerOwner() reads both addresses of a connected descriptor
 * and hands them on swapped; tcpSocketOwner() turns them into endpoints and looks up the matching
 * socket. A connection still in its handshake takes a second look-up, for the listener. Failures
 * come back as an empty owner with a text.
 */
#include "common/TcpSocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo {
namespace {

// Kernel TCP states (include/net/tcp_states.h): the reply names one of them.
constexpr unsigned kListen = TCP_LISTEN;
constexpr unsigned kTimeWait = TCP_TIME_WAIT;
constexpr unsigned kSynReceived = TCP_SYN_RECV;
constexpr unsigned kNewSynReceived = 12;  // a request sock: a connection not yet fully made

// One end of a connection in the form the request needs. Left at zero, port and address stand for
// no particular peer, which is how a listener is looked up.
struct Endpoint {
  int family = AF_UNSPEC;
  std::uint16_t portInNetworkOrder = 0;
  std::uint32_t address[4] = {};  // as inet_diag_sockid carries it
};

// The caller's storage must be as large as the family says: a sockaddr_in6 is longer than the
// plain sockaddr referred to. An IPv4 address fills only the first word of `address`; the others
// stay zero. For another family `out` is left untouched.
bool endpointOf(const sockaddr& address, Endpoint* out) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    out->family = AF_INET;
    out->portInNetworkOrder = in.sin_port;
    std::memcpy(out->address, &in.sin_addr, sizeof in.sin_addr);
    return true;
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    out->family = AF_INET6;
    out->portInNetworkOrder = in6.sin6_port;
    std::memcpy(out->address, &in6.sin6_addr, sizeof in6.sin6_addr);
    return true;
  }
  return false;
}

struct Found {
  unsigned state = 0;
  uid_t uid = 0;
};

// Closes the descriptor on every return path of the look-up; fd() is negative when the socket
// could not be opened.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

std::string errnoText(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// One exact look-up: the socket whose own end is `local` and whose peer is
// `remote` (a listener: `remote` all zeros).
bool lookUp(int netlink, const Endpoint& local, const Endpoint& remote, std::uint32_t sequence, Found* found,
            std::string* error) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one exact socket, so the answer is that socket or an
  // error, not a list.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.portInNetworkOrder;
  message.request.id.idiag_dport = remote.portInNetworkOrder;
  std::memcpy(message.request.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(message.request.id.idiag_dst, remote.address, sizeof remote.address);
  // The cookie would pin the request to one known socket; this value tells the kernel not to
  // compare it.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    *error = errnoText("cannot ask the kernel's socket diagnostics", errno);
    return false;
  }
  alignas(nlmsghdr) char buffer[8192];
  // Goes on receiving until an answer to this `sequence` or a failure arrives. A datagram holding
  // only late answers leads to another recv, which has the socket's full time limit again.
  for (;;) {
    const ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno == EAGAIN || errno == EWOULDBLOCK
                   ? std::string("the kernel's socket diagnostics did not answer")
                   : errnoText("no answer from the kernel's socket diagnostics", errno);
      return false;
    }
    // The replies one after another, each within what arrived (NLMSG_OK's
    // mixed-sign comparison does not build with clang's warnings).
    const auto total = static_cast<std::size_t>(got);
    for (std::size_t offset = 0, next = 0; total - offset >= sizeof(nlmsghdr); offset = next) {
      auto* reply = reinterpret_cast<nlmsghdr*>(buffer + offset);
      if (reply->nlmsg_len < sizeof(nlmsghdr) || reply->nlmsg_len > total - offset) break;
      // Set before any `continue`, which relies on it to move on. The clamp matters for a last
      // reply without padding: at 21 bytes of 21, alignment gives 24, and `total - offset` would
      // wrap to a huge number instead of reaching 0.
      next = std::min<std::size_t>(total, offset + NLMSG_ALIGN(reply->nlmsg_len));
      if (reply->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
      if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        // The kernel sends errno values negated, so -2 becomes ENOENT (2). A reply too short to
        // hold the error counts as EPROTO.
        const int code = reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -failure->error : EPROTO;
        *error = code == ENOENT ? std::string("no such connection on this machine")
                                : errnoText("the kernel's socket diagnostics refused", code);
        return false;
      }
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        found->state = diag->idiag_state;
        found->uid = diag->idiag_uid;
        return true;
      }
    }
  }
}

}  // namespace

// The owner reported is that of the socket whose own end is `local`; swapping the arguments asks
// about the other end.
SocketOwner tcpSocketOwner(const sockaddr& local, const sockaddr& remote) {
  Endpoint own;
  Endpoint peer;
  if (!endpointOf(local, &own) || !endpointOf(remote, &peer) || own.family != peer.family) {
    return {std::nullopt, "not a TCP connection over IPv4 or IPv6"};
  }
  NetlinkSocket netlink;
  if (netlink.fd() < 0) return {std::nullopt, errnoText("cannot open the kernel's socket diagnostics", errno)};
  // Bounds each recv in lookUp() to one second, so a missing answer ends in an error instead of
  // blocking the caller.
  const timeval limit{1, 0};
  ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  std::string error;
  Found found;
  if (!lookUp(netlink.fd(), own, peer, 1, &found, &error)) return {std::nullopt, error};
  if (found.state == kNewSynReceived || found.state == kSynReceived) {
    // The handshake's last step has not reached the listener yet; the
    // request reports no owner, its listener does.
    Endpoint anyPeer;
    anyPeer.family = own.family;
    // Overwrites `found`, so the uid returned below is the listener's. The new sequence number
    // keeps a late reply to the first question from being taken for this one.
    if (!lookUp(netlink.fd(), own, anyPeer, 2, &found, &error)) return {std::nullopt, error};
    if (found.state != kListen) return {std::nullopt, "the connection's listener is gone"};
  } else if (found.state == kTimeWait) {
    // What remains in this state is no longer a socket some process holds, so its uid is not
    // reported as an owner.
    return {std::nullopt, "the connection has ended"};
  }
  return {found.uid, {}};
}

// `fd` must be connected, or getpeername fails. The peer must be a socket on this machine too; for
// a remote one the look-up finds no such connection.
SocketOwner tcpPeerOwner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return {std::nullopt, errnoText("cannot read the connection's own address", errno)};
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    return {std::nullopt, errnoText("cannot read the connection's peer address", errno)};
  }
  // The other end's own address is this end's peer.
  return tcpSocketOwner(reinterpret_cast<const sockaddr&>(remote), reinterpret_cast<const sockaddr&>(local));
}

}  // namespace velmo
