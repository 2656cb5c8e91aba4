// The cameras in the applications people use, on a private desktop (session
// bus, X display, desktop portal, PipeWire and WirePlumber): the camera
// extension and the camera plug-in published by velmo-pipewire, then
//  - Chromium reaching them through the portal's Camera interface: both
//    listed by name at 1280 x 720 with their frame rates, a status card while
//    no sender runs, the reference sender's test pattern once it streams, and
//    the cameras' streams stopped once the page is closed;
//  - ffmpeg, an application that only speaks V4L2, through pw-v4l2:
//    /dev/video0 and /dev/video1, each connected to one of the cameras,
//    recorded, frames byte-equal to the sender's.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "tests/desktop/BrowserPage.h"
#include "tests/desktop/DesktopSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolders.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/velmo-sender/TestPattern.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
using velmo::test::eventually;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;
const std::string kExtensionNode = "velmo-camera.com.Tavick.RoomDevice";
const std::string kPlugInNode = "velmo-camera.com.drexwerk.velmovideo";
// The cameras' names, as their devices give them, and their frame rates.
const std::map<std::string, double> kCameras = {{"Camera (Velmo Rooom Device)", 60},
                                                {"Camera (Velmo Room Device)", 30}};

using Frame = std::vector<std::uint8_t>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string output(const std::vector<std::string>& argv, const std::string& log) {
  ChildProcess child(argv, true, log);
  return child.readAll(10s);
}

// The state PipeWire gives the node ("running" while a consumer streams), or empty.
std::string nodeState(const std::string& node, const std::string& log) {
  const std::string dump = output({"pw-dump", "Node"}, log);
  const std::size_t at = dump.find("\"node.name\": \"" + node + "\"");
  if (at == std::string::npos) return "";
  // The node's object: "state" comes before its properties.
  const std::size_t start = dump.rfind("\"state\": \"", at);
  if (start == std::string::npos) return "";
  const std::size_t value = start + 10;
  return dump.substr(value, dump.find('"', value) - value);
}

// The node's object.serial, which PIPEWIRE_V4L2_TARGET takes, or empty.
std::string nodeSerial(const std::string& node, const std::string& log) {
  const auto dump = nlohmann::json::parse(output({"pw-dump", "Node"}, log), nullptr, false);
  if (!dump.is_array()) return "";
  for (const auto& object : dump) {
    const auto& props = object["info"]["props"];
    if (props.is_object() && props.value("node.name", "") == node && props.contains("object.serial")) {
      return std::to_string(props["object.serial"].get<long long>());
    }
  }
  return "";
}

const velmo::sender::TestPattern& testPattern() {
  static const velmo::sender::TestPattern pattern;  // rendered once: it is large
  return pattern;
}

// The stamp's counter and the sender's frame for it, if `frame` carries a stamp.
std::optional<std::pair<std::uint32_t, Frame>> sendersFrameFor(const Frame& frame) {
  const auto stamp = velmo::camera::FrameStamp::decode2vuy(frame);
  if (!stamp) return std::nullopt;
  auto expected = testPattern().render(stamp->frameCounter);
  stamp->encode2vuy(expected);
  return std::pair{stamp->frameCounter, std::move(expected)};
}

// A frame as the reference sender sent it: its test pattern for the
// stamp's counter, with that stamp.
bool isSendersFrame(const Frame& frame) {
  const auto expected = sendersFrameFor(frame);
  return expected && expected->second == frame;
}

