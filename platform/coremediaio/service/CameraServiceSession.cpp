/*
 * Serves one connected camera client: reads its packets, passes requests to the owner one at a
 * time, and sends replies and samples back. Input runs from armRead through readPackets to
 * handlePacket, and requestAnswered brings the reply and lets reading go on. Samples enter through
 * deliverSample into an outbox under a lock, and flush sends them as far as the socket, the number
 * of unreleased samples and a budget shared between clients allow. Every ending goes through
 * close, which gives back what the session holds; while a request is running, telling the owner
 * waits for its answer.
 */
#include "platform/coremediaio/service/CameraServiceSession.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/log.h"

namespace cmio {
namespace {

// Names what is passed on to the owner. A message type added to the protocol is refused until it
// is listed here, and it also needs a branch in the request handler's dispatch.
bool isRequest(const protocol::Message& m) {
  switch (protocol::typeOf(m)) {
    case protocol::MessageType::hello:
    case protocol::MessageType::listDevices:
    case protocol::MessageType::listStreams:
    case protocol::MessageType::listAvailableProperties:
    case protocol::MessageType::getProperties:
    case protocol::MessageType::setProperties:
    case protocol::MessageType::startStream:
    case protocol::MessageType::stopStream:
      return true;
    default:
      return false;
  }
}

// Whether a line of `limiter`'s kind is written now; writes the count of
// those it held back first.
bool admitLine(velmo::LogRepeatLimiter& limiter) {
  const auto verdict = limiter.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) os_log(OS_LOG_DEFAULT, "%s", limiter.heldBackLine(verdict.heldBack).c_str());
  return verdict.write;
}

}  // namespace

// Taking io_ from the socket's own executor makes posted flushes run in the same context as the
// socket's waits. The cast requires a socket that was made on an asio::io_context.
CameraServiceSession::CameraServiceSession(Socket socket, pid_t peerPid, Owner& owner, Shared& shared)
    : io_(static_cast<asio::io_context&>(socket.get_executor().context())),
      peerPid_(peerPid),
      owner_(owner),
      shared_(shared),
      socket_(std::move(socket)) {}

// Kept apart from the constructor because armRead calls shared_from_this, which needs a shared_ptr
// that already owns the session.
void CameraServiceSession::start() { armRead(); }

// At most one read wait is outstanding, and none is begun while a request runs, so extra calls do
// nothing. The handler's shared pointer keeps the session alive until the wait ends.
void CameraServiceSession::armRead() {
  if (closed_ || reading_ || requestInFlight_) return;
  reading_ = true;
  socket_->async_wait(Socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    self->reading_ = false;
    // Closing the socket ends a pending wait with an error. Testing closed_ first keeps that from
    // being taken for a failure.
    if (self->closed_) return;
    if (ec) {
      self->close("waiting for requests failed: " + ec.message());
      return;
    }
    self->readPackets();
  });
}

// Reads until the socket is empty, the session closes or a request goes to the owner. In the last
// case further packets, releases included, stay in the socket until requestAnswered arms the read
// again, which keeps one client's requests in order.
void CameraServiceSession::readPackets() {
  ReceivedPacket packet;
  while (!closed_ && !requestInFlight_) {
    int error = 0;
    switch (receivePacket(socket_->native_handle(), protocol::kMaxMessageSize, &packet, &error)) {
      case PacketStatus::wouldBlock:
        armRead();
        return;
      case PacketStatus::closed:
        close("the client closed the connection");
        return;
      case PacketStatus::failed:
        close(std::string("receiving failed: ") + std::strerror(error));
        return;
      case PacketStatus::done:
        break;
    }
    // Tested before size and content: a client has no descriptors to send, so a packet that brings
    // some ends the connection whatever its bytes say.
    if (!packet.fds.empty() || packet.descriptorsLost) {
      drop("it sent file descriptors");
    } else if (packet.truncated) {
      drop("message of " + std::to_string(packet.size) + " bytes exceeds the maximum of " +
           std::to_string(protocol::kMaxMessageSize));
    } else {
      handlePacket(packet.bytes);
    }
  }
}

