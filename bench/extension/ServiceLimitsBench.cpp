// The camera service under the two pressures a local program can put on it,
// against the real extension binary run under prlimit with a private runtime
// folder and its system log echoed to standard error (read here):
//
//   flood  one client streams; after a quiet stretch, --connections more
//          connections are opened and held. Prints, per stretch, the
//          extension's CPU (share of one core), its log lines per second and
//          the samples per second the streaming client got.
//   hoard  one client streams and releases as it should; a second one starts
//          the stream, reads every sample, keeps each picture's descriptor
//          and never releases. Prints the shared memory (pixel surfaces held
//          by the extension and by the hoarder, counted once each) after each
//          second and the growth per second.
//
//   bench_camera_service_limits [flood|hoard] [--seconds N] [--nofile N] [--connections N] [--extension PATH]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/extension/BenchSupport.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/coremediaio/wire/UniqueFd.h"

// Runs the extension as a child process and drives it from this one. main() sets up the runtime
// folder, the environment and the log pipe before the spawn, because the child copies them at that
// moment; a thread then counts the piped log lines while the main thread streams and measures.
// flood() compares rates over equal stretches, and hoard() samples the descriptor tables under
// /proc. At the end the client goes first, then the extension, and the line counter last, since
// its thread ends only when the pipe does.
extern char** environ;

using namespace velmo::bench;
namespace proto = cmio::protocol;

namespace {

const char* const kProgram = "bench_camera_service_limits";
const char* const kBundle = "com.Tavick.RoomDevice";

// `seconds` is the length of each of the three stretches in flood mode but the whole run in hoard
// mode. `nofile` limits the extension only; this process raises its own limit.
struct Settings {
  std::string mode = "flood";
  double seconds = 5;
  int nofile = 1024;
  int connections = 2000;
  std::string extensionPath;
};

// The extension under prlimit; its standard error comes to `logFd`.
pid_t spawnExtension(const Settings& settings, int logFd) {
  if (::access(settings.extensionPath.c_str(), X_OK) != 0) {
    die(kProgram,
        "no extension binary at " + settings.extensionPath + " (build com.Tavick.RoomDevice, or pass --extension)");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  const std::string limit = "--nofile=" + std::to_string(settings.nofile);
  std::vector<char*> argv{const_cast<char*>("prlimit"), const_cast<char*>(limit.c_str()),
                          const_cast<char*>(settings.extensionPath.c_str()), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, "prlimit", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) die(kProgram, std::string("cannot start prlimit: ") + std::strerror(failed));
  return pid;
}

// Counts the lines the extension logs, from its standard error.
class LineCounter {
 public:
  explicit LineCounter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Waits for end of file, which comes only when each write end of the pipe is closed: main()
  // closes its own after the spawn, and the extension's goes with the process. Destroying a
  // counter while the extension still runs would block here.
  ~LineCounter() { thread_.join(); }
  std::uint64_t lines() const { return lines_.load(); }

 private:
  void run() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      // Counts newlines and not reads, so a line split over two reads still counts once.
      for (ssize_t i = 0; i < n; ++i) lines_ += buffer[i] == '\n' ? 1 : 0;
    }
  }
  cmio::UniqueFd fd_;
  std::atomic<std::uint64_t> lines_{0};
  // Declared last: members are initialised in this order, and the thread uses fd_ and lines_ as
  // soon as it starts.
  std::thread thread_;
};

