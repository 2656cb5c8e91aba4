// The formats a node offers, asked for by real consumers on a private
// PipeWire graph with the reference sender on 127.0.0.1:8001 and the
// extension's camera (60 fps), and for pipewiresrc also the plug-in's camera
// (30 fps, loaded here): GStreamer's pipewiresrc with caps, and ffmpeg
// reading the node as a V4L2 device through pw-v4l2. Each received frame must
// be, byte for byte, the node's conversion of one of the sender's frames
// (MJPG included: the same library at the same quality makes the same
// bytes), at about the asked rate; a format the node does not offer must
// fail where the consumer can see it, and be named in the node's log.
//
// Each case has a graph of its own: pw-v4l2 0.3.65 gives a V4L2 program the
// format the node last streamed, whatever it asks for.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tests/support/Eventually.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/FrameConverter.h"
#include "tools/velmo-pipewire/PlugInCameraSource.h"
#include "tools/velmo-pipewire/ServiceCameraSource.h"
#include "tools/velmo-pipewire/VideoMode.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::pipewire::FrameConverter;
using velmo::pipewire::PixelFormat;
using velmo::pipewire::VideoMode;
using velmo::test::ChildProcess;
using velmo::test::eventually;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kNode = "velmo-camera.com.Tavick.RoomDevice";
constexpr const char* kPlugInNode = "velmo-camera.com.drexwerk.velmovideo";
constexpr int kCameraFps = 60;
constexpr int kPlugInFps = 30;
constexpr int kSeconds = 3;
// The share of a mode's rate a consumer must get. The conversions run in the
// node's own code, which a sanitizer slows several times over (ThreadSanitizer
// brings a 640 x 480 conversion down to about 12 frames/s): there the tests
// check that frames keep coming, whole and right, not the rate.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kRateShare = 0.1;
#else
constexpr double kRateShare = 0.75;
#endif

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The sender's frames: smooth, each unlike the others, so that every mode
// tells them apart and MJPG makes pictures of ordinary size.
framelink::Bytes senderFrame(int seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t y = 0; y < 720; ++y) {
    for (std::size_t x = 0; x < 1280; x += 2) {
      std::uint8_t* p = &bytes[y * 2560 + x * 2];
      p[0] = static_cast<std::uint8_t>(64 + (x / 8 + seed * 40) % 128);  // Cb
      p[1] = static_cast<std::uint8_t>(16 + (x + y + seed * 50) % 220);  // Y'0
      p[2] = static_cast<std::uint8_t>(64 + (y / 4 + seed * 30) % 128);  // Cr
      p[3] = static_cast<std::uint8_t>(16 + (x + 1 + y + seed * 50) % 220);
    }
  }
  return bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JPEG pictures one after another in `data`, each from its SOI marker
// to its EOI: header segments skipped by their lengths, the entropy-coded
// data scanned for the first marker that is neither a stuffed 0xFF nor a
// restart. Whatever does not parse ends the list.
std::vector<Bytes> splitJpegs(const std::string& data) {
  std::vector<Bytes> pictures;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  while (at + 4 <= data.size() && byte(at) == 0xFF && byte(at + 1) == 0xD8) {
    std::size_t i = at + 2;
    bool ended = false;
    while (i + 4 <= data.size() && byte(i) == 0xFF && !ended) {
      const std::uint8_t marker = byte(i + 1);
      const std::size_t length = (std::size_t{byte(i + 2)} << 8) | byte(i + 3);
      i += 2 + length;
      if (marker != 0xDA) continue;
      // Start of scan: entropy-coded data up to the next real marker.
      while (i + 1 < data.size()) {
        if (byte(i) == 0xFF && byte(i + 1) != 0x00 && !(byte(i + 1) >= 0xD0 && byte(i + 1) <= 0xD7)) break;
        ++i;
      }
      if (i + 1 < data.size() && byte(i + 1) == 0xD9) {
        i += 2;
        ended = true;
      } else {
        break;
      }
    }
    if (!ended) break;
    pictures.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(i));
    at = i;
  }
  return pictures;
}

// What a consumer received, sorted out against the frames it should get.
struct Received {
  int live = 0;            // a conversion of one of the sender's frames, byte for byte
  int before = 0;          // anything before the first of them (status cards while the camera links)
  int othersAfter = 0;     // anything else after it: torn, stale, or wrongly converted
  int wrongSize = 0;       // raw frames of another size than the mode's
  std::string firstOther;  // what the first of those looked like
};

