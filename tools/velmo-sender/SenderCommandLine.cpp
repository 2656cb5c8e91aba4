#include "tools/velmo-sender/SenderCommandLine.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "tools/camera-client/CommandLineParser.h"

namespace velmo::sender {
namespace {

// The type of `out` sets the range: for a 16-bit unsigned target "65535" passes, while "65536" and
// "-1" fail. "80x" fails because the parse stops before the end of the text, and a leading plus
// sign or space is refused too. On failure *out keeps its old value.
template <typename T>
bool parseInteger(std::string_view text, T* out) {
  if (text.empty()) return false;
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  *out = value;
  return true;
}

// "WHAT[@AFTER[/EVERY]]"
bool splitSchedule(std::string_view text, std::string_view* what, std::uint64_t* after, std::uint64_t* every) {
  *after = 0;
  *every = 0;
  // "1003@10/60" gives what "1003", after 10 and every 60; "1003" alone leaves both numbers 0.
  // `what` is a view into `text` and is valid only as long as that is.
  const auto at = text.find('@');
  *what = text.substr(0, at);
  if (at == std::string_view::npos) return !what->empty();
  std::string_view schedule = text.substr(at + 1);
  const auto slash = schedule.find('/');
  // Without a slash, substr takes the whole rest. A number must follow each mark that is present,
  // so "7@" and "7@5/" are both refused as empty numbers.
  if (!parseInteger(schedule.substr(0, slash), after)) return false;
  if (slash != std::string_view::npos && !parseInteger(schedule.substr(slash + 1), every)) return false;
  return !what->empty();
}

// Separators are dropped before the digits are paired, so "01 00:02" gives three bytes, and "1 0"
// gives the single byte 0x10. An odd number of digits or no digits at all is refused. Bytes are
// appended to *out as they are read, so after a failure it may hold the ones before the bad pair.
bool parseHex(std::string_view text, framelink::Bytes* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto result = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    // The end check catches a pair such as "1g", where from_chars succeeds on the first digit
    // alone.
    if (result.ec != std::errc() || result.ptr != digits.data() + i + 2) return false;
    out->push_back(byte);
  }
  return true;
}

// Accepts names for the two extremes of a signed 32-bit length, otherwise a decimal number that
// may be negative, since a wrong length is the purpose of the option.
bool parseLength(std::string_view text, std::int32_t* out) {
  if (text == "min") {
    *out = std::numeric_limits<std::int32_t>::min();
    return true;
  }
  if (text == "max" || text == "huge") {
    *out = std::numeric_limits<std::int32_t>::max();
    return true;
  }
  return parseInteger(text, out);
}

}  // namespace

