#pragma once
// Which cameras velmo-pipewire publishes, chosen as velmo-camera chooses:
// --camera NAME|ID takes a loaded plug-in's camera of that name or id, else
// the camera service's; without it every camera is published, the camera
// service's (once it answers) and each plug-in camera, each as its own node.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/velmo-pipewire/PipeWireCommandLine.h"

namespace velmo::pipewire {

// What the choice needs of a loaded plug-in camera.
struct PlugInCameraEntry {
  std::string name;
  std::uint32_t device = 0;  // its object id, as velmo-camera list shows it
  std::string bundleIdentifier;
};

struct CameraChoice {
  bool service = false;  // the camera service's camera (--camera, when given, names it)
  std::string serviceNodeName;
  struct PlugIn {
    std::size_t index = 0;  // into the entries chosen from
    std::string nodeName;
  };
  std::vector<PlugIn> plugIns;
};

CameraChoice chooseCameras(const PipeWireCommandLine& line, const std::vector<PlugInCameraEntry>& plugIns);

}  // namespace velmo::pipewire
