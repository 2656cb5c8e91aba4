// The camera extension's program, installed through the system-extension
// service as the host's activation installs it, killed or crashed 100 times
// while a camera client waits for it: after each death the service restarts
// it after its back-off (on the test clock), and the client finds the camera
// again and streams the sender's live frames from the new program. The
// service reaps every program, and its descriptors and memory come back to
// their level.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>

#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "platform/systemextensions/ServicePaths.h"
#include "platform/systemextensions/service/ServiceListener.h"
#include "platform/systemextensions/service/SystemExtensionService.h"
#include "tests/churn/ReopeningClient.h"
#include "tests/faults/ProcessFigures.h"
#include "tests/host/HostFixture.h"
#include "tests/platform/systemextensions/ServiceConversation.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::churn {
namespace {

using namespace std::chrono_literals;
using faults::ProcessFigures;
using velmo::test::eventually;

constexpr const char* kExtension = "com.Tavick.RoomDevice";
// How the program dies: killed, or crashed (under the sanitizers a
// segmentation fault is their report and an exit with status 1).
constexpr int kCrashes[] = {SIGKILL, SIGSEGV, SIGABRT};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back, so resident memory says
// little there.
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

// The extension's line of the service's status, "" when there is none.
std::string programStatus() {
  const std::string prefix = std::string(kExtension) + ": ";
  for (const auto& line : velmo::test::controlService({"status"})) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

pid_t runningPid() {
  const std::string status = programStatus();
  const std::string running = "running, pid ";
  return status.starts_with(running) ? std::stoi(status.substr(running.size())) : 0;
}

bool waitingToRestart() { return programStatus().starts_with("waiting to restart"); }

// This process's children, and those of them that have ended unreaped.
struct Children {
  std::size_t all = 0;
  std::size_t zombies = 0;
};

Children children() {
  Children found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent != self) continue;
    ++found.all;
    if (state == "Z") ++found.zombies;
  }
  return found;
}

// The sockets and pipes that process `pid` holds beyond its standard
// descriptors, as "socket:[inode]".
std::set<std::string> socketsAndPipes(pid_t pid) {
  std::set<std::string> found;
  const std::string base = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    if (std::stoi(it->path().filename().string()) <= STDERR_FILENO) continue;
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) found.insert(target);
  }
  return found;
}

// This process's threads.
std::size_t threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// How long the service waits before it restarts a program that exited, as
// its documentation says: 1 s, doubling up to 32 s for each exit within 10 s
// of its start in a row, 1 s again after a run of 10 s or more.
class BackOff {
 public:
  std::chrono::milliseconds afterExit(bool ranSteadily) {
    quickExits_ = ranSteadily ? 1 : quickExits_ + 1;
    return std::chrono::milliseconds(1000) * (1 << std::min(quickExits_ - 1, 5u));
  }

 private:
  unsigned quickExits_ = 0;
};

