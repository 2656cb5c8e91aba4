/*
 * Runs one velmo-camera command from argument list to exit status. runCameraTool parses the line
 * and hands it to one of four functions; record, snapshot and stats get a connection from
 * openCamera, start its stream and pull samples in a loop, while list queries the service and the
 * plug-ins directly. The loops wait in short slices and look at the stop flag between them.
 * Results go to io.out and complaints to io.err. An error text is also state: in record and stats,
 * a non-empty `failure` after the loop turns the exit status into 1.
 */
#include "tools/velmo-camera/CameraTool.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/CameraServiceConversions.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "tools/camera-client/CameraConnection.h"
#include "tools/camera-client/PixelBufferLock.h"
#include "tools/camera-client/PixelConversion.h"
#include "tools/camera-client/PlugInCameraClient.h"
#include "tools/camera-client/PlugInFolder.h"
#include "tools/camera-client/PlugInStreamFormat.h"
#include "tools/camera-client/PngWriter.h"
#include "tools/velmo-camera/CameraCommandLine.h"
#include "tools/velmo-camera/FrameStatistics.h"
#include "tools/velmo-camera/Y4mWriter.h"

namespace velmo::camera {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits for samples in short slices so that a stop request is seen promptly.
constexpr auto kPollSlice = 100ms;

// One slice of waiting for the next sample of a long run. `lastSample` is
// when the previous one came; no sample for `timeout` seconds ends the run.
enum class Poll { sample, nothingYet, over };
// Only `over` ends a run, and it comes with a reason in *failure. With a timeout of 5, silent
// slices give nothingYet until 5 s have passed since *lastSample, and each sample restarts that
// span. The caller must set *lastSample before the first call, which makes the wait for the first
// picture count too.
Poll pollSample(CameraConnection& connection, double timeout, Clock::time_point* lastSample,
                CameraServiceSample* sample, std::string* failure) {
  const auto wait = connection.nextSample(kPollSlice, sample, failure);
  if (wait == CameraConnection::Wait::failed) return Poll::over;
  if (wait == CameraConnection::Wait::timedOut) {
    if (Clock::now() - *lastSample >= std::chrono::duration<double>(timeout)) {
      *failure = "no picture from the camera for " + std::to_string(static_cast<int>(timeout)) + " s";
      return Poll::over;
    }
    return Poll::nothingYet;
  }
  *lastSample = Clock::now();
  return Poll::sample;
}

std::string fourCharText(std::uint32_t code) {
  // This code has the value 32, so the loop below would print it as three question marks and a
  // space.
  if (code == kCVPixelFormatType_32ARGB) return "'32ARGB'";  // a number, not four characters
  std::string text = "'";
  // Goes from the highest byte to the lowest, so 0x42475241 reads 'BGRA'. Bytes outside printable
  // ASCII become '?', which keeps control characters from a device out of the terminal.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  text.push_back('\'');
  return text;
}

std::string fpsText(CMTime duration) {
  // A zero or negative duration has no meaningful rate, and zero would divide by zero below. A
  // duration of 1001/30000 gives "29.97".
  if (!CMTIME_IS_NUMERIC(duration) || duration.value <= 0) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 1.0 / CMTimeGetSeconds(duration));
  return text;
}

// Keeps the exact fraction beside the rounded rate, as in "1/60 s (60.00 fps)".
std::string durationText(CMTime duration) {
  if (!CMTIME_IS_NUMERIC(duration)) return "not valid";
  const long long value = duration.value;
  const int timescale = duration.timescale;
  return std::to_string(value) + "/" + std::to_string(timescale) + " s (" + fpsText(duration) + " fps)";
}

std::string kindText(FrameKind kind) {
  switch (kind) {
    case FrameKind::live:
      return "live frame";
    case FrameKind::card:
      return "status card";
    case FrameKind::other:
      return "picture";
  }
  return "picture";
}

// The value's type is found by asking for each kind in turn, integer first. `fourChar` affects
// only integers, for properties whose number is really a four-character code. A missing key, an
// empty state and a value of some other type all read "(not reported)".
std::string propertyText(const CMIOExtensionPropertyStateDictionary& states, const char* key, bool fourChar = false) {
  const auto found = states.find(std::string_view(key));
  if (found == states.end() || !found->second.hasValue()) return "(not reported)";
  const auto& state = found->second;
  if (const auto i = state.integerValue()) {
    return fourChar ? fourCharText(static_cast<std::uint32_t>(*i)) : std::to_string(*i);
  }
  if (const auto s = state.stringValue()) return *s;
  if (const auto t = state.timeValue()) return durationText(*t);
  if (const auto n = state.numberValue()) return std::to_string(*n);
  return "(not reported)";
}