// Releases, wishes about surfaces and bye are dealt with here and return early; what remains has
// to be a request. The two messages tested together with helloSeen_ fall through when they come
// before hello and are then dropped as unexpected.
void CameraServiceSession::handlePacket(const std::vector<std::uint8_t>& bytes) {
  auto decoded = protocol::decode(bytes);
  if (!decoded.message) {
    drop(decoded.error);
    return;
  }
  protocol::Message& message = *decoded.message;
  if (std::holds_alternative<protocol::Bye>(message)) {
    close("the client said bye");
    return;
  }
  if (const auto* release = std::get_if<protocol::ReleaseSample>(&message)) {
    released(*release);
    return;
  }
  if (const auto* batch = std::get_if<protocol::ReleaseSamples>(&message)) {
    // The client's count is capped at what was sent and cannot go back. With 10 sent and 6 known
    // as read, a report of 12 gives 10, and a later report of 4 leaves it at 10.
    samplesReadByClient_ = std::max(samplesReadByClient_, std::min(batch->samplesRead, samplesSent_));
    readReported_ = true;
    // Flushing is put off until the whole batch is applied, so the flush below sees all the room
    // it made.
    for (const auto& release : batch->releases) released(release, false);
    flush();
    return;
  }
  if (std::holds_alternative<protocol::KeepSurfaces>(message) && helloSeen_) {
    keepSurfaces_ = true;
    return;
  }
  if (const auto* want = std::get_if<protocol::WantStreamSurfaces>(&message); want && helloSeen_) {
    // A count of zero asks for the default number. The wish takes effect at a later start request,
    // which is what puts a stream on the unannounced_ list.
    surfacesWanted_.store(want->surfaceCount > 0 ? want->surfaceCount : kDefaultStreamSurfaces);
    return;
  }
  if (!isRequest(message)) {
    drop(std::string("unexpected ") + protocol::typeName(protocol::typeOf(message)) + " message");
    return;
  }
  const bool hello = std::holds_alternative<protocol::Hello>(message);
  // Equal values are the two wrong cases: a hello when one was seen, or another request when none
  // was. The first hello and later requests give unequal values and pass.
  if (hello == helloSeen_) {
    drop(hello ? "second hello" : "request before hello");
    return;
  }
  helloSeen_ = true;
  // Remembered until the answer comes, when requestAnswered removes the stream's waiting samples
  // from the outbox.
  if (const auto* stop = std::get_if<protocol::StopStream>(&message)) stopping_ = stop->streamID;
  if (const auto* start = std::get_if<protocol::StartStream>(&message);
      start && surfacesWanted_.load() > 0 &&
      std::find(unannounced_.begin(), unannounced_.end(), start->streamID) == unannounced_.end()) {
    unannounced_.push_back(start->streamID);
  }
  // Raised before the owner is called, so that the read loop stops after this packet.
  requestInFlight_ = true;
  owner_.sessionRequest(shared_from_this(), std::move(message));
}

// Ends the one request in flight. The flag falls first because armRead refuses to wait while it is
// set.
void CameraServiceSession::requestAnswered(std::vector<std::uint8_t> reply, bool closeAfterReply) {
  requestInFlight_ = false;
  if (stopping_) {
    // The stream no longer sends to the client; what waits of it would only
    // keep pictures.
    velmo::MutexLock guard(outboxLock_);
    outbox_.removeStream(*stopping_);
    stopping_.reset();
  }
  if (closed_) {
    // The connection ended while the request ran; the end was left for now.
    owner_.sessionEnded(shared_from_this());
    return;
  }
  replies_.push_back(std::move(reply));
  // The connection is closed by flush once the queued replies are out, so the client still
  // receives the refusal.
  if (closeAfterReply) closeAfterReplies_ = true;
  flush();
  armRead();
}

// May run on another thread than the socket's work, so it touches the outbox under its lock and
// leaves sending to a flush posted to io_. After close has set outboxClosed_, samples are ignored.
void CameraServiceSession::deliverSample(const std::shared_ptr<const OutgoingSample>& sample) {
  velmo::MutexLock guard(outboxLock_);
  if (outboxClosed_) return;
  // The line is considered when the dropped count is exactly 1, so further drops for this client
  // do not repeat it; the shared limiter then restrains lines across clients.
  if (outbox_.push(sample) && outbox_.dropped() == 1 && admitLine(shared_.droppingLog)) {
    os_log(OS_LOG_DEFAULT,
           "CMIOExtensionProvider: dropping the oldest samples of camera client (pid %d): it is not "
           "keeping up",
           static_cast<int>(peerPid_));
  }
  if (!flushPosted_) {
    flushPosted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      {
        velmo::MutexLock guard(self->outboxLock_);
        // Lowered before flush, not after: a sample that arrives while flush is running has to
        // post another one, or it could be left waiting.
        self->flushPosted_ = false;
      }
      self->flush();
    });
  }
}

std::uint64_t CameraServiceSession::droppedSamples() const {
  velmo::MutexLock guard(outboxLock_);
  return outbox_.dropped();
}

// While writing_ is set flush returns at once, so nothing is sent until the socket has room and
// this handler calls flush again.
void CameraServiceSession::armWrite() {
  if (closed_ || writing_) return;
  writing_ = true;
  socket_->async_wait(Socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->close("waiting to send failed: " + ec.message());
      return;
    }
    self->flush();
  });
}

