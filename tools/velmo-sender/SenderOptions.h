#pragma once
// What the reference sender does: where it listens, what it sends, how fast,
// and the faults it commits on request. Plain data, shared by the program's
// command line and by tests that embed the sender.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framelink/FrameLink.h"

namespace velmo::sender {

// Which client the authentication message came from, judged by its version text.
enum class ClientKind { extension, plugIn, unknown };
std::string_view describe(ClientKind kind);

// How the sender answers the authentication message.
enum class ReplyMode {
  correct,          // "TAG_VERSION_STAMP" with the stamp the client expects
  wrongStamp,       // the same shape with the stamp "00000000"
  swappedTimeZone,  // the stamp of the other client's time zone (UTC for the extension, local for the plug-in)
  shortKeepOpen,    // only the first shortReplyLength bytes, then the connection stays open and silent
  shortThenClose,   // only the first shortReplyLength bytes, then the sender closes
  none,             // no reply at all; the connection stays open
};
std::string_view describe(ReplyMode mode);

// Bytes slipped in between frames: once when `afterFrames` frames have been
// sent on a connection (0: right after the handshake, before the first
// frame) and, when `everyFrames` is not 0, again every `everyFrames` frames.
struct Injection {
  framelink::Bytes bytes;
  std::uint64_t afterFrames = 0;
  std::uint64_t everyFrames = 0;
  std::string description;

  // Error report: commandHeader(2, code).
  static Injection errorReport(std::uint16_t code, std::uint64_t afterFrames = 0, std::uint64_t everyFrames = 0);
  // Command header of any command type (1 and 3 are defined; others are not).
  static Injection command(std::uint16_t commandType, std::uint16_t errorCode = 0, std::uint64_t afterFrames = 0,
                           std::uint64_t everyFrames = 0);
  // A header whose packet type is neither 1 nor 2: {type, 0, 0, 0, 0}.
  static Injection packetType(std::uint8_t packetType, std::uint64_t afterFrames = 0, std::uint64_t everyFrames = 0);
  // A data header announcing `length`; with `withPayload` followed by that
  // many bytes of 0xA5 when 1 <= length <= framelink::kMaxPayloadLength.
  static Injection dataLength(std::int32_t length, bool withPayload, std::uint64_t afterFrames = 0,
                              std::uint64_t everyFrames = 0);
  static Injection raw(framelink::Bytes bytes, std::uint64_t afterFrames = 0, std::uint64_t everyFrames = 0,
                       std::string description = {});
};

struct SenderOptions {
  // Listening.
  std::string host = "127.0.0.1";
  std::uint16_t port = framelink::kPort;  // 0: any free port (see ReferenceSender::port())
  int threads = 2;                        // I/O threads; each connection is served in order on one strand

  // What is sent. Default: the moving test pattern with stamps.
  std::string framePath;                                  // raw UYVY or Y4M file instead of the pattern;
                                                          // "-": a stream on standard input, sent until it ends
  int frameInputFd = -1;                                  // with "-": read this descriptor instead (tests)
  std::optional<std::vector<framelink::Bytes>> payloads;  // exactly these payloads, in order, each once
  bool loopPayloads = false;                              // ... or round and round
  std::optional<bool> stampFrames;                        // default: pattern yes, file no, payloads never
  std::size_t maxY4mFrames = 300;                         // Y4M frames held in memory

  // Frames per second with absolute deadlines; 0: as fast as the socket takes.
  double framesPerSecond = 60.0;
  // Timing faults of a paced stream: each frame (each group, with bursts)
  // leaves up to this many milliseconds early or late, at random; and frames
  // go back to back in groups of burstFrames, one group every burstFrames
  // periods, so the average rate stays the same.
  double jitterMilliseconds = 0;
  std::uint32_t burstFrames = 1;

  // Handshake.
  ReplyMode reply = ReplyMode::correct;
  std::size_t shortReplyLength = 10;
  // Date stamp for a client; empty: local time for the extension and unknown
  // clients, UTC for the plug-in, pattern yyyyMMdd.
  std::function<std::string(ClientKind)> dateStamp;
  std::size_t maxApplicationNameLength = 4096;  // longer names: the connection is closed

  // Faults on the frame stream.
  std::vector<Injection> injections;
  std::optional<std::uint64_t> closeAfterFrames;  // close once this many frames are sent
  std::optional<std::uint64_t> resetAfterFrames;  // reset (RST) once this many frames are sent, keep listening
  std::optional<std::uint64_t> stallAfterFrames;  // stop sending, keep the connection open
  bool withholdFrames = false;                    // no frames at all after the handshake
  bool startPaused = false;                       // as pauseFrames() before start

  // One line per event; empty: standard output with the prefix "velmo-sender: ".
  std::function<void(const std::string&)> log;
};

// Default date stamps, pattern yyyyMMdd.
std::string localDateStamp();
std::string utcDateStamp();
std::string defaultDateStamp(ClientKind kind);

}  // namespace velmo::sender
