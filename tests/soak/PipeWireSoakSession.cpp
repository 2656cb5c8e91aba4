/*
 * Runs one consumer against a node and turns what it received into counts, a rate and a failure
 * text. The run method picks a routine by kind: raw frames are compared here as they arrive, an
 * encoded clip is counted afterwards with ffprobe, the lagging reader reports its own totals, and
 * the keeper runs in this process. Except for the keeper, each path starts a child process, ends
 * or kills it, fills the result and only then calls the shared verdict, which reads those fields.
 * Failure reasons are joined with "; ", and an empty text means success and lets the log be
 * deleted.
 */
#include "tests/soak/PipeWireSoakSession.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/KeepingConsumer.h"

namespace velmo::soak {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::test::ChildProcess;
using namespace std::chrono_literals;

// A consumer that has not ended this long after its planned end hangs.
constexpr auto kHangAllowance = 30s;

// %g drops trailing zeros, so 3.0 becomes "3" and 2.5 stays "2.5", both for command lines and for
// messages.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The cast truncates to whole milliseconds: 2.5 gives 2500, and anything under 0.001 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

double secondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// A status card as UYVY: black (Y' 16, Cb Cr 128) around white text.
bool looksLikeCard(const framelink::Bytes& f) {
  std::size_t black = 0, white = 0;
  // Each step is one UYVY group of four bytes, Cb Y' Cr Y', covering two pixels; the bound leaves
  // out an incomplete group at the end.
  for (std::size_t i = 0; i + 3 < f.size(); i += 4) {
    const bool neutral = f[i] == 128 && f[i + 2] == 128;
    if (neutral && f[i + 1] == 16 && f[i + 3] == 16) ++black;
    // Brightness alone decides here, so a group on the edge of a letter counts even if only one of
    // its two pixels is bright.
    if (f[i + 1] >= 200 || f[i + 3] >= 200) ++white;
  }
  // Over 80% of the groups must be pure black and more than 1000 bright. A 1280x720 frame has
  // 460800 groups, so black must exceed 368640; an all-black frame fails on the second test.
  return black > f.size() / 4 * 8 / 10 && white > 1000;
}

// A negative status is turned down before the wait macros see it; death by a signal also counts as
// unclean.
bool exitedCleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The variable is set through env, so it reaches this one child and leaves the soak's own
// environment, shared by its threads, alone.
std::vector<std::string> v4l2Reader(const SoakNode& node) {
  return {"env", "PIPEWIRE_V4L2_TARGET=" + node.serial, "pw-v4l2"};
}

std::vector<std::string> ffmpegReading(const SoakNode& node, double seconds) {
  auto argv = v4l2Reader(node);
  for (const char* a : {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-input_format",
                        "uyvy422", "-video_size", "1280x720", "-i", "/dev/video0", "-t"}) {
    argv.emplace_back(a);
  }
  // This completes the trailing -t, which follows -i and so limits the output. Callers append the
  // codec options and then the destination.
  argv.push_back(number(seconds));
  return argv;
}

// The verdict every kind shares: a judged session must keep half the node's
// rate and see the sender's frames.
void judge(SessionResult& r, const SoakNode& node, bool rawFrames) {
  auto add = [&r](const std::string& why) { r.failure += (r.failure.empty() ? "" : "; ") + why; };
  if (r.foreign > 0) add(std::to_string(r.foreign) + " frames neither the sender's nor a card");
  if (r.cardsAfterLive > 0) add(std::to_string(r.cardsAfterLive) + " cards after live frames");
  if (r.changed > r.changedLate) {
    add(std::to_string(r.changed - r.changedLate) + " held buffers rewritten within the hold limit");
  }
  // A buffer taken back is queued again while the reader holds it, so its
  // give-back is refused: one error per such buffer is that rule's.
  if (r.readerErrors > r.changedLate) add(std::to_string(r.readerErrors) + " V4L2 errors");
  if (r.judged && r.rate < node.framesPerSecond / 2.0) add("under half the node's rate");
  // Only raw sessions fill in the live count; for the other kinds it stays 0 and would fail every
  // one of them.
  if (r.judged && rawFrames && r.live == 0) add("no live frame");
}

}  // namespace

const char* describe(ConsumerKind kind) {
  switch (kind) {
    case ConsumerKind::ffmpegRaw:
      return "ffmpeg-raw";
    case ConsumerKind::ffmpegH264:
      return "ffmpeg-h264";
    case ConsumerKind::ffmpegMjpeg:
      return "ffmpeg-mjpeg";
    case ConsumerKind::gstRaw:
      return "gst-pipewiresrc";
    case ConsumerKind::laggingReader:
      return "v4l2-lagging";
    case ConsumerKind::keeper:
      return "keeper";
  }
  // Reached only by a value outside the enum. With no default case, compilers that warn about
  // unhandled enumerators can point out a new kind here.
  return "?";
}

