/*
 * Registers velmo-pipewire's options on a shared command-line parser, runs it over the arguments
 * and hands back the settings, next to the fixed help text. Each option is bound to a field of one
 * local result, so nothing is filled in until the parser runs. The node name comes last, because
 * its default is derived from the camera address that the same arguments choose.
 */
#include "tools/velmo-pipewire/PipeWireCommandLine.h"

#include <cmath>
#include <filesystem>
#include <functional>

#include "tools/camera-client/CameraAddressOptions.h"
#include "tools/camera-client/CommandLineParser.h"

namespace velmo::pipewire {

// The formats, sizes, rates and defaults named here are literals, not read from the code that
// applies them: a change there has to be repeated in this text by hand.
std::string pipeWireUsage() {
  return "usage: velmo-pipewire [--bundle ID | --socket PATH] [--camera C] [--node-name NAME]\n"
         "                      [--remote NAME] [--stats-every S] [--copy-frames]\n"
         "\n"
         "Publishes each camera as a PipeWire video source node (media.class Video/Source,\n"
         "media.role Camera) that any PipeWire client lists under the camera's name and can\n"
         "stream, live frames and status cards. A 1280 x 720 camera's node offers UYVY\n"
         "(its own frames, without a copy), YUY2, NV12, I420 and MJPG, each at 1280 x 720,\n"
         "640 x 480 and 640 x 360, at the camera's rate and, for a camera above 30 fps that\n"
         "is a multiple of 30, at 30 fps; the first consumer's choice holds for all while it\n"
         "streams, and a conversion runs only then. Another size of camera is offered as it\n"
         "is, UYVY at its rate. A consumer that asks for anything else is refused with an\n"
         "error naming what is offered. The\n"
         "cameras are the camera extension's (through its camera service, once it runs) and\n"
         "those of the camera plug-ins in the plug-ins folder, loaded into this process\n"
         "($VELMO_PLATFORM_PLUGINS_DIR, else PlugIns in the per-user platform folder). A\n"
         "camera streams only while a PipeWire consumer does. Runs until interrupted; a node\n"
         "stays while the camera program is away and comes back after a PipeWire restart.\n"
         "\n"
         "  --bundle ID        the camera extension's bundle identifier (default com.Tavick.RoomDevice);\n"
         "                     its service socket is ID.camera in $VELMO_PLATFORM_RUNTIME_DIR, else\n"
         "                     $XDG_RUNTIME_DIR\n"
         "  --socket PATH      the camera service's socket, instead of --bundle\n"
         "  --camera C         only this camera, by name or id (see velmo-camera list): a loaded\n"
         "                     plug-in's when one has it, else the camera service's; default: all\n"
         "  --node-name NAME   the node.name (what consumers target) of the camera chosen with\n"
         "                     --camera, else of the camera service's (default velmo-camera.ID;\n"
         "                     a plug-in's: velmo-camera.<its bundle identifier>)\n"
         "  --remote NAME      the PipeWire daemon's socket name (default: PIPEWIRE_REMOTE, else\n"
         "                     pipewire-0 in $XDG_RUNTIME_DIR)\n"
         "  --stats-every S    print the frame counters every S seconds (default: at the end only)\n"
         "  --copy-frames      copy every live frame into the node's own buffers instead of handing\n"
         "                     PipeWire the camera's shared memory (for consumers that must write\n"
         "                     into their buffers)\n"
         "  -h, --help         this text\n"
         "  --version          the program's version\n";
}

// A socket path wins over the bundle identifier.
std::string defaultNodeName(const camera::CameraAddress& address) {
  if (!address.socketPath.empty()) {
    // stem() drops the folder and the last extension only: /run/com.Tavick.RoomDevice.camera gives
    // velmo-camera.com.Tavick.RoomDevice, the same name the bundle identifier would give.
    return "velmo-camera." + std::filesystem::path(address.socketPath).stem().string();
  }
  return "velmo-camera." + address.bundleIdentifier;
}

std::optional<PipeWireCommandLine> parsePipeWireCommandLine(const std::vector<std::string>& arguments,
                                                            std::string* error) {
  PipeWireCommandLine line;
  camera::CommandLineParser parser(
      {[](const std::string& argument) { return "unknown option \"" + argument + "\" (see --help)"; },
       [](const std::string& option) { return option + " needs a value"; }});
  parser.app().add_flag("-h,--help", line.help);
  addCameraAddressOptions(parser, line.address, {.camera = true, .refuseEmpty = true});
  // Registers an option whose value must not be empty. An empty value is refused with the same
  // wording the parser is given above for a missing one.
  auto text = [&parser](const std::string& name, std::function<void(const std::string&)> take) {
    // Name and handler are captured by value, since both are parameters that end when this call
    // returns; the handlers themselves refer to `line`, which outlives the parser.
    parser.addValue(name, [name, take = std::move(take)](const std::string& value) {
      if (value.empty()) camera::CommandLineParser::refuse(name + " needs a value");
      take(value);
    });
  };
  text("--node-name", [&](const std::string& value) {
    line.nodeName = value;
    // After the default is filled in below, nodeName is set either way; only this flag still tells
    // a chosen name from a derived one.
    line.nodeNameGiven = true;
  });
  text("--remote", [&](const std::string& value) { line.remote = value; });
  parser.app().add_flag("--copy-frames", line.copyFrames);
  text("--stats-every", [&](const std::string& value) {
    std::size_t used = 0;
    double seconds = -1;
    try {
      seconds = std::stod(value, &used);
    } catch (const std::exception&) {
      // stod throws for text without a number and for one out of range, such as 1e999. As the
      // value is not empty, a count of 0 fails the length test below.
      used = 0;
    }
    // stod stops at the first character it cannot use: "5s" reads 5 with used = 1 of 2 and is
    // refused. "inf" and "nan" are read whole, so isfinite has to catch them; nan would also pass
    // the comparison with 0.
    if (used != value.size() || !std::isfinite(seconds) || seconds <= 0) {
      camera::CommandLineParser::refuse("--stats-every needs a number of seconds above 0, not \"" + value + "\"");
    }
    line.statsEvery = seconds;
  });
  if (!parser.parse(arguments, error)) return std::nullopt;
  // Has to follow the parse, as --socket or --bundle may stand anywhere on the line. Empty means
  // not given here, because an empty --node-name was refused.
  if (line.nodeName.empty()) line.nodeName = defaultNodeName(line.address);
  return line;
}

}  // namespace velmo::pipewire
