// The real service program at the limits an attacker or a careless user on
// the same machine brings about: out of descriptors, past its bound of
// connections, out of threads, out of disk, and killed with SIGKILL. Each
// limit is real: prlimit, a small tmpfs in a private mount namespace, a
// spare uid whose thread count is this test's alone, real signals.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "tests/host/HostFixture.h"
#include "tests/platform/systemextensions/ServiceConversation.h"
#include "tests/platform/systemextensions/ServiceProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForeignPeer.h"

namespace {

using namespace std::chrono_literals;
using velmo::test::askService;
using velmo::test::eventually;
using velmo::test::ServiceProcess;
using Lines = std::vector<std::string>;

constexpr const char* kId = "com.example.Limits";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Ended, or a zombie nobody has reaped yet: either way it serves nothing.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return true;
  return line[line.rfind(')') + 2] == 'Z';
}

class ServiceLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(run.c_str(), 0700), 0); }
  void TearDown() override { OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr); }

  std::unique_ptr<ServiceProcess> startService(std::vector<std::string> command) {
    auto service = std::make_unique<ServiceProcess>(std::move(command), dir / "service.log");
    EXPECT_GT(service->pid(), 0);
    return service;
  }
  bool listening() {
    return eventually([] { return askService({"list"}, 1s).has_value(); }, 20s);
  }
  void writeExtension(const std::string& app, const std::string& version, const std::string& script,
                      std::size_t padding = 0) {
    const std::string bundle = app + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
    dir.write(bundle + "/Contents/Info.plist", velmo::test::infoPlist(kId, version));
    ::chmod(dir.write(bundle + "/Contents/MacOS/" + kId, script).c_str(), 0755);
    if (padding > 0) dir.write(bundle + "/Contents/Resources/padding", std::string(padding, 'p'));
  }
  // Activates the extension `app` carries, approving it when asked.
  std::string activate(const std::string& app) {
    OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(dir / app));
    velmo::test::ActivationRecorder recorder;
    auto request =
        OSSystemExtensionRequest::activationRequestForExtension(kId, dispatch_queue_create("test.activation",
                                                                                           DISPATCH_QUEUE_SERIAL));
    request->setDelegate(&recorder);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    eventually(
        [&] {
          return recorder.all().find("approval") != std::string::npos ||
                 recorder.all().find("finished") != std::string::npos ||
                 recorder.all().find("failed") != std::string::npos;
        },
        20s);
    if (recorder.all().find("approval") != std::string::npos) askService({"approve", kId});
    eventually(
        [&] {
          return recorder.all().find("finished") != std::string::npos ||
                 recorder.all().find("failed") != std::string::npos;
        },
        20s);
    request->setDelegate(nullptr);
    return recorder.all();
  }
  pid_t programPid() {
    const auto status = askService({"status"});
    const std::string running = std::string(kId) + ": running, pid ";
    if (!status) return 0;
    for (const auto& line : *status) {
      if (line.rfind(running, 0) == 0) return std::stoi(line.substr(running.size()));
    }
    return 0;
  }

  velmo::test::TemporaryDirectory dir;
  std::string run = dir / "run";
  std::string state = dir / "state";
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", run};
  velmo::test::ScopedSetting stateSetting{"VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR", state};
};

// Many connections held open at once, by the limit they meet first.
struct FloodCase {
  const char* name;
  int descriptors;            // the service's RLIMIT_NOFILE
  const char* refusalLogged;  // the line the service logs
  std::size_t timesLogged;    // for 200 connections
};

class Flood : public ServiceLimits, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(Flood, TheNewestAreRefusedAndTheServiceAcceptsAgainOnceTheyClose) {
  const FloodCase& c = GetParam();
  const std::string limit = std::to_string(c.descriptors);
  auto service = startService({"prlimit", "--nofile=" + limit + ":" + limit, "--"});
  ASSERT_TRUE(listening()) << service->log();

  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = velmo::test::connectToService();
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return service->log().find(c.refusalLogged) != std::string::npos; }, 20s))
      << service->log();
  // Flooded: a new request is refused, not left hanging, and the service lives.
  const auto flooded = askService({"list"}, 10s);
  EXPECT_NE(flooded, std::optional<Lines>(Lines{"ok"}));
  EXPECT_TRUE(service->running());

  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([] { return askService({"list"}, 1s) == std::optional<Lines>(Lines{"ok"}); }, 20s))
      << service->log();
  EXPECT_EQ(count(service->log(), c.refusalLogged), c.timesLogged) << service->log();
  EXPECT_TRUE(service->running());
}