Received sortOut(const std::vector<Bytes>& frames, const std::vector<Bytes>& expected, std::size_t rawSize) {
  Received r;
  for (const Bytes& frame : frames) {
    if (rawSize != 0 && frame.size() != rawSize) ++r.wrongSize;
    if (std::find(expected.begin(), expected.end(), frame) != expected.end()) {
      ++r.live;
    } else if (r.live == 0) {
      ++r.before;
    } else {
      if (r.othersAfter++ == 0) r.firstOther = std::to_string(frame.size()) + " bytes";
    }
  }
  return r;
}

// One graph, the sender and the bridge of one camera, for one case: the
// extension's (its program and camera service) or the plug-in's (loaded
// into this process from the plug-ins folder, as velmo-pipewire does).
class Rig {
 public:
  explicit Rig(bool plugIn = false) : plugIn_(plugIn), node_(plugIn ? kPlugInNode : kNode) {}

  bool start(std::string* skip, std::string* failure) {
    if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
      *skip = "PipeWire cannot start here: " + missing;
      return false;
    }
    std::string why;
    base_ = velmo::test::makePlugInTestHome("velmo-pipewire-formats", VELMO_PLUGIN_BUNDLE_PATH, &why);
    if (base_.empty()) {
      *failure = why;
      return false;
    }
    unsetenv("PIPEWIRE_V4L2_TARGET");
    graph_ = std::make_unique<velmo::test::PipeWireGraph>(base_ + "/xdg", base_ + "/graph.log");
    if (!graph_->start(&why)) {
      *skip = "PipeWire cannot start here: " + why;
      return false;
    }
    for (int seed = 1; seed <= 4; ++seed) payloads_.push_back(senderFrame(seed));
    velmo::sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = payloads_;
    options.loopPayloads = true;
    options.framesPerSecond = plugIn_ ? kPlugInFps : kCameraFps;
    sender_ = std::make_unique<velmo::sender::ReferenceSender>(options);
    if (!sender_->start(&why)) {
      *failure = why;
      return false;
    }
    velmo::pipewire::CameraBridge::Options bridgeOptions;
    bridgeOptions.nodeName = node_;
    bridgeOptions.log = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
    if (plugIn_) {
      loader_ = std::make_unique<cmio::PlugInLoader>();
      loader_->loadFolder(cmio::PlugInLoader::plugInsFolder());
      const auto cameras = loader_->cameras();
      if (cameras.size() != 1) {
        *failure = "the plug-ins folder should give one camera, not " + std::to_string(cameras.size());
        return false;
      }
      source_ = std::make_unique<velmo::pipewire::PlugInCameraSource>(cameras.front());
    } else {
      extension_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_EXTENSION_PROGRAM}, false,
                                                  base_ + "/extension.log");
      source_ = std::make_unique<velmo::pipewire::ServiceCameraSource>(velmo::pipewire::ServiceCameraSource::Options{});
    }
    bridge_ = std::make_unique<velmo::pipewire::CameraBridge>(*source_, bridgeOptions);
    thread_ = std::thread([this] { bridge_->run(); });
    if (!eventually([&] { return bridge_->nodeId().has_value(); }, 20s)) {
      *failure = "the node was not published\n" + log();
      return false;
    }
    return true;
  }

  ~Rig() {
    if (bridge_) {
      bridge_->requestStop();
      if (thread_.joinable()) thread_.join();
    }
    bridge_.reset();
    source_.reset();
    loader_.reset();
    extension_.reset();
    graph_.reset();
    if (sender_) sender_->stop();
    std::error_code ignored;
    if (!base_.empty() && keepFolder_ == false) fs::remove_all(base_, ignored);
  }

  // The frames a consumer of `mode` must get: the node's conversion of
  // each of the sender's frames.
  std::vector<Bytes> expectedFrames(const VideoMode& mode) const {
    std::vector<Bytes> frames;
    std::string why;
    auto converter = FrameConverter::create(mode, &why);
    if (!converter) return frames;
    for (const auto& payload : payloads_) {
      Bytes out(converter->maxFrameSize());
      const std::size_t written = converter->convert(payload.data(), 2560, out.data(), out.size());
      if (written == 0) return {};
      out.resize(written);
      frames.push_back(std::move(out));
    }
    return frames;
  }

  // The node's object.serial, which PIPEWIRE_V4L2_TARGET takes.
  std::string serial() {
    ChildProcess dump({"pw-dump", "Node"}, true, base_ + "/dump.log");
    const auto objects = nlohmann::json::parse(dump.readAll(10s), nullptr, false);
    if (!objects.is_array()) return "";
    for (const auto& object : objects) {
      const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.is_object() && props.value("node.name", "") == node_ && props.contains("object.serial")) {
        return std::to_string(props["object.serial"].get<long long>());
      }
    }
    return "";
  }

  bool logHas(const std::string& text) {
    std::lock_guard guard(logLock_);
    return std::any_of(log_.begin(), log_.end(), [&](const auto& line) { return line.find(text) != line.npos; });
  }

  std::string log() {
    std::lock_guard guard(logLock_);
    std::string text = "bridge log:";
    for (const auto& line : log_) text += "\n  " + line;
    return text + "\n(files in " + base_ + ")";
  }

  const std::string& base() const { return base_; }
  void keepFolder() { keepFolder_ = true; }

 private:
  const bool plugIn_;
  const std::string node_;
  std::string base_;
  bool keepFolder_ = false;
  std::unique_ptr<velmo::test::PipeWireGraph> graph_;
  std::vector<framelink::Bytes> payloads_;
  std::unique_ptr<velmo::sender::ReferenceSender> sender_;
  std::unique_ptr<ChildProcess> extension_;
  std::unique_ptr<cmio::PlugInLoader> loader_;  // outlives the source, which borrows its camera
  std::unique_ptr<velmo::pipewire::CameraSource> source_;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge_;
  std::thread thread_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

