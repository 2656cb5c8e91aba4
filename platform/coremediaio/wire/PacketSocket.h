#pragma once
// Sending and receiving whole packets on a Unix SOCK_SEQPACKET socket, with
// file descriptors passed alongside (SCM_RIGHTS). Never blocks: a send that
// does not fit the socket's buffer reports wouldBlock and sends nothing, and
// a receive with nothing waiting reports wouldBlock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/coremediaio/wire/UniqueFd.h"

namespace cmio {

enum class PacketStatus { done, wouldBlock, closed, failed };

// Sends one packet, with `passFd` attached when it is not -1. `error` gets
// the errno of a failure.
PacketStatus sendPacket(int socket, std::span<const std::uint8_t> packet, int passFd, int* error);
// The same with every descriptor of `passFds` attached (at most kMaxPacketDescriptors).
inline constexpr std::size_t kMaxPacketDescriptors = 8;
PacketStatus sendPacket(int socket, std::span<const std::uint8_t> packet, std::span<const int> passFds, int* error);

struct ReceivedPacket {
  std::vector<std::uint8_t> bytes;  // the packet, cut at the buffer size when `truncated`
  std::size_t size = 0;             // its real size
  bool truncated = false;           // larger than the buffer asked for
  std::vector<UniqueFd> fds;        // descriptors that came with it
  bool descriptorsLost = false;     // more descriptors came than there was room for
};

// Receives one packet into a buffer of `capacity` bytes. closed: the peer
// has gone (end of stream).
PacketStatus receivePacket(int socket, std::size_t capacity, ReceivedPacket* out, int* error);

struct PacketFacts {
  std::size_t size = 0;          // the packet's real size
  bool truncated = false;        // larger than the buffer
  bool descriptorsLost = false;  // more descriptors came than there was room for
};

// The same into a buffer the caller keeps, for a receiver that must not pay
// an allocation per packet; `fds` is emptied first. With `wait`, the call
// waits for a packet as long as the socket's receive timeout (SO_RCVTIMEO)
// allows, and wouldBlock then means that it passed: one system call per
// packet instead of a poll before each receive.
PacketStatus receivePacketInto(int socket, std::span<std::uint8_t> buffer, std::vector<UniqueFd>* fds,
                               PacketFacts* facts, int* error, bool wait = false);

}  // namespace cmio