// A frame that shows one of the sender's frames down to some row and a later
// one below it, as a reader gets that is still reading a buffer when
// PipeWire has handed it back to the node for the next picture (which it
// does, in copy and zero-copy alike, whatever V4L2 says of held buffers).
bool isTornBetweenSendersFrames(const Frame& frame) {
  const auto sent = sendersFrameFor(frame);
  if (!sent) return false;
  const auto& [counter, expected] = *sent;
  const std::size_t row = 2 * kWidth, height = kHeight;
  std::size_t tear = 0;
  while (tear < height &&
         std::equal(frame.begin() + tear * row, frame.begin() + (tear + 1) * row, expected.begin() + tear * row)) {
    ++tear;
  }
  // The row being written when the reader passed may be part old, part new.
  const std::size_t below = tear + 1;
  if (tear < velmo::camera::FrameStamp::kStampRows || below >= height) return false;
  for (std::uint32_t later = counter + 1; later <= counter + 60; ++later) {
    const auto newer = testPattern().render(later);
    if (std::equal(frame.begin() + below * row, frame.end(), newer.begin() + below * row)) return true;
  }
  return false;
}

// The colour (8-bit R, G, B) of pixel x, y of a '2vuy' picture, by BT.601 in
// limited range, as browsers convert camera pictures.
std::array<int, 3> rgbAt(const Frame& uyvy, int x, int y) {
  const std::size_t pair = static_cast<std::size_t>(y) * 2 * kWidth + static_cast<std::size_t>(x / 2) * 4;
  const double u = uyvy[pair] - 128.0, v = uyvy[pair + 2] - 128.0;
  const double luma = 1.164 * (uyvy[pair + 1 + 2 * (x % 2)] - 16.0);
  auto clamp = [](double c) { return static_cast<int>(std::clamp(c + 0.5, 0.0, 255.0)); };
  return {clamp(luma + 1.596 * v), clamp(luma - 0.392 * u - 0.813 * v), clamp(luma + 2.017 * u)};
}

// Points of the pattern (below the stamp) away from any edge: all pixels
// within 6 of them have nearly its colour in `expected`, so that the
// browser's scaling of the chroma cannot blur another colour in.
bool awayFromEdges(const Frame& expected, int x, int y) {
  const auto colour = rgbAt(expected, x, y);
  for (int dy = -6; dy <= 6; ++dy) {
    for (int dx = -6; dx <= 6; ++dx) {
      const auto near = rgbAt(expected, x + dx, y + dy);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(near[c] - colour[c]) > 4) return false;
      }
    }
  }
  return true;
}

class DesktopCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& missing :
         {velmo::test::DesktopSession::missingPrograms(),
          std::string(std::system("command -v pw-dump >/dev/null") == 0 ? "" : "not installed: pw-dump")}) {
      if (!missing.empty()) GTEST_SKIP() << "the desktop cannot start here: " << missing;
    }
    ASSERT_EQ(::mkdir((base_ + "/home").c_str(), 0700), 0);
    fs::copy(VELMO_PLUGIN_BUNDLE_PATH, folders_.plugIns() + "/com.drexwerk.velmovideo.plugin",
             fs::copy_options::recursive);
    // The desktop session sets the rest of the environment, as a desktop would.
    folders_.set("VELMO_PLATFORM_RUNTIME_DIR", folders_.runtime());
    folders_.set("VELMO_PLATFORM_PLUGINS_DIR", folders_.plugIns());
    session_ = std::make_unique<velmo::test::DesktopSession>(base_ + "/xdg", base_ + "/home", base_ + "/session.log");
    std::string why;
    if (!session_->start(&why)) GTEST_SKIP() << "the desktop cannot start here: " << why;

    extension_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_EXTENSION_PROGRAM}, false,
                                                base_ + "/extension.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(base_ + "/velmo/com.Tavick.RoomDevice.camera"); }, 10s))
        << readFile(base_ + "/extension.log");
    bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_PIPEWIRE_PROGRAM}, false,
                                             base_ + "/velmo-pipewire.log");
    ASSERT_TRUE(eventually(
        [&] {
          return !nodeState(kExtensionNode, base_ + "/dump.log").empty() &&
                 !nodeState(kPlugInNode, base_ + "/dump.log").empty();
        },
        20s))
        << readFile(base_ + "/velmo-pipewire.log");
  }
  void TearDown() override {
    page_.reset();
    sender_.reset();
    bridge_.reset();
    extension_.reset();
    session_.reset();
  }
  void startSender() {
    sender_ = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_SENDER_PROGRAM, "--quiet", "--rate", "60"},
                                             false, base_ + "/sender.log");
  }
  std::string logs() {
    return "\n--- velmo-pipewire:\n" + readFile(base_ + "/velmo-pipewire.log") + "\n--- page driver:\n" +
           readFile(base_ + "/page.log");
  }

  // Kept when the test fails, for the programs' logs in it.
  velmo::test::TestFolders folders_{{.keepOnFailure = true, .setEnvironment = false}};
  const std::string base_ = folders_.path();
  std::unique_ptr<velmo::test::DesktopSession> session_;
  std::unique_ptr<ChildProcess> extension_, bridge_, sender_;
  std::unique_ptr<velmo::test::BrowserPage> page_;
};

