#pragma once
// A camera client's way to tell the service that it unmapped a sample's
// picture, from whichever thread releases the picture, for as long as the
// connection is up. Packets are sent whole or not at all (a sequenced-packet
// socket), so they never interleave with the client's requests.
//
// Releases are sent in batches (protocol::ReleaseSamples), each with the
// count of samples the client has read. A release on the client's own
// thread (the one that waits for packets) waits for that thread's next
// wait or request, so the pictures let go while it handles what it read
// go in one packet. A release on any other thread goes at once, with
// whatever waits: nobody knows when the client's thread waits next.
// (Holding a release past the next wait saves packets but keeps the
// picture's memory from the service a frame longer, and the PipeWire
// bridge's buffers over the stream's surfaces then run short.)

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

namespace cmio {

class SampleReleaseChannel {
 public:
  explicit SampleReleaseChannel(int socket) : socket_(socket) {}

  // Best effort: a release that cannot be sent only means that the service
  // will not reuse that picture's memory.
  void release(const protocol::Uuid& streamID, std::uint64_t sequenceNumber) EXCLUDES(lock_);
  // The client's thread read a sample.
  void sampleRead() EXCLUDES(lock_);
  // The client's thread is about to wait for a packet.
  void beforeWait() EXCLUDES(lock_);
  // The client's thread is about to send a request: everything waiting goes.
  void beforeRequest() EXCLUDES(lock_);
  // Called before the connection's socket is closed; later releases do nothing.
  void invalidate() EXCLUDES(lock_);

  std::size_t waiting() const EXCLUDES(lock_);

 private:
  void send() REQUIRES(lock_);

  mutable velmo::Mutex lock_;
  int socket_ GUARDED_BY(lock_);
  std::thread::id clientThread_ GUARDED_BY(lock_);
  std::vector<protocol::ReleaseSample> waiting_ GUARDED_BY(lock_);
  std::uint64_t samplesRead_ GUARDED_BY(lock_) = 0;
};

}  // namespace cmio
