/*
 * Checks how a velmo-sender argument list turns into options, injected faults, a refusal or help
 * text. Lists that must be accepted go through parse and lists that must be refused go through
 * errorOf, so a test only compares fields or message text. Nothing is shared between tests, and
 * each helper call parses its list from scratch.
 */
#include "tools/velmo-sender/SenderCommandLine.h"

#include <gtest/gtest.h>

#include <climits>

namespace velmo::sender {
namespace {

// A refused list is recorded as a failure with the parser's message, but the test goes on with a
// default CommandLine, because the optional would be empty. Later mismatches in the same test may
// then only be echoes of that first failure.
CommandLine parse(std::vector<std::string> arguments) {
  std::string error;
  auto line = parseCommandLine(arguments, &error);
  EXPECT_TRUE(line.has_value()) << error;
  return line.value_or(CommandLine{});
}

// The mirror of parse: an accepted list fails the test here, and the caller still gets the string
// to search.
std::string errorOf(std::vector<std::string> arguments) {
  std::string error;
  EXPECT_FALSE(parseCommandLine(arguments, &error).has_value());
  return error;
}

TEST(SenderCommandLine, Defaults) {
  const auto line = parse({});
  EXPECT_EQ(line.options.port, 8001);
  EXPECT_EQ(line.options.host, "127.0.0.1");
  EXPECT_EQ(line.options.framesPerSecond, 60.0);
  EXPECT_EQ(line.options.reply, ReplyMode::correct);
  EXPECT_TRUE(line.options.injections.empty());
  EXPECT_FALSE(line.help);
}

TEST(SenderCommandLine, ListenRateAndSource) {
  const auto line = parse({"--port", "9001", "--rate", "30", "--file", "clip.y4m", "--no-stamp", "--threads", "3"});
  EXPECT_EQ(line.options.port, 9001);
  EXPECT_EQ(line.options.framesPerSecond, 30.0);
  EXPECT_EQ(line.options.framePath, "clip.y4m");
  EXPECT_EQ(line.options.stampFrames, false);
  EXPECT_EQ(line.options.threads, 3);
  // Both spellings end in the same value, 0.0, which means no frame rate at all.
  EXPECT_EQ(parse({"--max-rate"}).options.framesPerSecond, 0.0);
  EXPECT_EQ(parse({"--rate", "0"}).options.framesPerSecond, 0.0);
  // Standard input, as in `ffmpeg ... - | velmo-sender --file -`.
  EXPECT_EQ(parse({"--file", "-", "--rate", "25"}).options.framePath, "-");
}

TEST(SenderCommandLine, Faults) {
  // Injection values read as what, then @ and the frames to wait, then / and the repeat interval:
  // 1003@10/60 is code 1003 after 10 frames, then every 60.
  const auto line = parse({"--error",
                           "1003@10/60",
                           "--command",
                           "3",
                           "--command",
                           "9:7@2",
                           "--packet-type",
                           "7",
                           "--bad-length",
                           "min@4",
                           "--bad-length",
                           "25",
                           "--bad-length-payload",
                           "--raw",
                           "01 00 01 00 00",
                           "--close-after",
                           "100",
                           "--stall-after",
                           "50",
                           "--withhold",
                           "--reply",
                           "short-close",
                           "--short-reply-length",
                           "7"});
  const auto& o = line.options;
  // Seven comes from one --error, two --command, one --packet-type, one --raw and two
  // --bad-length; --bad-length-payload adds none of its own. It must be an ASSERT, since the
  // indexing below would run past a shorter list.
  ASSERT_EQ(o.injections.size(), 7U);
  // The code goes high byte first: 1003 = 3 * 256 + 235, so 0x03 then 0xEB.
  EXPECT_EQ(o.injections[0].bytes, (framelink::Bytes{1, 0, 2, 0x03, 0xEB}));
  EXPECT_EQ(o.injections[0].afterFrames, 10U);
  EXPECT_EQ(o.injections[0].everyFrames, 60U);
  // Without a ":" part the last two bytes stay zero; 9:7 below puts 7 there.
  EXPECT_EQ(o.injections[1].bytes, (framelink::Bytes{1, 0, 3, 0, 0}));
  EXPECT_EQ(o.injections[2].bytes, (framelink::Bytes{1, 0, 9, 0, 7}));
  EXPECT_EQ(o.injections[2].afterFrames, 2U);
  EXPECT_EQ(o.injections[3].bytes, (framelink::Bytes{7, 0, 0, 0, 0}));
  EXPECT_EQ(o.injections[4].bytes, (framelink::Bytes{1, 0, 1, 0, 0}));  // --raw, in order before the lengths
  // The four bytes after the type are a length, low byte first, so this is 0x80000000, the lowest
  // signed 32-bit value. It stays a bare header even though --bad-length-payload is given.
  EXPECT_EQ(o.injections[5].bytes, (framelink::Bytes{2, 0, 0, 0, 0x80}));
  EXPECT_EQ(o.injections[5].afterFrames, 4U);
  // Five header bytes plus the 25 announced ones. The payload flag comes after both lengths on the
  // command line and still applies.
  ASSERT_EQ(o.injections[6].bytes.size(), 5U + 25U);
  EXPECT_EQ(o.closeAfterFrames, 100U);
  EXPECT_EQ(o.stallAfterFrames, 50U);
  EXPECT_TRUE(o.withholdFrames);
  EXPECT_EQ(o.reply, ReplyMode::shortThenClose);
  EXPECT_EQ(o.shortReplyLength, 7U);
}

TEST(SenderCommandLine, BadOptionsAreRefusedWithAReason) {
  EXPECT_NE(errorOf({"--bogus"}).find("unknown option '--bogus'"), std::string::npos);
  EXPECT_NE(errorOf({"--port"}).find("missing value"), std::string::npos);
  // Above 65535, the highest port 16 bits can hold.
  EXPECT_NE(errorOf({"--port", "70000"}).find("--port"), std::string::npos);
  EXPECT_NE(errorOf({"--rate", "fast"}).find("--rate"), std::string::npos);
  EXPECT_NE(errorOf({"--error", "x"}).find("--error"), std::string::npos);
  // An "@" promises a frame count, so an empty one is refused rather than taken as zero.
  EXPECT_NE(errorOf({"--error", "1003@"}).find("--error"), std::string::npos);
  EXPECT_NE(errorOf({"--reply", "maybe"}).find("--reply"), std::string::npos);
  EXPECT_NE(errorOf({"--raw", "0g"}).find("--raw"), std::string::npos);
  EXPECT_NE(errorOf({"--bad-length", "99999999999"}).find("--bad-length"), std::string::npos);
}

TEST(SenderCommandLine, TimingFaultsAndReset) {
  const auto line = parse({"--rate", "30", "--jitter", "2.5", "--burst", "3", "--reset-after", "90"});
  EXPECT_EQ(line.options.jitterMilliseconds, 2.5);
  EXPECT_EQ(line.options.burstFrames, 3U);
  EXPECT_EQ(line.options.resetAfterFrames, 90U);
  const auto defaults = parse({});
  EXPECT_EQ(defaults.options.jitterMilliseconds, 0.0);
  EXPECT_EQ(defaults.options.burstFrames, 1U);
  EXPECT_FALSE(defaults.options.resetAfterFrames);
  // An explicit zero is a valid count here, whereas --burst refuses it.
  EXPECT_EQ(parse({"--reset-after", "0"}).options.resetAfterFrames, 0U);
  // No-op values need no rate.
  EXPECT_EQ(parse({"--max-rate", "--jitter", "0", "--burst", "1"}).options.framesPerSecond, 0.0);

  // The values 10001 and 1001 lie past the upper limits. "nan" needs its own case because
  // comparisons with NaN are false, so a plain "below minimum or above maximum" test would let it
  // through.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--jitter", "-1"},
                                                               {"--jitter", "x"},
                                                               {"--jitter", "nan"},
                                                               {"--jitter", "10001"},
                                                               {"--burst", "0"},
                                                               {"--burst", "1001"},
                                                               {"--burst", "2.5"},
                                                               {"--reset-after", "-3"},
                                                               {"--reset-after", "many"}}) {
    // A value such as -1 must be reported as a bad value, not mistaken for an option because of
    // its dash.
    EXPECT_NE(errorOf(bad).find("invalid value '" + bad[1] + "' for " + bad[0]), std::string::npos)
        << bad[0] << " " << bad[1];
  }
  // A fault on the pace needs a pace, whichever order the options come in.
  for (const auto& unpaced : std::vector<std::vector<std::string>>{{"--jitter", "3", "--rate", "0"},
                                                                   {"--max-rate", "--burst", "2"},
                                                                   {"--burst", "2", "--max-rate"}}) {
    // With --burst 2 before --max-rate, the rate is still the default 60 when --burst is read, so
    // the conflict shows only once the later option is known.
    EXPECT_EQ(errorOf(unpaced), "--jitter and --burst need a frame rate (not --rate 0 or --max-rate)");
  }
}

TEST(SenderCommandLine, HelpListsEveryOption) {
  EXPECT_TRUE(parse({"--help"}).help);
  const std::string help = usageText();
  // This list is kept by hand: a new option is checked against the help text only once it is added
  // here.
  for (const char* option : {"--port",
                             "--host",
                             "--threads",
                             "--file",
                             "--max-y4m-frames",
                             "--stamp",
                             "--no-stamp",
                             "--rate",
                             "--max-rate",
                             "--quiet",
                             "--reply",
                             "--wrong-stamp",
                             "--short-reply-length",
                             "--max-name-length",
                             "--error",
                             "--command",
                             "--packet-type",
                             "--bad-length",
                             "--bad-length-payload",
                             "--raw",
                             "--close-after",
                             "--stall-after",
                             "--withhold",
                             "--jitter",
                             "--burst",
                             "--reset-after",
                             "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velmo::sender