TEST_F(DesktopCameras, ChromiumListsOpensAndShowsBothCamerasThroughThePortal) {
  if (const auto missing = velmo::test::BrowserPage::missingParts(); !missing.empty()) {
    GTEST_SKIP() << "the browser cannot run here: " << missing;
  }
  page_ = std::make_unique<velmo::test::BrowserPage>(base_, base_ + "/page.log");
  // Chromium lists the portal's cameras once the portal has seen PipeWire's nodes.
  nlohmann::json cameras;
  ASSERT_TRUE(eventually(
      [&] {
        cameras = page_->command("open");
        return cameras.is_array() && cameras.size() == kCameras.size();
      },
      30s))
      << cameras.dump() << logs();
  std::set<std::string> listed;
  for (const auto& camera : cameras) {
    const std::string label = camera.value("label", "");
    listed.insert(label);
    ASSERT_EQ(kCameras.count(label), 1u) << "an unknown camera: " << camera.dump();
    EXPECT_EQ(camera.value("width", 0), kWidth) << label;
    EXPECT_EQ(camera.value("height", 0), kHeight) << label;
    EXPECT_DOUBLE_EQ(camera.value("frameRate", 0.0), kCameras.at(label)) << label;
  }
  EXPECT_EQ(listed.size(), kCameras.size()) << cameras.dump();
  EXPECT_EQ(nodeState(kExtensionNode, base_ + "/dump.log"), "running");
  EXPECT_EQ(nodeState(kPlugInNode, base_ + "/dump.log"), "running");

  // Points spread over the picture below the stamp.
  std::vector<std::pair<int, int>> points;
  std::string sampleCommand = "sample";
  for (int y = 40; y < kHeight - 20; y += 47) {
    for (int x = 20; x < kWidth - 20; x += 61) {
      points.emplace_back(x, y);
      // Appended piece by piece: GCC 12 reports a false -Wrestrict for
      // `" " + std::string&&` at -O2 and above.
      sampleCommand.append(" ").append(std::to_string(x)).append(",").append(std::to_string(y));
    }
  }

  // No sender yet: each camera shows its status card, white text on black.
  nlohmann::json frames;
  ASSERT_TRUE(eventually(
      [&] {
        frames = page_->command(sampleCommand);
        if (!frames.is_array() || frames.size() != kCameras.size()) return false;
        return std::all_of(frames.begin(), frames.end(), [](const auto& f) {
          return f["counter"].is_null() && f.value("blackShare", 0.0) > 0.9 && f.value("whiteShare", 0.0) > 0.002;
        });
      },
      20s))
      << frames.dump().substr(0, 2000) << logs();

  // The sender streams: each camera shows its test pattern, pixel for pixel
  // within the browser's conversion.
  startSender();
  ASSERT_TRUE(eventually(
      [&] {
        frames = page_->command(sampleCommand);
        return frames.is_array() && frames.size() == kCameras.size() &&
               std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f["counter"].is_number(); });
      },
      30s))
      << frames.dump().substr(0, 2000) << logs();
  for (const auto& frame : frames) {
    const std::string label = frame.value("label", "");
    const auto expected = testPattern().render(frame["counter"].get<std::uint32_t>());
    int compared = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto [x, y] = points[i];
      if (!awayFromEdges(expected, x, y)) continue;
      ++compared;
      const auto want = rgbAt(expected, x, y);
      const auto got = frame["pixels"][i];
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(got[c].get<int>(), want[c], 16) << label << " at " << x << "," << y << " channel " << c;
      }
    }
    EXPECT_GE(compared, 100) << label << ": too few points away from the pattern's edges";
  }

  // Closing the page stops both cameras' streams.
  EXPECT_EQ(page_->command("close").value("closed", false), true);
  EXPECT_TRUE(eventually([&] { return nodeState(kExtensionNode, base_ + "/dump.log") != "running"; }, 15s));
  EXPECT_TRUE(eventually([&] { return nodeState(kPlugInNode, base_ + "/dump.log") != "running"; }, 15s));
}

