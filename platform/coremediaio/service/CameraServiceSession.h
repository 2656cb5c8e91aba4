#pragma once
// One camera client's connection to the camera service. Reads the client's
// requests one at a time (the next packet is read only once the previous
// request has been answered), writes replies and samples without ever
// blocking, and ends the connection on the first packet that is not a valid
// request.
//
// What a client is sent is bounded three ways: samples wait for it in a
// small outbox (the oldest dropped and counted), at most
// kMaxUnreleasedSamples are sent and not released, and while it lags (it
// has not read what was sent, or holds more than a consumer needs) it is
// sent only what fits the service's one budget of pictures held for lagging
// clients (SurfaceBudget). A client that keeps up gets every sample.
//
// A client that asks (KeepSurfaces) is sent each surface's descriptor once,
// into one of its slots (SurfaceSlots), and later samples in it name only
// the slot: no descriptor to install and close per frame on either side.
//
// Threads: everything but deliverSample runs on the service's I/O thread;
// deliverSample runs on whatever thread sends the sample and shares only the
// outbox (under outboxLock_) and the log limiters with the I/O thread. The
// client state belongs to the provider's client queue.

#include <sys/types.h>

#include <asio/generic/seq_packet_protocol.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/coremediaio/service/CameraServiceRequestHandler.h"
#include "platform/coremediaio/service/SampleOutbox.h"
#include "platform/coremediaio/service/SurfaceBudget.h"
#include "platform/coremediaio/service/SurfaceSlots.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

namespace cmio {

class CameraServiceSession : public SampleSubscriber, public std::enable_shared_from_this<CameraServiceSession> {
 public:
  using Socket = asio::generic::seq_packet_protocol::socket;

  // What the session asks of its service; called on the I/O thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    // A request to answer on the client queue; the answer comes back
    // through requestAnswered.
    virtual void sessionRequest(const std::shared_ptr<CameraServiceSession>& session, protocol::Message request) = 0;
    // The connection is over and no request of it is in flight any more.
    virtual void sessionEnded(const std::shared_ptr<CameraServiceSession>& session) = 0;
  };

  // What the sessions of one service share.
  struct Shared {
    SurfaceBudget budget;  // I/O thread
    // Lines about clients that lag (any thread): a crowd of stalled clients
    // writes a burst of them, then counts.
    velmo::LogRepeatLimiter droppingLog{"CMIOExtensionProvider: dropping the oldest samples of camera client"};
    velmo::LogRepeatLimiter holdingLog{"CMIOExtensionProvider: holding back samples from camera client",
                                       60 * velmo::LogRepeatLimiter::kDefaultWindowNanos, 20};
  };

  // Samples kept for a client that reads slower than they come.
  static constexpr std::size_t kMaxPendingSamples = 4;
  // Samples sent and not yet released by the client. At this many, nothing
  // more is sent to it until it releases one: its newest samples wait in the
  // outbox (which drops and counts the oldest), so a client that never
  // releases holds a bounded number of pictures' memory.
  static constexpr std::size_t kMaxUnreleasedSamples = 16;
  // A client keeps up while nothing sent to it waits unread in its socket
  // and it holds fewer samples unreleased than this. Its samples cost the
  // budget nothing; those of any other client are charged to it.
  static constexpr std::size_t kKeepingUpSamples = 4;

  // The stream surfaces told to a client that asks without a count.
  static constexpr std::size_t kDefaultStreamSurfaces = cmio::kDefaultStreamSurfaces;

  CameraServiceSession(Socket socket, pid_t peerPid, Owner& owner, Shared& shared);

  void start();
  // The reply to the request in flight (encoded), and whether to end the
  // connection once it has been sent.
  void requestAnswered(std::vector<std::uint8_t> reply, bool closeAfterReply);
  // Ends the connection (idempotent).
  void close(const std::string& reason);

  void deliverSample(const std::shared_ptr<const OutgoingSample>& sample) override;
  std::size_t streamSurfacesWanted() const override { return surfacesWanted_.load(); }

  pid_t peerPid() const { return peerPid_; }
  CameraServiceRequestHandler::ClientState& clientState() { return clientState_; }
  std::uint64_t droppedSamples() const;

 private:
  void armRead();
  void readPackets();
  void handlePacket(const std::vector<std::uint8_t>& bytes);
  void armWrite();
  void flush();
  void drop(const std::string& reason);
  // Whether the client has read everything sent to it.
  bool readEverything();
  void sent(std::shared_ptr<const OutgoingSample> sample, bool charged);
  // Forgets a sample the client is done with; `thenFlush`: what waits for
  // it may go now (a batch flushes once, after its last release).
  void released(const protocol::ReleaseSample& release, bool thenFlush = true);
  // Whether the client said it has read every sample sent to it (one that
  // never said anything has not: a stalled client reads nothing and says nothing).
  bool clientReadEverything() const { return readReported_ && samplesReadByClient_ == samplesSent_; }
  // Before `next`, the first sample of its stream since the client started
  // it: tells the client the surfaces of the stream's format. False when
  // the socket cannot take it now (or the connection ended).
  bool announceSurfaces(const OutgoingSample& next,
                        const std::function<bool(std::span<const std::uint8_t>, std::span<const int>)>& send);

  asio::io_context& io_;
  const pid_t peerPid_;
  Owner& owner_;
  Shared& shared_;

  // I/O thread.
  std::optional<Socket> socket_;  // reset at close, so no socket outlives the service's I/O context
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;  // waiting for the socket to take more
  bool helloSeen_ = false;
  bool requestInFlight_ = false;
  bool closeAfterReplies_ = false;
  bool heldCapLogged_ = false;
  bool heldByBudget_ = false;  // its samples wait for room in the budget
  std::deque<std::vector<std::uint8_t>> replies_;
  // Sent to the client, picture possibly still mapped there, oldest first;
  // `charged` while it counts against the budget.
  struct Unreleased {
    std::shared_ptr<const OutgoingSample> sample;
    bool charged = false;
  };
  std::deque<Unreleased> unreleased_;
  // The stream of the stop request in flight: its waiting samples go once it is answered.
  std::optional<protocol::Uuid> stopping_;
  // How many of a stream's surfaces the client asked to be told, 0 until it
  // asks; set here, read anywhere.
  std::atomic<std::size_t> surfacesWanted_{0};
  // Streams started whose surfaces the client has not been told yet.
  std::vector<protocol::Uuid> unannounced_;
  bool keepSurfaces_ = false;  // the client keeps surfaces in slots (KeepSurfaces)
  SurfaceSlots slots_;
  std::uint64_t samplesSent_ = 0;
  // As the client's last ReleaseSamples said, at most samplesSent_.
  std::uint64_t samplesReadByClient_ = 0;
  bool readReported_ = false;

  // Provider's client queue.
  CameraServiceRequestHandler::ClientState clientState_;

  // Any thread.
  mutable velmo::Mutex outboxLock_;
  SampleOutbox outbox_ GUARDED_BY(outboxLock_){kMaxPendingSamples};
  bool outboxClosed_ GUARDED_BY(outboxLock_) = false;
  bool flushPosted_ GUARDED_BY(outboxLock_) = false;
};

}  // namespace cmio