std::string usageText() {
  return R"(usage: velmo-sender [options]
The reference sender of the frame link: listens on 127.0.0.1:8001, answers each
client's handshake with the stamp it expects and streams 1280x720 '2vuy' frames.

Listening and source:
  --port N                 TCP port to listen on (default 8001; 0 = any free port)
  --host ADDRESS           address to listen on (default 127.0.0.1)
  --threads N              I/O threads (default 2)
  --file PATH              send frames from a raw UYVY or a 1280x720 Y4M (C422/C420*) file, looping
                           (a FIFO is read once, as --file - is; a file that shrinks meanwhile ends it)
  --file -                 read raw UYVY or Y4M frames from standard input (e.g. a pipe from ffmpeg),
                           one per tick at --rate, every client the same; when the input ends, close
                           every connection and exit (status 1 if it ended inside a frame, held no
                           whole frame or was no 1280x720 C422/C420* Y4M), e.g.
                             ffmpeg -re -i talk.mp4 -vf scale=1280:720 -pix_fmt uyvy422 -f rawvideo - |
                               velmo-sender --file -
  --max-y4m-frames N       Y4M frames held in memory (default 300)
  --stamp                  embed frame counter and send time (default for the test pattern)
  --no-stamp               do not embed the stamp (default for files)
  --rate FPS               frames per second per connection, absolute deadlines (default 60; 0 = no limit)
  --max-rate               as fast as the socket takes (same as --rate 0)
  --jitter MS              each frame leaves up to MS milliseconds early or late, at random, around its
                           deadline; the average rate stays, and frames stay in order
  --burst N                frames back to back in groups of N, one group every N frame periods
                           (the same average rate)
  --quiet                  no once-a-second statistics line

Handshake faults:
  --reply MODE             version reply: correct, wrong-stamp, swapped-zone, short-open, short-close, none
  --wrong-stamp            same as --reply wrong-stamp
  --short-reply-length N   bytes sent by the short replies (default 10)
  --max-name-length N      close connections announcing a longer application name (default 4096)

Stream faults (N@AFTER/EVERY: once after AFTER frames, default 0 = before the first, then every EVERY frames; repeatable):
  --error CODE[@A[/E]]     send an error report (command type 2) with CODE, e.g. 1003
  --command T[:C][@A[/E]]  send a command header of type T (1, 3, or any number) with error-code bytes C
  --packet-type T[@A[/E]]  send a header with the unknown packet type T (e.g. 7), bytes 1-4 zero
  --bad-length L[@A[/E]]   send a data header announcing L bytes: 0, -1, 5, 25, min (INT32_MIN), max (INT32_MAX), ...
  --bad-length-payload     follow each --bad-length header with L bytes when 1 <= L <= 4 frames
  --raw HEX[@A[/E]]        send the given bytes, e.g. 0100020000
  --close-after N          close each connection after N frames
  --reset-after N          reset each connection (TCP RST) after N frames, keep listening
  --stall-after N          stop sending after N frames, keep the connection open
  --withhold               send no frames at all after the handshake, keep the connection open

  --help                   this text
  --version                the program's version
)";
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string* error) {
  using camera::CommandLineParser;
  CommandLine line;
  SenderOptions& o = line.options;
  struct BadLength {
    std::int32_t length;
    std::uint64_t after, every;
  };
  std::vector<BadLength> badLengths;
  bool badLengthPayload = false;

  CommandLineParser parser(
      {[](const std::string& argument) { return "unknown option '" + argument + "' (see --help)"; },
       [](const std::string& option) { return "missing value for " + option; }});
  auto& app = parser.app();
  // An option whose `take` returns false for a value it cannot use, refused with `why`.
  auto value = [&parser](const std::string& option, const std::string& why,
                         std::function<bool(const std::string&)> take) {
    parser.addValue(option, [option, why, take = std::move(take)](const std::string& v) {
      if (!take(v)) CommandLineParser::refuse("invalid value '" + v + "' for " + option + ": " + why);
    });
  };
  // A fault on the stream, "WHAT[@AFTER[/EVERY]]"; `take` returns why WHAT is wrong, or nothing.
  using Scheduled = std::function<const char*(std::string_view what, std::uint64_t after, std::uint64_t every)>;
  auto scheduled = [&parser](const std::string& option, Scheduled take) {
    parser.addValue(option, [option, take = std::move(take)](const std::string& v) {
      std::string_view what;
      std::uint64_t after = 0;
      std::uint64_t every = 0;
      const char* why =
          splitSchedule(v, &what, &after, &every) ? take(what, after, every) : "expected VALUE[@AFTER[/EVERY]]";
      if (why) CommandLineParser::refuse("invalid value '" + v + "' for " + option + ": " + why);
    });
  };

  app.add_flag("-h,--help", line.help);
  app.add_flag("--version", line.version);
  app.add_flag("--quiet", line.quiet);
  value("--port", "expected a port number 0-65535", [&](const std::string& v) { return parseInteger(v, &o.port); });
  app.add_option("--host", o.host);
  value("--threads", "expected 1-64",
        [&](const std::string& v) { return parseInteger(v, &o.threads) && o.threads >= 1 && o.threads <= 64; });
  app.add_option("--file", o.framePath);
  value("--max-y4m-frames", "expected a positive number",
        [&](const std::string& v) { return parseInteger(v, &o.maxY4mFrames) && o.maxY4mFrames != 0; });
  parser.addSwitch("--stamp", [&] { o.stampFrames = true; });
  parser.addSwitch("--no-stamp", [&] { o.stampFrames = false; });
  value("--rate", "expected frames per second, 0 for no limit", [&](const std::string& v) {
    char* end = nullptr;
    o.framesPerSecond = std::strtod(v.c_str(), &end);
    return !v.empty() && *end == '\0' && o.framesPerSecond >= 0 && o.framesPerSecond <= 1e6;
  });
  parser.addSwitch("--max-rate", [&] { o.framesPerSecond = 0; });
  value("--jitter", "expected milliseconds, 0-10000", [&](const std::string& v) {
    char* end = nullptr;
    o.jitterMilliseconds = std::strtod(v.c_str(), &end);
    return !v.empty() && *end == '\0' && o.jitterMilliseconds >= 0 && o.jitterMilliseconds <= 10000;
  });
  value("--burst", "expected frames per group, 1-1000", [&](const std::string& v) {
    return parseInteger(v, &o.burstFrames) && o.burstFrames >= 1 && o.burstFrames <= 1000;
  });
  value("--reply", "expected correct, wrong-stamp, swapped-zone, short-open, short-close or none",
        [&](const std::string& v) {
          for (ReplyMode mode : {ReplyMode::correct, ReplyMode::wrongStamp, ReplyMode::swappedTimeZone,
                                 ReplyMode::shortKeepOpen, ReplyMode::shortThenClose, ReplyMode::none}) {
            if (v == describe(mode)) {
              o.reply = mode;
              return true;
            }
          }
          return false;
        });
  parser.addSwitch("--wrong-stamp", [&] { o.reply = ReplyMode::wrongStamp; });
  value("--short-reply-length", "expected 0-24", [&](const std::string& v) {
    return parseInteger(v, &o.shortReplyLength) && o.shortReplyLength < framelink::kVersionReplyLength;
  });
  value("--max-name-length", "expected a number",
        [&](const std::string& v) { return parseInteger(v, &o.maxApplicationNameLength); });

  // The stream faults, kept in the order given.
  scheduled("--error", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> const char* {
    std::uint16_t code = 0;
    if (!parseInteger(what, &code)) return "expected an error code 0-65535";
    o.injections.push_back(Injection::errorReport(code, after, every));
    return nullptr;
  });
  scheduled("--command", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> const char* {
    const auto colon = what.find(':');
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    if (!parseInteger(what.substr(0, colon), &type)) return "expected a command type 0-65535";
    if (colon != std::string_view::npos && !parseInteger(what.substr(colon + 1), &code)) {
      return "expected an error code 0-65535 after ':'";
    }
    o.injections.push_back(Injection::command(type, code, after, every));
    return nullptr;
  });
  scheduled("--packet-type", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> const char* {
    std::uint8_t type = 0;
    if (!parseInteger(what, &type)) return "expected a packet type 0-255";
    o.injections.push_back(Injection::packetType(type, after, every));
    return nullptr;
  });
  scheduled("--bad-length", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> const char* {
    std::int32_t length = 0;
    if (!parseLength(what, &length)) return "expected a 32-bit length, min or max";
    badLengths.push_back({length, after, every});
    return nullptr;
  });
  scheduled("--raw", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> const char* {
    framelink::Bytes bytes;
    if (!parseHex(what, &bytes)) return "expected hexadecimal bytes";
    o.injections.push_back(Injection::raw(std::move(bytes), after, every));
    return nullptr;
  });
  parser.addSwitch("--bad-length-payload", [&] { badLengthPayload = true; });
  for (const auto& entry : {std::pair{"--close-after", &o.closeAfterFrames},
                            {"--reset-after", &o.resetAfterFrames},
                            {"--stall-after", &o.stallAfterFrames}}) {
    value(entry.first, "expected a number of frames", [frames = entry.second](const std::string& v) {
      std::uint64_t n = 0;
      if (!parseInteger(v, &n)) return false;
      *frames = n;
      return true;
    });
  }
  parser.addSwitch("--withhold", [&] { o.withholdFrames = true; });

  std::string failure;
  if (!parser.parse(arguments, &failure)) {
    if (error != nullptr) *error = std::move(failure);
    return std::nullopt;
  }
  if ((o.jitterMilliseconds > 0 || o.burstFrames > 1) && !(o.framesPerSecond > 0)) {
    if (error != nullptr) *error = "--jitter and --burst need a frame rate (not --rate 0 or --max-rate)";
    return std::nullopt;
  }
  for (const auto& bad : badLengths) {
    o.injections.push_back(Injection::dataLength(bad.length, badLengthPayload, bad.after, bad.every));
  }
  return line;
}

}  // namespace velmo::sender
