#pragma once
// The user at the other end of a socket's connection on this machine. A
// Linux call beside the platform's socket, not one of its own: users of one
// machine share its loopback, so a link client asks it before it takes
// frames from a sender, which may be another user's that took the port first.

#include <functional>

#include "common/TcpSocketOwner.h"
#include "platform/net/GCDAsyncSocket.h"

namespace net {

// The owner of the socket at the other end of `socket`'s connection, while
// it is connected; unknown (with the reason) otherwise, or when that end is
// not on this machine. Asks the kernel; takes microseconds, never blocks for
// long, and may be called on any queue.
velmo::SocketOwner loopbackPeerOwner(const GCDAsyncSocket& socket);

// Test seam, as GCDAsyncSocket::setFactoryForTesting: replaces the look-up
// for every socket (nullptr restores the kernel's). The fake socket sets one.
using LoopbackPeerLookup = std::function<velmo::SocketOwner(const GCDAsyncSocket&)>;
void setLoopbackPeerLookupForTesting(LoopbackPeerLookup lookup);

}  // namespace net
