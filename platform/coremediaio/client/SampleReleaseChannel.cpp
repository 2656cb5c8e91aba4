/*
 * Gathers picture releases under one lock and sends them to the service in batches. Releases made
 * on the client's thread wait until the batch is full or that thread is about to wait or make a
 * request.
 */
#include "platform/coremediaio/client/SampleReleaseChannel.h"

#include "platform/coremediaio/wire/PacketSocket.h"

namespace cmio {

void SampleReleaseChannel::release(const protocol::Uuid& streamID, std::uint64_t sequenceNumber) {
  velmo::MutexLock guard(lock_);
  if (socket_ < 0) return;
  waiting_.push_back(protocol::ReleaseSample{streamID, sequenceNumber});
  // Another thread sends at once, because the client's thread may already be blocked in a receive
  // and not flush for a while.
  if (std::this_thread::get_id() != clientThread_ || waiting_.size() >= protocol::kMaxReleasesPerMessage) send();
}

void SampleReleaseChannel::sampleRead() {
  velmo::MutexLock guard(lock_);
  ++samplesRead_;
}

void SampleReleaseChannel::beforeWait() {
  velmo::MutexLock guard(lock_);
  clientThread_ = std::this_thread::get_id();
  send();
}

void SampleReleaseChannel::beforeRequest() {
  velmo::MutexLock guard(lock_);
  clientThread_ = std::this_thread::get_id();
  send();
}

void SampleReleaseChannel::invalidate() {
  velmo::MutexLock guard(lock_);
  // Pictures released later then return early and cannot write to a closed, perhaps reused,
  // descriptor number.
  socket_ = -1;
  waiting_.clear();
}

std::size_t SampleReleaseChannel::waiting() const {
  velmo::MutexLock guard(lock_);
  return waiting_.size();
}

// Callers hold lock_.
void SampleReleaseChannel::send() {
  if (waiting_.empty() || socket_ < 0) return;
  protocol::ReleaseSamples batch;
  batch.releases.swap(waiting_);
  // A running total, not reset per batch.
  batch.samplesRead = samplesRead_;
  const auto packet = protocol::encode(batch);  // at most kMaxReleasesPerMessage, far below the limit
  int ignored = 0;
  if (packet) sendPacket(socket_, *packet, -1, &ignored);
  batch.releases.clear();
  waiting_.swap(batch.releases);  // keeps the capacity: no allocation per batch
}

}  // namespace cmio
