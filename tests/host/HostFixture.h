#pragma once
// What every host test stands on: a private home and platform folder, the
// stand-in clock, the fake system-extension service, the process exit
// recorded instead of taken, and captures of standard output and the system
// log.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/Helper/DriverInstaller.h"
#include "host/ProcessExit.h"
#include "platform/coremediaio/CMIOHardwareSystem.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/test/FakeSystemExtensionBackend.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestFolders.h"

namespace velmo::test {

// Sets an environment variable for the life of the object.
using ScopedSetting = ScopedEnvironment;

inline std::string infoPlist(const std::string& identifier, const std::string& shortVersion = "1.0") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string><key>CFBundleShortVersionString</key><string>" + shortVersion +
         "</string></dict></plist>";
}

inline UInt32 screenCaptureDevicesAllowed() {
  const CMIOObjectPropertyAddress address{kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                          kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  UInt32 value = 0;
  UInt32 used = 0;
  CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof value, &used, &value);
  return value;
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "home");
    host::setExitHandlerForTesting([this](int status) { exits.push_back(status); });
    OSSystemExtensionManager::sharedManager().setBackendForTesting(backend);
    const UInt32 deny = 0;
    const CMIOObjectPropertyAddress address{kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                            kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
    CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof deny, &deny);
  }
  void TearDown() override {
    drainMainQueue();
    host::setExitHandlerForTesting(nullptr);
    OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
    DriverInstaller::setMainBundlePathForTesting(std::nullopt);
    cmio::setSystemObjectWriteStatusForTesting(kCMIOHardwareNoError);
  }

  // An application bundle whose extensions folder holds `entries`: a name
  // mapped to the identifier of a bundle there ("" for a plain file, "-" for
  // a folder without Info.plist). It becomes the installer's main bundle.
  void makeApplication(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string app = dir / "VelmoRoomDevice.app";
    std::filesystem::create_directories(app + "/Contents/Library/SystemExtensions");
    for (const auto& [name, identifier] : entries) {
      const std::string entry = app + "/Contents/Library/SystemExtensions/" + name;
      if (identifier.empty()) {
        dir.write("VelmoRoomDevice.app/Contents/Library/SystemExtensions/" + name, "not a bundle");
      } else if (identifier == "-") {
        std::filesystem::create_directories(entry + "/Contents");
      } else {
        dir.write("VelmoRoomDevice.app/Contents/Library/SystemExtensions/" + name + "/Contents/Info.plist",
                  infoPlist(identifier));
      }
    }
    DriverInstaller::setMainBundlePathForTesting(app);
  }

  // Moves the stand-in clock and runs what fell due on the main queue.
  void advance(std::chrono::milliseconds delta) {
    clock.advance(delta);
    drainMainQueue();
  }

  std::shared_ptr<OSSystemExtensionRequest> onlyRequest() const {
    const auto requests = backend->submitted();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? nullptr : requests.front();
  }

  std::string logFile() const { return dir / "home/VelmoQuillLogs"; }

  TemporaryDirectory dir;
  ScopedSetting home{"HOME", dir / "home"};
  ScopedSetting userDir{"VELMO_PLATFORM_USER_DIR", dir / "user"};
  ScopedSetting runtimeDir{"VELMO_PLATFORM_RUNTIME_DIR", dir / "run"};
  dispatch::TestClock clock;
  std::shared_ptr<FakeSystemExtensionBackend> backend = std::make_shared<FakeSystemExtensionBackend>();
  std::vector<int> exits;  // main thread only
  os::LogCapture logs;
  os::OutputCapture out{os::standardOutput()};
};

}  // namespace velmo::test
