#pragma once
// Where a camera-using program finds its camera: the camera service of a
// bundle identifier, or at an explicit socket, and which of the cameras.

#include <string>

namespace velmo::camera {

// Where the camera service listens: a bundle identifier's socket in the
// runtime folder, or an explicit socket path (which wins when set).
struct CameraAddress {
  // The camera extension's, unless a program is told another.
  std::string bundleIdentifier = "com.Tavick.RoomDevice";
  std::string socketPath;
  // Which camera, by name or id (a service device's UUID, a plug-in
  // device's object id); empty: the service's first, else the first plug-in's.
  std::string camera;
};

}  // namespace velmo::camera
