/*
 * Turns the argument list into a CameraCommandLine and supplies the matching help text. The first
 * argument picks the command, and that choice decides which options are registered with the
 * parser, so an option of another command is refused as unknown. The option handlers write
 * straight into the result and into a few local flags. Rules that involve several options are
 * checked after the parse, once all values are in. cameraUsage is independent of this and needs
 * only the command.
 */
#include "tools/velmo-camera/CameraCommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "tools/camera-client/CameraAddressOptions.h"
#include "tools/camera-client/CommandLineParser.h"

namespace velmo::camera {

namespace {

// Shared ending of the subcommand help texts. cameraUsage appends it to each of them but not to
// the general text for Command::none.
constexpr const char* kConnectionHelp =
    "  --bundle ID      the camera extension's bundle identifier (default com.Tavick.RoomDevice);\n"
    "                   its service socket is ID.camera in $VELMO_PLATFORM_RUNTIME_DIR, else\n"
    "                   $XDG_RUNTIME_DIR, else /tmp/velmo-runtime-<uid>\n"
    "  --socket PATH    the camera service's socket, instead of --bundle\n"
    "  -h, --help       this text\n"
    "Camera plug-ins are loaded into velmo-camera from $VELMO_PLATFORM_PLUGINS_DIR, else the\n"
    "PlugIns folder of the per-user platform folder.\n";

// The match is exact and case-sensitive. An unknown name gives nothing, which the caller treats as
// an error for a command but tolerates after a help word.
std::optional<Command> commandNamed(const std::string& name) {
  if (name == "list") return Command::list;
  if (name == "record") return Command::record;
  if (name == "snapshot") return Command::snapshot;
  if (name == "stats") return Command::stats;
  return std::nullopt;
}

// strtod stops at the first character it cannot use, so "2.5s" leaves `end` on the 's' and is
// refused. errno is cleared first because strtod sets it only on a range error such as "1e999".
// The finite test is needed as well, since strtod accepts "inf" and "nan" without an error.
double positiveNumber(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0) {
    CommandLineParser::refuse(option + " needs a positive number of seconds, not \"" + text + "\"");
  }
  return v;
}

// strtoull accepts a minus sign and wraps the value, so "-1" would come out as
// 18446744073709551615; the test of the first character catches that. Zero is refused because a
// count of 0 means no limit in CameraCommandLine.
std::uint64_t positiveCount(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v == 0) {
    CommandLineParser::refuse(option + " needs a positive whole number, not \"" + text + "\"");
  }
  return v;
}

}  // namespace