// Sends until nothing waits or something forbids more. A false result from sendOrStop means that a
// write wait is armed or the session is closed, and the caller has to return without touching the
// socket again.
void CameraServiceSession::flush() {
  if (closed_ || writing_) return;
  const int fd = socket_->native_handle();
  auto sendOrStop = [&](std::span<const std::uint8_t> bytes, std::span<const int> passFds) {
    int error = 0;
    switch (sendPacket(fd, bytes, passFds, &error)) {
      case PacketStatus::done:
        return true;
      case PacketStatus::wouldBlock:
        armWrite();
        return false;
      case PacketStatus::closed:
        close("the client closed the connection");
        return false;
      case PacketStatus::failed:
        close(std::string("sending failed: ") + std::strerror(error));
        return false;
    }
    return false;
  };
  // Replies first: a client waiting for an answer should not wait behind pictures.
  while (!replies_.empty()) {
    // The reply leaves the queue only after it was sent, so a full socket means the same reply is
    // tried again.
    if (!sendOrStop(replies_.front(), {})) return;
    replies_.pop_front();
  }
  if (closeAfterReplies_) {
    close("the provider refused the client");
    return;
  }
  for (;;) {
    if (unreleased_.size() >= kMaxUnreleasedSamples) {
      // A release resumes sending; until then the outbox keeps the newest.
      if (!heldCapLogged_) {
        heldCapLogged_ = true;
        os_log(OS_LOG_DEFAULT,
               "CMIOExtensionProvider: camera client (pid %d) holds %zu samples it has not released; sending it no "
               "more until it releases some",
               static_cast<int>(peerPid_), kMaxUnreleasedSamples);
      }
      return;
    }
    std::shared_ptr<const OutgoingSample> next;
    std::uint64_t dropped = 0;
    {
      velmo::MutexLock guard(outboxLock_);
      next = outbox_.front();
      dropped = outbox_.dropped();
    }
    if (!next) return;
    // A client that keeps up is sent every sample. One that lags is sent
    // only what fits the budget; the rest waits, a release or the next
    // sample tries again, and the outbox drops the oldest meanwhile.
    // Whether it has read everything is known from its own count when that
    // is fresh, else asked of the kernel.
    const bool charged = unreleased_.size() >= kKeepingUpSamples || !(clientReadEverything() || readEverything());
    // A sample for a client that keeps up skips the budget. The value of charged goes along to
    // sent, so that a release gives back exactly what was taken.
    if (charged && !shared_.budget.fits(*next)) {
      if (!heldByBudget_) {
        heldByBudget_ = true;
        if (admitLine(shared_.holdingLog)) {
          // The shift turns bytes into units of 1,048,576: a capacity of 268,435,456 is printed as
          // 256.
          os_log(OS_LOG_DEFAULT,
                 "CMIOExtensionProvider: holding back samples from camera client (pid %d): it is not keeping up, "
                 "and the pictures held for such clients reached the budget of %zu MB",
                 static_cast<int>(peerPid_), shared_.budget.capacity() >> 20);
        }
      }
      return;
    }
    // The stream's surfaces have to arrive before its first sample. If they cannot be sent now,
    // the sample stays in the outbox.
    if (!announceSurfaces(*next, sendOrStop)) return;
    // The outgoing sample is shared and const, so this client's dropped count goes into a copy.
    protocol::Sample sample = next->sample;
    sample.droppedSamples = dropped;
    const int surface = next->surface.get();
    if (!keepSurfaces_) {
      const auto bytes = protocol::encode(sample);  // fixed size, far below the limit
      if (!bytes || !sendOrStop(*bytes, std::span<const int>(&surface, 1))) return;
    } else {
      const auto identity = next->surfaceIdentity();
      // A surface that the client already holds is named by its slot, without a descriptor;
      // another goes out with its descriptor for the vacant slot. The table is filled only after
      // the send, so a blocked send leaves no slot marked for a surface that did not go out.
      const std::optional<std::uint32_t> held = identity ? slots_.find(*identity) : std::nullopt;
      const std::uint32_t slot = held ? *held : slots_.vacancy();
      const auto bytes = protocol::encode(protocol::SlotSample{std::move(sample), slot});
      if (!bytes) return;
      if (held) {
        if (!sendOrStop(*bytes, {})) return;
      } else {
        if (!sendOrStop(*bytes, std::span<const int>(&surface, 1))) return;
        // The client now holds it in that slot. One that cannot be pinned
        // (or recognised) leaves the slot empty here: it is sent anew.
        slots_.fill(slot, identity.value_or(SurfaceIdentity{}), identity ? UniqueFd::duplicate(surface) : UniqueFd{});
      }
    }
    ++samplesSent_;
    {
      velmo::MutexLock guard(outboxLock_);
      // The lock was free during the send, and a push may have dropped this very sample meanwhile.
      // Naming the sample keeps a newer one from being removed in its place.
      outbox_.popIf(next);
    }
    heldByBudget_ = false;
    sent(std::move(next), charged);
  }
}

