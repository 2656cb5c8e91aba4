// velmo-camera's command line.

#include "tools/velmo-camera/CameraCommandLine.h"

#include <gtest/gtest.h>

namespace velmo::camera {
namespace {

// Forwards a braced list of words to the real parser. An empty result means the line was refused,
// with the reason in *error.
std::optional<CameraCommandLine> parse(std::vector<std::string> args, std::string* error) {
  return parseCameraCommandLine(args, error);
}

TEST(CameraCommandLineTest, EachCommandWithItsOptions) {
  std::string error;
  auto line = parse({"record", "--frames", "30", "-o", "a.y4m", "--socket", "/s", "--timeout", "2.5"}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->command, Command::record);
  EXPECT_EQ(line->frames, 30u);
  // A frame count leaves the time limit at 0, so the two limits don't both apply.
  EXPECT_EQ(line->seconds, 0.0);
  EXPECT_EQ(line->output, "a.y4m");
  EXPECT_EQ(line->address.socketPath, "/s");
  EXPECT_EQ(line->timeout, 2.5);

  line = parse({"snapshot", "--card", "-o", "c.png", "--bundle", "com.example.X"}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->kind, SnapshotKind::card);
  EXPECT_EQ(line->address.bundleIdentifier, "com.example.X");

  line = parse({"stats"}, &error);
  ASSERT_TRUE(line) << error;
  // With neither --seconds nor --frames, stats gets a limit of 10 seconds. The --frames case below
  // shows that this default gives way to a frame count.
  EXPECT_EQ(line->seconds, 10.0);
  EXPECT_EQ(line->address.bundleIdentifier, "com.Tavick.RoomDevice");
  line = parse({"stats", "--frames", "100", "--json"}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->seconds, 0.0);  // the frame count alone ends it
  EXPECT_TRUE(line->json);

  line = parse({"list"}, &error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->command, Command::list);
}

TEST(CameraCommandLineTest, HelpAnywhereWinsOverMissingOptions) {
  std::string error;
  // The record and snapshot rows have no -o, which the parser would otherwise refuse, so a help
  // request has to be honoured before required options are checked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help", "record"}, {"record", "--help"}, {"snapshot", "-h"}}) {
    const auto line = parse(args, &error);
    ASSERT_TRUE(line) << error;
    EXPECT_TRUE(line->help);
  }
  // The word after help is kept as the command, so that the caller can pick the usage text of that
  // command.
  EXPECT_EQ(parse({"help", "stats"}, &error)->command, Command::stats);
  // Command::none is in the list too: usage must also exist when no command was named.
  for (Command c : {Command::none, Command::list, Command::record, Command::snapshot, Command::stats}) {
    EXPECT_NE(cameraUsage(c).find("usage: velmo-camera"), std::string::npos);
  }
}

TEST(CameraCommandLineTest, WrongLinesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The messages are compared whole, so a change of wording in the parser needs the same change
  // here. Where a row could break more than one rule, the expected text also fixes which check
  // comes first: --seconds 0 is reported for its value.
  const Case cases[] = {
      {{}, "no command given (list, record, snapshot or stats; --help for more)"},
      {{"play"}, "unknown command \"play\" (list, record, snapshot or stats)"},
      {{"record", "--seconds", "2"}, "record needs an output file: -o FILE"},
      {{"record", "--seconds", "2", "--frames", "3", "-o", "x"}, "record takes --seconds or --frames, not both"},
      {{"record", "--seconds", "0", "-o", "x"}, "--seconds needs a positive number of seconds, not \"0\""},
      {{"record", "--frames", "-3", "-o", "x"}, "--frames needs a positive whole number, not \"-3\""},
      {{"record", "--frames", "2x", "-o", "x"}, "--frames needs a positive whole number, not \"2x\""},
      {{"record", "-o"}, "-o needs a value"},
      {{"snapshot", "--live", "--card", "-o", "x"}, "give only one of --live, --card and --any"},
      {{"snapshot", "--seconds", "1", "-o", "x"},
       "unknown option \"--seconds\" for snapshot (see velmo-camera snapshot --help)"},
      {{"list", "--json"}, "unknown option \"--json\" for list (see velmo-camera list --help)"},
      {{"stats", "--timeout", "soon"}, "--timeout needs a positive number of seconds, not \"soon\""},
  };
  for (const auto& c : cases) {
    // A fresh string for each row, so that a message left by the row before can't satisfy this
    // one.
    std::string error;
    EXPECT_FALSE(parse(c.args, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace velmo::camera
