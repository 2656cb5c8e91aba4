/*
 * Maps the parsed command line and the loaded plug-in cameras to the nodes to publish: a single
 * camera when one was asked for, otherwise the service's and each plug-in's, with suffixes where
 * names would collide.
 */
#include "tools/velmo-pipewire/CameraChoice.h"

#include <map>

namespace velmo::pipewire {

CameraChoice chooseCameras(const PipeWireCommandLine& line, const std::vector<PlugInCameraEntry>& plugIns) {
  // A plug-in with several cameras gets a node name per device.
  std::map<std::string, int> perBundle;
  for (const auto& entry : plugIns) ++perBundle[entry.bundleIdentifier];
  auto nodeNameOf = [&](const PlugInCameraEntry& entry) {
    std::string name("velmo-camera.");
    name += entry.bundleIdentifier;
    // Two cameras of bundle a.b with ids 3 and 4 become velmo-camera.a.b.3 and velmo-camera.a.b.4;
    // a lone one stays velmo-camera.a.b.
    if (perBundle[entry.bundleIdentifier] > 1) {
      name += '.';
      name += std::to_string(entry.device);
    }
    return name;
  };

  CameraChoice choice;
  const std::string& wanted = line.address.camera;
  if (!wanted.empty()) {
    for (std::size_t i = 0; i < plugIns.size(); ++i) {
      // Name and decimal id count alike, and the first match in list order wins.
      if (plugIns[i].name != wanted && std::to_string(plugIns[i].device) != wanted) continue;
      choice.plugIns.push_back({i, line.nodeNameGiven ? line.nodeName : nodeNameOf(plugIns[i])});
      return choice;
    }
    choice.service = true;
    choice.serviceNodeName = line.nodeName;
    return choice;
  }
  choice.service = true;
  choice.serviceNodeName = line.nodeName;
  for (std::size_t i = 0; i < plugIns.size(); ++i) {
    std::string name = nodeNameOf(plugIns[i]);
    // Two nodes of one name would leave consumers guessing.
    if (name == choice.serviceNodeName) name += ".plugin";
    choice.plugIns.push_back({i, name});
  }
  return choice;
}

}  // namespace velmo::pipewire
