// The framework and the real service program: a request starts the service
// when none runs, and the service keeps the extension running until it is
// told to shut down.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "platform/systemextensions/ServicePaths.h"
#include "tests/host/HostFixture.h"
#include "tests/platform/systemextensions/ServiceConversation.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::eventually;

// With no XDG_RUNTIME_DIR the runtime folder lies in a shared place; one
// others may enter or another user made first is refused before any socket
// in it is trusted.
TEST(ServiceProgram, ARuntimeFolderOthersMayEnterIsRefusedAndStartsNoService) {
  velmo::test::TemporaryDirectory dir;
  ::mkdir((dir / "run").c_str(), 0700);
  ::chmod((dir / "run").c_str(), 0755);
  velmo::test::ScopedSetting runtime("VELMO_PLATFORM_RUNTIME_DIR", dir / "run");
  velmo::test::ScopedSetting user("VELMO_PLATFORM_USER_DIR", dir / "user");
  // Someone else's service listens there already.
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = systemextensions::serviceSocketPath();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  OSSystemExtensionManager::sharedManager().setBackendForTesting(
      std::make_shared<ServiceClientBackend>(dir / "Host.app"));
  struct Reset {
    ~Reset() { OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr); }
  } reset;
  velmo::test::ActivationRecorder recorder;
  auto request = OSSystemExtensionRequest::activationRequestForExtension("com.example.Refused",
                                                                         dispatch_queue_create("test.recorder",
                                                                                               DISPATCH_QUEUE_SERIAL));
  request->setDelegate(&recorder);
  OSSystemExtensionManager::sharedManager().submitRequest(request);
  ASSERT_TRUE(eventually([&] { return recorder.all().find("failed ") != std::string::npos; })) << recorder.all();
  EXPECT_NE(recorder.all().find("is not private to this user"), std::string::npos) << recorder.all();
  EXPECT_LT(::accept(other, nullptr, nullptr), 0) << "the request was sent to the other service";
  ::close(other);
}

TEST(ServiceProgram, ARequestStartsTheServiceWhichRunsTheExtensionUntilShutDown) {
  velmo::test::TemporaryDirectory dir;
  ::mkdir((dir / "run").c_str(), 0700);
  velmo::test::ScopedSetting runtime("VELMO_PLATFORM_RUNTIME_DIR", dir / "run");
  velmo::test::ScopedSetting user("VELMO_PLATFORM_USER_DIR", dir / "user");
  const std::string id = "com.example.Started";
  const std::string bundle = "Host.app/Contents/Library/SystemExtensions/" + id + ".systemextension";
  dir.write(bundle + "/Contents/Info.plist", velmo::test::infoPlist(id, "2.0"));
  ::chmod(dir.write(bundle + "/Contents/MacOS/" + id, "#!/bin/sh\nexec sleep 600\n").c_str(), 0755);
  ASSERT_FALSE(std::filesystem::exists(systemextensions::serviceSocketPath()));

  OSSystemExtensionManager::sharedManager().setBackendForTesting(
      std::make_shared<ServiceClientBackend>(dir / "Host.app"));
  // Whatever fails below, the service this test started does not outlive it.
  struct ShutDown {
    ~ShutDown() {
      velmo::test::controlService({"shutdown"});
      OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
    }
  } shutDown;
  // Open in this process, and not closed on exec, when the request starts the service.
  int starterFds[2];
  ASSERT_EQ(::pipe(starterFds), 0);
  const std::string starterPipe =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(starterFds[0])).string();
  struct ClosePipe {
    ~ClosePipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    int* fds;
  } closePipe{starterFds};
  velmo::test::ActivationRecorder recorder;
  auto request =
      OSSystemExtensionRequest::activationRequestForExtension(id, dispatch_queue_create("test.recorder",
                                                                                        DISPATCH_QUEUE_SERIAL));
  request->setDelegate(&recorder);
  OSSystemExtensionManager::sharedManager().submitRequest(request);
  ASSERT_TRUE(recorder.heard("approval")) << recorder.all();
  EXPECT_EQ(velmo::test::controlService({"approve", id}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(recorder.heard("finished 0")) << recorder.all();
  EXPECT_TRUE(eventually([&] {
    const auto status = velmo::test::controlService({"status"});
    return status.size() == 3 && status[1].find(id + ": running, pid ") == 0;
  }));
  EXPECT_TRUE(std::filesystem::exists(dir / ("user/SystemExtensions/installed/" + id)));
  // The service keeps nothing of the process that started it: a pipe left
  // open across exec there would otherwise stay open as long as the
  // service runs.
  const auto status = velmo::test::controlService({"status"});
  const std::string prefix = "service: pid ";
  ASSERT_TRUE(!status.empty() && status[0].starts_with(prefix)) << status.front();
  const std::string held = "/proc/" + status[0].substr(prefix.size(), status[0].find(',') - prefix.size()) + "/fd";
  std::set<std::string> heldTargets;
  std::error_code error;
  for (std::filesystem::directory_iterator it(held, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    heldTargets.insert(std::filesystem::read_symlink(it->path(), ignored).string());
  }
  EXPECT_FALSE(error) << held << ": " << error.message();
  EXPECT_EQ(heldTargets.count(starterPipe), 0u) << "the service holds " << starterPipe;

  EXPECT_EQ(velmo::test::controlService({"shutdown"}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(systemextensions::serviceSocketPath()); }));
}

}  // namespace
