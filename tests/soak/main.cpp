// velmo-soak: both cameras at work for a long while. The reference sender
// streams its test pattern at 60 frames per second to every link that
// connects. Through the extension's camera service (in this process) one
// client streams throughout and others come and go (some stop and say bye,
// some are killed while they stream). The plug-in camera is loaded into
// processes of its own, as into camera-using applications: one streams its
// 30 frames a second throughout, others load it, start and stop it a few
// times and end, or are killed while they stream. At the end it reports per
// camera the resident memory and descriptors of its process at start and
// end, the frames and cards delivered and what was missed. Built with
// AddressSanitizer, the leak checker gives its verdict when each process
// that is not killed ends.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "plugin/Stream/Stream.h"
#include "tests/churn/DoomedClient.h"
#include "tests/churn/StreamingClient.h"
#include "tests/faults/ProcessFigures.h"
#include "tests/soak/PlugInClient.h"
#include "tests/soak/PlugInClientProcess.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmo::churn::DoomedClient;
using velmo::churn::StreamingClient;
using velmo::faults::ProcessFigures;
using velmo::soak::PlugInClient;
using velmo::soak::PlugInClientProcess;
using velmo::soak::PlugInCounts;

constexpr const char* kUsage =
    "usage: velmo-soak [--minutes N] [--seed N]\n"
    "Runs the reference sender on 127.0.0.1:8001 at 60 fps (run it inside tests/netns-run) for N minutes\n"
    "(default 60) with both cameras: the extension's camera service in this process, one client streaming\n"
    "throughout and others coming and going; and the plug-in camera loaded into processes of its own, one\n"
    "streaming throughout at 30 fps and others coming and going. Reports per camera the memory and\n"
    "descriptors of its process, frames, cards and what was missed.\n"
    "       velmo-soak --plug-in-client FOLDER --seconds S [--cycles N] [--count-after S]\n"
    "One such plug-in process: loads the bundles of FOLDER and streams for S seconds in N starts and\n"
    "stops, reporting on its standard output.\n";

// How long the first connections take before the start figures are read.
constexpr auto kSettle = 5s;

// An empty plugInFolder means the soak itself, anything else the plug-in client's role. Zero in
// seconds or countAfter stands for "not given", which works because parse() accepts only positive
// numbers for them; without countAfter the client prints no "counting" or "window" line.
struct Options {
  double minutes = 60;
  unsigned seed = 1;
  // The plug-in client's role.
  std::string plugInFolder;
  double seconds = 0;
  int cycles = 1;
  double countAfter = 0;
};

// Takes the whole text or nothing: "5" and "0.5" pass, while "5x" fails on the leftover character,
// and "" and "0" fail because the value is not above 0. A null text, which is what value() gives
// when the argument is missing, fails without being read.
bool positive(const char* text, double* value) {
  char* end = nullptr;
  *value = text ? std::strtod(text, &end) : 0;
  return text && *end == '\0' && *value > 0;
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps i onto the value it returns, so the loop's own ++i then goes on to the next option. It
    // must therefore be called exactly once for each option that takes a value.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "velmo-soak: " << name << " needs a value\n";
        return nullptr;
      }
      return argv[++i];
    };
    double number = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--minutes") {
      if (!positive(value("--minutes"), &options->minutes)) {
        std::cerr << "velmo-soak: --minutes takes a positive number\n";
        return false;
      }
    } else if (arg == "--seed") {
      const char* v = value("--seed");
      if (!v) return false;
      options->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--plug-in-client") {
      const char* v = value("--plug-in-client");
      if (!v) return false;
      options->plugInFolder = v;
    } else if (arg == "--seconds") {
      if (!positive(value("--seconds"), &options->seconds)) {
        std::cerr << "velmo-soak: --seconds takes a positive number\n";
        return false;
      }
    } else if (arg == "--cycles") {
      // 3 passes; 2.5 becomes 2 when cast and no longer equals itself, so it is refused.
      if (!positive(value("--cycles"), &number) || number != static_cast<int>(number)) {
        std::cerr << "velmo-soak: --cycles takes a positive whole number\n";
        return false;
      }
      options->cycles = static_cast<int>(number);
    } else if (arg == "--count-after") {
      if (!positive(value("--count-after"), &options->countAfter)) {
        std::cerr << "velmo-soak: --count-after takes a positive number\n";
        return false;
      }
    } else {
      std::cerr << "velmo-soak: unknown argument " << arg << "\n" << kUsage;
      return false;
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (!options->plugInFolder.empty() && !(options->seconds > 0)) {
    std::cerr << "velmo-soak: --plug-in-client needs --seconds\n";
    return false;
  }
  return true;
}

