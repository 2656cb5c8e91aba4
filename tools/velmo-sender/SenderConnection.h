#pragma once
// Internal: one accepted client of the reference sender. Everything it does
// runs on its own strand: handshake reads, the frame stream (one write in
// flight at a time, header and payload gathered), the frame timer with
// absolute deadlines, and the faults it was asked to commit.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/velmo-sender/FramePacer.h"
#include "tools/velmo-sender/SenderContext.h"

namespace velmo::sender {

class SenderConnection : public std::enable_shared_from_this<SenderConnection> {
 public:
  SenderConnection(ReferenceSender::Context& context, asio::ip::tcp::socket socket, std::uint64_t id);

  asio::any_io_executor executor() { return socket_.get_executor(); }
  std::uint64_t id() const { return id_; }

  // All of these must run on executor() (or with no I/O thread running).
  void start();
  void enqueue(framelink::Bytes bytes, std::string fault);
  void closeNow(const std::string& reason);
  void pump();
  // A stream source's frame, given to every connection at each tick. One
  // that cannot keep up skips the oldest of the few frames it holds.
  void offer(FrameStream::Frame frame);
  // The stream ended: close once the frames held are sent.
  void endOfInput(const std::string& reason);
  static constexpr std::size_t kMaxHeldFrames = 4;

 private:
  using Clock = std::chrono::steady_clock;

  void log(const std::string& line);
  void fault(const std::string& description);
  void onAuthentication(const asio::error_code& error, std::size_t length);
  void readNameLength();
  void onNameLength(const asio::error_code& error, std::size_t length);
  void onName(const asio::error_code& error);
  void startStreaming();
  void drain();
  void afterFrames(std::uint64_t frames);
  void startControlWrite();
  void startFrameWrite(Clock::time_point now);
  void armTimer();
  std::string versionReply(ClientKind kind, const std::string& driverVersion);
  std::string disconnectReason(const asio::error_code& error) const;
  // True, once the input's end is told and this connection closed, when the
  // source can no longer give frames (a frame file that shrank).
  bool sourceLost();

  ReferenceSender::Context& context_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  const std::uint64_t id_;
  const Clock::duration period_;

  std::array<std::uint8_t, framelink::kAuthenticationLength> authentication_{};
  std::array<std::uint8_t, 4> nameLength_{};
  std::string name_;
  std::array<std::uint8_t, 4096> drain_{};
  std::uint64_t unexpectedBytes_ = 0;

  struct Pending {
    framelink::Bytes bytes;
  };
  std::deque<Pending> control_;
  framelink::Bytes inflight_;
  framelink::Bytes header_;
  std::vector<std::uint8_t> stamped_;
  std::deque<FrameStream::Frame> held_;  // a stream's frames not yet sent
  FrameStream::Frame inflightFrame_;     // kept alive while written
  bool inputEnded_ = false;
  std::string inputEndReason_;
  std::uint64_t framesSkipped_ = 0;

  bool writing_ = false;
  bool closed_ = false;
  bool streaming_ = false;
  bool stalled_ = false;
  bool exhausted_ = false;
  bool closeAfterFlush_ = false;
  bool resetOnClose_ = false;  // the close aborts the connection with a reset instead of a FIN
  bool timerArmed_ = false;
  std::string closeReason_;
  std::uint64_t framesSent_ = 0;
  std::uint64_t bytesSent_ = 0;
  FramePacer pacer_;  // when each frame of the pattern or file leaves
};

}  // namespace velmo::sender
