#pragma once
// One consumer session on a velmo-pipewire node, as the soak schedules it:
// ffmpeg reading the node as a V4L2 device through pw-v4l2 (its frames raw
// into a pipe read here, or encoded into a file as a person records), GStreamer's
// pipewiresrc into a pipe, a V4L2 reader that lags and checks its held
// buffers, or a stream that keeps every buffer it gets. Raw frames are
// checked byte for byte against the sender's payloads.
//
// Threads: a runner is used by one soak lane's thread at a time; it keeps
// no state between sessions beyond its options.

#include <optional>
#include <string>
#include <vector>

#include "framelink/FrameLink.h"

namespace velmo::soak {

enum class ConsumerKind { ffmpegRaw, ffmpegH264, ffmpegMjpeg, gstRaw, laggingReader, keeper };
const char* describe(ConsumerKind kind);

struct SoakNode {
  std::string label;   // "extension", "plug-in"
  std::string name;    // node.name
  std::string serial;  // object.serial, which pw-v4l2 0.3.65 targets
  int framesPerSecond = 0;
};

struct SessionPlan {
  ConsumerKind kind = ConsumerKind::ffmpegRaw;
  double seconds = 3;               // what the consumer records
  std::optional<double> killAfter;  // SIGKILL this long after its start, mid-stream
};

struct SessionResult {
  int frames = 0;          // what the consumer got
  int live = 0;            // of them, the sender's payloads byte for byte (raw kinds)
  int cards = 0;           // status cards (raw kinds)
  int cardsAfterLive = 0;  // cards after the first live frame: the camera lost the sender meanwhile
  int foreign = 0;         // neither a payload nor a card: torn or stale (raw kinds)
  int changed = 0;         // buffers the lagging reader found rewritten while it held them
  // Of them, those it had held past the node's hold limit (a quarter of a
  // second): the node may take such a buffer back while others starve, and
  // the reader's V4L2 buffer is then queued under it (one QBUF refused).
  int changedLate = 0;
  int readerErrors = 0;  // its V4L2 errors
  double rate = 0;       // frames per second over the planned seconds
  bool killed = false;
  bool judged = false;  // whether its rate counts (not for killed sessions nor the keeper)
  std::string failure;  // empty when the session did what it should
};

class SessionRunner {
 public:
  struct Options {
    std::string workDir;                     // logs and clips
    std::vector<framelink::Bytes> payloads;  // what the sender sends, round and round
    std::string laggingReader;               // velmo-v4l2-holding-reader
  };
  explicit SessionRunner(Options options) : options_(std::move(options)) {}

  // Runs the session to its end; `tag` names its files.
  SessionResult run(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const;

 private:
  SessionResult runRawPipe(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const;
  SessionResult runEncoded(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const;
  SessionResult runLaggingReader(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const;
  SessionResult runKeeper(const SoakNode& node, const SessionPlan& plan) const;

  Options options_;
};

}  // namespace velmo::soak