TEST_F(DesktopCameras, FfmpegThroughPwV4l2RecordsEachCameraByteForByte) {
  for (const char* program : {"pw-v4l2", "ffmpeg"}) {
    if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "V4L2 applications cannot run here: " << program
                   << " is not installed (scripts/install-deps installs it)";
    }
  }
  startSender();
  // pw-v4l2 connects every device to the node whose serial
  // PIPEWIRE_V4L2_TARGET gives (else to the session manager's default
  // camera): one device for each camera.
  const std::vector<std::pair<std::string, std::string>> devices = {{"/dev/video0", kExtensionNode},
                                                                    {"/dev/video1", kPlugInNode}};
  auto consumersOf = [&](const std::string& node) {
    const std::string log = readFile(base_ + "/velmo-pipewire.log");
    const std::string line = node + ": a consumer started";
    int count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  for (const auto& [device, node] : devices) {
    const std::string other = node == kExtensionNode ? kPlugInNode : kExtensionNode;
    const int before = consumersOf(node), otherBefore = consumersOf(other);
    const std::string file = base_ + "/recording" + device.substr(10) + ".uyvy";
    const std::string serial = nodeSerial(node, base_ + "/dump.log");
    ASSERT_FALSE(serial.empty()) << node;
    ChildProcess ffmpeg({"env",
                         "PIPEWIRE_V4L2_TARGET=" + serial,
                         "pw-v4l2",
                         "ffmpeg",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-f",
                         "v4l2",
                         "-input_format",
                         "uyvy422",
                         "-video_size",
                         "1280x720",
                         "-i",
                         device,
                         "-frames:v",
                         "40",
                         "-f",
                         "rawvideo",
                         "-y",
                         file},
                        false, base_ + "/ffmpeg.log");
    ASSERT_TRUE(eventually([&] { return !ffmpeg.running(); }, 60s)) << device << readFile(base_ + "/ffmpeg.log");
    ASSERT_EQ(ffmpeg.exitStatus(), 0) << device << readFile(base_ + "/ffmpeg.log");
    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), 40 * kFrameBytes) << device;
    // Once the first of the sender's frames arrived, every frame is one of the sender's.
    int senders = 0, torn = 0, others = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kFrameBytes) {
      const Frame frame(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + kFrameBytes));
      if (isSendersFrame(frame)) {
        ++senders;
      } else if (senders > 0) {
        ++(isTornBetweenSendersFrames(frame) ? torn : others);
      }
    }
    EXPECT_GE(senders, 30) << device;
    EXPECT_EQ(others, 0) << device << ": frames not the sender's after its first";
    // A reader that falls far behind (a loaded machine) may read a buffer
    // already rewritten; more than a few such frames would mean the node
    // rewrites buffers early.
    EXPECT_LE(torn, 2) << device << ": frames torn between two of the sender's";
    EXPECT_GT(consumersOf(node), before) << device << " did not record " << node;
    EXPECT_EQ(consumersOf(other), otherBefore) << device << " recorded " << other;
  }
}

}  // namespace
