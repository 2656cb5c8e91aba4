#pragma once
// A camera client's way to tell the service that it unmapped a sample's
// picture, from whichever thread releases the picture, for as long as the
// connection is up. Packets are sent whole or not at all (a sequenced-packet
// socket), so they never interleave with the client's requests.

#include <cstdint>
#include <memory>

#include "common/Mutex.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

namespace cmio {

class SampleReleaseChannel {
 public:
  explicit SampleReleaseChannel(int socket) : socket_(socket) {}

  // Best effort: a release that cannot be sent at once only means that the
  // service will not reuse that picture's memory.
  void release(const protocol::Uuid& streamID, std::uint64_t sequenceNumber) EXCLUDES(lock_);
  // Called before the connection's socket is closed; later releases do nothing.
  void invalidate() EXCLUDES(lock_);

 private:
  velmo::Mutex lock_;
  int socket_ GUARDED_BY(lock_);
};

}  // namespace cmio
