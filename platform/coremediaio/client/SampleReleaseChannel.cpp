/*
 * Encodes a release and sends it under the lock, so that invalidate() cannot return while a send
 * is still using the socket.
 */
#include "platform/coremediaio/client/SampleReleaseChannel.h"

#include "platform/coremediaio/wire/PacketSocket.h"

namespace cmio {

void SampleReleaseChannel::release(const protocol::Uuid& streamID, std::uint64_t sequenceNumber) {
  const auto packet = protocol::encode(protocol::ReleaseSample{streamID, sequenceNumber});
  velmo::MutexLock guard(lock_);
  if (socket_ < 0 || !packet) return;
  int ignored = 0;
  sendPacket(socket_, *packet, -1, &ignored);
}

void SampleReleaseChannel::invalidate() {
  velmo::MutexLock guard(lock_);
  socket_ = -1;
}

}  // namespace cmio