std::optional<CameraCommandLine> parseCameraCommandLine(const std::vector<std::string>& arguments, std::string* error) {
  CameraCommandLine line;
  if (arguments.empty()) {
    *error = "no command given (list, record, snapshot or stats; --help for more)";
    return std::nullopt;
  }
  // Help as the first word is handled before the command lookup, which would reject it. "help
  // record" selects record's text, while "help" alone or with an unknown second word leaves
  // Command::none and so the general text.
  if (arguments[0] == "-h" || arguments[0] == "--help" || arguments[0] == "help") {
    line.help = true;
    if (arguments.size() > 1) {
      if (const auto c = commandNamed(arguments[1])) line.command = *c;
    }
    return line;
  }
  const auto command = commandNamed(arguments[0]);
  if (!command) {
    *error = "unknown command \"" + arguments[0] + "\" (list, record, snapshot or stats)";
    return std::nullopt;
  }
  line.command = *command;
  // The default goes in before the options are parsed, so that a --seconds value simply overwrites
  // it.
  if (line.command == Command::stats) line.seconds = 10;
  // These record that an option was typed, which the values cannot show: stats has seconds at 10
  // whether or not the user wrote --seconds 10.
  bool secondsGiven = false, framesGiven = false, kindGiven = false;
  const bool streams = line.command != Command::list;
  const bool counted = line.command == Command::record || line.command == Command::stats;
  const std::string& name = arguments[0];

  // The message builder keeps a reference to `name`, which refers to the caller's arguments[0] and
  // therefore outlives the parser.
  CommandLineParser parser({[&name](const std::string& argument) {
                              return "unknown option \"" + argument + "\" for " + name + " (see velmo-camera " + name +
                                     " --help)";
                            },
                            [](const std::string& option) { return option + " needs a value"; }});
  auto& app = parser.app();
  app.add_flag("-h,--help", line.help);
  // The address options apply to every command, but the choice of a camera is enabled only for
  // those that stream, because list shows all cameras.
  addCameraAddressOptions(parser, line.address, {.camera = streams});
  if (counted) {
    // The handlers capture the result and the flags by reference, so these locals have to be
    // declared before the parser and stay in place until parse has returned.
    parser.addValue("--seconds", [&](const std::string& text) {
      line.seconds = positiveNumber("--seconds", text);
      secondsGiven = true;
    });
    parser.addValue("--frames", [&](const std::string& text) {
      line.frames = positiveCount("--frames", text);
      framesGiven = true;
    });
  }
  if (line.command == Command::record || line.command == Command::snapshot) app.add_option("-o,--output", line.output);
  if (line.command == Command::snapshot) {
    const std::pair<const char*, SnapshotKind> kinds[] = {{"--live", SnapshotKind::live},
                                                          {"--card", SnapshotKind::card},
                                                          {"--any", SnapshotKind::any}};
    for (const auto& entry : kinds) {
      // `kind` is copied into each switch because `entry` lasts for only one turn of the loop,
      // while the handler runs later, during parse. The shared kindGiven flag is what makes the
      // three switches exclude one another.
      parser.addSwitch(entry.first, [&line, &kindGiven, kind = entry.second] {
        if (kindGiven) CommandLineParser::refuse("give only one of --live, --card and --any");
        kindGiven = true;
        line.kind = kind;
      });
    }
    parser.addValue("--after", [&](const std::string& text) { line.after = positiveNumber("--after", text); });
  }
  if (streams) {
    parser.addValue("--timeout", [&](const std::string& text) { line.timeout = positiveNumber("--timeout", text); });
  }
  if (line.command == Command::stats) app.add_flag("--json", line.json);
  // The command word itself is left out, since the parser knows only options. On a failure the
  // reason is already in *error.
  if (!parser.parse({arguments.begin() + 1, arguments.end()}, error)) return std::nullopt;
  // Help comes before the completeness checks below, so "record --help" works without an output
  // file.
  if (line.help) return line;
  if (line.command == Command::record) {
    // Only record refuses the pair. stats accepts both limits, and its run ends at whichever is
    // reached first.
    if (secondsGiven && framesGiven) {
      *error = "record takes --seconds or --frames, not both";
      return std::nullopt;
    }
  }
  // A frame count alone lifts the default time limit. "stats --frames 1000" sets seconds to 0 and
  // runs until 1000 frames have come, while "stats --frames 1000 --seconds 5" keeps both limits.
  if (line.command == Command::stats && framesGiven && !secondsGiven) line.seconds = 0;
  // Checked here rather than at registration so that the message can name the command and a help
  // request is not held up by it.
  if ((line.command == Command::record || line.command == Command::snapshot) && line.output.empty()) {
    *error = arguments[0] + " needs an output file: -o FILE";
    return std::nullopt;
  }
  return line;
}

