#pragma once
// The reference sender: the frame link's peer. It listens on
// 127.0.0.1:8001, answers each client's authentication with the date stamp
// that client expects, reads and reports the application name, and streams
// frames at a chosen rate, committing on request every fault a sender could.
// It serves only clients of its own user: one whose socket another local
// user holds (or whose owner cannot be told) is closed at once, recorded as
// closed with the reason, and logged.
//
// Embedding: start() binds synchronously, so a client may connect as soon as
// it returns true; the sender then serves on its own threads until stop().
// All other public methods are thread-safe and may be called at any time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framelink/FrameLink.h"
#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::sender {

// What the sender saw and did on one accepted connection.
struct ConnectionRecord {
  std::uint64_t id = 0;             // 1, 2, ... in order of acceptance
  std::string peer;                 // "127.0.0.1:port"
  framelink::Bytes authentication;  // the raw bytes received (fewer than 25 if the client stopped early)
  ClientKind kind = ClientKind::unknown;
  std::string driverVersion;                   // as announced; empty if the message had not the usual shape
  std::string clientStamp;                     // as announced
  std::string reply;                           // the bytes of the version reply sent (possibly short, or empty)
  framelink::Bytes applicationNameLength;      // the raw 4 length bytes
  std::optional<std::string> applicationName;  // the text, once received
  std::uint64_t framesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t unexpectedBytesReceived = 0;  // anything the client sent after its application name
  std::vector<std::string> faults;            // descriptions of the faults committed, in order
  bool closed = false;
  std::string closeReason;
};

// How a stream source (--file -, a FIFO) ended, or why a frame file could no longer be sent.
struct InputEnd {
  bool failed = false;       // false: it ended cleanly after a whole frame
  std::string message;       // e.g. "standard input ended after 3 frames"
  std::uint64_t frames = 0;  // whole frames read from it
};

class ReferenceSender {
 public:
  using Records = std::vector<ConnectionRecord>;
  using Timeout = std::chrono::milliseconds;

  explicit ReferenceSender(SenderOptions options);
  ~ReferenceSender();  // stop()
  ReferenceSender(const ReferenceSender&) = delete;
  ReferenceSender& operator=(const ReferenceSender&) = delete;

  // Loads the frame source, binds and listens (SO_REUSEADDR), starts serving.
  // False with *error set when the file cannot be used or the port is taken.
  // One start per object.
  bool start(std::string* error = nullptr);
  // Closes the listener and every connection and joins the threads.
  void stop();
  bool running() const;
  std::uint16_t port() const;  // the bound port (useful with options.port == 0)
  std::string sourceDescription() const;

  // Records, as copies.
  Records connections() const;
  std::optional<ConnectionRecord> connection(std::uint64_t id) const;
  std::uint64_t totalFramesSent() const;
  std::size_t openConnections() const;

  // Blocks until `predicate` holds for the records or the time-out passes;
  // returns whether it held.
  bool waitFor(const std::function<bool(const Records&)>& predicate, Timeout timeout) const;
  bool waitForConnections(std::size_t accepted, Timeout timeout) const;
  bool waitForApplicationNames(std::size_t received, Timeout timeout) const;
  // Until connection `id` (default: the newest) has sent `frames` frames.
  bool waitForFramesSent(std::uint64_t frames, Timeout timeout, std::optional<std::uint64_t> id = {}) const;
  bool waitForClosed(std::size_t closed, Timeout timeout) const;
  // A stream source's end: every connection is closed once its last frame
  // is sent, and connections accepted later are closed at once.
  std::optional<InputEnd> inputEnd() const;
  bool waitForInputEnd(Timeout timeout) const;

  // Actions on every current connection; bytes go out between frames, in
  // the order issued.
  void sendErrorReport(std::uint16_t code);
  void sendCommand(std::uint16_t commandType, std::uint16_t errorCode = 0);
  void sendRaw(framelink::Bytes bytes, std::string description = {});
  void closeAll();
  void pauseFrames();
  void resumeFrames();
  bool paused() const;

  struct Context;  // shared with the connections

 private:
  void accept();
  void forEachConnection(const std::function<void(class SenderConnection&)>& action);

  std::shared_ptr<Context> context_;
};

}  // namespace velmo::sender