std::string figuresText(const ProcessFigures& figures) {
  return "resident memory " + std::to_string(figures.residentKiB) + " KiB, descriptors " +
         std::to_string(figures.descriptors) + " (" + std::to_string(figures.pixelSurfaces) +
         " of them pixel surfaces)";
}

// One half of the format between the two processes: eight numbers parted by spaces, in an order
// that readCounts() must repeat exactly. A count added to PlugInCounts has to go into both
// functions, and into difference(), at the same place.
std::string countsWords(const PlugInCounts& c) {
  std::ostringstream words;
  words << c.samples << ' ' << c.liveFrames << ' ' << c.cards << ' ' << c.sequenceGaps << ' ' << c.emptyTicks << ' '
        << c.fullQueueTicks << ' ' << c.silences << ' ' << c.longestSilenceMs;
  return words.str();
}

// False when fewer than eight numbers can be read; the fields before the failure are filled by
// then, so the callers use the counts only on true.
bool readCounts(std::istream& words, PlugInCounts* c) {
  return static_cast<bool>(words >> c->samples >> c->liveFrames >> c->cards >> c->sequenceGaps >> c->emptyTicks >>
                           c->fullQueueTicks >> c->silences >> c->longestSilenceMs);
}

// The counters only grow, so subtracting an earlier reading gives what happened in between. A
// maximum cannot be subtracted: longestSilenceMs is the later reading as it stands and may come
// from before the window. The values are given by position and must follow the order of the fields
// in PlugInCounts.
PlugInCounts difference(const PlugInCounts& later, const PlugInCounts& earlier) {
  return PlugInCounts{later.samples - earlier.samples,       later.liveFrames - earlier.liveFrames,
                      later.cards - earlier.cards,           later.sequenceGaps - earlier.sequenceGaps,
                      later.emptyTicks - earlier.emptyTicks, later.fullQueueTicks - earlier.fullQueueTicks,
                      later.silences - earlier.silences,     later.longestSilenceMs};
}

// The clock counts in whole ticks, so a number of seconds with a fraction needs the explicit cast
// before it can be added to a time point.
Clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- the plug-in client's role -------------------------------------------
// Lines on standard output, for the process that started it:
//   streaming                       the first sample came
//   counting                        --count-after seconds have passed
//   window <ms> <counts>            what the ticks did since, at the end
//   done <counts>                   everything, at the end

