#include "tools/velmo-camera/CameraCommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velmo::camera {

namespace {

constexpr const char* kConnectionHelp =
    "  --bundle ID      the camera extension's bundle identifier (default com.Tavick.RoomDevice);\n"
    "                   its service socket is ID.camera in $VELMO_PLATFORM_RUNTIME_DIR, else\n"
    "                   $XDG_RUNTIME_DIR, else /tmp/velmo-runtime-<uid>\n"
    "  --socket PATH    the camera service's socket, instead of --bundle\n"
    "  -h, --help       this text\n"
    "Camera plug-ins are loaded into velmo-camera from $VELMO_PLATFORM_PLUGINS_DIR, else the\n"
    "PlugIns folder of the per-user platform folder.\n";

std::optional<Command> commandNamed(const std::string& name) {
  if (name == "list") return Command::list;
  if (name == "record") return Command::record;
  if (name == "snapshot") return Command::snapshot;
  if (name == "stats") return Command::stats;
  return std::nullopt;
}

bool positiveNumber(const std::string& option, const std::string& text, double* value, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0) {
    *error = option + " needs a positive number of seconds, not \"" + text + "\"";
    return false;
  }
  *value = v;
  return true;
}

bool positiveCount(const std::string& option, const std::string& text, std::uint64_t* value, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v == 0) {
    *error = option + " needs a positive whole number, not \"" + text + "\"";
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

std::optional<CameraCommandLine> parseCameraCommandLine(const std::vector<std::string>& arguments,
                                                        std::string* error) {
  CameraCommandLine line;
  if (arguments.empty()) {
    *error = "no command given (list, record, snapshot or stats; --help for more)";
    return std::nullopt;
  }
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
  if (line.command == Command::stats) line.seconds = 10;
  bool secondsGiven = false, framesGiven = false, kindGiven = false;

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= arguments.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = arguments[++i];
      return true;
    };
    std::string text;
    const bool streams = line.command != Command::list;
    if (arg == "-h" || arg == "--help") {
      line.help = true;
    } else if (arg == "--bundle") {
      if (!value(&line.address.bundleIdentifier)) return std::nullopt;
    } else if (arg == "--socket") {
      if (!value(&line.address.socketPath)) return std::nullopt;
    } else if (arg == "--camera" && streams) {
      if (!value(&line.address.camera)) return std::nullopt;
    } else if (arg == "--seconds" && (line.command == Command::record || line.command == Command::stats)) {
      if (!value(&text) || !positiveNumber(arg, text, &line.seconds, error)) return std::nullopt;
      secondsGiven = true;
    } else if (arg == "--frames" && (line.command == Command::record || line.command == Command::stats)) {
      if (!value(&text) || !positiveCount(arg, text, &line.frames, error)) return std::nullopt;
      framesGiven = true;
    } else if ((arg == "-o" || arg == "--output") &&
               (line.command == Command::record || line.command == Command::snapshot)) {
      if (!value(&line.output)) return std::nullopt;
    } else if ((arg == "--live" || arg == "--card" || arg == "--any") && line.command == Command::snapshot) {
      if (kindGiven) {
        *error = "give only one of --live, --card and --any";
        return std::nullopt;
      }
      kindGiven = true;
      line.kind = arg == "--live" ? SnapshotKind::live : arg == "--card" ? SnapshotKind::card : SnapshotKind::any;
    } else if (arg == "--after" && line.command == Command::snapshot) {
      if (!value(&text) || !positiveNumber(arg, text, &line.after, error)) return std::nullopt;
    } else if (arg == "--timeout" && streams) {
      if (!value(&text) || !positiveNumber(arg, text, &line.timeout, error)) return std::nullopt;
    } else if (arg == "--json" && line.command == Command::stats) {
      line.json = true;
    } else {
      *error = "unknown option \"" + arg + "\" for " + arguments[0] + " (see velmo-camera " + arguments[0] +
               " --help)";
      return std::nullopt;
    }
  }
  if (line.help) return line;
  if (line.command == Command::record) {
    if (secondsGiven && framesGiven) {
      *error = "record takes --seconds or --frames, not both";
      return std::nullopt;
    }
  }
  if (line.command == Command::stats && framesGiven && !secondsGiven) line.seconds = 0;
  if ((line.command == Command::record || line.command == Command::snapshot) && line.output.empty()) {
    *error = arguments[0] + " needs an output file: -o FILE";
    return std::nullopt;
  }
  return line;
}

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
          "velmo-camera COMMAND --help describes each command's options.\n";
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
          "frames only), live frames versus status cards, and samples the service dropped or this\n"
          "client missed. Prints a line each second and a summary at the end; Ctrl-C ends early.\n"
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