// When the kernel cannot be asked the answer is false, so the client counts as lagging and its
// sample is charged.
bool CameraServiceSession::readEverything() {
  // What the client has not read of ours yet, in the kernel's accounting.
  int unread = 0;
  return ::ioctl(socket_->native_handle(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

// Sends the stream's working set of surfaces once, ahead of its first sample. True means that the
// sample may follow, even if there was nothing to announce.
bool CameraServiceSession::announceSurfaces(
    const OutgoingSample& next, const std::function<bool(std::span<const std::uint8_t>, std::span<const int>)>& send) {
  const auto waiting = std::find(unannounced_.begin(), unannounced_.end(), next.sample.streamID);
  if (waiting == unannounced_.end()) return true;
  std::size_t surfaceSize = 0;
  std::vector<UniqueFd> surfaces;
  if (const auto& format = next.streamFormat; format && format->width > 0 && format->height > 0) {
    for (const int fd : cv::surfaceWorkingSet(next.pixelBuffer.get(), static_cast<std::size_t>(format->width),
                                              static_cast<std::size_t>(format->height), format->mediaSubtype,
                                              surfacesWanted_.load(), &surfaceSize)) {
      // UniqueFd takes over the descriptor, so each is closed on every way out, also when the send
      // fails.
      surfaces.emplace_back(fd);
    }
  }
  if (!surfaces.empty() && surfaces.size() <= protocol::kMaxStreamSurfaces) {
    const auto bytes =
        protocol::encode(protocol::StreamSurfaces{next.sample.streamID, static_cast<std::uint32_t>(surfaces.size()),
                                                  static_cast<std::uint64_t>(surfaceSize)});
    std::vector<int> fds;
    for (const auto& surface : surfaces) fds.push_back(surface.get());
    // The stream stays on the list when the send fails, and the working set is asked for again at
    // the next try.
    if (bytes && !send(*bytes, fds)) return false;
  }
  // Told, or nothing to tell (no working set to be had): samples go on as ever.
  unannounced_.erase(waiting);
  return true;
}

// Keeps the sample alive while the client may still read its picture, together with whether it was
// charged.
void CameraServiceSession::sent(std::shared_ptr<const OutgoingSample> sample, bool charged) {
  if (charged) shared_.budget.charge(*sample);
  unreleased_.push_back(Unreleased{std::move(sample), charged});
}

// Number and stream are compared together, so releasing number 7 of one stream leaves number 7 of
// another held.
void CameraServiceSession::released(const protocol::ReleaseSample& release, bool thenFlush) {
  // Releases come in about the order of sending; a release of a sample not
  // held (never sent, or already given up) changes nothing.
  auto it = std::find_if(unreleased_.begin(), unreleased_.end(), [&](const Unreleased& held) {
    return held.sample->sample.sequenceNumber == release.sequenceNumber &&
           held.sample->sample.streamID == release.streamID;
  });
  if (it == unreleased_.end()) return;
  if (it->charged) shared_.budget.release(*it->sample);
  unreleased_.erase(it);
  // A release says the client reads: what waits for it may go now.
  if (thenFlush) flush();
}

// Logs the reason as an error and passes none to close, which would otherwise write a second line.
void CameraServiceSession::drop(const std::string& reason) {
  os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: dropping camera client (pid %d): %s", static_cast<int>(peerPid_),
               reason.c_str());
  close({});
}

// A second call does nothing. The outbox is shut under its lock, so a sample delivered at the same
// time is either cleared here or ignored there. Charges go back to the shared budget, or other
// clients would have less of it for good.
void CameraServiceSession::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  if (!reason.empty()) {
    os_log(OS_LOG_DEFAULT, "CMIOExtensionProvider: camera client (pid %d) disconnected: %s", static_cast<int>(peerPid_),
           reason.c_str());
  }
  {
    velmo::MutexLock guard(outboxLock_);
    outboxClosed_ = true;
    outbox_.clear();
  }
  replies_.clear();
  // The client may keep pictures mapped after it leaves: never reuse them.
  for (const auto& held : unreleased_) {
    held.sample->reusable.store(false, std::memory_order_release);
    if (held.charged) shared_.budget.release(*held.sample);
  }
  unreleased_.clear();
  slots_.clear();
  std::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
  // With a request still running the owner is not told yet; requestAnswered does it, so the
  // client's clean-up cannot overtake that request.
  if (!requestInFlight_) owner_.sessionEnded(shared_from_this());
}

}  // namespace cmio
