/*
 * Registers setters that write each value through a pointer into the caller's address as the line
 * is read, so that address must outlive the parse; an option not given leaves its field as it was.
 */
#include "tools/camera-client/CameraAddressOptions.h"

namespace velmo::camera {

void addCameraAddressOptions(CommandLineParser& parser, CameraAddress& address, CameraAddressOptions options) {
  auto into = [&parser, options](const std::string& name, std::string* field) {
    parser.addValue(name, [name, field, options](const std::string& value) {
      if (options.refuseEmpty && value.empty()) CommandLineParser::refuse(name + " needs a value");
      *field = value;
    });
  };
  into("--bundle", &address.bundleIdentifier);
  into("--socket", &address.socketPath);
  if (options.camera) into("--camera", &address.camera);
}

}  // namespace velmo::camera
