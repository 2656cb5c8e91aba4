// The status card as a camera-using program records it, with the real
// programs and no sender: the whole of "CONNECTING I..." lies inside the
// picture, on both cameras (the plug-in's text once ran two dots past the
// right edge).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestFolders.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kEdge = 16;           // columns at each side that must hold no text
constexpr std::uint8_t kInk = 128;  // luma of the white text's body (black is 16)

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Ink {
  int left = kWidth, right = -1, pixels = 0;
};

// The first frame's luma plane of a 4:2:2 Y4M recording, and where its ink lies.
bool inkOfFirstFrame(const std::string& y4m, Ink* ink, std::string* why) {
  const auto header = y4m.find('\n');
  if (header == std::string::npos || y4m.compare(0, 10, "YUV4MPEG2 ") != 0) return *why = "not a Y4M file", false;
  if (y4m.find(" W1280 H720 ") > header) return *why = "not 1280 x 720: " + y4m.substr(0, header), false;
  const auto frame = y4m.find("FRAME\n", header);
  if (frame == std::string::npos || y4m.size() < frame + 6 + std::size_t{kWidth} * kHeight) {
    return *why = "no whole frame", false;
  }
  const auto* luma = reinterpret_cast<const std::uint8_t*>(y4m.data() + frame + 6);
  for (int row = 0; row < kHeight; ++row) {
    for (int column = 0; column < kWidth; ++column) {
      if (luma[row * kWidth + column] < kInk) continue;
      ++ink->pixels;
      ink->left = std::min(ink->left, column);
      ink->right = std::max(ink->right, column);
    }
  }
  return true;
}

struct CardCase {
  const char* name;
  bool plugIn;
  const char* camera;
};

class CardOnScreen : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardOnScreen, TheConnectingCardsTextLiesWhollyInsideThePicture) {
  const CardCase& c = GetParam();
  // Kept when the test fails, for the programs' logs in it.
  velmo::test::TestFolders folders({.keepOnFailure = true});
  const std::string base = folders.path();
  if (c.plugIn)
    fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, base + "/PlugIns/com.drexwerk.velmovideo.plugin");

  // No sender listens: the link is refused and the camera shows "CONNECTING I...".
  std::unique_ptr<ChildProcess> extension;
  if (!c.plugIn) {
    extension = std::make_unique<ChildProcess>(std::vector<std::string>{VELMO_EXTENSION_PROGRAM}, false,
                                               base + "/extension.log");
    ASSERT_TRUE(velmo::test::eventually([&] { return fs::exists(base + "/velmo/com.Tavick.RoomDevice.camera"); }, 10s))
        << readFile(base + "/extension.log");
  }
  const std::string recording = base + "/card.y4m";
  ChildProcess record({VELMO_CAMERA_PROGRAM, "record", "--frames", "1", "--camera", c.camera, "-o", recording}, false,
                      base + "/record.log");
  ASSERT_TRUE(velmo::test::eventually([&] { return !record.running(); }, 20s)) << readFile(base + "/record.log");
  ASSERT_EQ(record.exitStatus(), 0) << readFile(base + "/record.log");

  Ink ink;
  std::string why;
  ASSERT_TRUE(inkOfFirstFrame(readFile(recording), &ink, &why)) << why;
  EXPECT_GT(ink.pixels, 5000) << "no text on the card";
  EXPECT_GE(ink.left, kEdge) << "text at the left edge";
  EXPECT_LT(ink.right, kWidth - kEdge) << "text runs to the right edge (its last column " << ink.right << ")";
}

const CardCase kCards[] = {
    {"Extension", false, "Camera (Velmo Rooom Device)"},
    {"PlugIn", true, "Camera (Velmo Room Device)"},
};

INSTANTIATE_TEST_SUITE_P(BothCameras, CardOnScreen, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
