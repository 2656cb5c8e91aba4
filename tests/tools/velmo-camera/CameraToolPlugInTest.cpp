// velmo-camera with the camera plug-in loaded into itself from a plug-ins
// folder: list shows the plug-in's camera, and the commands take it by name
// or id, streaming the embedded reference sender's frames.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tools/velmo-camera/CameraTool.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace fs = std::filesystem;

namespace velmo::camera::test {
namespace {

// Returns everything written since the file was made, not just the latest command's output. The
// read leaves the position at the end of the file, so what a later command prints is appended.
std::string textOf(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

// Gives each test its own temporary directory, holding a plug-ins folder with one entry and an
// empty runtime folder, and removes it afterwards. Both are passed to the tool through the
// environment.
class PlugInCameraTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-camera-plugin-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "PlugIns");
    // A link is enough to make the built bundle look installed. Removing the directory later
    // deletes the link and leaves the bundle alone.
    fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, dir / "PlugIns" / "com.drexwerk.velmovideo.plugin");
    fs::create_directories(dir / "runtime");
    ::setenv("VELMO_PLATFORM_PLUGINS_DIR", (dir / "PlugIns").c_str(), 1);
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", (dir / "runtime").c_str(), 1);  // no camera service there
    out = std::tmpfile();
    err = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(out);
    std::fclose(err);
    fs::remove_all(dir);
  }
  // The null last field means no stop flag, so each command has to end by itself: snapshot at its
  // first fitting frame, stats at its frame count.
  int run(const std::vector<std::string>& args) { return runCameraTool(args, ToolIo{out, err, false, nullptr}); }

  fs::path dir;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
};

TEST_F(PlugInCameraTool, ListShowsThePlugInCameraBesideTheMissingService) {
  // A missing service is no failure for list: the exit code stays 0, the plug-in camera goes to
  // out, and the note about the service goes to err.
  EXPECT_EQ(run({"list"}), 0);
  const std::string text = textOf(out);
  for (const char* line : {"plug-in com.drexwerk.velmovideo (", "device \"Camera (Velmo Room Device)\"\n",
                           "  manufacturer: Drexwerk\n", "  transport:  'bltn'\n",
                           "  stream \"DrexVideoDriver Stream\"\n", "    format:     '2vuy' 1280x720, 30 fps\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  }
  EXPECT_NE(textOf(err).find("no camera service at "), std::string::npos);
}

TEST_F(PlugInCameraTool, SnapshotAndStatsTakeThePlugInCameraByNameOrId) {
  velmo::sender::SenderOptions options;
  options.framesPerSecond = 30;
  options.log = [](const std::string&) {};
  // Declared at test scope so that it keeps sending until the end: both the live snapshot and the
  // live count of stats need its frames.
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  const std::string png = (dir / "live.png").string();
  ASSERT_EQ(run({"snapshot", "--camera", "Camera (Velmo Room Device)", "--live", "-o", png}), 0) << textOf(err);
  EXPECT_TRUE(std::regex_search(textOf(out), std::regex("saved live frame '2vuy' 1280x720, frame #\\d+ to ")));
  EXPECT_TRUE(fs::file_size(png) > 1000);

  ASSERT_EQ(run({"list"}), 0);
  std::smatch id;
  // Kept in a named string because the match results point into it and id is read further down.
  // The text also still holds the snapshot's line, hence a search and not a full match.
  const std::string listed = textOf(out);
  ASSERT_TRUE(
      std::regex_search(listed, id, std::regex("device \"Camera \\(Velmo Room Device\\)\"\n  id:         (\\d+)")));
  ASSERT_EQ(run({"stats", "--camera", id[1].str(), "--frames", "20", "--json"}), 0) << textOf(err);
  const std::string json = textOf(out);
  // One live frame among the 20 is enough, since how many arrive depends on timing.
  EXPECT_TRUE(std::regex_search(json, std::regex("\"live\": *[1-9]"))) << json;

  EXPECT_EQ(run({"stats", "--camera", "no such camera", "--frames", "1"}), 1);
  EXPECT_NE(textOf(err).find("no camera \"no such camera\""), std::string::npos);
}

}  // namespace
}  // namespace velmo::camera::test