// The constant result lets a caller write `return fail(...)` to report and leave with status 1.
// Callers that only want the message ignore it and go on.
int fail(const ToolIo& io, const std::string& message) {
  std::fprintf(io.err, "velmo-camera: %s\n", message.c_str());
  return 1;
}

// A null `stop` means that nobody can interrupt the run. Relaxed ordering is enough because the
// flag stands alone and no other data is read on the strength of it.
bool stopRequested(const ToolIo& io) { return io.stop && io.stop->load(std::memory_order_relaxed); }

// Compares with the decimal form that list prints as the device's id, so the text can be copied
// from there. Other spellings of the same number, such as a leading zero, do not match.
bool isPlugInId(const cmio::PlugInCamera& camera, const std::string& wanted) {
  return wanted == std::to_string(camera.device);
}

void reportSkipped(const PlugInCameraClient& plugIns, const ToolIo& io) {
  for (const auto& message : plugIns.messages()) std::fprintf(io.err, "velmo-camera: %s\n", message.c_str());
}

// The camera asked for: the service's (when it runs) or a plug-in's loaded
// into this process; without a choice, the service's first, else the first
// plug-in camera.
std::unique_ptr<CameraConnection> openCamera(const CameraCommandLine& line, const ToolIo& io) {
  const std::string& wanted = line.address.camera;
  std::string serviceError;
  auto connection = CameraConnection::open(line.address, &serviceError);
  // serviceError keeps the reason from whichever of the two steps failed, and the messages at the
  // end use it if no plug-in camera fits either.
  if (connection && connection->findCamera(&serviceError, wanted)) return connection;
  // The service connection is dropped before plug-ins are loaded, so the fallback starts without
  // it.
  connection.reset();

  auto plugIns = std::make_unique<PlugInCameraClient>();
  reportSkipped(*plugIns, io);
  // This must be a copy. The loop moves `plugIns` away while `camera` still refers to an element
  // of the list and is being passed to the same call.
  const auto cameras = plugIns->cameras();
  for (const auto& camera : cameras) {
    // With no camera asked for, this lets the first one through. Otherwise either the exact name
    // or the id will do.
    if (!wanted.empty() && camera.name != wanted && !isPlugInId(camera, wanted)) continue;
    std::string error;
    auto plugInConnection = CameraConnection::openPlugIn(std::move(plugIns), camera, &error);
    // The first match decides: if it cannot be opened, the error is reported and null returned
    // without trying a later camera. The loop could not go on anyway, since the client was moved
    // into the call.
    if (!plugInConnection) fail(io, error);
    return plugInConnection;
  }
  // A named camera has been looked for in both places, so the message covers both. Without a name,
  // the service's own error is the more useful one.
  if (!wanted.empty()) {
    fail(io, "no camera \"" + wanted + "\": not the camera service's (" + serviceError + ") nor a plug-in's in " +
                 plugInFoldersText());
  } else {
    fail(io, serviceError);
  }
  return nullptr;
}

// ---- list ---------------------------------------------------------------