SessionResult SessionRunner::run(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const {
  switch (plan.kind) {
    case ConsumerKind::ffmpegRaw:
    case ConsumerKind::gstRaw:
      return runRawPipe(node, plan, tag);
    case ConsumerKind::ffmpegH264:
    case ConsumerKind::ffmpegMjpeg:
      return runEncoded(node, plan, tag);
    case ConsumerKind::laggingReader:
      return runLaggingReader(node, plan, tag);
    case ConsumerKind::keeper:
      return runKeeper(node, plan);
  }
  return {};
}

SessionResult SessionRunner::runRawPipe(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const {
  const bool ffmpeg = plan.kind == ConsumerKind::ffmpegRaw;
  std::vector<std::string> argv;
  if (ffmpeg) {
    argv = ffmpegReading(node, plan.seconds);
    // Copying into rawvideo on standard output leaves the pixels untouched, which the
    // byte-for-byte comparison below depends on.
    for (const char* a : {"-c:v", "copy", "-f", "rawvideo", "-"}) argv.emplace_back(a);
  } else {
    argv = {"gst-launch-1.0",
            "-q",
            "pipewiresrc",
            "target-object=" + node.name,
            "!",
            "video/x-raw,format=UYVY,width=1280,height=720,framerate=" + std::to_string(node.framesPerSecond) + "/1",
            "!",
            "fdsink",
            "fd=1"};
  }
  // Files are named by the tag alone, so sessions running at once in the same folder need
  // different tags.
  const std::string log = options_.workDir + "/" + tag + ".log";
  const auto start = Clock::now();
  ChildProcess consumer(argv, true, log);
  SessionResult r;
  framelink::Bytes frame(framelink::kFrameBytes);
  std::optional<Clock::time_point> first;
  Clock::time_point last = start;
  const auto hangAt = start + millis(plan.seconds) + kHangAllowance;
  bool hung = false;
  for (;;) {
    const auto now = Clock::now();
    if (plan.killAfter && now >= start + millis(*plan.killAfter)) {
      consumer.kill();
      r.killed = true;
      break;
    }
    // pipewiresrc streams until stopped: it gets the planned seconds from its first frame.
    if (!ffmpeg && first && now >= *first + millis(plan.seconds)) break;
    // Also ends a pipewiresrc that never gives a first frame, since its planned end is counted
    // from that frame.
    if (now >= hangAt) {
      hung = true;
      break;
    }
    if (!consumer.readExactly(frame.data(), frame.size(), 200ms)) {
      // A failed read from a child still running goes round again, so that the kill, planned end
      // and hang times are checked even when no frames come.
      if (!consumer.running()) break;
      continue;
    }
    last = Clock::now();
    if (!first) first = last;
    ++r.frames;
    // Payloads are tried before the card test, so a payload that happens to look like a card still
    // counts as live.
    if (std::find(options_.payloads.begin(), options_.payloads.end(), frame) != options_.payloads.end()) {
      ++r.live;
    } else if (looksLikeCard(frame)) {
      ++r.cards;
      // Cards before the first live frame are accepted; only later ones count against the session.
      if (r.live > 0) ++r.cardsAfterLive;
    } else {
      ++r.foreign;
    }
  }
  if (!r.killed) consumer.stop();
  if (r.killed) {
    // Frames bound one interval fewer than their number: 31 frames with 1 s between first and last
    // give 30 per second. A single frame spans no time and gives 0.
    r.rate = first && last > *first ? (r.frames - 1) / secondsSince(*first, last) : 0;
  } else {
    r.judged = true;
    r.rate = r.frames / plan.seconds;
  }
  judge(r, node, true);
  // The 30 here repeats kHangAllowance, so the two must change together.
  if (hung) r.failure += std::string(r.failure.empty() ? "" : "; ") + "no end " + number(plan.seconds + 30) + " s on";
  // The exit status is checked for ffmpeg alone, which ends by itself after its -t; pipewiresrc is
  // normally stopped from here while still streaming.
  if (ffmpeg && !r.killed && !hung && !exitedCleanly(consumer.exitStatus())) {
    r.failure += std::string(r.failure.empty() ? "" : "; ") + "ffmpeg failed (status " +
                 std::to_string(consumer.exitStatus()) + ", see " + log + ")";
  }
  std::error_code ignored;
  if (r.failure.empty()) fs::remove(log, ignored);
  return r;
}

// The frames never pass through this process, so they are counted from the finished clip and
// cannot be sorted into live, card or foreign. A killed or hung session leaves its count at 0 and
// is not judged on rate.
SessionResult SessionRunner::runEncoded(const SoakNode& node, const SessionPlan& plan, const std::string& tag) const {
  const bool h264 = plan.kind == ConsumerKind::ffmpegH264;
  const std::string clip = options_.workDir + "/" + tag + (h264 ? ".mp4" : ".mkv");
  const std::string log = options_.workDir + "/" + tag + ".log";
  // As a person records: H.264 in MP4, or Motion JPEG in Matroska. Every
  // frame the camera gave is kept (no frames dropped or doubled to a fixed rate).
  auto argv = ffmpegReading(node, plan.seconds);
  if (h264) {
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) argv.emplace_back(a);
  } else {
    for (const char* a : {"-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj422p"}) argv.emplace_back(a);
  }
  // Stamped in the device's microseconds: in frame-rate units two frames a
  // little late and early fall on one stamp, which the encoder refuses.
  for (const char* a : {"-fps_mode", "passthrough", "-enc_time_base", "-1", "-y"}) argv.emplace_back(a);
  argv.push_back(clip);
  const auto start = Clock::now();
  ChildProcess ffmpeg(argv, false, log);
  SessionResult r;
  const auto endAt = plan.killAfter ? start + millis(*plan.killAfter) : start + millis(plan.seconds) + kHangAllowance;
  while (ffmpeg.running() && Clock::now() < endAt) std::this_thread::sleep_for(20ms);
  bool hung = false;
  // Asked again because ffmpeg may have ended before its kill time; it is then judged like a
  // session with no kill planned.
  if (plan.killAfter && ffmpeg.running()) {
    ffmpeg.kill();
    r.killed = true;
  } else if (ffmpeg.running()) {
    hung = true;
    ffmpeg.stop();
  }
  if (!r.killed && !hung) {
    r.judged = true;
    // After an unclean exit the clip is not probed, so the rate stays 0 and the failure names both
    // the low rate and the exit status.
    if (exitedCleanly(ffmpeg.exitStatus())) {
      ChildProcess probe({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", clip},
                         true, log);
      const std::string counted = probe.readAll(60s);
      // Empty or non-numeric probe output reads as 0 frames, which then fails on rate.
      r.frames = std::atoi(counted.c_str());
    }
    r.rate = r.frames / plan.seconds;
  }
  judge(r, node, false);
  auto add = [&r](const std::string& why) { r.failure += (r.failure.empty() ? "" : "; ") + why; };
  if (hung) add("no end " + number(plan.seconds + 30) + " s on");
  if (!r.killed && !hung && !exitedCleanly(ffmpeg.exitStatus())) {
    add("ffmpeg failed (status " + std::to_string(ffmpeg.exitStatus()) + ", see " + log + ")");
  }
  std::error_code ignored;
  // The clip goes whatever the outcome; only the log is kept after a failure.
  fs::remove(clip, ignored);
  if (r.failure.empty()) fs::remove(log, ignored);
  return r;
}

SessionResult SessionRunner::runLaggingReader(const SoakNode& node, const SessionPlan& plan,
                                              const std::string& tag) const {
  auto argv = v4l2Reader(node);
  for (const char* a : {options_.laggingReader.c_str(), "--hold", "4", "--buffers", "8", "--seconds"}) {
    argv.emplace_back(a);
  }
  argv.push_back(number(plan.seconds));
  const std::string log = options_.workDir + "/" + tag + ".log";
  ChildProcess reader(argv, true, log);
  SessionResult r;
  if (plan.killAfter) {
    std::this_thread::sleep_for(millis(*plan.killAfter));
    if (reader.running()) {
      reader.kill();
      r.killed = true;
    }
  }
  std::string said;
  if (!r.killed) {
    said = reader.readAll(millis(plan.seconds) + kHangAllowance);
    // Noted before the stop, after which a hung reader could not be told from one that had ended.
    const bool hung = reader.running();
    reader.stop();
    int early = 0;
    if (std::sscanf(said.c_str(), "frames %d changed %d errors %d early %d", &r.frames, &r.changed, &r.readerErrors,
                    &early) == 4) {
      // For "frames 90 changed 3 errors 2 early 1" this gives 2 late. The verdict then reports the
      // 1 early rewrite but accepts the 2 errors, as they do not exceed the late ones.
      r.changedLate = r.changed - early;
      r.judged = true;
      r.rate = r.frames / plan.seconds;
    } else {
      r.failure = hung ? "no end " + number(plan.seconds + 30) + " s on"
                       : "the reader said \"" + said + "\" (status " + std::to_string(reader.exitStatus()) + ", see " +
                             log + ")";
    }
  }
  const std::string before = r.failure;
  r.failure.clear();
  judge(r, node, false);
  if (!before.empty()) r.failure = before + (r.failure.empty() ? "" : "; " + r.failure);
  std::error_code ignored;
  if (r.failure.empty()) fs::remove(log, ignored);
  return r;
}

// Takes no tag because it writes no files, and skips the shared verdict: the rate is only
// informative, and receiving nothing is the one failure.
SessionResult SessionRunner::runKeeper(const SoakNode& node, const SessionPlan& plan) const {
  SessionResult r;
  {
    velmo::test::KeepingConsumer keeper(node.name, node.framesPerSecond);
    std::this_thread::sleep_for(millis(plan.seconds));
    // Read while the consumer still exists; the end of this block destroys it.
    r.frames = keeper.frames();
  }
  r.rate = r.frames / plan.seconds;
  // It gets buffers until it holds every one its link has; none at all is a
  // node that never served it.
  if (r.frames == 0) r.failure = "got no buffer";
  return r;
}

}  // namespace velmo::soak
