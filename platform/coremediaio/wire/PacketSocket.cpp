/*
 * Moves whole packets and their file descriptors over a socket and reduces each outcome to a
 * PacketStatus. Both send forms end in the span version, which packs the descriptors into a
 * control message beside the bytes. Both receive forms end in receivePacketInto, which unpacks
 * them into owning UniqueFd objects and reports size and losses through PacketFacts.
 */
#include "platform/coremediaio/wire/PacketSocket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace cmio {
namespace {
// Room for the most descriptors a packet carries: the service's peers send
// none, and the service sends one per sample and a stream's surfaces once.
constexpr std::size_t kMaxDescriptors = kMaxPacketDescriptors;
}  // namespace

PacketStatus sendPacket(int socket, std::span<const std::uint8_t> packet, int passFd, int* error) {
  if (passFd < 0) return sendPacket(socket, packet, std::span<const int>{}, error);
  return sendPacket(socket, packet, std::span<const int>(&passFd, 1), error);
}

PacketStatus sendPacket(int socket, std::span<const std::uint8_t> packet, std::span<const int> passFds, int* error) {
  // The control buffer below has room for kMaxDescriptors, so a larger count is refused before
  // anything is copied into it.
  if (passFds.size() > kMaxDescriptors) {
    if (error) *error = EINVAL;
    return PacketStatus::failed;
  }
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  if (!passFds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // The length covers the descriptors in use, not the whole array. With the 16-byte header of
    // 64-bit Linux, three descriptors give cmsg_len 16 + 12 = 28, which CMSG_SPACE pads to 32.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * passFds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * passFds.size());
    std::memcpy(CMSG_DATA(c), passFds.data(), sizeof(int) * passFds.size());
  }
  for (;;) {
    // MSG_NOSIGNAL turns a send to a gone peer into EPIPE, reported as closed below, instead of a
    // SIGPIPE that by default ends the process.
    const ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return PacketStatus::done;  // a packet goes whole or not at all
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PacketStatus::wouldBlock;
    if (error) *error = errno;
    return errno == EPIPE || errno == ECONNRESET ? PacketStatus::closed : PacketStatus::failed;
  }
}

PacketStatus receivePacket(int socket, std::size_t capacity, ReceivedPacket* out, int* error) {
  out->bytes.resize(capacity);
  PacketFacts facts;
  const PacketStatus status = receivePacketInto(socket, out->bytes, &out->fds, &facts, error);
  out->size = facts.size;
  out->truncated = facts.truncated;
  out->descriptorsLost = facts.descriptorsLost;
  // With capacity 4096, a 100-byte packet shrinks bytes to 100. A 5000-byte one leaves 4096 bytes
  // with size 5000 and truncated set. On any other status bytes keeps its full capacity and holds
  // no packet.
  if (status == PacketStatus::done) out->bytes.resize(facts.truncated ? capacity : facts.size);
  return status;
}

PacketStatus receivePacketInto(int socket, std::span<std::uint8_t> buffer, std::vector<UniqueFd>* fds,
                               PacketFacts* facts, int* error, bool wait) {
  // Cleared before the receive, so that a failed call leaves nothing from an earlier packet.
  fds->clear();
  *facts = {};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    // MSG_TRUNC makes the call report the packet's real size.
    n = ::recvmsg(socket, &msg, (wait ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    if (n >= 0) break;
    // A signal ends a wait early; the caller, who knows its deadline, decides.
    if (errno == EINTR && !wait) continue;
    if (errno == EINTR) return PacketStatus::wouldBlock;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PacketStatus::wouldBlock;
    if (error) *error = errno;
    return errno == ECONNRESET ? PacketStatus::closed : PacketStatus::failed;
  }
  // Descriptors first, so that they are owned (and closed) whatever follows.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so that is taken off first: (28 - 16) / 4 = 3 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds->emplace_back(fd);
    }
  }
  facts->descriptorsLost = (msg.msg_flags & MSG_CTRUNC) != 0;
  // Zero bytes without descriptors count as end of stream. An empty packet is therefore seen as a
  // packet only if a descriptor came with it.
  if (n == 0 && fds->empty()) return PacketStatus::closed;
  facts->size = static_cast<std::size_t>(n);
  facts->truncated = (msg.msg_flags & MSG_TRUNC) != 0 || facts->size > buffer.size();
  return PacketStatus::done;
}

}  // namespace cmio
