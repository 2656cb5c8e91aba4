// Which cameras velmo-pipewire publishes, and under which node names.

#include "tools/velmo-pipewire/CameraChoice.h"

#include <gtest/gtest.h>

namespace {

using velmo::pipewire::chooseCameras;
using velmo::pipewire::parsePipeWireCommandLine;
using velmo::pipewire::PlugInCameraEntry;

// The name differs by one letter from the one the service's camera bears in the other tests,
// "Camera (Velmo Rooom Device)" with three o's. The cases below rely on that difference.
const std::vector<PlugInCameraEntry> kOnePlugIn = {{"Camera (Velmo Room Device)", 259, "com.drexwerk.velmovideo"}};

// Parses arguments that are expected to be valid. A parse error is recorded as a failure, and the
// default line returned then lets the test carry on without dereferencing an empty optional.
velmo::pipewire::PipeWireCommandLine lineOf(const std::vector<std::string>& arguments) {
  std::string error;
  auto line = parsePipeWireCommandLine(arguments, &error);
  EXPECT_TRUE(line) << error;
  return line.value_or(velmo::pipewire::PipeWireCommandLine{});
}

TEST(CameraChoice, WithoutACameraEveryCameraGetsItsOwnNode) {
  auto choice = chooseCameras(lineOf({}), kOnePlugIn);
  EXPECT_TRUE(choice.service);
  EXPECT_EQ(choice.serviceNodeName, "velmo-camera.com.Tavick.RoomDevice");
  ASSERT_EQ(choice.plugIns.size(), 1u);
  // The index is the camera's position in the list given to chooseCameras, not its device id
  // (259).
  EXPECT_EQ(choice.plugIns[0].index, 0u);
  EXPECT_EQ(choice.plugIns[0].nodeName, "velmo-camera.com.drexwerk.velmovideo");

  // A plug-in with two cameras: one node name per device.
  choice = chooseCameras(lineOf({}), {{"A", 300, "com.example.two"}, {"B", 301, "com.example.two"}});
  // Both cameras would get the same name from their shared bundle, so the device id is appended to
  // each.
  ASSERT_EQ(choice.plugIns.size(), 2u);
  EXPECT_EQ(choice.plugIns[0].nodeName, "velmo-camera.com.example.two.300");
  EXPECT_EQ(choice.plugIns[1].nodeName, "velmo-camera.com.example.two.301");

  // A plug-in whose default node name is the service's keeps the nodes apart.
  choice = chooseCameras(lineOf({"--node-name", "velmo-camera.com.drexwerk.velmovideo"}), kOnePlugIn);
  // Without --camera, --node-name applies to the service's node. The plug-in's default name is
  // then already taken, and it gives way with the suffix ".plugin".
  EXPECT_EQ(choice.serviceNodeName, "velmo-camera.com.drexwerk.velmovideo");
  EXPECT_EQ(choice.plugIns[0].nodeName, "velmo-camera.com.drexwerk.velmovideo.plugin");
}

// A camera the plug-ins have is published from there alone; one they lack, such as "260", is left
// to the service, so exactly one node results either way.
TEST(CameraChoice, ACameraByNameOrIdIsThePlugInsWhenItHasIt) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--camera", "Camera (Velmo Room Device)"}, true},
      {{"--camera", "259"}, true},
      {{"--camera", "Camera (Velmo Rooom Device)"}, false},
      {{"--camera", "260"}, false},
  };
  for (const auto& [arguments, plugIn] : cases) {
    const auto line = lineOf(arguments);
    // An id stays text on the command line: "259" is matched against names and ids alike.
    EXPECT_EQ(line.address.camera, arguments[1]);
    const auto choice = chooseCameras(line, kOnePlugIn);
    EXPECT_EQ(choice.service, !plugIn) << arguments[1];
    EXPECT_EQ(choice.plugIns.size(), plugIn ? 1u : 0u) << arguments[1];
  }
  // --node-name names the chosen camera's node.
  auto choice = chooseCameras(lineOf({"--camera", "259", "--node-name", "room"}), kOnePlugIn);
  // With a plug-in camera chosen, --node-name goes to its node and not to the service's.
  ASSERT_EQ(choice.plugIns.size(), 1u);
  EXPECT_EQ(choice.plugIns[0].nodeName, "room");
  choice = chooseCameras(lineOf({"--camera", "259"}), kOnePlugIn);
  EXPECT_EQ(choice.plugIns[0].nodeName, "velmo-camera.com.drexwerk.velmovideo");
}

}  // namespace