INSTANTIATE_TEST_SUITE_P(Limits, Flood,
                         ::testing::Values(FloodCase{"OutOfDescriptors", 40, "out of descriptors (", 1},
                                           // 136 refusals past 64 open: logged at the 1st, 2nd, 4th ... 128th.
                                           FloodCase{"PastTheConnectionBound", 4096,
                                                     "refused a connection: 64 are open", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceLimits, OutOfDescriptorsItSaysOnceThatItAcceptsAgain) {
  auto service = startService({"prlimit", "--nofile=40:40", "--"});
  ASSERT_TRUE(listening()) << service->log();
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) held.push_back(velmo::test::connectToService());
  ASSERT_TRUE(eventually([&] { return service->log().find("out of descriptors") != std::string::npos; }, 20s));
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([] { return askService({"list"}, 1s) == std::optional<Lines>(Lines{"ok"}); }, 20s));
  EXPECT_EQ(count(service->log(), "accepting connections again"), 1u) << service->log();
}

// More connections than the threads its user may have: one event loop
// serves them all, where a thread per connection ended the service.
TEST_F(ServiceLimits, PastTheThreadLimitEveryConnectionIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a uid whose thread count is this test's alone needs root";
  constexpr uid_t kUid = velmo::test::kForeignUid;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUid, kUid), 0);
  }
  ASSERT_EQ(::chown(dir.path().c_str(), kUid, kUid), 0);
  auto service = startService({"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid),
                               "--clear-groups", "prlimit", "--nproc=48:48", "--"});
  // The service serves only its own user: the flood comes from that user.
  const std::string path = systemextensions::serviceSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const pid_t flood = ::fork();
  if (flood == 0) {
    // Plain system calls only: this process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) {
      ::_exit(20);
    }
    auto ask = [&]() -> bool {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return ::close(fd), false;
      timeval wait{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char answer[3] = {};
      const bool ok = ::send(fd, "list\n", 5, MSG_NOSIGNAL) == 5 && ::recv(fd, answer, 3, MSG_WAITALL) == 3 &&
                      std::memcmp(answer, "ok\n", 3) == 0;
      ::close(fd);
      return ok;
    };
    bool ready = false;
    for (int i = 0; i < 2000 && !(ready = ask()); ++i) ::usleep(10000);
    if (!ready) ::_exit(21);
    for (int i = 0; i < 60; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(22);
    }
    // All 60 held open, and one more request is answered.
    ::_exit(ask() ? 0 : 23);
  }
  ASSERT_GT(flood, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(flood, &status, 0), flood);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "21: never served, 22: connection refused, 23: not answered past the limit\n"
                                    << service->log();
  EXPECT_TRUE(service->running()) << service->log();
}

// A SIGKILL of the service: its program dies with it, and what the program
// left behind is ended by the next service before that starts another.
TEST_F(ServiceLimits, AKilledServiceLeavesNoProgramRunning) {
  const std::string grandchild = dir / "grandchild";
  writeExtension("Host.app", "1.0", "#!/bin/sh\nsleep 600 &\necho $! > " + grandchild + "\nexec sleep 601\n");
  auto service = startService({});
  ASSERT_TRUE(listening()) << service->log();
  const std::string first = activate("Host.app");
  ASSERT_NE(first.find("finished 0"), std::string::npos) << first;
  ASSERT_TRUE(eventually([&] { return programPid() > 0 && std::filesystem::exists(grandchild); }));
  const pid_t program = programPid();
  pid_t left = 0;
  ASSERT_TRUE(eventually([&] { return (std::ifstream(grandchild) >> left) && left > 0; }));

  service->killHard();
  EXPECT_TRUE(eventually([&] { return ended(program); })) << "the program outlived its service";
  EXPECT_FALSE(ended(left)) << "what the program started itself is the next service's to end";

  auto next = startService({});
  ASSERT_TRUE(listening()) << next->log();
  EXPECT_TRUE(ended(left)) << "left running by the killed service";
  EXPECT_TRUE(eventually([&] { return programPid() > 0 && programPid() != program; })) << next->log();
  // The new program's own child, which an uninstall ends with it.
  pid_t again = 0;
  ASSERT_TRUE(eventually([&] { return (std::ifstream(grandchild) >> again) && again > 0 && again != left; }));
  EXPECT_EQ(askService({"uninstall", kId}), std::optional<Lines>(Lines{"ok"}));
  EXPECT_TRUE(eventually([&] { return programPid() == 0; }));
  EXPECT_TRUE(eventually([&] { return ended(again); })) << "a program's own child outlived its uninstall";
}