// The plug-in cameras loaded into this process, as list shows them.
void listPlugIns(const PlugInCameraClient& plugIns, const ToolIo& io) {
  for (const auto& camera : plugIns.cameras()) {
    const auto* plugIn = camera.plugIn;
    std::fprintf(io.out, "plug-in %s (%s)\n", plugIn->bundleIdentifier().c_str(), plugIn->bundlePath().c_str());
    std::fprintf(io.out, "device \"%s\"\n", camera.name.c_str());
    std::fprintf(io.out, "  id:         %u\n", static_cast<unsigned>(camera.device));
    std::fprintf(
        io.out, "  manufacturer: %s\n",
        plugIn->stringProperty(camera.device, kCMIOObjectPropertyManufacturer).value_or("(not reported)").c_str());
    std::fprintf(io.out, "  model:      %s\n",
                 plugIn->stringProperty(camera.device, kCMIODevicePropertyModelUID).value_or("(not reported)").c_str());
    UInt32 transport = 0, used = 0;
    const CMIOObjectPropertyAddress transportAddress{kCMIODevicePropertyTransportType, kCMIOObjectPropertyScopeGlobal,
                                                     kCMIOObjectPropertyElementMain};
    // The value counts as reported only when the call succeeds and fills exactly the four bytes of
    // a UInt32; a shorter answer would leave part of it at its initial zero.
    const bool hasTransport =
        plugIn->getPropertyData(camera.device, transportAddress, sizeof transport, &used, &transport) == 0 && used == 4;
    std::fprintf(io.out, "  transport:  %s\n", hasTransport ? fourCharText(transport).c_str() : "(not reported)");
    for (CMIOObjectID stream : plugIn->streams(camera.device)) {
      std::fprintf(io.out, "  stream \"%s\"\n",
                   plugIn->stringProperty(stream, kCMIOObjectPropertyName).value_or("(unnamed)").c_str());
      std::fprintf(io.out, "    id:         %u\n", static_cast<unsigned>(stream));
      // A stream that does not describe its picture gets no format line at all, while a missing
      // rate alone shows as "?".
      const auto format = PlugInStreamFormat::read(*plugIn, stream);
      if (format.picture) {
        const auto rate = format.framesPerSecond;
        std::fprintf(io.out, "    format:     %s %dx%d, %s fps\n", fourCharText(format.picture->mediaSubtype).c_str(),
                     format.picture->width, format.picture->height,
                     rate ? std::to_string(static_cast<int>(*rate)).c_str() : "?");
      }
    }
  }
}

int runList(const CameraCommandLine& line, const ToolIo& io) {
  PlugInCameraClient plugIns;
  reportSkipped(plugIns, io);
  std::string error;
  auto connection = CameraConnection::open(line.address, &error);
  // An unreachable service is not fatal for list. Its error is printed, the plug-in cameras are
  // still shown, and the status is 0 if there is at least one of them.
  if (!connection) {
    fail(io, error);
    listPlugIns(plugIns, io);
    return plugIns.cameras().empty() ? 1 : 0;
  }
  auto& client = connection->client();
  NSError failure;
  const auto devices = client.devices({CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType,
                                       CMIOExtensionPropertyDeviceIsSuspended},
                                      &failure);
  if (!devices) return fail(io, "cannot list the camera's devices: " + failure.localizedDescription);
  std::fprintf(io.out, "camera service %s (process %d): %zu device%s\n", client.socketPath().c_str(),
               static_cast<int>(client.servicePid()), devices->size(), devices->size() == 1 ? "" : "s");
  for (const auto& device : *devices) {
    std::fprintf(io.out, "device \"%s\"\n", device.name.c_str());
    std::fprintf(io.out, "  id:         %s\n", cmio::uuidText(device.deviceID).c_str());
    if (device.legacyDeviceID) std::fprintf(io.out, "  legacy id:  %s\n", device.legacyDeviceID->c_str());
    std::fprintf(io.out, "  model:      %s\n",
                 propertyText(device.properties, CMIOExtensionPropertyDeviceModel).c_str());
    std::fprintf(io.out, "  transport:  %s\n",
                 propertyText(device.properties, CMIOExtensionPropertyDeviceTransportType, true).c_str());
    const auto streams = client.streams(device.deviceID, &failure);
    if (!streams)
      return fail(io, "cannot list the streams of \"" + device.name + "\": " + failure.localizedDescription);
    for (const auto& stream : *streams) {
      std::fprintf(io.out, "  stream \"%s\"\n", stream.name.c_str());
      std::fprintf(io.out, "    id:         %s\n", cmio::uuidText(stream.streamID).c_str());
      std::fprintf(io.out, "    direction:  %s, clock %s\n",
                   stream.direction == CMIOExtensionStreamDirection::source ? "source" : "sink",
                   stream.clockType == CMIOExtensionStreamClockType::hostTime ? "host time"
                   : stream.clockType == CMIOExtensionStreamClockType::custom ? "custom"
                                                                              : "linked audio device");
      for (std::size_t i = 0; i < stream.formats.size(); ++i) {
        const auto& f = stream.formats[i];
        // The longest frame duration is the lowest rate.
        std::fprintf(io.out, "    format %zu:   %s %dx%d, %s to %s fps\n", i, fourCharText(f.mediaSubtype).c_str(),
                     f.width, f.height, fpsText(f.maxFrameDuration).c_str(), fpsText(f.minFrameDuration).c_str());
      }
      const auto properties =
          client.properties(CameraServiceClient::Target::stream, stream.streamID,
                            {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration},
                            &failure);
      // Unreadable properties cost only this stream its last two lines. The listing moves on to
      // the next stream, unlike a failed device or stream query, which ends the command.
      if (!properties) {
        std::fprintf(io.out, "    properties: cannot be read: %s\n", failure.localizedDescription.c_str());
        continue;
      }
      std::fprintf(io.out, "    active format index: %s\n",
                   propertyText(*properties, CMIOExtensionPropertyStreamActiveFormatIndex).c_str());
      std::fprintf(io.out, "    frame duration:      %s\n",
                   propertyText(*properties, CMIOExtensionPropertyStreamFrameDuration).c_str());
    }
  }
  listPlugIns(plugIns, io);
  return 0;
}

