/*
 * Finds who owns the far end of a socket's connection by asking the kernel about its two addresses
 * in swapped order, unless an installed override answers first.
 */
#include "platform/net/LoopbackPeer.h"

#include "common/Mutex.h"
#include "platform/net/impl/AsioGCDAsyncSocket.h"

namespace net {
namespace {

velmo::Mutex lookupLock;
LoopbackPeerLookup testingLookup GUARDED_BY(lookupLock);

}  // namespace

velmo::SocketOwner loopbackPeerOwner(const GCDAsyncSocket& socket) {
  LoopbackPeerLookup lookup;
  {
    // Copied out so that the override runs without the lock, and replacing it meanwhile can't
    // destroy the function being called.
    velmo::MutexLock guard(lookupLock);
    lookup = testingLookup;
  }
  if (lookup) return lookup(socket);
  const auto* real = dynamic_cast<const AsioGCDAsyncSocket*>(&socket);
  if (!real) return {std::nullopt, "not a socket of this machine"};
  const auto ends = real->connectionEnds();
  if (!ends) return {std::nullopt, "the socket is not connected"};
  // The other end's own address is this end's peer.
  return velmo::tcpSocketOwner(*ends->remote.data(), *ends->local.data());
}

void setLoopbackPeerLookupForTesting(LoopbackPeerLookup lookup) {
  velmo::MutexLock guard(lookupLock);
  testingLookup = std::move(lookup);
}

}  // namespace net
