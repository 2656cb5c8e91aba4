// The host application's entry point: the application object gets its
// delegate and runs until the application ends. Asked only for its help or
// its version, it answers and ends before anything starts.

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/AppDelegate.h"
#include "platform/appkit/NSApplication.h"

namespace {

const char* kHelp =
    "usage: velmo-room-device\n"
    "The Velmo Room Device host application (VelmoRoomDevice.app). Five seconds after it starts it\n"
    "asks the system-extension service (velmo-sysextd, started when none runs) to activate the\n"
    "camera extension it carries, com.Tavick.RoomDevice. The first time, the user approves it:\n"
    "Allow in the desktop notification, or velmo-sysext approve com.Tavick.RoomDevice. Five seconds\n"
    "after the activation has completed it ends with status 0; after a failure it stays open and\n"
    "adds a record to its file log.\n"
    "  --help      this text\n"
    "  --version   the application's version\n";

}  // namespace

int main(int argc, const char* argv[]) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("VelmoRoomDevice " VELMO_BUNDLE_VERSION " (velmo-camera " VELMO_PACKAGE_VERSION ")");
    return 0;
  }
  NSApplication::sharedApplication().setDelegate(std::make_shared<AppDelegate>());
  return NSApplicationMain(argc, argv);
}