// Lifts the soft limit to the hard one, since this process holds the flood's connections or the
// hoarded descriptors itself. The extension would inherit the higher limit, but prlimit sets its
// own.
void raiseOwnDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A bare connection that has sent nothing, not even a Hello. Returns an empty descriptor on
// failure, which callers test.
cmio::UniqueFd connectRaw(const std::string& path) {
  cmio::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Samples the streaming client receives in `seconds`, releasing each.
std::uint64_t stream(CameraServiceClient& client, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t samples = 0;
  while (Clock::now() < end) {
    NSError error;
    if (client.nextSample(std::chrono::milliseconds(50), &error)) ++samples;
  }
  return samples;
}

void flood(const Settings& settings, pid_t extension, const LineCounter& log, CameraServiceClient& client,
           const std::string& socketPath) {
  std::printf("%-28s %10s %14s %12s\n", "stretch", "CPU %", "log lines/s", "samples/s");
  // Takes the counters before and after a stretch and divides the differences by the time that
  // really passed, as the last wait for a sample can run past the end. CPU seconds going from 1.50
  // to 2.75 over 5 s print as 25.0 %.
  auto measure = [&](const char* label) {
    const double cpu = processCpuSeconds(kProgram, extension);
    const std::uint64_t lines = log.lines();
    const auto start = Clock::now();
    const std::uint64_t samples = stream(client, settings.seconds);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-28s %10.1f %14.0f %12.1f\n", label, 100 * (processCpuSeconds(kProgram, extension) - cpu) / took,
                static_cast<double>(log.lines() - lines) / took, static_cast<double>(samples) / took);
    std::fflush(stdout);
  };
  measure("streaming, no flood");
  std::vector<cmio::UniqueFd> held;
  for (int i = 0; i < settings.connections; ++i) {
    auto fd = connectRaw(socketPath);
    // Stops at the first failure, so the label gives the connections really made and not the
    // number asked for. A Unix socket connects once the listener's queue takes it, so the
    // extension need not have accepted each one.
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  const std::string label = std::to_string(held.size()) + " connections held";
  measure(label.c_str());
  held.clear();
  measure("flood gone");
}

using Surfaces = std::map<std::pair<dev_t, ino_t>, std::uint64_t>;  // surface -> its size

// The pixel surfaces a process holds descriptors of.
Surfaces surfacesOf(const std::string& fdFolder) {
  Surfaces surfaces;
  std::error_code error;
  // Both the opening and the stepping report through `error`, so a folder that cannot be read, or
  // a process that has gone, gives an empty or partial map and no exception.
  for (std::filesystem::directory_iterator it(fdFolder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored).string().find("memfd:CVPixelBuffer") == std::string::npos) {
      continue;
    }
    struct stat st {};
    // stat follows the link to the memory file itself. Keying by device and inode folds several
    // descriptors of one surface into one entry; a descriptor closed since the listing is skipped.
    if (::stat(it->path().c_str(), &st) == 0) surfaces[{st.st_dev, st.st_ino}] = static_cast<std::uint64_t>(st.st_size);
  }
  return surfaces;
}

