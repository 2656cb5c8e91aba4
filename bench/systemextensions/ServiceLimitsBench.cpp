// Runs the real velmo-sysextd into its limits and prints what it costs and
// how soon it serves again: a flood of held connections at a descriptor
// limit and past its connection bound (CPU over one flooded second, memory,
// threads, time to answer after the flood ends), and a SIGKILL of the
// service (time until its program has ended, time until the next service
// runs the program again).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/systemextensions/ServiceProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const char* kUsage =
    "usage: bench_sysextd_limits [--connections N]\n"
    "Starts velmo-sysextd (prlimit sets its descriptor limit) in a private folder under /tmp and prints,\n"
    "for a flood of N held connections (default 200) at 40 descriptors and at 4096, the service's CPU\n"
    "over one flooded second, its resident memory and threads, and the time to answer once the flood\n"
    "closes; then, for a SIGKILL of the service, the time until its program has ended and the time\n"
    "until the next service runs the program again.\n";

// Gives the CPU time the process has used so far, user plus system, in clock ticks. Two readings
// are subtracted to get the use over a span, so the absolute value means little by itself.
long ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The program name in field 2 stands in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last ')' and the space behind it.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The first field left is number 3, the state. Eleven reads take fields 3 to 13, which leaves
  // the stream at utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// Returns the text after the field's name and its padding: for "Threads:\t4" and the name Threads,
// "4". Units stay in the text, as in a VmRSS value ending in kB.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(name.size() + 1 + line.substr(name.size() + 1).find_first_not_of(" \t"));
  }
  // Also reached when the process is gone, as the file then yields no lines.
  return "?";
}

// A process that has exited but was not yet reaped by its parent still has a stat entry, in state
// Z. It counts as ended, so the measured time does not depend on when the parent reaps it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  return line[line.rfind(')') + 2] == 'Z';
}

