// End to end through the built plug-in bundle at 30 frames per second: the
// reference sender (a child process) streams its stamped test pattern, this
// process loads com.drexwerk.velmovideo.plugin with the plug-in loader as a
// camera-using process does and takes the stream's samples.
//   latency: from the sender's stamp (its send time) to the moment this
//            process takes the sample off the plug-in's queue, median and p99;
//   CPU:     this process's CPU time per delivered live frame, against a
//            plain blocking socket reader of the same stream for as long, in
//            the same run (most of either is the kernel's receive).
//
//   bench_plugin_end_to_end [--seconds N]

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "bench/support/Measure.h"
#include "bench/support/PlainLinkReader.h"
#include "framelink/FrameLink.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/mach/mach_time.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_plugin_end_to_end";

// CPU seconds per frame of a client that only does what the protocol needs.
double plainReaderCpuPerFrame(double seconds) {
  PlainLinkReader reader(kProgram);
  long frames = 0;
  double cpuStart = 0;
  Clock::time_point start;
  while (reader.readPayload()) {
    if (frames++ == 0) {
      start = Clock::now();
      cpuStart = cpuSeconds();
    }
    if (Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
  }
  const double cpu = cpuSeconds() - cpuStart;
  if (frames < 2) die(kProgram, "plain reader: no frames");
  return cpu / static_cast<double>(frames - 1);
}

void delivered(CMIOStreamID, void*, void*) {
  CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [] {});
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--seconds N]\n"
          "Loads the built plug-in bundle as a camera-using process does and streams from the reference\n"
          "sender (a child process, 30 fps, stamped test pattern) for N seconds (default 10):\n"
          "  latency from the sender's stamp to taking the sample off the plug-in's queue, median and p99;\n"
          "  CPU of this process per delivered live frame against a plain socket reader of the same stream.\n"
          "Listens on 127.0.0.1:8001: run it in a private network namespace (bench/run-plugin-benchmarks).\n"
          "The plug-in's log lines go to /dev/null.\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (!(seconds > 0)) die(kProgram, "--seconds must be positive");

  // The sender first, in a child, before this process has any thread.
  int ready[2];
  if (::pipe(ready) != 0) die(kProgram, "pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    velmo::sender::SenderOptions options;
    options.framesPerSecond = 30;
    options.log = [](const std::string&) {};
    velmo::sender::ReferenceSender sender(options);
    std::string error;
    const char ok = sender.start(&error) ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1 || !ok) die(kProgram, "the sender did not start (is port 8001 taken?)");

  std::vector<double> latencies;
  double plugInCpu = 0;
  long live = 0;
  {
    QuietStandardError quiet;
    cmio::PlugInLoader loader;
    if (!loader.loadBundle(VELMO_PLUGIN_BUNDLE_PATH) || loader.cameras().empty()) {
      die(kProgram, "cannot load " + std::string(VELMO_PLUGIN_BUNDLE_PATH));
    }
    const auto camera = loader.cameras().front();
    cf::Ref<CMSimpleQueueRef> queue;
    if (camera.plugIn->copyBufferQueue(camera.stream, &delivered, nullptr, queue.put()) != 0) die(kProgram, "no queue");
    if (camera.plugIn->startStream(camera.device, camera.stream) != 0) die(kProgram, "no start");
    const auto warmUp = Clock::now() + std::chrono::seconds(1);
    Clock::time_point end{};
    double cpuStart = 0;
    for (;;) {
      const auto now = Clock::now();
      if (end == Clock::time_point{} && now >= warmUp) {
        end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        cpuStart = cpuSeconds();
      }
      if (end != Clock::time_point{} && now >= end) break;
      auto sample = cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue.get()))));
      if (!sample) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
        continue;
      }
      const std::uint64_t taken = mach_absolute_time();
      auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
      if (end == Clock::time_point{} || CVPixelBufferGetPixelFormatType(picture) != kCVPixelFormatType_422YpCbCr8)
        continue;
      CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
      const auto stamp =
          velmo::camera::FrameStamp::decode2vuy(std::span<const std::uint8_t>(base, CVPixelBufferGetDataSize(picture)),
                                                1280, CVPixelBufferGetBytesPerRow(picture));
      CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      ++live;
      if (stamp && taken > stamp->sendTimeNanos)
        latencies.push_back(static_cast<double>(taken - stamp->sendTimeNanos) / 1e6);
    }
    plugInCpu = cpuSeconds() - cpuStart;
    camera.plugIn->stopStream(camera.device, camera.stream);
    while (const void* sample = CMSimpleQueueDequeue(queue.get())) CFRelease(sample);
  }
  const double plainCpu = plainReaderCpuPerFrame(seconds);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);

  if (live == 0 || latencies.empty()) die(kProgram, "no stamped live frames came through the plug-in");
  const double perFrame = plugInCpu / static_cast<double>(live);
  std::printf("plug-in at 30 fps: %ld live frames in %.1f s\n", live, seconds);
  std::printf("latency sender stamp -> client: median %.2f ms, p99 %.2f ms (%zu stamped frames)\n", median(latencies),
              quantile(latencies, 0.99), latencies.size());
  std::printf("CPU per delivered frame: plug-in %.3f ms, plain socket reader %.3f ms, ratio %.2f\n", perFrame * 1e3,
              plainCpu * 1e3, plainCpu > 0 ? perFrame / plainCpu : 0.0);
  std::fflush(stdout);
  return 0;
}