// A replacement that does not fit on the disk of the service's folder.
TEST_F(ServiceLimits, AReplacementThatDoesNotFitKeepsTheOldProgramServing) {
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // A 1 MiB file system of the service's own for its folder.
  auto service =
      startService({"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"", state});
  ASSERT_TRUE(listening()) << service->log();
  writeExtension("Host.app", "1.0", "#!/bin/sh\nexec sleep 600\n");
  const std::string first = activate("Host.app");
  ASSERT_NE(first.find("finished 0"), std::string::npos) << first << service->log();
  ASSERT_TRUE(eventually([&] { return programPid() > 0; }));
  const pid_t serving = programPid();

  writeExtension("Host.app", "2.0", "#!/bin/sh\nexec sleep 600\n", 2 * 1024 * 1024);
  const std::string second = activate("Host.app");
  EXPECT_NE(second.find("No space left on device"), std::string::npos) << second;
  EXPECT_EQ(second.find("finished"), std::string::npos) << second;
  EXPECT_EQ(programPid(), serving) << service->log();
  EXPECT_FALSE(ended(serving));
  EXPECT_EQ(askService({"list"}), std::optional<Lines>(Lines{std::string(kId) + "\t1.0\t[activated enabled]", "ok"}));

  // Once it fits, the same request goes through.
  writeExtension("Host.app", "2.1", "#!/bin/sh\nexec sleep 600\n", 16 * 1024);
  const std::string third = activate("Host.app");
  EXPECT_NE(third.find("finished 0"), std::string::npos) << third;
  EXPECT_TRUE(eventually([&] { return programPid() > 0 && programPid() != serving; }));
}

// A file of the service's put in place as a FIFO (by whoever may write in
// its folder): refused with the reason, and the service keeps answering.
struct FifoCase {
  const char* name;
  const char* file;    // in the state folder
  bool startsProgram;  // the extension's program still starts
};

class NonRegularFile : public ServiceLimits, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(NonRegularFile, IsRefusedAndTheServiceKeepsAnswering) {
  const FifoCase& c = GetParam();
  for (const char* folder : {"", "/logs", "/programs"}) ASSERT_EQ(::mkdir((state + folder).c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((state + "/" + c.file).c_str(), 0600), 0);
  writeExtension("Host.app", "1.0", "#!/bin/sh\nexec sleep 600\n");
  auto service = startService({});
  ASSERT_TRUE(listening()) << service->log();
  const std::string heard = activate("Host.app");
  EXPECT_NE(heard.find("finished 0"), std::string::npos) << heard << service->log();
  EXPECT_TRUE(eventually([&] {
    return service->log().find("is a FIFO, not a regular file; refused") != std::string::npos;
  })) << service->log();
  const auto status = askService({"status"});
  ASSERT_TRUE(status) << "the service stopped answering\n" << service->log();
  if (c.startsProgram) {
    EXPECT_TRUE(eventually([&] { return programPid() > 0; })) << service->log();
  } else {
    EXPECT_NE(status->at(1).find("could not be started: its log: " + state + "/" + c.file + " is a FIFO"),
              std::string::npos)
        << status->at(1);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, NonRegularFile,
                         ::testing::Values(FifoCase{"ProgramLog", "logs/com.example.Limits.log", false},
                                           FifoCase{"ApprovalRecord", "approved", true},
                                           FifoCase{"ProgramRecord", "programs/com.example.Limits.pid", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kill -9 of the service right after it answered an uninstall: the next
// service finishes the removal and never starts the program again, also
// for a bundle whose deletion takes a while.
struct UninstallCase {
  const char* name;
  int files;  // besides the program
};

class DurableUninstall : public ServiceLimits, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(DurableUninstall, KilledRightAfterTheAnswerTheNextServiceFinishesIt) {
  writeExtension("Host.app", "1.0", "#!/bin/sh\nexec sleep 600\n");
  const std::string resources =
      dir / ("Host.app/Contents/Library/SystemExtensions/" + std::string(kId) + ".systemextension/Contents/Resources");
  std::filesystem::create_directories(resources);
  for (int i = 0; i < GetParam().files; ++i) std::ofstream(resources + "/" + std::to_string(i)) << i;
  auto service = startService({});
  ASSERT_TRUE(listening()) << service->log();
  const std::string heard = activate("Host.app");
  ASSERT_NE(heard.find("finished 0"), std::string::npos) << heard << service->log();
  ASSERT_TRUE(eventually([&] { return programPid() > 0; }));
  ASSERT_EQ(askService({"uninstall", kId}), std::optional<Lines>(Lines{"ok"}));
  service->killHard();

  auto next = startService({});
  ASSERT_TRUE(listening()) << next->log();
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId)) << next->log();
  EXPECT_EQ(askService({"list"}), std::optional<Lines>(Lines{"ok"}));
  EXPECT_EQ(askService({"status"}).value_or(Lines{}).size(), 2u) << next->log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state + "/trash"); })) << next->log();
  // Asked for again, it waits for the user: the approval went with it.
  OSSystemExtensionManager::sharedManager().setBackendForTesting(
      std::make_shared<ServiceClientBackend>(dir / "Host.app"));
  velmo::test::ActivationRecorder recorder;
  auto request =
      OSSystemExtensionRequest::activationRequestForExtension(kId, dispatch_queue_create("test.again",
                                                                                         DISPATCH_QUEUE_SERIAL));
  request->setDelegate(&recorder);
  OSSystemExtensionManager::sharedManager().submitRequest(request);
  EXPECT_TRUE(recorder.heard("approval")) << recorder.all();
  request->setDelegate(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Removals, DurableUninstall,
                         ::testing::Values(UninstallCase{"SmallBundle", 0}, UninstallCase{"BundleOf5000Files", 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A state folder in a shared place that someone else made first or may
// change: the service does not start there.
struct SharedPlaceCase {
  const char* name;
  mode_t sharedMode;  // of the folder the state lies in
  bool foreignOwner;  // which another user made
  const char* reason;
};

class SharedPlace : public ServiceLimits, public ::testing::WithParamInterface<SharedPlaceCase> {};

TEST_P(SharedPlace, TheServiceRefusesTheStateFolder) {
  const SharedPlaceCase& c = GetParam();
  if (c.foreignOwner && !velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "giving a folder away needs root";
  // As /tmp: sticky, everyone may write; in it the other user's folder.
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/.local";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), c.sharedMode), 0);
  if (c.foreignOwner) {
    ASSERT_EQ(::chown(theirs.c_str(), velmo::test::kForeignUid, velmo::test::kForeignUid), 0);
  }
  velmo::test::ScopedSetting there{"VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR",
                                   theirs + "/share/velmo-platform/SystemExtensions"};
  auto service = startService({});
  EXPECT_TRUE(eventually([&] { return !service->running(); })) << service->log();
  EXPECT_TRUE(WIFEXITED(service->endStatus()) && WEXITSTATUS(service->endStatus()) == 1) << service->log();
  EXPECT_NE(service->log().find(c.reason), std::string::npos) << service->log();
  EXPECT_FALSE(std::filesystem::exists(run + "/systemextensions.socket"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SharedPlace,
    ::testing::Values(SharedPlaceCase{"OthersMayChangeIt", 0777, false, ", which others may change; refused"},
                      SharedPlaceCase{"AnotherUserMadeIt", 0755, true, ", which belongs to another user; refused"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