int runPlugInClient(const Options& options) {
  std::string error;
  auto client = PlugInClient::load(options.plugInFolder, &error);
  if (!client) {
    std::cerr << "velmo-soak: plug-in client: " << error << "\n";
    return 1;
  }
  // Stops the stream before giving up, and drops the error of that stop so that the first cause is
  // the one reported. The 1 it returns becomes the exit status, which waitForExit() in the
  // starting process turns into a failure.
  auto fail = [&](const std::string& what) {
    std::cerr << "velmo-soak: plug-in client: " << what << "\n";
    std::string ignored;
    client->stop(&ignored);
    return 1;
  };
  const bool counting = options.countAfter > 0;
  // The ends of the cycles and --count-after are measured from this one moment, before the first
  // start. Time spent on starting, stopping and waiting for the first sample is thus taken out of
  // the streaming and does not lengthen the run.
  const auto begin = Clock::now();
  PlugInCounts windowStart;
  Clock::time_point windowBegin;
  for (int cycle = 0; cycle < options.cycles; ++cycle) {
    if (!client->start(&error)) return fail(error);
    if (cycle == 0) {
      const auto deadline = Clock::now() + 30s;
      // Samples are taken only inside stream(), so the wait has to be made of short calls to it;
      // sleeping here would leave the count at 0. With slices of 100 ms the "streaming" line
      // follows the first sample closely.
      while (client->counts().samples == 0 && Clock::now() < deadline) {
        client->stream(Clock::now() + 100ms);
      }
      if (client->counts().samples == 0) return fail("no first sample within 30 s");
      // std::endl flushes. Standard output is a pipe here and would otherwise be held in a buffer,
      // and the starting process would time out waiting for a line that was already written.
      std::cout << "streaming" << std::endl;
      if (counting) {
        client->stream(begin + secondsOf(options.countAfter));
        windowStart = client->counts();
        // Read from the clock rather than computed from countAfter: if the first sample came later
        // than that, the window is shorter, and its length must match the counts taken in it.
        windowBegin = Clock::now();
        std::cout << "counting" << std::endl;
      }
    }
    // Each cycle runs to its share of the whole time: 9 seconds in 3 cycles end at 3, 6 and 9 s
    // after begin. A cycle that starts late is shortened and does not push back the ones after it.
    client->stream(begin + secondsOf(options.seconds * (cycle + 1) / options.cycles));
    // The window is closed before stop(), so the time that stopping takes is not counted as time
    // in which ticks were due.
    if (counting && cycle == options.cycles - 1) {
      const auto window = difference(client->counts(), windowStart);
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - windowBegin).count();
      std::cout << "window " << millis << ' ' << countsWords(window) << std::endl;
    }
    if (!client->stop(&error)) return fail(error);
  }
  std::cout << "done " << countsWords(client->counts()) << std::endl;
  return 0;
}

// ---- the soak ------------------------------------------------------------

struct ExtensionVisits {
  // liveFrames and cards come only from the visitors that were stopped; a killed one leaves no
  // counts behind.
  std::uint64_t visitors = 0, killed = 0, failures = 0, liveFrames = 0, cards = 0;
};

// One visiting client at a time until `end`: streams for 2 to 10 s, then
// leaves (killed one time in three), then 0.5 to 3 s without a visitor.
ExtensionVisits visitExtension(const std::string& socketPath, Clock::time_point end, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> stayMillis(2000, 10000);
  std::uniform_int_distribution<int> gapMillis(500, 3000);
  std::uniform_int_distribution<int> kind(0, 2);
  ExtensionVisits visits;
  std::string error;
  // Prepared once for the whole run and handed to each doomed client. The probe asks the service
  // for the first stream of its first device; each step is tried only if the one before it gave
  // something, and a default Uuid is used when the chain breaks.
  const auto packets = DoomedClient::Packets::forStream([&] {
    NSError ignored;
    auto probe = CameraServiceClient::connectToSocket(socketPath, &ignored);
    auto devices = probe ? probe->devices({}, &ignored) : std::nullopt;
    auto streams = devices && !devices->empty() ? probe->streams(devices->at(0).deviceID, &ignored) : std::nullopt;
    return streams && !streams->empty() ? streams->at(0).streamID : CameraServiceClient::Uuid{};
  }());
  while (Clock::now() < end) {
    // Cut to what is left of the run, so that a visitor does not stay past the end: 8 s drawn with
    // 3 s to go becomes 3 s. The end may pass between the loop's test and this line, and sleeping
    // for a negative time returns at once.
    const auto stay = std::min<Clock::duration>(std::chrono::milliseconds(stayMillis(random)), end - Clock::now());
    ++visits.visitors;
    // kind draws 0, 1 or 2 with equal chance, which makes the kill one in three.
    if (kind(random) == 0) {
      auto doomed = DoomedClient::spawn(socketPath, packets, &error);
      if (!doomed || !doomed->waitStarted(10s, &error)) {
        ++visits.failures;
        std::cerr << "velmo-soak: a visiting client failed: extension: " << error << "\n";
      }
      std::this_thread::sleep_for(stay);
      if (doomed) doomed->kill();
      ++visits.killed;
    } else {
      auto visitor = StreamingClient::start(socketPath, &error);
      if (!visitor) {
        ++visits.failures;
        std::cerr << "velmo-soak: a visiting client failed: extension: " << error << "\n";
      } else {
        std::this_thread::sleep_for(stay);
        visitor->stop();
        if (!visitor->failure().empty()) {
          ++visits.failures;
          std::cerr << "velmo-soak: a visiting client failed: extension: " << visitor->failure() << "\n";
        }
        visits.liveFrames += visitor->liveFrames();
        visits.cards += visitor->cards();
      }
    }
    // No pause once the run is over, so that the join in runSoak() is not held up by it.
    if (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(gapMillis(random)));
  }
  return visits;
}