// Of the extension and this process together, each surface counted once.
double sharedMegabytes(pid_t extension) {
  auto surfaces = surfacesOf("/proc/" + std::to_string(extension) + "/fd");
  // merge adds only keys not yet present. If the extension holds A and B and this process A and C,
  // at 4 MiB each, the sum is 12 MiB and not 16.
  surfaces.merge(surfacesOf("/proc/self/fd"));
  std::uint64_t bytes = 0;
  for (const auto& [surface, size] : surfaces) bytes += size;
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void hoard(const Settings& settings, pid_t extension, CameraServiceClient& client, const std::string& socketPath,
           const proto::Uuid& streamID) {
  auto hoarder = connectRaw(socketPath);
  if (!hoarder) die(kProgram, "the hoarding client cannot connect");
  // Encodes and sends one message, ending the program if either fails. Answers are not awaited;
  // they arrive in the receive loop below.
  auto ask = [&](const proto::Message& m) {
    const auto bytes = proto::encode(m);
    int error = 0;
    if (!bytes || cmio::sendPacket(hoarder.get(), *bytes, -1, &error) != cmio::PacketStatus::done) {
      die(kProgram, "the hoarding client cannot send");
    }
  };
  ask(proto::Hello{1, static_cast<std::int32_t>(::getpid()), "hoarder"});
  ask(proto::StartStream{2, streamID});
  // Holds the descriptors until hoard() returns. The kernel keeps a surface's memory while one is
  // open, even if the extension has closed its own.
  std::vector<cmio::UniqueFd> kept;
  std::uint64_t hoarded = 0;
  std::printf("%-8s %14s %12s %16s\n", "second", "shared MiB", "hoarded", "streaming got");
  std::printf("%-8s %14.1f %12s %16s\n", "before", sharedMegabytes(extension), "-", "-");
  double first = 0;
  double last = 0;
  // Drops the fraction: 2.9 runs two rounds, and 0.5 prints only the "before" row.
  const int seconds = static_cast<int>(settings.seconds);
  for (int s = 1; s <= seconds; ++s) {
    const auto end = Clock::now() + std::chrono::seconds(1);
    std::uint64_t streamed = 0;
    while (Clock::now() < end) {
      NSError error;
      if (client.nextSample(std::chrono::milliseconds(5), &error)) ++streamed;
      // Empties the hoarder's socket after each turn of the releasing client, so that the hoarder
      // keeps reading and only its failure to release sets it apart.
      for (;;) {
        cmio::ReceivedPacket packet;
        int error2 = 0;
        if (cmio::receivePacket(hoarder.get(), proto::kMaxMessageSize, &packet, &error2) != cmio::PacketStatus::done) {
          break;
        }
        // Packets without descriptors, such as answers to the requests above, are read but not
        // counted as pictures.
        if (!packet.fds.empty()) ++hoarded;
        for (auto& fd : packet.fds) kept.push_back(std::move(fd));
      }
    }
    last = sharedMegabytes(extension);
    if (s == 1) first = last;
    std::printf("%-8d %14.1f %12llu %16llu\n", s, last, static_cast<unsigned long long>(hoarded),
                static_cast<unsigned long long>(streamed));
    std::fflush(stdout);
  }
  // The first reading is taken after second 1, leaving the start-up out. With 40 MiB then and 200
  // MiB after second 5, growth is 160 / 4 = 40 MiB/s. One round has no interval to divide by.
  if (seconds > 1) std::printf("growth after the first second: %.1f MiB/s\n", (last - first) / (seconds - 1));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.extensionPath = defaultExtensionPath(kBundle);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "flood" || arg == "hoard") {
      settings.mode = arg;
    } else if (arg == "--seconds" && i + 1 < argc) {
      settings.seconds = std::atof(argv[++i]);
    } else if (arg == "--nofile" && i + 1 < argc) {
      settings.nofile = std::atoi(argv[++i]);
    } else if (arg == "--connections" && i + 1 < argc) {
      settings.connections = std::atoi(argv[++i]);
    } else if (arg == "--extension" && i + 1 < argc) {
      settings.extensionPath = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [flood|hoard] [--seconds N] [--nofile N] [--connections N] [--extension PATH]\n"
          "Runs the extension under prlimit --nofile=N (default 1024) with a private runtime folder.\n"
          "  flood: one client streams; then --connections (default 2000) connections are held; prints the\n"
          "         extension's CPU, its log lines per second and the client's samples per second, each\n"
          "         stretch N seconds (default 5).\n"
          "  hoard: a client that never releases its samples beside one that does; prints the shared\n"
          "         memory of pixel surfaces each second for N seconds.\n"
          "Extension: %s\n",
          kProgram, settings.extensionPath.c_str());
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (settings.seconds <= 0 || settings.nofile < 16 || settings.connections < 1)
    die(kProgram, "bad figures (see --help)");
  raiseOwnDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  RuntimeDirectory runtime;
  setenv("VELMO_PLATFORM_SYSTEM_LOG", "stderr", 1);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) die(kProgram, "cannot make a pipe");
  const pid_t extension = spawnExtension(settings, pipeFds[1]);
  ::close(pipeFds[1]);
  LineCounter log(pipeFds[0]);
  unsetenv("VELMO_PLATFORM_SYSTEM_LOG");
  {
    auto client = connectAndStart(kProgram, kBundle, std::chrono::seconds(10));
    const std::string socketPath = client->socketPath();
    std::printf("extension %s under prlimit --nofile=%d, pid %d\n", settings.extensionPath.c_str(), settings.nofile,
                static_cast<int>(extension));
    if (settings.mode == "flood") {
      flood(settings, extension, log, *client, socketPath);
    } else {
      NSError error;
      const auto devices = client->devices({}, &error);
      const auto streams = client->streams(devices->front().deviceID, &error);
      hoard(settings, extension, *client, socketPath, streams->front().streamID);
    }
  }
  ::kill(extension, SIGTERM);
  int status = 0;
  ::waitpid(extension, &status, 0);
  return 0;
}
