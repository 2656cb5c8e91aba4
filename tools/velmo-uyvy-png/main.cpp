// velmo-uyvy-png: one frame of a raw 1280 x 720 UYVY recording (what a
// PipeWire consumer such as pipewiresrc ! filesink writes) as a PNG picture,
// and whether the frame carries the reference sender's stamp.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/camera-client/CommandLineParser.h"
#include "tools/camera-client/FrameFile.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/PixelConversion.h"
#include "tools/camera-client/PngWriter.h"

namespace {

// Two paths lead to one PNG. Standard input is read frame by frame until the wanted one has come,
// while a named file is opened through FrameFile, which gives the frame count up front and lets
// any frame be picked by index. Both paths end in writePng, which converts, writes and reports,
// and its result becomes the exit status. The selection flags are settled in main before either
// path starts.
constexpr const char* kUsage =
    "usage: velmo-uyvy-png [--frame N | --last | --stamped] IN.uyvy OUT.png\n"
    "\n"
    "Writes one frame of a raw 1280 x 720 UYVY file as a PNG picture and says whether it\n"
    "carries the reference sender's stamp (frame counter and send time). IN \"-\" reads the\n"
    "frames from standard input as they come (e.g. from pipewiresrc ! fdsink) and stops reading\n"
    "once it has the frame.\n"
    "\n"
    "  --frame N   the frame to take, counting from 0 (default 0)\n"
    "  --last      the last whole frame\n"
    "  --stamped   the first frame that carries the sender's stamp (a live frame)\n"
    "  -h, --help  this text\n"
    "  --version   the program's version\n";

// Returns the status so that a caller can print and leave in one statement: 2 for a mistake on the
// command line, 1 for everything else.
int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "velmo-uyvy-png: %s\n", message.c_str());
  return status;
}

constexpr int kWidth = velmo::camera::FrameFile::kWidth, kHeight = velmo::camera::FrameFile::kHeight;
using Frame = std::vector<std::uint8_t>;

// Fills the whole buffer or returns false. A pipe may hand over fewer bytes than asked for, so it
// reads on from where the last call stopped. The end of input and a read error look the same to
// the caller, and a partial frame at the end is dropped.
bool readFrame(int fd, Frame* frame) {
  std::size_t got = 0;
  while (got < frame->size()) {
    const ssize_t n = ::read(fd, frame->data() + got, frame->size() - got);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<velmo::camera::FrameStamp> stampOf(std::span<const std::uint8_t> frame) {
  // UYVY takes two bytes per pixel, so a row is 2 * 1280 = 2560 bytes.
  return velmo::camera::FrameStamp::decode2vuy(frame, kWidth, 2 * kWidth);
}

int writePng(std::span<const std::uint8_t> frame, const std::string& path, const std::string& which) {
  std::vector<std::uint8_t> rgb(3 * kWidth * kHeight);
  velmo::camera::convert2vuyToRgb(frame.data(), 2 * kWidth, kWidth, kHeight, rgb.data());
  std::string error;
  if (!velmo::camera::PngWriter::writeRgb(path, kWidth, kHeight, rgb.data(), 3 * kWidth, &error)) return fail(error);
  // The stamp only changes the message; a frame without one is still a success.
  const auto stamp = stampOf(frame);
  std::printf("%s: %s, %s\n", path.c_str(), which.c_str(),
              stamp ? ("stamped by the reference sender, frame counter " + std::to_string(stamp->frameCounter)).c_str()
                    : "no sender stamp");
  return 0;
}

// Frames from a pipe, read as they arrive.
int fromStream(bool last, bool stamped, std::size_t index, const std::string& out) {
  Frame frame(velmo::camera::FrameFile::kFrameBytes), kept;
  std::size_t count = 0;
  while (readFrame(STDIN_FILENO, &frame)) {
    const std::size_t n = count++;
    if (last) {
      // The newest whole frame moves to kept without a copy, so a later partial read can only
      // spoil the other buffer. The first swap leaves frame empty, hence the resize: with a size
      // of 0, readFrame would report success without reading and the loop would never end.
      kept.swap(frame);
      frame.resize(velmo::camera::FrameFile::kFrameBytes);
      continue;
    }
    if ((stamped && stampOf(frame)) || (!stamped && n == index)) {
      return writePng(frame, out, "frame " + std::to_string(n) + " of the stream");
    }
  }
  // An empty kept means that no whole frame came, and count - 1 would then wrap around.
  if (last && !kept.empty())
    return writePng(kept, out, "frame " + std::to_string(count - 1) + ", the last of the stream");
  return fail("the stream ended after " + std::to_string(count) + " whole frames without " +
              (stamped ? std::string("a stamped one") : "frame " + std::to_string(index)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::puts("velmo-uyvy-png " VELMO_PACKAGE_VERSION);
    return 0;
  }
  bool last = false, stamped = false;
  std::size_t index = 0;
  velmo::camera::CommandLineParser parser({[](const std::string& argument) -> std::optional<std::string> {
                                             // "-" alone is standard input, one of the files.
                                             if (argument.size() > 1 && argument[0] == '-')
                                               return "unknown option \"" + argument + "\" (see --help)";
                                             return std::nullopt;
                                           },
                                           [](const std::string&) { return std::string("--frame needs a number"); }});
  parser.addHelp("-h,--help");
  parser.app().add_flag("--last", last);
  parser.app().add_flag("--stamped", stamped);
  parser.addValue("--frame", [&index](const std::string& text) {
    // Digits only, because stoul alone would take "12abc" as 12 and wrap "-1" to a huge index.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      velmo::camera::CommandLineParser::refuse("--frame needs a number, not \"" + text + "\"");
    }
    index = std::stoul(text);
  });
  std::string error;
  if (!parser.parse(std::vector<std::string>(argv + 1, argv + argc), &error)) return fail(error, 2);
  if (parser.helpAsked()) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::vector<std::string>& files = parser.positionals();
  if (files.size() != 2) return fail("give one UYVY file (or -) and one PNG file (see --help)", 2);
  // A --frame given beside either flag is not refused; its index is simply not used.
  if (static_cast<int>(last) + static_cast<int>(stamped) > 1) return fail("give only one of --last and --stamped", 2);
  if (files[0] == "-") return fromStream(last, stamped, index, files[1]);

  const auto file = velmo::camera::FrameFile::open(files[0], 1, &error);
  if (!file) return fail(error);
  // Must come before the --last step, where 0 - 1 would wrap around.
  if (file->frameCount() == 0) return fail(files[0] + " holds no whole 1280 x 720 frame");
  if (last) index = file->frameCount() - 1;
  if (stamped) {
    // The frame count, one past the last index, stands for "not found yet". With 10 frames, index
    // starts at 10; a stamp in frame 3 sets it to 3, which also ends the loop.
    index = file->frameCount();
    for (std::size_t i = 0; i < file->frameCount() && index == file->frameCount(); ++i) {
      if (stampOf(file->frame(i))) index = i;
    }
    if (index == file->frameCount()) return fail(files[0] + " holds no stamped frame");
  }
  // Only a --frame value can be out of range here. Index 10 in a file of 10 frames is reported as
  // "holds 10 frames, not 11".
  if (index >= file->frameCount()) {
    return fail(files[0] + " holds " + std::to_string(file->frameCount()) + " frames, not " +
                std::to_string(index + 1));
  }
  return writePng(file->frame(index), files[1],
                  "frame " + std::to_string(index) + " of " + std::to_string(file->frameCount()));
}