struct Case {
  const char* what;               // the consumer's own terms: caps, or ffmpeg's options
  std::optional<VideoMode> mode;  // what the node should send; none: it must refuse
  const char* refusal = "";       // for a refusal, what the node's log names
};

// ---- GStreamer's pipewiresrc -------------------------------------------

struct PipeWireSrcCase : Case {
  std::vector<std::string> caps;  // the caps filter after pipewiresrc, as gst-launch's arguments
  bool plugIn = false;            // the plug-in's camera (30 fps) instead of the extension's
};

TEST(NodeFormats, PipeWireSrcGetsEveryKindOfModeWholeAtItsRateAndAClearErrorForOthers) {
  for (const char* program : {"gst-launch-1.0"}) {
    if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
  }
  const PipeWireSrcCase cases[] = {
      {{"RGB", std::nullopt, "(raw RGB)"}, {"video/x-raw,format=RGB"}},
      {{"YUY2 320x240", std::nullopt, "YUY2 320x240"}, {"video/x-raw,format=YUY2,width=320,height=240"}},
      {{"YUY2 640x480", VideoMode{PixelFormat::yuy2, 640, 480, 60}},
       {"video/x-raw,format=YUY2,width=640,height=480,framerate=60/1"}},
      {{"NV12 1280x720 at 30", VideoMode{PixelFormat::nv12, 1280, 720, 30}},
       {"video/x-raw,format=NV12,width=1280,height=720,framerate=30/1"}},
      {{"I420 640x360", VideoMode{PixelFormat::i420, 640, 360, 60}},
       {"video/x-raw,format=I420,width=640,height=360,framerate=60/1"}},
      {{"UYVY 640x480 at 30", VideoMode{PixelFormat::uyvy, 640, 480, 30}},
       {"video/x-raw,format=UYVY,width=640,height=480,framerate=30/1"}},
      {{"MJPG 1280x720 at 30", VideoMode{PixelFormat::mjpg, 1280, 720, 30}},
       {"image/jpeg,width=1280,height=720,framerate=30/1"}},
      {{"MJPG 640x360", VideoMode{PixelFormat::mjpg, 640, 360, 60}}, {"image/jpeg,width=640,height=360"}},
      // The plug-in's camera runs at 30: its node offers that rate only.
      {{"plug-in YUY2 640x480", VideoMode{PixelFormat::yuy2, 640, 480, 30}},
       {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"},
       true},
      {{"plug-in MJPG 1280x720", VideoMode{PixelFormat::mjpg, 1280, 720, 30}},
       {"image/jpeg,width=1280,height=720"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.plugIn);
    std::string skip, failure;
    if (!rig.start(&skip, &failure)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << failure;
    }
    const std::string gstLog = rig.base() + "/gst.log";
    // Quiet, so that only frames go to standard output, unless the
    // pipeline's errors are wanted (quiet keeps them back too).
    std::vector<std::string> argv{"gst-launch-1.0", c.mode ? "-q" : "-m", "pipewiresrc",
                                  std::string("target-object=") + (c.plugIn ? kPlugInNode : kNode), "!"};
    argv.insert(argv.end(), c.caps.begin(), c.caps.end());
    argv.insert(argv.end(), {"!", "fdsink", "fd=1"});
    ChildProcess gst(argv, true, gstLog);

    if (!c.mode) {
      // The consumer fails with an error and never plays. Most often it is
      // told why by the node, which names what it asked for; pipewiresrc may
      // also give up on its own before a link is tried, which is as clear to
      // its user. Either way it must not wait in PAUSED for ever.
      constexpr const char* kTold = "the camera offers no format the consumer asked for";
      std::string said;
      const bool ended = eventually(
          [&] {
            said += gst.readAll(200ms);
            return (said + readFile(gstLog)).find(kTold) != std::string::npos || !gst.running();
          },
          30s);
      said += gst.readAll(200ms) + readFile(gstLog);
      EXPECT_TRUE(ended) << "pipewiresrc neither failed nor was told: " << said << "\n" << rig.log();
      if (said.find(kTold) != std::string::npos) {
        EXPECT_TRUE(rig.logHas("cannot be linked")) << rig.log();
        EXPECT_TRUE(rig.logHas(c.refusal)) << rig.log();
      } else {
        EXPECT_TRUE(said.find("ERROR") != std::string::npos ||
                    said.find("Failed to set pipeline to PAUSED") != std::string::npos)
            << "pipewiresrc ended without an error: " << said;
      }
      EXPECT_EQ(said.find("Setting pipeline to PLAYING"), std::string::npos) << said;
      if (HasFailure()) rig.keepFolder();
      continue;
    }
    // What pipewiresrc writes, in small pieces, each with when it came; for
    // kSeconds after the first.
    constexpr std::size_t kPiece = 4096;
    std::string data;
    std::vector<std::chrono::steady_clock::time_point> arrived;  // of each piece
    std::uint8_t piece[kPiece];
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    std::optional<std::chrono::steady_clock::time_point> until;
    while (std::chrono::steady_clock::now() < (until ? *until : giveUp)) {
      if (!gst.readExactly(piece, kPiece, 1s)) {
        if (!gst.running()) break;
        continue;
      }
      data.append(reinterpret_cast<const char*>(piece), kPiece);
      arrived.push_back(std::chrono::steady_clock::now());
      if (!until) until = arrived.back() + std::chrono::seconds(kSeconds);
    }
    gst.stop();
    ASSERT_FALSE(data.empty()) << "no frame; pipewiresrc said: " << readFile(gstLog) << "\n" << rig.log();
    const auto layout = velmo::pipewire::frameLayout(*c.mode);
    std::vector<Bytes> received;
    std::vector<std::chrono::steady_clock::time_point> times;  // when each frame was whole
    if (layout.variableSize) {
      received = splitJpegs(data);
    } else {
      for (std::size_t at = 0; at + layout.frameSize <= data.size(); at += layout.frameSize) {
        received.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(at + layout.frameSize));
      }
    }
    std::size_t end = 0;
    for (const Bytes& frame : received) {
      end += frame.size();
      times.push_back(arrived[(end - 1) / kPiece]);
    }
    const auto expected = rig.expectedFrames(*c.mode);
    ASSERT_FALSE(expected.empty());
    const Received r = sortOut(received, expected, layout.variableSize ? 0 : layout.frameSize);
    EXPECT_EQ(r.othersAfter, 0) << "frames that are no conversion of the sender's, the first " << r.firstOther << "\n"
                                << rig.log();
    EXPECT_EQ(r.wrongSize, 0) << "of " << received.size() << " frames\n" << rig.log();
    ASSERT_GE(r.live, 2) << received.size() << " frames, " << r.before << " before the sender's\n" << rig.log();
    // The rate from the first of the sender's frames to the last frame,
    // as written: within a quarter of the mode's (kRateShare below it under
    // a sanitizer), so 30 fps is half the camera's 60.
    const std::size_t first = static_cast<std::size_t>(r.before);
    ASSERT_GT(times.size(), first + 1);
    const double span = std::chrono::duration<double>(times.back() - times[first]).count();
    const double rate = static_cast<double>(received.size() - first - 1) / span;
    EXPECT_GT(rate, c.mode->fps * kRateShare) << r.live << " frames in " << span << " s\n" << rig.log();
    EXPECT_LT(rate, c.mode->fps * 1.25) << r.live << " frames in " << span << " s\n" << rig.log();
    if (c.mode->format == PixelFormat::mjpg) {
      // And it is a JPEG picture of the asked size.
      tjhandle decoder = tjInitDecompress();
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      const Bytes& last = received.back();
      EXPECT_EQ(tjDecompressHeader3(decoder, last.data(), static_cast<unsigned long>(last.size()), &width, &height,
                                    &subsampling, &colorspace),
                0);
      EXPECT_EQ(width, static_cast<int>(c.mode->width));
      EXPECT_EQ(height, static_cast<int>(c.mode->height));
      tjDestroy(decoder);
    }
    if (HasFailure()) rig.keepFolder();
  }
}

// ---- ffmpeg through pw-v4l2 ----------------------------------------------

struct V4l2Case : Case {
  std::vector<std::string> options;  // ffmpeg's input options
  // What ffmpeg must say: pw-v4l2 0.3.65 does not let a program set the
  // rate (VIDIOC_S_PARM answers with the current one), so a program that
  // asks for 30 fps is told the camera's 60 and gets those.
  const char* says = "";
};

TEST(NodeFormats, V4l2ProgramsGetTheFormatSizeAndRateTheyAskFor) {
  for (const char* program : {"pw-v4l2", "ffmpeg"}) {
    if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
  }
  const V4l2Case cases[] = {
      {{"yuyv422 640x480", VideoMode{PixelFormat::yuy2, 640, 480, 60}},
       {"-input_format", "yuyv422", "-video_size", "640x480"}},
      {{"mjpeg 1280x720", VideoMode{PixelFormat::mjpg, 1280, 720, 60}},
       {"-input_format", "mjpeg", "-video_size", "1280x720"}},
      {{"nv12 640x360", VideoMode{PixelFormat::nv12, 640, 360, 60}},
       {"-input_format", "nv12", "-video_size", "640x360"}},
      {{"yuv420p 1280x720", VideoMode{PixelFormat::i420, 1280, 720, 60}},
       {"-input_format", "yuv420p", "-video_size", "1280x720"}},
      {{"mjpeg 640x480 asking 30 fps", VideoMode{PixelFormat::mjpg, 640, 480, 60}},
       {"-input_format", "mjpeg", "-video_size", "640x480", "-framerate", "30"},
       "The driver changed the time per frame from 1/30 to 1/60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    std::string skip, failure;
    if (!rig.start(&skip, &failure)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << failure;
    }
    const std::string serial = rig.serial();
    ASSERT_FALSE(serial.empty()) << rig.log();
    const bool mjpg = c.mode->format == PixelFormat::mjpg;
    const std::string out = rig.base() + (mjpg ? "/out.mjpeg" : "/out.raw");
    std::vector<std::string> argv{"env",          "PIPEWIRE_V4L2_TARGET=" + serial,
                                  "pw-v4l2",      "ffmpeg",
                                  "-hide_banner", "-nostdin",
                                  "-loglevel",    "info",
                                  "-f",           "v4l2"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-i", "/dev/video0", "-t", std::to_string(kSeconds), "-c:v", "copy", "-f",
                             mjpg ? "mjpeg" : "rawvideo", "-y", out});
    ChildProcess ffmpeg(argv, true, rig.base() + "/ffmpeg.log");
    ffmpeg.readAll(60s);
    ffmpeg.stop();
    const std::string said = readFile(rig.base() + "/ffmpeg.log");
    EXPECT_EQ(ffmpeg.exitStatus(), 0) << said << "\n" << rig.log();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("The V4L2 driver changed the video"), std::string::npos) << said;

    const std::string data = readFile(out);
    const auto layout = velmo::pipewire::frameLayout(*c.mode);
    std::vector<Bytes> received;
    if (mjpg) {
      received = splitJpegs(data);
    } else {
      for (std::size_t at = 0; at + layout.frameSize <= data.size(); at += layout.frameSize) {
        received.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(at + layout.frameSize));
      }
      EXPECT_EQ(data.size() % layout.frameSize, 0u) << "a recording of another frame size: " << data.size();
    }
    const Received r = sortOut(received, rig.expectedFrames(*c.mode), 0);
    EXPECT_EQ(r.othersAfter, 0) << "frames that are no conversion of the sender's, the first " << r.firstOther << "\n"
                                << rig.log();
    EXPECT_GT(r.live, 0) << received.size() << " frames\n" << rig.log();
    // ffmpeg records kSeconds of the camera's timestamps: the frames that
    // came in them, within a quarter of the asked rate.
    // An MJPG frame of 1280 x 720 takes the encoder about 3 ms: on a loaded
    // machine it may fall behind 60 fps, and there half the rate is what is
    // asked of it (and kRateShare under a sanitizer).
    const int frames = static_cast<int>(received.size());
    const bool heavyEncode = mjpg && c.mode->width == 1280;
    const double share = std::min(kRateShare, heavyEncode ? 0.5 : 0.75);
    EXPECT_GT(frames, c.mode->fps * kSeconds * share) << rig.log();
    EXPECT_LT(frames, c.mode->fps * kSeconds * 5 / 4) << rig.log();
    if (HasFailure()) rig.keepFolder();
  }
}

}  // namespace