TEST(ExtensionRestarts, EveryRestartOfTheKilledProgramStreamsAgain) {
  constexpr int kKills = 100;
  constexpr int kWarmUpKills = 3;  // before the figures' level is taken
  const auto began = std::chrono::steady_clock::now();

  // The crashes leave no core files behind.
  const rlimit noCores{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCores), 0);
  velmo::test::TemporaryDirectory dir;
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  velmo::test::ScopedSetting runtime("VELMO_PLATFORM_RUNTIME_DIR", dir / "run");
  velmo::test::ScopedSetting user("VELMO_PLATFORM_USER_DIR", dir / "user");
  dispatch::TestClock clock;

  sender::SenderOptions options;
  options.log = [](const std::string&) {};
  sender::ReferenceSender sender(options);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  // The client is there first, waiting for the camera to appear.
  ReopeningClient client(kExtension);

  auto service = systemextensions::SystemExtensionService::create(dir / "state");
  service->start();
  auto listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
  ASSERT_TRUE(listener) << error;
  struct StopService {
    ~StopService() {
      listener.reset();
      service->shutdown();
      OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
    }
    std::unique_ptr<systemextensions::ServiceListener>& listener;
    std::shared_ptr<systemextensions::SystemExtensionService>& service;
  } stopService{listener, service};

  // The host application's activation, approved by the user.
  OSSystemExtensionManager::sharedManager().setBackendForTesting(
      std::make_shared<ServiceClientBackend>(VELMO_HOST_APPLICATION));
  velmo::test::ActivationRecorder activation;
  auto request =
      OSSystemExtensionRequest::activationRequestForExtension(kExtension, dispatch_queue_create("test.activation",
                                                                                                DISPATCH_QUEUE_SERIAL));
  request->setDelegate(&activation);
  OSSystemExtensionManager::sharedManager().submitRequest(request);
  ASSERT_TRUE(activation.heard("approval"));
  ASSERT_EQ(velmo::test::controlService({"approve", kExtension}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(activation.heard("finished 0"));
  ASSERT_TRUE(eventually([] { return runningPid() > 0; })) << programStatus();

  BackOff backOff;
  std::optional<ProcessFigures> atStart;  // with the first program streaming
  std::optional<ProcessFigures> before;   // the level, after the warm-up kills
  std::size_t threadsBefore = 0;
  std::vector<std::string> descriptorsBefore;
  int streamedAgain = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t program = runningPid();
    ASSERT_GT(program, 0) << "kill " << kill << ": " << programStatus();
    const bool live = client.waitForLiveFrameFrom(program, 60s);
    EXPECT_TRUE(live) << "kill " << kill << ": no live frame from pid " << program << " (" << client.streamsStarted()
                      << " streams started, last loss: " << client.lastLoss() << ")";
    if (!live) break;
    if (kill > 0) ++streamedAgain;
    // The program holds nothing of the process that started it.
    const auto ours = socketsAndPipes(0);
    const auto its = socketsAndPipes(program);
    std::vector<std::string> inherited;
    std::set_intersection(ours.begin(), ours.end(), its.begin(), its.end(), std::back_inserter(inherited));
    EXPECT_TRUE(inherited.empty()) << "kill " << kill << ": the program holds " << inherited.size()
                                   << " of the service's descriptors, the first " << inherited.front();
    if (kill == 0) atStart = ProcessFigures::of();
    if (kill == kWarmUpKills) {
      before = ProcessFigures::of();
      descriptorsBefore = faults::openDescriptors();
      threadsBefore = threads();
    }

    // Now and then a program runs for a while before it dies, which brings
    // the back-off down to 1 s again.
    const bool steady = kill % 10 == 9;
    if (steady) {
      ASSERT_TRUE(clock.step(10s));
    }
    ASSERT_EQ(::kill(program, kCrashes[kill % std::size(kCrashes)]), 0);
    ASSERT_TRUE(eventually([] { return waitingToRestart(); })) << "kill " << kill << ": " << programStatus();
    const auto delay = backOff.afterExit(steady);
    ASSERT_TRUE(clock.step(delay - 1ms));
    EXPECT_TRUE(waitingToRestart()) << "kill " << kill << ": restarted before its " << delay.count() << " ms";
    ASSERT_TRUE(clock.step(1ms));
    const pid_t now = runningPid();
    ASSERT_TRUE(now > 0 && now != program) << "kill " << kill << ": not restarted: " << programStatus();
  }
  const pid_t last = runningPid();
  const bool lastStreams = client.waitForLiveFrameFrom(last, 60s);
  if (lastStreams) ++streamedAgain;

  // Every program the service started has been reaped but the running one,
  // and the threads that waited for them have ended.
  const bool reaped = eventually([] {
    const auto now = children();
    return now.zombies == 0 && now.all == 1;
  });
  const Children left = children();
  eventually([&] { return threads() == threadsBefore; });
  const std::size_t threadsAfter = threads();
  const auto after = ProcessFigures::of();
  const std::string descriptorsChanged = faults::descriptorChanges(descriptorsBefore);
  ASSERT_TRUE(atStart && before && after);
  const std::string status = programStatus();
  // What the programs wrote: under the sanitizers, their reports of races
  // and undefined behaviour (the segmentation faults' reports are the test's).
  std::ifstream logFile(dir / ("state/logs/" + std::string(kExtension) + ".log"));
  const std::string log{std::istreambuf_iterator<char>(logFile), std::istreambuf_iterator<char>()};
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

  std::cout << "extension restarts followed by live frames: " << streamedAgain << " of " << kKills << "\n"
            << "client: " << client.streamsStarted() << " streams started, " << client.connectionsLost()
            << " connections lost, " << client.liveFrames() << " live frames, " << client.cards() << " cards\n"
            << "service status: " << status << "\n"
            << "descriptors: " << atStart->descriptors << " at the start, " << before->descriptors << " after "
            << kWarmUpKills << " kills, " << after->descriptors << " at the end (pixel surfaces "
            << atStart->pixelSurfaces << ", " << before->pixelSurfaces << " and " << after->pixelSurfaces << ")\n"
            << "resident memory: " << atStart->residentKiB << " KiB at the start, " << before->residentKiB
            << " KiB after " << kWarmUpKills << " kills, " << after->residentKiB << " KiB at the end\n"
            << "threads: " << threadsBefore << " before, " << threadsAfter << " after\n"
            << "children: " << left.all << ", of them unreaped " << left.zombies << "\n"
            << "wall time: " << wall.count() << " ms\n";
  EXPECT_FALSE(log.empty()) << "the programs' output is not in their log";
  for (const char* report : {"WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
    const auto at = log.find(report);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 4000);
  }
  EXPECT_EQ(streamedAgain, kKills);
  EXPECT_TRUE(
      status.starts_with("running, pid " + std::to_string(last) + ", restarts " + std::to_string(kKills) + ", last "))
      << status;
  EXPECT_EQ(client.streamsStarted(), static_cast<std::uint64_t>(kKills + 1)) << "one stream per program";
  EXPECT_TRUE(reaped) << left.all << " children, " << left.zombies << " of them unreaped";
  EXPECT_EQ(after->descriptors - after->pixelSurfaces, before->descriptors - before->pixelSurfaces)
      << "descriptors opened or closed since: " << descriptorsChanged;
  EXPECT_EQ(threadsAfter, threadsBefore);
  if (kMemoryIsMeaningful) {
    // A leak of 80 KiB a restart would show; allocator slack does not.
    EXPECT_LT(after->residentKiB, before->residentKiB + 8 * 1024) << "resident memory grew";
  }
}

}  // namespace
}  // namespace velmo::churn
