// velmo-sender: the reference sender of the frame link, as a program.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/camera-client/StopSignals.h"
#include "tools/velmo-sender/ReferenceSender.h"
#include "tools/velmo-sender/SenderCommandLine.h"

int main(int argc, char** argv) {
  using namespace velmo::sender;
  std::string error;
  const auto line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!line) {
    std::fprintf(stderr, "velmo-sender: %s\n", error.c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (line->version) {
    std::puts("velmo-sender " VELMO_PACKAGE_VERSION);
    return 0;
  }

  // Signals are taken synchronously below; block them before any thread starts.
  const sigset_t signals = velmo::camera::blockStopSignals();

  ReferenceSender sender(line->options);
  if (!sender.start(&error)) {
    std::fprintf(stderr, "velmo-sender: %s\n", error.c_str());
    return 1;
  }

  auto stopSignal = [&](int received) {
    if (received != SIGINT && received != SIGTERM) return false;
    std::printf("velmo-sender: %s received, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    return true;
  };
  std::uint64_t lastFrames = 0;
  timespec lastTime{};
  clock_gettime(CLOCK_MONOTONIC, &lastTime);
  std::optional<InputEnd> inputEnd;
  for (;;) {
    // Often enough to notice the end of a stream soon.
    const timespec tick{0, 100'000'000};
    if (stopSignal(sigtimedwait(&signals, nullptr, &tick))) break;
    inputEnd = sender.inputEnd();
    if (inputEnd) {
      // Each connection closes once it has sent the frames it holds; a
      // client that reads nothing is not waited for long.
      for (int waited = 0; waited < 50 && sender.openConnections() > 0; ++waited) {
        if (stopSignal(sigtimedwait(&signals, nullptr, &tick))) break;
      }
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds =
        static_cast<double>(now.tv_sec - lastTime.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec - lastTime.tv_nsec);
    if (seconds < 0.999) continue;  // woken early (another signal)
    const std::uint64_t frames = sender.totalFramesSent();
    const std::size_t open = sender.openConnections();
    if (!line->quiet && (open > 0 || frames != lastFrames)) {
      const double rate = static_cast<double>(frames - lastFrames) / seconds;
      std::printf("velmo-sender: %llu frames sent, %.1f frames/s (%.1f MB/s), %zu connection%s open\n",
                  static_cast<unsigned long long>(frames), rate, rate * 1843205.0 / 1e6, open, open == 1 ? "" : "s");
      std::fflush(stdout);
    }
    lastFrames = frames;
    lastTime = now;
  }
  sender.stop();
  if (inputEnd && inputEnd->failed) {
    std::fprintf(stderr, "velmo-sender: %s\n", inputEnd->message.c_str());
    return 1;
  }
  return 0;
}
