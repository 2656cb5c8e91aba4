#pragma once
// velmo-pipewire's command line and help text.

#include <optional>
#include <string>
#include <vector>

#include "tools/camera-client/CameraAddress.h"

namespace velmo::pipewire {

struct PipeWireCommandLine {
  bool help = false;
  camera::CameraAddress address;  // the camera service, and --camera, chosen as velmo-camera chooses
  std::string nodeName;           // the chosen camera's node; derived from the bundle identifier when not given
  bool nodeNameGiven = false;     // --node-name was on the line
  std::string remote;             // PipeWire daemon; empty for the default
  double statsEvery = 0;          // seconds between counter lines; 0 = only at the end
  bool copyFrames = false;        // copy every live frame instead of handing over the camera's memory
};

// `arguments` without the program name; nothing, with *error set, when wrong.
std::optional<PipeWireCommandLine> parsePipeWireCommandLine(const std::vector<std::string>& arguments,
                                                            std::string* error);
std::string pipeWireUsage();
// "velmo-camera.com.Tavick.RoomDevice", or from the socket's file name.
std::string defaultNodeName(const camera::CameraAddress& address);

}  // namespace velmo::pipewire