// ---- record -------------------------------------------------------------

struct RecordProgress {
  // A picture is counted as live or card when it is converted and as written only after the file
  // has taken it. If a write fails, live + cards is therefore one more than written. Skipped
  // pictures are in none of the other three.
  std::uint64_t written = 0, live = 0, cards = 0, skipped = 0;
};

void printProgress(const ToolIo& io, const std::string& path, const RecordProgress& p, double seconds, bool last) {
  char text[256];
  std::snprintf(text, sizeof text, "recording %s: %" PRIu64 " frames, %.1f s (%" PRIu64 " live, %" PRIu64 " cards%s)",
                path.c_str(), p.written, seconds, p.live, p.cards, p.skipped ? ", some skipped" : "");
  // In place, the carriage return goes back to the line's start and the escape sequence clears
  // what a longer earlier text left behind. Only the last report ends the line, so that later
  // messages start on a fresh one.
  if (io.progressInPlace) {
    std::fprintf(io.err, "\r%s\033[K%s", text, last ? "\n" : "");
  } else {
    std::fprintf(io.err, "%s\n", text);
  }
  std::fflush(io.err);
}

int runRecord(const CameraCommandLine& line, const ToolIo& io) {
  auto connection = openCamera(line, io);
  if (!connection) return 1;
  const auto& format = connection->camera().format;
  const CMTime duration = connection->camera().frameDuration;
  // The file carries one fixed rate, taken from the stream's frame duration. Without a usable
  // duration the default Rate stands in.
  const auto rate = CMTIME_IS_NUMERIC(duration) ? Y4mWriter::rateForFrameDuration(duration.value, duration.timescale)
                                                : Y4mWriter::Rate{};
  std::string error;
  // Created before the stream starts, so an output that cannot be opened ends the command without
  // switching the camera on.
  auto writer = Y4mWriter::create(line.output, format.width, format.height, rate, &error);
  if (!writer) return fail(io, error);

  const auto w = static_cast<std::size_t>(format.width);
  const auto h = static_cast<std::size_t>(format.height);
  // One frame's planes, reused for every picture.
  std::vector<std::uint8_t> planes(writer->frameBytes());
  // In planar 4:2:2 the first plane has one byte per pixel and the two chroma planes half as many
  // each. At 1280x720 they start at 0, 921600 and 1382400, and the frame is 1843200 bytes.
  const Planar422 target{planes.data(), planes.data() + w * h, planes.data() + w * h + w * h / 2};
  std::vector<std::uint8_t> swizzled(4 * w * h);  // plug-in cards, as 'BGRA'

  if (!connection->startStream(&error)) return fail(io, error);
  const auto start = Clock::now();
  auto lastSample = start;
  auto nextReport = start + 1s;
  const auto limit = std::chrono::duration<double>(line.seconds);
  RecordProgress progress;
  std::string failure;
  bool interrupted = false;
  std::string skippedNote;

  for (;;) {
    // Leaves the loop rather than the function, so an interrupted recording still goes through the
    // stop and finish steps below.
    if (stopRequested(io)) {
      interrupted = true;
      break;
    }
    const auto now = Clock::now();
    // Both limits are tested before the next wait, and 0 turns either off. The time limit can be
    // overrun by about one poll slice, but the frame limit is exact because only written frames
    // count.
    if (line.seconds > 0 && now - start >= limit) break;
    if (line.frames > 0 && progress.written >= line.frames) break;
    if (now >= nextReport) {
      printProgress(io, line.output, progress, std::chrono::duration<double>(now - start).count(), false);
      // A terminal line is cheap to rewrite; a log gets one line a second.
      nextReport = now + (io.progressInPlace ? Clock::duration(200ms) : Clock::duration(1s));
    }
    CameraServiceSample sample;
    const Poll poll = pollSample(*connection, line.timeout, &lastSample, &sample, &failure);
    if (poll == Poll::over) break;
    if (poll == Poll::nothingYet) continue;
    const FrameKind kind = CameraConnection::kindOf(sample);
    PixelBufferLock lock(sample.pixelBuffer.get());
    // The plane buffer, the scratch buffer and the writer are all sized from the format read at
    // the start. A picture of another size would overrun them or shift the file's frames, and one
    // whose rows exceed its memory would be read past its end.
    if (kind == FrameKind::other || sample.width != format.width || sample.height != format.height ||
        !CameraConnection::geometryFits(sample, lock.bytes().size())) {
      ++progress.skipped;
      // Only the first misfit is described, and the total is added when the note is printed, so a
      // camera that keeps sending them does not flood the output.
      if (skippedNote.empty()) {
        skippedNote = "skipped a " + fourCharText(sample.mediaSubtype) + " " + std::to_string(sample.width) + "x" +
                      std::to_string(sample.height) + " picture that does not fit the recording";
      }
      continue;
    }
    if (kind == FrameKind::live) {
      unpack2vuyToPlanar422(lock.bytes().data(), sample.bytesPerRow, format.width, format.height, target);
      ++progress.live;
    } else if (sample.mediaSubtype == kCVPixelFormatType_32ARGB) {
      // The planar conversion takes BGRA order, so these cards are reordered first. The scratch
      // rows are packed, which is why the next call passes 4 * w instead of the sample's own
      // bytesPerRow.
      argbToBgra(lock.bytes().data(), sample.bytesPerRow, format.width, format.height, swizzled.data());
      bgraToPlanar422(swizzled.data(), 4 * w, format.width, format.height, target);
      ++progress.cards;
    } else {
      bgraToPlanar422(lock.bytes().data(), sample.bytesPerRow, format.width, format.height, target);
      ++progress.cards;
    }
    // Every branch above has filled all of `planes` through `target`, so nothing of the previous
    // picture remains in it.
    if (!writer->writeFrame(planes, &failure)) break;
    ++progress.written;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printProgress(io, line.output, progress, seconds, true);

  std::string stopError;
  // Stopping the stream and finishing the file are both attempted whatever ended the loop, and
  // each has its own error text. One failure therefore neither hides another nor keeps the frames
  // already written from being completed.
  const bool stopped = connection->stopStream(&stopError);
  std::string finishError;
  const bool finished = writer->finish(&finishError);
  if (!skippedNote.empty()) {
    std::fprintf(io.err, "velmo-camera: %s (%" PRIu64 " in all)\n", skippedNote.c_str(), progress.skipped);
  }
  if (!failure.empty()) fail(io, failure);
  if (!finished) fail(io, finishError);
  if (!stopped) fail(io, stopError);
  std::fprintf(io.out,
               "%s%s: %" PRIu64 " frames (%" PRIu64 " live, %" PRIu64 " status cards) in %.1f s, %dx%d at %u:%u fps\n",
               interrupted ? "interrupted, wrote " : "wrote ", line.output.c_str(), progress.written, progress.live,
               progress.cards, seconds, format.width, format.height, rate.numerator, rate.denominator);
  // An interruption does not count as a failure: a recording ended by the stop flag returns 0 if
  // the stream stopped and the file was finished.
  return failure.empty() && finished && stopped ? 0 : 1;
}

// ---- snapshot -----------------------------------------------------------

bool wanted(SnapshotKind want, FrameKind kind) {
  // Even `any` leaves out FrameKind::other, because the snapshot code has conversions only for
  // live frames and cards.
  switch (want) {
    case SnapshotKind::any:
      return kind != FrameKind::other;
    case SnapshotKind::live:
      return kind == FrameKind::live;
    case SnapshotKind::card:
      return kind == FrameKind::card;
  }
  return false;
}

int runSnapshot(const CameraCommandLine& line, const ToolIo& io) {
  auto connection = openCamera(line, io);
  if (!connection) return 1;
  std::string error;
  if (!connection->startStream(&error)) return fail(io, error);
  // The timeout starts after the settling time. With --after 2 and --timeout 5, pictures of the
  // first 2 s are passed over and the command gives up 7 s after the start.
  const auto settled =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(line.after));
  const auto deadline =
      settled + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(line.timeout));
  std::uint64_t live = 0, cards = 0, other = 0;
  while (Clock::now() < deadline) {
    if (stopRequested(io)) return fail(io, "interrupted before a picture came");
    CameraServiceSample sample;
    // Calls nextSample directly instead of pollSample because the deadline here is fixed: pictures
    // of the wrong kind must not extend it.
    const auto wait = connection->nextSample(kPollSlice, &sample, &error);
    if (wait == CameraConnection::Wait::failed) return fail(io, error);
    if (wait == CameraConnection::Wait::timedOut) continue;
    const FrameKind kind = CameraConnection::kindOf(sample);
    (kind == FrameKind::live ? live : kind == FrameKind::card ? cards : other)++;
    // The picture has already been counted above, so the final message also accounts for pictures
    // that came too early or were of the wrong kind.
    if (Clock::now() < settled || !wanted(line.kind, kind)) continue;
    PixelBufferLock lock(sample.pixelBuffer.get());
    // The conversions below walk the picture by bytesPerRow and height, so both must be known to
    // fit the locked memory before a row is read.
    if (!CameraConnection::geometryFits(sample, lock.bytes().size())) {
      return fail(io, "the camera sent a " + fourCharText(sample.mediaSubtype) +
                          " picture whose rows do not fit its memory");
    }
    const int width = sample.width, height = sample.height;
    // Each factor is widened before multiplying, so a large picture cannot overflow int. The
    // result is packed at 3 bytes per pixel, 2764800 bytes for 1280x720.
    std::vector<std::uint8_t> rgb(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (kind == FrameKind::live) {
      convert2vuyToRgb(lock.bytes().data(), sample.bytesPerRow, width, height, rgb.data());
    } else if (sample.mediaSubtype == kCVPixelFormatType_32ARGB) {
      std::vector<std::uint8_t> bgra(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
      argbToBgra(lock.bytes().data(), sample.bytesPerRow, width, height, bgra.data());
      convertBgraToRgb(bgra.data(), 4 * static_cast<std::size_t>(width), width, height, rgb.data());
    } else {
      convertBgraToRgb(lock.bytes().data(), sample.bytesPerRow, width, height, rgb.data());
    }
    const auto stamp = CameraConnection::stampOf(sample, lock.bytes());
    if (!PngWriter::writeRgb(line.output, width, height, rgb.data(), 3 * static_cast<std::size_t>(width), &error)) {
      return fail(io, error);
    }
    // Built before the stream is stopped, from the sample that was saved. Only live frames mention
    // a stamp, and one without it says so.
    std::string what = kindText(kind) + " " + fourCharText(sample.mediaSubtype) + " " + std::to_string(width) + "x" +
                       std::to_string(height);
    if (kind == FrameKind::live) {
      what.append(stamp ? ", frame #" + std::to_string(stamp->frameCounter) : std::string(", no frame stamp"));
    }
    // A failed stop is reported but does not change the result, because the picture is already on
    // disk.
    if (!connection->stopStream(&error)) fail(io, error);
    std::fprintf(io.out, "saved %s to %s\n", what.c_str(), line.output.c_str());
    return 0;
  }
  const char* want = line.kind == SnapshotKind::live   ? "live frame"
                     : line.kind == SnapshotKind::card ? "status card"
                                                       : "picture";
  char text[200];
  // Reached only when the deadline passes. The counts tell a silent camera from one that sent only
  // the other kind; --live with 0 live frames and 300 cards points to the sender rather than the
  // camera.
  std::snprintf(text, sizeof text,
                "no %s from the camera within %g s (saw %" PRIu64 " live frames, %" PRIu64 " status cards, %" PRIu64
                " other)",
                want, line.timeout, live, cards, other);
  return fail(io, text);
}

// ---- stats --------------------------------------------------------------

int runStats(const CameraCommandLine& line, const ToolIo& io) {
  auto connection = openCamera(line, io);
  if (!connection) return 1;
  // The expected interval is what deviations are measured against, for example 16.67 ms for a
  // camera with 1/60 s per frame.
  const double expectedMillis = 1000.0 * connection->frameDurationSeconds();
  // Every frame goes into both: `window` is restarted after each printed line, while `total` runs
  // from start to end and also decides the frame limit.
  FrameStatistics total(expectedMillis);
  FrameStatistics window(expectedMillis);
  // With --json the running lines move to the error stream, so that standard output holds only the
  // JSON object and can be piped to a parser.
  std::FILE* lines = line.json ? io.err : io.out;
  std::string error;
  if (!connection->startStream(&error)) return fail(io, error);

  const auto start = Clock::now();
  auto lastSample = start;
  auto nextReport = start + 1s;
  const auto limit = std::chrono::duration<double>(line.seconds);
  std::string failure;
  for (;;) {
    if (stopRequested(io)) break;
    const auto now = Clock::now();
    if (line.seconds > 0 && now - start >= limit) break;
    if (line.frames > 0 && total.frames() >= line.frames) break;
    // Reports stay on whole seconds from the start. If a report due at 2 s is noticed at 3.4 s,
    // one line is printed for the whole gap and the next is due at 4 s.
    if (now >= nextReport) {
      std::fprintf(lines, "%s\n", FrameStatistics::formatLine(window.summary()).c_str());
      std::fflush(lines);
      // Must follow the summary above, which would otherwise describe an empty window.
      window.startWindow();
      while (nextReport <= now) nextReport += 1s;
    }
    CameraServiceSample sample;
    const Poll poll = pollSample(*connection, line.timeout, &lastSample, &sample, &failure);
    if (poll == Poll::over) break;
    if (poll == Poll::nothingYet) continue;
    FrameObservation frame;
    frame.receivedNanos = sample.receivedHostTime;
    frame.kind = CameraConnection::kindOf(sample);
    frame.sequenceNumber = sample.sequenceNumber;
    frame.droppedByService = sample.droppedByService;
    // Only live frames can carry the sender's stamp, so cards are never locked. A live frame
    // without a stamp keeps the default send time and counter and still counts toward rate and
    // intervals.
    if (frame.kind == FrameKind::live) {
      PixelBufferLock lock(sample.pixelBuffer.get());
      if (const auto stamp = CameraConnection::stampOf(sample, lock.bytes())) {
        frame.sendNanos = stamp->sendTimeNanos;
        frame.frameCounter = stamp->frameCounter;
      }
    }
    total.add(frame);
    window.add(frame);
  }
  std::string stopError;
  // Stopped before the final summary is taken, and the summary is printed even when the run ended
  // in a failure, so whatever was measured is not lost.
  const bool stopped = connection->stopStream(&stopError);
  const auto summary = total.summary();
  if (line.json) {
    std::fputs(FrameStatistics::formatJson(summary).c_str(), io.out);
  } else {
    std::fprintf(io.out, "total %" PRIu64 " frames in %.1f s: %s\n", summary.frames, summary.seconds,
                 FrameStatistics::formatLine(summary).c_str());
  }
  // Counted on this side of the connection, separately from the drops the service reports with
  // each sample, and mentioned only when there were some.
  const std::uint64_t droppedHere = connection->samplesDroppedHere();
  if (droppedHere)
    std::fprintf(lines, "velmo-camera: %" PRIu64 " samples dropped by this client's queue\n", droppedHere);
  if (!failure.empty()) fail(io, failure);
  if (!stopped) fail(io, stopError);
  return failure.empty() && stopped ? 0 : 1;
}

}  // namespace

// Returns 2 for a wrong command line, 0 for help, and otherwise the command's own status of 0 or
// 1. Requested help goes to standard output, whereas usage shown because of a mistake goes to the
// error stream.
int runCameraTool(const std::vector<std::string>& arguments, const ToolIo& io) {
  std::string error;
  const auto line = parseCameraCommandLine(arguments, &error);
  if (!line) {
    std::fprintf(io.err, "velmo-camera: %s\n", error.c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(cameraUsage(line->command).c_str(), io.out);
    return 0;
  }
  switch (line->command) {
    case Command::list:
      return runList(*line, io);
    case Command::record:
      return runRecord(*line, io);
    case Command::snapshot:
      return runSnapshot(*line, io);
    case Command::stats:
      return runStats(*line, io);
    // The parser leaves the command at `none` only together with the help flag, which has returned
    // above. The case keeps the switch complete, and the general usage with status 2 is its
    // fallback.
    case Command::none:
      break;
  }
  std::fputs(cameraUsage(Command::none).c_str(), io.err);
  return 2;
}

}  // namespace velmo::camera
