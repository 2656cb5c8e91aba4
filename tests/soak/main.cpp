// velmo-soak: the extension's camera service at work for a long while. The
// reference sender streams its test pattern at 60 frames per second, one
// client streams throughout and others come and go (some stop and say bye,
// some are killed while they stream). At the end it reports resident memory
// and descriptors at start and end, the frames and cards the steady client
// got, the samples it missed, and the clients served. Built with
// AddressSanitizer, the leak checker gives its verdict when the program ends.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "tests/churn/DoomedClient.h"
#include "tests/churn/StreamingClient.h"
#include "tests/faults/ProcessFigures.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmo::churn::DoomedClient;
using velmo::churn::StreamingClient;
using velmo::faults::ProcessFigures;

constexpr const char* kUsage =
    "usage: velmo-soak [--minutes N] [--seed N]\n"
    "Runs the extension's camera service with the reference sender on 127.0.0.1:8001 (run it inside\n"
    "tests/netns-run) for N minutes (default 60), one client streaming throughout and others coming\n"
    "and going, and reports memory, descriptors, frames, cards and missed samples.\n";

struct Options {
  double minutes = 60;
  unsigned seed = 1;
};

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "velmo-soak: " << name << " needs a value\n";
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--minutes") {
      const char* v = value("--minutes");
      char* end = nullptr;
      if (!v || (options->minutes = std::strtod(v, &end), *end != '\0') || !(options->minutes > 0)) {
        std::cerr << "velmo-soak: --minutes takes a positive number\n";
        return false;
      }
    } else if (arg == "--seed") {
      const char* v = value("--seed");
      if (!v) return false;
      options->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else {
      std::cerr << "velmo-soak: unknown argument " << arg << "\n" << kUsage;
      return false;
    }
  }
  return true;
}

void report(const char* when, const ProcessFigures& figures) {
  std::cout << "velmo-soak: " << when << ": resident memory " << figures.residentKiB << " KiB, descriptors "
            << figures.descriptors << " (" << figures.pixelSurfaces << " of them pixel surfaces)" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;

  char pattern[] = "/tmp/velmo-soak-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::cerr << "velmo-soak: cannot make a runtime folder: " << std::strerror(errno) << "\n";
    return 1;
  }
  const std::string runtimeDir = pattern;
  setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir.c_str(), 1);

  velmo::sender::SenderOptions senderOptions;
  senderOptions.log = [](const std::string&) {};
  senderOptions.framesPerSecond = 60;
  velmo::sender::ReferenceSender sender(senderOptions);
  std::string error;
  if (!sender.start(&error)) {
    std::cerr << "velmo-soak: the reference sender did not start: " << error << "\n";
    return 1;
  }

  auto source = std::make_unique<ExtensionProviderSource>(nullptr);
  NSError nsError;
  if (!CMIOExtensionProvider::startService(source->provider, "com.Tavick.RoomDevice", &nsError)) {
    std::cerr << "velmo-soak: the camera service did not start: " << nsError.localizedDescription << "\n";
    return 1;
  }
  const std::string socketPath = runtimeDir + "/com.Tavick.RoomDevice.camera";

  auto steady = StreamingClient::start(socketPath, &error);
  if (!steady) {
    std::cerr << "velmo-soak: the steady client did not start: " << error << "\n";
    return 1;
  }
  std::this_thread::sleep_for(5s);  // past the first connection
  const auto start = ProcessFigures::of();
  if (!start) {
    std::cerr << "velmo-soak: cannot read this process's figures\n";
    return 1;
  }
  report("start", *start);

  // One visiting client at a time: streams for 2 to 10 s, then leaves
  // (killed one time in three), then 0.5 to 3 s without a visitor.
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<int> stayMillis(2000, 10000);
  std::uniform_int_distribution<int> gapMillis(500, 3000);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uint64_t visitors = 0, killed = 0, visitorFailures = 0, visitorFrames = 0, visitorCards = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.minutes * 1min);
  const auto packets = DoomedClient::Packets::forStream(
      [&] {
        NSError ignored;
        auto probe = CameraServiceClient::connectToSocket(socketPath, &ignored);
        auto devices = probe ? probe->devices({}, &ignored) : std::nullopt;
        auto streams = devices && !devices->empty() ? probe->streams(devices->at(0).deviceID, &ignored) : std::nullopt;
        return streams && !streams->empty() ? streams->at(0).streamID : CameraServiceClient::Uuid{};
      }());
  while (Clock::now() < end) {
    const auto stay = std::min<Clock::duration>(std::chrono::milliseconds(stayMillis(random)), end - Clock::now());
    ++visitors;
    if (kind(random) == 0) {
      auto doomed = DoomedClient::spawn(socketPath, packets, &error);
      if (!doomed || !doomed->waitStarted(10s, &error)) {
        ++visitorFailures;
        std::cerr << "velmo-soak: a visiting client failed: " << error << "\n";
      }
      std::this_thread::sleep_for(stay);
      if (doomed) doomed->kill();
      ++killed;
    } else {
      auto visitor = StreamingClient::start(socketPath, &error);
      if (!visitor) {
        ++visitorFailures;
        std::cerr << "velmo-soak: a visiting client failed: " << error << "\n";
      } else {
        std::this_thread::sleep_for(stay);
        visitor->stop();
        if (!visitor->failure().empty()) {
          ++visitorFailures;
          std::cerr << "velmo-soak: a visiting client failed: " << visitor->failure() << "\n";
        }
        visitorFrames += visitor->liveFrames();
        visitorCards += visitor->cards();
      }
    }
    if (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(gapMillis(random)));
  }
  std::this_thread::sleep_for(2s);  // the last visitor's departure handled
  const auto finish = ProcessFigures::of();
  if (finish) report("end", *finish);
  steady->stop();

  std::cout << "velmo-soak: ran " << options.minutes << " min" << std::endl;
  std::cout << "velmo-soak: steady client: " << steady->samples() << " samples, " << steady->liveFrames()
            << " live frames, " << steady->cards() << " cards, missed " << steady->missed()
            << ", dropped by the service " << steady->droppedByService()
            << (steady->failure().empty() ? "" : ", failed: " + steady->failure()) << "\n"
            << "velmo-soak: visiting clients: " << visitors << " (" << killed << " killed while streaming, "
            << visitorFailures << " failures), " << visitorFrames << " live frames and " << visitorCards
            << " cards to those that stopped\n"
            << "velmo-soak: sender: " << sender.totalFramesSent() << " frames sent over " << sender.connections().size()
            << " connections" << std::endl;

  const bool failed = !steady->failure().empty() || visitorFailures > 0;
  steady.reset();
  CMIOExtensionProvider::stopService(source->provider);
  dispatch_sync(source->deviceSource->_timerQueue, [] {});
  source.reset();
  sender.stop();
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir, ignored);
  return failed ? 1 : 0;
}