struct PlugInVisits {
  std::uint64_t visitors = 0, killed = 0, failures = 0, cycles = 0;
  PlugInCounts counts;  // of those that ended by themselves
};

// One visiting plug-in process at a time until `end`: it streams for 2 to
// 10 s, killed one time in three once it streams, else in 1 to 3 starts and
// stops before it ends by itself; then 0.5 to 3 s without one.
PlugInVisits visitPlugIn(const std::string& folder, Clock::time_point end, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> stayMillis(2000, 10000);
  std::uniform_int_distribution<int> gapMillis(500, 3000);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<int> cycles(1, 3);
  PlugInVisits visits;
  auto failed = [&](const std::string& error) {
    ++visits.failures;
    std::cerr << "velmo-soak: a visiting client failed: plug-in: " << error << "\n";
  };
  while (Clock::now() < end) {
    const auto stay = std::min<Clock::duration>(std::chrono::milliseconds(stayMillis(random)), end - Clock::now());
    // The child's parse() refuses a --seconds that is not above 0, and near the end of the run
    // stay can be almost nothing or negative. Half a second is the least a visitor is asked for,
    // so one started at the last moment runs a little past the end.
    const double staySeconds = std::max(0.5, std::chrono::duration<double>(stay).count());
    ++visits.visitors;
    std::string error, line;
    if (kind(random) == 0) {
      // A day, far longer than the 10 s it is left to stream, so that it cannot end by itself
      // before the kill.
      auto doomed = PlugInClientProcess::spawn({"--plug-in-client", folder, "--seconds", "86400"}, &error);
      if (!doomed || !doomed->waitForLine("streaming", 30s, &line, &error)) {
        failed(error);
      } else {
        std::this_thread::sleep_for(stay);
      }
      if (doomed) doomed->kill();
      ++visits.killed;
    } else {
      const int starts = cycles(random);
      auto visitor = PlugInClientProcess::spawn({"--plug-in-client", folder, "--seconds", std::to_string(staySeconds),
                                                 "--cycles", std::to_string(starts)},
                                                &error);
      // The branches below follow the visitor's life in order: started, "done" line seen, counts
      // read, exit status 0. The first one that fails is reported as one failure. Waiting for
      // "done" passes over the "streaming" line, and the 60 s on top of the stay leave room for
      // loading the bundle and the up to 30 s the child allows for its first sample.
      PlugInCounts counts;
      if (!visitor) {
        failed(error);
      } else if (!visitor->waitForLine("done", std::chrono::duration_cast<std::chrono::milliseconds>(stay) + 60s, &line,
                                       &error)) {
        failed(error);
        visitor->kill();
      } else if (std::istringstream words(line.substr(4)); !readCounts(words, &counts)) {
        failed("cannot read \"" + line + "\"");
      } else if (!visitor->waitForExit(30s, &error)) {
        failed(error);
      } else {
        // Added only after a good exit, so a visitor that failed at the end adds nothing even
        // though its counts were read. The longest silence is the greatest of the visitors', not a
        // sum. emptyTicks and fullQueueTicks are not carried over, so ticks() has no meaning on
        // this total.
        visits.cycles += static_cast<std::uint64_t>(starts);
        visits.counts.samples += counts.samples;
        visits.counts.liveFrames += counts.liveFrames;
        visits.counts.cards += counts.cards;
        visits.counts.sequenceGaps += counts.sequenceGaps;
        visits.counts.silences += counts.silences;
        visits.counts.longestSilenceMs = std::max(visits.counts.longestSilenceMs, counts.longestSilenceMs);
      }
    }
    if (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(gapMillis(random)));
  }
  return visits;
}

