// velmo-pipewire's command line: the camera choice, the node's name, and a
// clear message for each wrong line.

#include "tools/velmo-pipewire/PipeWireCommandLine.h"

#include <gtest/gtest.h>

namespace {

using velmo::pipewire::parsePipeWireCommandLine;

TEST(PipeWireCommandLine, DefaultsToTheExtensionsCameraWithANodeNamedAfterIt) {
  std::string error;
  const auto line = parsePipeWireCommandLine({}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->address.bundleIdentifier, "com.Tavick.RoomDevice");
  EXPECT_EQ(line->nodeName, "velmo-camera.com.Tavick.RoomDevice");
  EXPECT_TRUE(line->remote.empty());
}

TEST(PipeWireCommandLine, TakesTheCameraChoiceAndTheNodesName) {
  std::string error;
  auto line = parsePipeWireCommandLine({"--socket", "/run/x/other.camera", "--remote", "pw-test"}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->address.socketPath, "/run/x/other.camera");
  // Without --node-name the name comes from the socket's file name, without its folder and its
  // .camera ending: /run/x/other.camera gives velmo-camera.other.
  EXPECT_EQ(line->nodeName, "velmo-camera.other");
  EXPECT_EQ(line->remote, "pw-test");
  EXPECT_FALSE(line->copyFrames);
  // --copy-frames stands last with nothing after it, so it has to parse as a bare flag, and 2.5
  // shows that the interval may be a fraction of a second.
  line = parsePipeWireCommandLine({"--bundle", "com.example.Cam", "--node-name", "cam", "--stats-every", "2.5",
                                   "--copy-frames"},
                                  &error);
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line->copyFrames);
  EXPECT_EQ(line->address.bundleIdentifier, "com.example.Cam");
  EXPECT_EQ(line->nodeName, "cam");
  EXPECT_DOUBLE_EQ(line->statsEvery, 2.5);
}

TEST(PipeWireCommandLine, RefusesWrongLinesWithAClearMessage) {
  // An empty value is refused in the same words as an absent one. The number must fill its whole
  // argument: 1x is refused although it starts with a valid 1, and 0 is refused because the bound
  // is exclusive.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--frobnicate"}, "unknown option \"--frobnicate\" (see --help)"},
      {{"--socket"}, "--socket needs a value"},
      {{"--camera", ""}, "--camera needs a value"},
      {{"--node-name", ""}, "--node-name needs a value"},
      {{"--stats-every", "soon"}, "--stats-every needs a number of seconds above 0, not \"soon\""},
      {{"--stats-every", "0"}, "--stats-every needs a number of seconds above 0, not \"0\""},
      {{"--stats-every", "1x"}, "--stats-every needs a number of seconds above 0, not \"1x\""},
  };
  for (const auto& [arguments, message] : cases) {
    // A new string for each case, so that a message left by the case before cannot satisfy the
    // comparison.
    std::string error;
    EXPECT_FALSE(parsePipeWireCommandLine(arguments, &error)) << arguments.front();
    EXPECT_EQ(error, message);
  }
}

}  // namespace