// Each subcommand's case fills `text` and breaks out to the shared ending, while the general text
// returns directly. A new command needs a case here, a name in commandNamed and its options in
// parseCameraCommandLine.
std::string cameraUsage(Command command) {
  std::string text;
  switch (command) {
    case Command::none:
      text =
          "usage: velmo-camera COMMAND [options]\n"
          "\n"
          "A camera-using program: it reaches the camera extension's camera through its camera\n"
          "service and loads the camera plug-ins into itself.\n"
          "\n"
          "commands:\n"
          "  list       the camera's devices, streams, formats and properties\n"
          "  record     record the camera's pictures to a Y4M file (ffmpeg and mpv play it)\n"
          "  snapshot   save the next picture as a PNG file\n"
          "  stats      frame rate, frame intervals, latency, live frames versus status cards\n"
          "\n"
          "velmo-camera COMMAND --help describes each command's options; velmo-camera --version\n"
          "prints the program's version.\n";
      return text;
    case Command::list:
      text =
          "usage: velmo-camera list [--bundle ID | --socket PATH]\n"
          "\n"
          "Prints every camera it can reach, the camera service's and the plug-ins':\n"
          "each device (name, id, model, transport type) and each of its streams\n"
          "(name, id, formats with sizes and frame rates, active format, frame duration).\n"
          "\n";
      break;
    case Command::record:
      text =
          "usage: velmo-camera record [--seconds N | --frames N] -o OUT.y4m [--timeout S]\n"
          "                           [--bundle ID | --socket PATH]\n"
          "\n"
          "Starts the camera's stream and writes every picture it sends to a YUV4MPEG2 file: planar\n"
          "4:2:2 (C422) at the stream's size and frame rate. Live frames ('2vuy') are copied exactly;\n"
          "status cards ('BGRA') are converted to BT.601 limited-range Y'CbCr. Shows progress; Ctrl-C\n"
          "ends the recording with a complete file. Without --seconds or --frames it records until\n"
          "Ctrl-C.\n"
          "\n"
          "  --seconds N      stop after N seconds\n"
          "  --frames N       stop after N frames\n"
          "  -o, --output F   the Y4M file to write (replaced if it exists)\n"
          "  --timeout S      give up after S seconds without a picture (default 5)\n"
          "  --camera C       the camera by name or id (see list); default: the camera service's,\n"
          "                   else the first plug-in camera\n";
      break;
    case Command::snapshot:
      text =
          "usage: velmo-camera snapshot [--live | --card | --any] [--after S] [--timeout S] -o OUT.png\n"
          "                             [--bundle ID | --socket PATH]\n"
          "\n"
          "Starts the camera's stream and saves the next picture as an RGB PNG file, and says what it\n"
          "saved: a live frame (with the reference sender's frame counter when it carries one) or a\n"
          "status card.\n"
          "\n"
          "  --any            the next picture of either kind (default)\n"
          "  --live           the next live frame\n"
          "  --card           the next status card\n"
          "  --after S        pass over the pictures of the first S seconds of streaming, so that the\n"
          "                   camera can settle (a link that connects, a sender that reports an error)\n"
          "  --timeout S      give up after S seconds without such a picture (default 5)\n"
          "  -o, --output F   the PNG file to write\n"
          "  --camera C       the camera by name or id (see list); default: the camera service's,\n"
          "                   else the first plug-in camera\n";
      break;
    case Command::stats:
      text =
          "usage: velmo-camera stats [--seconds N] [--frames N] [--json] [--timeout S]\n"
          "                          [--bundle ID | --socket PATH]\n"
          "\n"
          "Starts the camera's stream and measures it: frames per second, the interval between\n"
          "arrivals (mean, median, 99th percentile, maximum, mean deviation from the stream's frame\n"
          "duration), latency from the reference sender's embedded send time to arrival (stamped live\n"
          "frames only), live frames versus status cards, samples the service dropped or this client\n"
          "missed, and, by the sender's stamps, live frames shown after a newer one (out of order) or\n"
          "shown a second time (repeated). Prints a line each second and a summary at the end; Ctrl-C\n"
          "ends early.\n"
          "\n"
          "  --seconds N      measure for N seconds (default 10, or no limit with --frames)\n"
          "  --frames N       stop after N frames\n"
          "  --json           print the final summary as one JSON object (the lines go to stderr)\n"
          "  --timeout S      give up after S seconds without a picture (default 5)\n"
          "  --camera C       the camera by name or id (see list); default: the camera service's,\n"
          "                   else the first plug-in camera\n";
      break;
  }
  text.append(kConnectionHelp);
  return text;
}

}  // namespace velmo::camera