// Polls `done` with 1 ms sleeps and returns the time passed, which includes the time the checks
// take. Reaching the bound is not reported separately: a result near 30000 with the default bound
// means the condition probably never came true.
template <typename F>
double millisecondsUntil(F done, std::chrono::seconds bound = 30s) {
  const auto start = Clock::now();
  while (!done() && Clock::now() - start < bound) std::this_thread::sleep_for(1ms);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Any reply will do here, even a refusal; the recovery check in flood() is stricter and wants
// exactly "ok".
bool answers() { return velmo::test::askService({"list"}, 1s).has_value(); }

void flood(const std::string& folder, int descriptors, int connections) {
  const std::string limit = std::to_string(descriptors);
  // Soft and hard limit are set alike, so an unprivileged service cannot raise its own limit.
  // prlimit execs the command in its own process, so the pid measured is not that of a waiting
  // wrapper.
  velmo::test::ServiceProcess service({"prlimit", "--nofile=" + limit + ":" + limit, "--"}, folder + "/service.log");
  millisecondsUntil(answers);
  std::vector<int> held;
  int refusedConnects = 0;
  for (int i = 0; i < connections; ++i) {
    // The connections are kept open and send nothing, so they occupy the service until the loop
    // further down closes them.
    const int fd = velmo::test::connectToService();
    if (fd >= 0) held.push_back(fd);
    refusedConnects += fd < 0;
  }
  if (refusedConnects > 0)
    std::printf("  %d of %d connects timed out (2 s each): its backlog is full\n", refusedConnects, connections);
  std::this_thread::sleep_for(200ms);  // the service has taken in the flood
  const long before = ticks(service.pid());
  std::this_thread::sleep_for(1s);
  // A tick is the smallest step seen here: at 100 ticks per second, a difference of 25 prints as
  // 25.0 % and a single tick as 1 %.
  const long cpu = ticks(service.pid()) - before;
  // Asked while the flood is still held, so it shows what a new client meets: the last line of the
  // reply, or no reply within 2 s.
  const auto refused = velmo::test::askService({"list"}, 2s);
  std::printf(
      "flood of %d at %d descriptors: CPU %.1f %% of a core over 1 s flooded, RSS %s, threads %s, "
      "a new request %s\n",
      connections, descriptors, 100.0 * static_cast<double>(cpu) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
      statusField(service.pid(), "VmRSS").c_str(), statusField(service.pid(), "Threads").c_str(),
      refused ? ("answered \"" + refused->back() + "\"").c_str() : "closed unanswered");
  const auto closed = Clock::now();
  for (const int fd : held) ::close(fd);
  // Timed from after the last close. A reply that is only a refusal does not end the wait, since
  // the service must have let go of enough held connections to serve the list again.
  const double recovered =
      millisecondsUntil([] { return velmo::test::askService({"list"}, 1s) == std::optional<Lines>(Lines{"ok"}); });
  (void)closed;
  std::printf("  answers again %.1f ms after the flood closed; alive: %s\n", recovered,
              service.running() ? "yes" : "no");
}

// Activates a made-up extension, kills the service with its program running, and then starts a
// second service on the same state folder. The program's pid is the thread through it: it shows
// the start, the end and the second start.
void killHard(const std::string& folder) {
  const std::string app = folder + "/Host.app/Contents/Library/SystemExtensions/com.example.Bench.systemextension";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the service is asked to read the bundle.
  std::ofstream(app + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.example.Bench</string><key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";
  // With exec the shell becomes the sleep instead of starting it as a child, so one pid stands for
  // the whole program.
  std::ofstream(app + "/Contents/MacOS/com.example.Bench") << "#!/bin/sh\nexec sleep 600\n";
  ::chmod((app + "/Contents/MacOS/com.example.Bench").c_str(), 0755);
  // Asks the service for the program's pid; 0 stands for both no answer and not running. A line
  // "com.example.Bench: running, pid 4321" gives 4321.
  auto programPid = [] {
    const auto status = velmo::test::askService({"status"});
    if (!status) return 0;
    for (const auto& line : *status) {
      const std::string running = "com.example.Bench: running, pid ";
      if (line.rfind(running, 0) == 0) return std::stoi(line.substr(running.size()));
    }
    return 0;
  };
  auto service = std::make_unique<velmo::test::ServiceProcess>(std::vector<std::string>{}, folder + "/service.log");
  millisecondsUntil(answers);
  // The activation, as the framework sends it, approved at once.
  const int fd = velmo::test::connectToService();
  const std::string line = systemextensions::encodeMessage({"activate", "com.example.Bench", folder + "/Host.app"});
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
  // Approval goes over another connection, so the service gets a moment to take in the activation
  // first.
  std::this_thread::sleep_for(100ms);
  velmo::test::askService({"approve", "com.example.Bench"});
  millisecondsUntil([&] { return programPid() > 0; });
  ::close(fd);
  // Must be read before the kill, because only a living service can be asked for it.
  const pid_t program = programPid();
  service->killHard();
  const double programEnded = millisecondsUntil([&] { return ended(program); });
  std::printf("kill -9 of the service: its program (pid %d) ended %.1f ms later (%s)\n", program, programEnded,
              ended(program) ? "ended" : "STILL RUNNING");
  // Taken before the launch, so the figure includes the service's own start as well as the
  // program's.
  const auto restart = Clock::now();
  service = std::make_unique<velmo::test::ServiceProcess>(std::vector<std::string>{}, folder + "/service.log");
  // Neither activation nor approval is sent again: the program comes back only through what the
  // first service left behind.
  millisecondsUntil([&] { return programPid() > 0; });
  std::printf("  the next service runs the program again %.1f ms after it was started\n",
              std::chrono::duration<double, std::milli>(Clock::now() - restart).count());
  // Takes the extension out again and waits until it is no longer reported running, before main()
  // removes the folder.
  velmo::test::askService({"uninstall", "com.example.Bench"});
  millisecondsUntil([&] { return programPid() == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  int connections = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // As the last argument, without a number after it, this falls through to the unknown-argument
    // message.
    if (argument == "--connections" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "bench_sysextd_limits: unknown argument \"%s\"\n%s", argument.c_str(), kUsage);
    return 2;
  }
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/velmo-sysextd-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("bench_sysextd_limits: mkdtemp");
    return 1;
  }
  const std::string folder = pattern;
  ::mkdir((folder + "/run").c_str(), 0700);
  ::setenv("VELMO_PLATFORM_RUNTIME_DIR", (folder + "/run").c_str(), 1);
  ::setenv("VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR", (folder + "/state").c_str(), 1);
  // With the default 200 connections, the first run has far fewer descriptors than connections,
  // and the second has plenty, so there descriptors are not what runs out.
  flood(folder, 40, connections);
  flood(folder, 4096, connections);
  killHard(folder);
  // The overload with an error code does not throw, so a failed clean-up cannot turn a finished
  // run into an abort.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
