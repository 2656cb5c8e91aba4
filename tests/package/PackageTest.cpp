// The velmo-camera package as a user gets it: unpacked with dpkg-deb -x into
// a temporary root, its layout and links checked, its user units verified,
// and the whole path run from the unpacked programs only: the host
// application (which starts the package's own service), the user's approval,
// the extension program the service starts, velmo-pipewire on a private
// PipeWire graph and an independent consumer receiving the reference
// sender's frames byte for byte; then the service's restart, and the removal
// scripts leaving no program of the package running and nothing of it in the
// users' folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/package/UnpackedPackage.h"
#include "tests/support/Eventually.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tests/tools/velmo-pipewire/UyvyConsumer.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/velmo-sender/TestPattern.h"

using namespace std::chrono_literals;
using velmo::test::ChildProcess;
using velmo::test::eventually;
using velmo::test::runCommand;
namespace fs = std::filesystem;

namespace {

const std::string kExtension = "com.Tavick.RoomDevice";
const std::string kExtensionInHost =
    "lib/velmo/VelmoRoomDevice.app/Contents/Library/SystemExtensions/com.Tavick.RoomDevice.systemextension";

// Unpacked once per suite and shared by its tests; null when unpacking failed, in which case
// unpackFailure holds the reason. UnpackedPath inherits the suite hooks but is a suite of its own,
// so it gets a fresh package.
velmo::test::UnpackedPackage* package = nullptr;
std::string unpackFailure;

// A file that is missing or cannot be opened gives an empty text, so a caller can poll a log that
// does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pids of running processes whose program lies under `prefix`.
std::vector<pid_t> processesUnder(const std::string& prefix) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // The link cannot be read for kernel threads, for processes that have just ended or for some
    // of other users; with the error code they are skipped instead of throwing.
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    // This compares leading characters only: a full program path works as a prefix, but
    // bin/velmo-sysext would also match bin/velmo-sysextd. A program whose file was deleted still
    // matches, because Linux adds its mark at the end.
    if (!error && exe.string().rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string programOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    package = new velmo::test::UnpackedPackage;
    if (!package->unpack(&unpackFailure)) {
      delete package;
      package = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete package;
    package = nullptr;
  }
  // A fatal failure here skips the test body but not TearDown, which is why the derived class
  // checks the pointer again there.
  void SetUp() override { ASSERT_NE(package, nullptr) << unpackFailure; }
};

TEST_F(Package, NamesItselfVersionAndDependencies) {
  auto field = [](const std::string& name) {
    auto result = runCommand("dpkg-deb -f " + package->debFile() + " " + name);
    EXPECT_EQ(result.status, 0) << result.output;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  };
  EXPECT_EQ(field("Package"), "velmo-camera");
  EXPECT_EQ(field("Version"), VELMO_PROJECT_VERSION);
  EXPECT_EQ(field("Recommends"), "pipewire, wireplumber");
  // Browsers reach the cameras through the portal, which needs a backend.
  EXPECT_EQ(field("Suggests"), "pipewire-v4l2, xdg-desktop-portal, xdg-desktop-portal-gtk");
  // Computed from the programs' shared libraries by dpkg-shlibdeps.
  const std::string depends = field("Depends");
  for (const char* library :
       {"libc6 (", "libstdc++6 (", "libpipewire-0.3-0 (", "libfreetype6 (", "libpugixml1v5 (", "libsystemd0 ("}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from Depends: " << depends;
  }
  EXPECT_EQ(depends.find("velmo"), std::string::npos) << "the frameworks are the package's own: " << depends;
  const auto control = runCommand("dpkg-deb -I " + package->debFile());
  EXPECT_NE(control.output.find(" prerm "), std::string::npos) << control.output;
  EXPECT_NE(control.output.find(" postrm "), std::string::npos) << control.output;
}

TEST_F(Package, LaysOutProgramsFrameworksBundlesAndUnits) {
  for (const char* program :
       {"velmo-sender", "velmo-camera", "velmo-pipewire", "velmo-sysextd", "velmo-sysext", "velmo-room-device"}) {
    EXPECT_EQ(::access(package->usr(std::string("bin/") + program).c_str(), X_OK), 0) << program;
  }
  EXPECT_EQ(fs::canonical(package->usr("bin/velmo-room-device")),
            fs::canonical(package->usr("lib/velmo/VelmoRoomDevice.app/Contents/MacOS/VelmoRoomDevice")));
  for (const std::string& file : std::vector<std::string>{
           "lib/velmo/VelmoRoomDevice.app/Contents/Info.plist", kExtensionInHost + "/Contents/Info.plist",
           kExtensionInHost + "/Contents/MacOS/" + kExtension,
           "lib/velmo/PlugIns/com.drexwerk.velmovideo.plugin/Contents/Info.plist",
           "lib/velmo/PlugIns/com.drexwerk.velmovideo.plugin/Contents/MacOS/com.drexwerk.velmovideo",
           "lib/velmo/frameworks/libvelmo_dispatch.so", "lib/velmo/frameworks/libvelmo_os.so",
           "lib/systemd/user/velmo-sysextd.service", "lib/systemd/user/velmo-pipewire.service"}) {
    EXPECT_TRUE(fs::is_regular_file(package->usr(file))) << file;
  }
}

TEST_F(Package, EveryProgramAndLibraryFindsItsFrameworksInsideThePackage) {
  const auto files = package->elfFiles();
  // Without a lower bound, an empty list would let the loop below pass without checking a file.
  ASSERT_GE(files.size(), 20u);
  for (const auto& file : files) {
    const auto dynamic = runCommand("readelf -d " + file);
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    std::smatch m;
    // readelf names the entry RUNPATH or RPATH, and the third group is the list in brackets. For
    // [$ORIGIN/../lib:$ORIGIN] it gives two entries, split at the colon.
    const std::regex runpath(R"(\((RUNPATH|RPATH)\)\s+Library r(un)?path: \[([^\]]*)\])");
    ASSERT_TRUE(std::regex_search(dynamic.output, m, runpath)) << file << " has no RUNPATH";
    std::stringstream entries(m[3].str());
    for (std::string entry; std::getline(entries, entry, ':');) {
      // The loader replaces $ORIGIN with the folder of the file itself, so the search keeps
      // working wherever the package is unpacked.
      EXPECT_EQ(entry.rfind("$ORIGIN", 0), 0u) << file << " searches " << entry;
    }
    const auto linked = runCommand("ldd " + file);
    EXPECT_EQ(linked.output.find("not found"), std::string::npos) << file << ":\n" << linked.output;
    std::stringstream lines(linked.output);
    for (std::string line; std::getline(lines, line);) {
      // System libraries may come from elsewhere; the package's own must resolve below the
      // unpacked root, not to another copy on the machine.
      if (line.find("libvelmo_") == std::string::npos) continue;
      EXPECT_NE(line.find("=> " + package->root() + "/"), std::string::npos) << file << ": " << line;
    }
  }
  // Not a byte of the package names the build tree.
  const auto mentions = runCommand("grep -rl -F '" VELMO_BUILD_DIR "' " + package->root());
  // grep exits with 1 when nothing matched, 0 on a match and 2 on an error, so comparing with 1
  // also catches a search that could not be carried out.
  EXPECT_EQ(mentions.status, 1) << "files naming " VELMO_BUILD_DIR ":\n" << mentions.output;
}

TEST_F(Package, UserUnitsPassSystemdsVerification) {
  if (runCommand("command -v systemd-analyze").status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed here (Debian's systemd package has it)";
  }
  const std::string units = package->usr("lib/systemd/user");
  const std::string sysextd = readFile(units + "/velmo-sysextd.service");
  // The line feed at the end of the searched text is what rules out further arguments.
  EXPECT_NE(sysextd.find("ExecStart=/usr/bin/velmo-sysextd\n"), std::string::npos) << "in the foreground, no --daemon";
  const std::string bridge = readFile(units + "/velmo-pipewire.service");
  for (const char* line : {"After=pipewire.service wireplumber.service", "BindsTo=pipewire.service",
                           "PartOf=pipewire.service wireplumber.service", "Restart=on-failure"}) {
    EXPECT_NE(bridge.find(line), std::string::npos) << line;
  }
  // Verified with their programs taken from the unpacked root (systemd
  // checks that each ExecStart= program exists), by a user manager of its own.
  const std::string work = fs::path(package->root()).parent_path().string();
  ASSERT_EQ(::mkdir((work + "/units").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((work + "/units-xdg").c_str(), 0700), 0);
  for (const char* unit : {"velmo-sysextd.service", "velmo-pipewire.service"}) {
    std::string text = readFile(units + "/" + unit);
    text = std::regex_replace(text, std::regex("ExecStart=/usr/"), "ExecStart=" + package->root() + "/usr/");
    // The stream is a temporary and closes at the end of the statement, so the whole text is in
    // the file before the verification reads it.
    std::ofstream(work + "/units/" + unit) << text;
  }
  const auto verified = runCommand("XDG_RUNTIME_DIR=" + work + "/units-xdg systemd-analyze verify --user " + work +
                                   "/units/velmo-sysextd.service " + work + "/units/velmo-pipewire.service");
  EXPECT_EQ(verified.status, 0) << verified.output;
  // A zero status is not enough: a message that names either unit also fails.
  EXPECT_EQ(verified.output.find("velmo-"), std::string::npos) << verified.output;
}

// A Unix socket bound at `path`, its descriptor (a socket file stays once it is closed).
int boundSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd, 1), 0) << path;
  return fd;
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Package, TheRemovalForgetsEnableLinksAndSocketsThatNobodyHolds) {
  const std::string work = fs::path(package->root()).parent_path().string() + "/removal";
  auto link = [](const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
  };
  // A user's units folder and the admin's, with the links that enabling made
  // (the unit files themselves gone with the package).
  const std::string user = work + "/home/.config/systemd/user";
  const std::string admin = work + "/etc/systemd/user";
  const std::vector<std::string> ours = {user + "/default.target.wants/velmo-sysextd.service",
                                         user + "/default.target.wants/velmo-pipewire.service",
                                         admin + "/default.target.wants/velmo-pipewire.service"};
  for (const auto& at : ours) link("/usr/lib/systemd/user/" + fs::path(at).filename().string(), at);
  // Not the package's: another unit's link, and the user's own unit under one of the package's names.
  const std::string other = user + "/default.target.wants/pipewire.service";
  link("/usr/lib/systemd/user/pipewire.service", other);
  std::ofstream(user + "/velmo-sysextd.service") << "[Service]\nExecStart=/bin/true\n";
  const std::string own = user + "/graphical-session.target.wants/velmo-sysextd.service";
  link(user + "/velmo-sysextd.service", own);

  // A runtime folder a service left (its program ended), and one whose
  // service runs on: its sockets bound, its lock held.
  const std::string left = work + "/run-left";
  const std::string running = work + "/run-running";
  ASSERT_TRUE(fs::create_directories(left) && fs::create_directories(running));
  for (const char* name : {"systemextensions.socket", "com.Tavick.RoomDevice.camera", "pipewire-0"}) {
    ::close(boundSocket(left + "/" + name));
  }
  std::ofstream(left + "/systemextensions.lock") << "";
  const int service = boundSocket(running + "/systemextensions.socket");
  const int camera = boundSocket(running + "/com.Tavick.RoomDevice.camera");
  std::ofstream(running + "/systemextensions.lock") << "";
  const int lock = ::open((running + "/systemextensions.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const auto forgot = runCommand(package->usr("lib/velmo/forget-user-state") + " --config " + user + " --config " +
                                 admin + " --runtime " + left + " --runtime " + running);
  EXPECT_EQ(forgot.status, 0) << forgot.output;
  for (const auto& at : ours) EXPECT_FALSE(fs::is_symlink(at)) << at << " still there";
  EXPECT_TRUE(fs::is_symlink(other)) << "another unit's link went";
  EXPECT_TRUE(fs::is_symlink(own)) << "the user's own unit's link went";
  EXPECT_EQ(entriesOf(left), std::vector<std::string>{"pipewire-0"});
  EXPECT_EQ(entriesOf(running), (std::vector<std::string>{"com.Tavick.RoomDevice.camera", "systemextensions.lock",
                                                          "systemextensions.socket"}));
  ::close(service);
  ::close(camera);
  ::close(lock);

  // The package's removal script runs it, after the programs have ended.
  const std::string control = work + "/control";
  ASSERT_EQ(runCommand("dpkg-deb -e " + package->debFile() + " " + control).status, 0);
  const std::string prerm = readFile(control + "/prerm");
  const auto stops = prerm.find("/usr/lib/velmo/stop-programs /usr");
  const auto forgets = prerm.find("/usr/lib/velmo/forget-user-state");
  EXPECT_NE(forgets, std::string::npos) << prerm;
  EXPECT_LT(stops, forgets) << prerm;
}

// Prepares a run of the unpacked programs in folders of their own: runtime files and user data lie
// under base_, and the PipeWire graph is private. The variables are set before the graph or a
// program starts, since a child takes over the environment at its start. Where PipeWire is missing
// or does not start, the test is skipped.
class UnpackedPath : public Package {
 protected:
  void SetUp() override {
    Package::SetUp();
    // The assertion in the base returns only from the base's own SetUp, so without this line the
    // code would go on to use a null package.
    if (HasFatalFailure()) return;
    if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
      GTEST_SKIP() << "PipeWire cannot start here: " << missing;
    }
    base_ = fs::path(package->root()).parent_path().string() + "/run";
    // The empty entry comes first and makes base_ itself, which the others need as their parent.
    // mkdir also fails on a folder that exists, so base_ must be new.
    for (const char* dir : {"", "/xdg", "/velmo", "/user"}) ASSERT_EQ(::mkdir((base_ + dir).c_str(), 0700), 0) << dir;
    ::setenv("XDG_RUNTIME_DIR", (base_ + "/xdg").c_str(), 1);
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", (base_ + "/velmo").c_str(), 1);
    ::setenv("VELMO_PLATFORM_USER_DIR", (base_ + "/user").c_str(), 1);
    // The bridge publishes the plug-in camera from the package's plug-ins folder.
    ::setenv("VELMO_PLATFORM_PLUGINS_DIR", package->usr("lib/velmo/PlugIns").c_str(), 1);
    ::unsetenv("VELMO_PLATFORM_SYSTEM_EXTENSION_SERVICE");
    ::unsetenv("VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Nothing of the build tree on the way: the programs are run by path, from the root.
    ::unsetenv("LD_LIBRARY_PATH");
    graph_ = std::make_unique<velmo::test::PipeWireGraph>(base_ + "/xdg", base_ + "/graph.log");
    std::string why;
    if (!graph_->start(&why)) GTEST_SKIP() << "PipeWire cannot start here: " << why;
  }
  void TearDown() override {
    // The service is asked to end first, while the variables still lead velmo-sysext to it. Then
    // the bridge goes before the graph, and the sweeps below catch what an early failure left
    // running. There are two sweeps because the installed extension runs from the user folder, not
    // from the package.
    runCommand(package ? package->usr("bin/velmo-sysext") + " shutdown" : "true");
    bridge_.reset();
    sender_.reset();
    graph_.reset();
    if (package) {
      for (pid_t pid : processesUnder(package->root())) ::kill(pid, SIGKILL);
      for (pid_t pid : processesUnder(base_ + "/user/")) ::kill(pid, SIGKILL);
    }
  }
  std::string sysext(const std::string& arguments) {
    return runCommand(package->usr("bin/velmo-sysext") + " " + arguments).output;
  }
  // Gives 0 while the extension is not reported as running, which lets callers poll it; a status
  // line ending in "running, pid 4242" gives 4242.
  pid_t extensionPid() {
    std::smatch m;
    const std::string status = sysext("status");
    if (!std::regex_search(status, m, std::regex(kExtension + ": running, pid ([0-9]+)"))) return 0;
    return std::stoi(m[1].str());
  }

  std::string base_;
  std::unique_ptr<velmo::test::PipeWireGraph> graph_;
  std::unique_ptr<ChildProcess> sender_;
  std::unique_ptr<ChildProcess> bridge_;
};

// A live frame as the sender sent it: its test pattern for the frame's
// counter, with that frame's stamp.
bool isSendersFrame(const std::vector<std::uint8_t>& frame) {
  static const velmo::sender::TestPattern pattern;
  const auto stamp = velmo::camera::FrameStamp::decode2vuy(frame);
  if (!stamp) return false;
  auto expected = pattern.render(stamp->frameCounter);
  stamp->encode2vuy(expected);
  return expected == frame;
}

TEST_F(UnpackedPath, HostApprovalServiceExtensionBridgeAndConsumer) {
  const std::string log = base_ + "/";
  sender_ = std::make_unique<ChildProcess>(std::vector<std::string>{package->usr("bin/velmo-sender"), "--quiet",
                                                                    "--rate", "30"},
                                           false, log + "sender.log");

  // The host finds no service and starts the package's own.
  ChildProcess host({package->usr("bin/velmo-room-device")}, false, log + "host.log");
  ASSERT_TRUE(eventually([&] { return readFile(log + "host.log").find("need user ap") != std::string::npos; }, 20s))
      << readFile(log + "host.log");
  const auto services = processesUnder(package->usr("bin/velmo-sysextd"));
  ASSERT_EQ(services.size(), 1u) << "the host should have started " << package->usr("bin/velmo-sysextd");
  EXPECT_NE(sysext("list").find(kExtension), std::string::npos);
  const auto approved = runCommand(package->usr("bin/velmo-sysext") + " approve " + kExtension);
  EXPECT_EQ(approved.status, 0) << approved.output;
  ASSERT_TRUE(eventually([&] { return !host.running(); }, 20s)) << readFile(log + "host.log");
  EXPECT_EQ(WEXITSTATUS(host.exitStatus()), 0) << readFile(log + "host.log");

  // The program the service runs is the installed copy of the package's extension.
  ASSERT_TRUE(eventually([&] { return extensionPid() != 0; }, 10s)) << sysext("status");
  const std::string installed = programOf(extensionPid());
  EXPECT_NE(installed.find(base_ + "/user/"), std::string::npos) << installed;
  EXPECT_EQ(readFile(installed), readFile(package->usr(kExtensionInHost + "/Contents/MacOS/" + kExtension)));

  bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{package->usr("bin/velmo-pipewire")}, false,
                                           log + "velmo-pipewire.log");
  const std::vector<std::string> nodes = {"velmo-camera.com.Tavick.RoomDevice", "velmo-camera.com.drexwerk.velmovideo"};
  ASSERT_TRUE(eventually(
      [&] {
        const std::string listed = runCommand("pw-dump Node").output;
        for (const auto& node : nodes) {
          if (listed.find("\"node.name\": \"" + node + "\"") == std::string::npos) return false;
        }
        return true;
      },
      20s))
      << readFile(log + "velmo-pipewire.log");
  for (const auto& node : nodes) {
    auto consumer = velmo::test::startUyvyConsumer(node, log + "consumer.log");
    int frames = 0;
    EXPECT_TRUE(velmo::test::consumeUyvyUntil(*consumer, isSendersFrame, 30s, &frames))
        << node << ": no frame of the sender's among " << frames << "\n"
        << readFile(log + "velmo-pipewire.log") << readFile(log + "consumer.log");
  }

  // At its start the service starts every approved, installed extension again.
  const pid_t before = extensionPid();
  sysext("shutdown");
  ASSERT_TRUE(eventually([&] { return processesUnder(package->usr("bin/velmo-sysextd")).empty(); }, 15s));
  EXPECT_TRUE(eventually([&] { return ::kill(before, 0) != 0; }, 10s)) << "the extension outlived its service";
  ChildProcess service({package->usr("bin/velmo-sysextd")}, false, log + "service-foreground.log");
  ASSERT_TRUE(eventually([&] { return extensionPid() != 0; }, 15s)) << readFile(log + "service-foreground.log");
  EXPECT_NE(extensionPid(), before);

  // The removal's script ends the service, which ends the extension: nothing
  // of the package runs, and nothing else is touched, not even another
  // service's extension program laid out as ours are.
  bridge_.reset();
  const std::string foreign = base_ + "/other/SystemExtensions/installed/x/x.systemextension/Contents/MacOS/x";
  fs::create_directories(fs::path(foreign).parent_path());
  fs::copy_file("/bin/sleep", foreign);
  ChildProcess unrelated({foreign, "600"}, false);
  const auto stopped = runCommand(package->usr("lib/velmo/stop-programs") + " " + package->root() + "/usr");
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_TRUE(processesUnder(package->root()).empty());
  EXPECT_TRUE(processesUnder(base_ + "/user/").empty()) << "an installed extension program still runs";
  EXPECT_TRUE(eventually([&] { return !service.running(); }, 5s));
  EXPECT_TRUE(unrelated.running()) << "the removal ended a program that is not the package's";
}

}  // namespace