// Sets up in the order that the parts depend on each other: private folders and environment,
// sender, camera service, steady clients, start figures, and only then the visitors. Each early
// return undoes what has been started so far, the service before the folders. A new step needs the
// same care in the returns after it.
int runSoak(const Options& options) {
  // mkdtemp() writes the name it chose over the X's, so these have to be writable arrays and not
  // pointers to literals.
  char runtimePattern[] = "/tmp/velmo-soak-XXXXXX";
  char userPattern[] = "/tmp/velmo-soak-user-XXXXXX";
  char plugInsPattern[] = "/tmp/velmo-soak-plugins-XXXXXX";
  if (!mkdtemp(runtimePattern) || !mkdtemp(userPattern) || !mkdtemp(plugInsPattern)) {
    std::cerr << "velmo-soak: cannot make a private folder: " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::string runtimeDir = runtimePattern, userDir = userPattern, plugInsDir = plugInsPattern;
  auto cleanUp = [&] {
    std::error_code ignored;
    // remove_all() does not follow symbolic links: it takes away the link to the plug-in bundle
    // and leaves the built bundle alone.
    for (const auto& folder : {runtimeDir, userDir, plugInsDir}) fs::remove_all(folder, ignored);
  };
  // Set before the sender, the service and the threads start, since changing the environment while
  // other threads read it is a data race. The plug-in processes get both variables too, because
  // spawn() passes on environ.
  setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir.c_str(), 1);
  setenv("VELMO_PLATFORM_USER_DIR", userDir.c_str(), 1);
  std::error_code linked;
  fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, fs::path(plugInsDir) / "com.drexwerk.velmovideo.plugin",
                               linked);
  if (linked) {
    std::cerr << "velmo-soak: cannot link the plug-in bundle: " << linked.message() << "\n";
    cleanUp();
    return 1;
  }

  velmo::sender::SenderOptions senderOptions;
  senderOptions.log = [](const std::string&) {};
  senderOptions.framesPerSecond = 60;
  velmo::sender::ReferenceSender sender(senderOptions);
  std::string error;
  if (!sender.start(&error)) {
    std::cerr << "velmo-soak: the reference sender did not start: " << error << "\n";
    cleanUp();
    return 1;
  }

  auto source = std::make_unique<ExtensionProviderSource>(nullptr);
  NSError nsError;
  if (!CMIOExtensionProvider::startService(source->provider, "com.Tavick.RoomDevice", &nsError)) {
    std::cerr << "velmo-soak: the camera service did not start: " << nsError.localizedDescription << "\n";
    cleanUp();
    return 1;
  }
  // Composed from the runtime folder and the name given to startService() above, so the two have
  // to change together.
  const std::string socketPath = runtimeDir + "/com.Tavick.RoomDevice.camera";
  // The order matters: the service stops first, then the empty block waits its turn on the timer
  // queue, so that on a serial queue the work ahead of it has finished, and only then is the
  // source released. Releasing it sooner could take it away from under a running tick.
  auto stopService = [&] {
    CMIOExtensionProvider::stopService(source->provider);
    dispatch_sync(source->deviceSource->_timerQueue, [] {});
    source.reset();
  };

  auto steady = StreamingClient::start(socketPath, &error);
  if (!steady) {
    std::cerr << "velmo-soak: the steady client did not start: " << error << "\n";
    stopService();
    cleanUp();
    return 1;
  }
  // For the default 60 minutes the steady process is given 5 + 3600 + 10 = 3615 s. The last 10 s
  // have to cover the visitors' late departures and the 2 s pause before the end figures; if the
  // process ended earlier, those could not be read.
  const double runSeconds = options.minutes * 60;
  // Streams through the settling, the run and the last departures, and
  // past the end figures, which are read here (as every figure of it).
  auto steadyPlugIn =
      PlugInClientProcess::spawn({"--plug-in-client", plugInsDir, "--seconds",
                                  std::to_string(std::chrono::duration<double>(kSettle).count() + runSeconds + 10),
                                  "--count-after", std::to_string(std::chrono::duration<double>(kSettle).count())},
                                 &error);
  std::string line;
  if (!steadyPlugIn || !steadyPlugIn->waitForLine("streaming", 30s, &line, &error)) {
    std::cerr << "velmo-soak: the steady plug-in client did not start: " << error << "\n";
    steady.reset();
    stopService();
    cleanUp();
    return 1;
  }
  std::this_thread::sleep_for(kSettle);  // past the first connections
  // The child counts its 5 s from before its first sample and this process slept 5 s after it, so
  // the line is normally waiting already. Seeing it ensures that the child's window has opened
  // before the start figures are taken.
  const bool plugInCounting = steadyPlugIn->waitForLine("counting", 30s, &line, &error);
  // Read before the visitors' threads exist, with just the two steady clients at work. The end
  // figures are taken in the same state, which is what makes the two comparable.
  const auto start = ProcessFigures::of();
  const auto plugInStart = ProcessFigures::of(steadyPlugIn->pid());
  if (!plugInCounting || !start || !plugInStart) {
    std::cerr << "velmo-soak: cannot read the processes' figures " << error << "\n";
    steady.reset();
    steadyPlugIn.reset();
    stopService();
    cleanUp();
    return 1;
  }

  const auto end = Clock::now() + secondsOf(runSeconds);
  ExtensionVisits extensionVisits;
  PlugInVisits plugInVisits;
  // The two threads write separate results, which this thread reads only after the joins. The
  // second seed is one higher so that both cameras do not see the same pattern of visits.
  std::thread extensionVisitors([&] { extensionVisits = visitExtension(socketPath, end, options.seed); });
  std::thread plugInVisitors([&] { plugInVisits = visitPlugIn(plugInsDir, end, options.seed + 1); });
  // The trend between the two ends: memory a process's allocator keeps
  // levels off, a leak does not.
  const auto every = options.minutes <= 10 ? std::chrono::minutes(1) : std::chrono::minutes(5);
  int passed = 0;
  // Leaves out a reading in the last 30 s, which the end figures would nearly repeat. A run of 60
  // minutes prints after 5, 10 and so on up to 55; one of 10 minutes prints after 1 to 9.
  for (auto next = Clock::now() + every; next + 30s < end; next += every) {
    std::this_thread::sleep_until(next);
    passed += static_cast<int>(every.count());
    const auto extensionNow = ProcessFigures::of();
    const auto plugInNow = ProcessFigures::of(steadyPlugIn->pid());
    std::cout << "velmo-soak: after " << passed
              << " min: extension: " << (extensionNow ? figuresText(*extensionNow) : "(unreadable)")
              << "; plug-in: " << (plugInNow ? figuresText(*plugInNow) : "(unreadable)") << std::endl;
  }
  extensionVisitors.join();
  plugInVisitors.join();
  std::this_thread::sleep_for(2s);  // the last visitors' departures handled
  // Taken before steady->stop(), because the steady client was also connected when the start
  // figures were read.
  const auto finish = ProcessFigures::of();
  const auto plugInFinish = ProcessFigures::of(steadyPlugIn->pid());
  steady->stop();

  // The steady plug-in process ends by itself a moment after the run.
  PlugInCounts plugInWindow, plugInTotal;
  long long windowMillis = 0;
  std::string plugInFailure;
  // Goes through the child's last lines in the order it prints them, and stops at the first
  // trouble. The branches with an empty body are failures too: waitForLine() has already put its
  // reason in plugInFailure, and that text being non-empty is what marks the failure below.
  // substr(6) and substr(4) cut off "window" and "done".
  if (!plugInFinish) {
    plugInFailure = "its process had ended before the end figures";
  } else if (!steadyPlugIn->waitForLine("window", 60s, &line, &plugInFailure)) {
  } else if (std::istringstream words(line.substr(6)); !(words >> windowMillis) || !readCounts(words, &plugInWindow)) {
    plugInFailure = "cannot read \"" + line + "\"";
  } else if (!steadyPlugIn->waitForLine("done", 30s, &line, &plugInFailure)) {
  } else if (std::istringstream totals(line.substr(4)); !readCounts(totals, &plugInTotal)) {
    plugInFailure = "cannot read \"" + line + "\"";
  } else {
    steadyPlugIn->waitForExit(30s, &plugInFailure);
  }
  // Kills the process if it is still there; after a good waitForExit() there is nothing left to
  // kill.
  steadyPlugIn.reset();

  std::cout << "velmo-soak: ran " << options.minutes << " min\n";
  std::cout << "velmo-soak: extension: start: " << figuresText(*start) << "\n";
  if (finish) std::cout << "velmo-soak: extension: end: " << figuresText(*finish) << "\n";
  std::cout << "velmo-soak: extension: steady client: " << steady->samples() << " samples, " << steady->liveFrames()
            << " live frames, " << steady->cards() << " cards, missed " << steady->missed()
            << ", dropped by the service " << steady->droppedByService()
            << (steady->failure().empty() ? "" : ", failed: " + steady->failure()) << "\n"
            << "velmo-soak: extension: visiting clients: " << extensionVisits.visitors << " (" << extensionVisits.killed
            << " killed while streaming, " << extensionVisits.failures << " failures), " << extensionVisits.liveFrames
            << " live frames and " << extensionVisits.cards << " cards to those that stopped\n";
  std::cout << "velmo-soak: plug-in: start: " << figuresText(*plugInStart) << "\n";
  if (plugInFinish) std::cout << "velmo-soak: plug-in: end: " << figuresText(*plugInFinish) << "\n";
  const double windowSeconds = static_cast<double>(windowMillis) / 1000.0;
  // Cut to whole ticks: a window of 60500 ms is 60.5 s, and at 30 a second 1815 ticks are due.
  // Slightly more may have run than were due, and as both numbers are unsigned the report compares
  // them before subtracting, so that "missed" is 0 then and does not wrap round.
  const auto ticksDue = static_cast<std::uint64_t>(windowSeconds * FPS);
  const auto ticksRun = plugInWindow.ticks();
  std::cout << "velmo-soak: plug-in: steady client: " << plugInTotal.samples << " samples, " << plugInTotal.liveFrames
            << " live frames, " << plugInTotal.cards << " cards, sequence gaps " << plugInTotal.sequenceGaps
            << "; over its " << windowSeconds << " s after settling " << ticksRun << " ticks ran of " << ticksDue
            << " due at " << FPS << " a second (" << plugInWindow.samples << " queued a sample, "
            << plugInWindow.emptyTicks << " found no payload, " << plugInWindow.fullQueueTicks
            << " found the queue full), missed " << (ticksDue > ticksRun ? ticksDue - ticksRun : 0)
            << "; silences of 1 s or more " << plugInTotal.silences << ", longest gap between samples "
            << plugInTotal.longestSilenceMs << " ms" << (plugInFailure.empty() ? "" : ", failed: " + plugInFailure)
            << "\n"
            << "velmo-soak: plug-in: visiting clients: " << plugInVisits.visitors << " processes ("
            << plugInVisits.killed << " killed while streaming, " << plugInVisits.failures << " failures), "
            << plugInVisits.cycles << " starts and stops in those that ended by themselves, "
            << plugInVisits.counts.liveFrames << " live frames and " << plugInVisits.counts.cards
            << " cards to them, sequence gaps " << plugInVisits.counts.sequenceGaps << ", silences of 1 s or more "
            << plugInVisits.counts.silences << " (longest gap " << plugInVisits.counts.longestSilenceMs << " ms)\n";
  std::cout << "velmo-soak: sender: " << sender.totalFramesSent() << " frames sent over " << sender.connections().size()
            << " connections" << std::endl;

  // A camera that goes silent for a second while streaming is a fault the
  // soak reports, though it runs on to its end.
  const bool failed = !steady->failure().empty() || extensionVisits.failures > 0 || !plugInFailure.empty() ||
                      plugInVisits.failures > 0 || plugInTotal.silences > 0 || plugInVisits.counts.silences > 0;
  // Released only here because the report and the verdict above still read its counts. The client
  // goes before the service it is connected to, and the folders go last, once the service and the
  // sender have stopped.
  steady.reset();
  stopService();
  sender.stop();
  cleanUp();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Status 2 is for a command line that cannot be used, which keeps it apart from the 1 of a run
  // that failed.
  if (!parse(argc, argv, &options)) return 2;
  return options.plugInFolder.empty() ? runSoak(options) : runPlugInClient(options);
}
