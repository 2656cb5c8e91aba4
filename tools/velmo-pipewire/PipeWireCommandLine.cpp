#include "tools/velmo-pipewire/PipeWireCommandLine.h"

#include <cmath>
#include <filesystem>

namespace velmo::pipewire {

std::string pipeWireUsage() {
  return "usage: velmo-pipewire [--bundle ID | --socket PATH] [--camera C] [--node-name NAME]\n"
         "                      [--remote NAME] [--stats-every S] [--copy-frames]\n"
         "\n"
         "Publishes each camera as a PipeWire video source node (media.class Video/Source,\n"
         "media.role Camera) that any PipeWire client lists under the camera's name and can\n"
         "stream: UYVY 1280 x 720 at the camera's rate, live frames and status cards. The\n"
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
         "  -h, --help         this text\n";
}

std::string defaultNodeName(const camera::CameraAddress& address) {
  if (!address.socketPath.empty()) {
    return "velmo-camera." + std::filesystem::path(address.socketPath).stem().string();
  }
  return "velmo-camera." + address.bundleIdentifier;
}

std::optional<PipeWireCommandLine> parsePipeWireCommandLine(const std::vector<std::string>& arguments,
                                                            std::string* error) {
  PipeWireCommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        *error = arg + " needs a value";
        return false;
      }
      *out = arguments[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      line.help = true;
    } else if (arg == "--bundle") {
      if (!value(&line.address.bundleIdentifier)) return std::nullopt;
    } else if (arg == "--socket") {
      if (!value(&line.address.socketPath)) return std::nullopt;
    } else if (arg == "--camera") {
      if (!value(&line.address.camera)) return std::nullopt;
    } else if (arg == "--node-name") {
      if (!value(&line.nodeName)) return std::nullopt;
      line.nodeNameGiven = true;
    } else if (arg == "--remote") {
      if (!value(&line.remote)) return std::nullopt;
    } else if (arg == "--copy-frames") {
      line.copyFrames = true;
    } else if (arg == "--stats-every") {
      std::string text;
      if (!value(&text)) return std::nullopt;
      std::size_t used = 0;
      double seconds = -1;
      try {
        seconds = std::stod(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || !std::isfinite(seconds) || seconds <= 0) {
        *error = "--stats-every needs a number of seconds above 0, not \"" + text + "\"";
        return std::nullopt;
      }
      line.statsEvery = seconds;
    } else {
      *error = "unknown option \"" + arg + "\" (see --help)";
      return std::nullopt;
    }
  }
  if (line.nodeName.empty()) line.nodeName = defaultNodeName(line.address);
  return line;
}

}  // namespace velmo::pipewire
