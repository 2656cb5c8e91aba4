#pragma once
// The options with which every camera-using program is told where its
// camera is: --bundle ID, --socket PATH and, where a program picks one
// camera, --camera C. Each program's help text describes them.

#include "tools/camera-client/CameraAddress.h"
#include "tools/camera-client/CommandLineParser.h"

namespace velmo::camera {

struct CameraAddressOptions {
  bool camera = true;        // --camera is taken
  bool refuseEmpty = false;  // an empty value is refused: "--bundle needs a value"
};

void addCameraAddressOptions(CommandLineParser& parser, CameraAddress& address, CameraAddressOptions options = {});

}  // namespace velmo::camera
