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
  const auto at = text.find('@');
  *what = text.substr(0, at);
  if (at == std::string_view::npos) return !what->empty();
  std::string_view schedule = text.substr(at + 1);
  const auto slash = schedule.find('/');
  if (!parseInteger(schedule.substr(0, slash), after)) return false;
  if (slash != std::string_view::npos && !parseInteger(schedule.substr(slash + 1), every)) return false;
  return !what->empty();
}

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
    if (result.ec != std::errc() || result.ptr != digits.data() + i + 2) return false;
    out->push_back(byte);
  }
  return true;
}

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
  --max-y4m-frames N       Y4M frames held in memory (default 300)
  --stamp                  embed frame counter and send time (default for the test pattern)
  --no-stamp               do not embed the stamp (default for files)
  --rate FPS               frames per second per connection, absolute deadlines (default 60; 0 = no limit)
  --max-rate               as fast as the socket takes (same as --rate 0)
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
  --stall-after N          stop sending after N frames, keep the connection open
  --withhold               send no frames at all after the handshake, keep the connection open

  --help                   this text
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

  CommandLineParser parser({[](const std::string& argument) { return "unknown option '" + argument + "' (see --help)"; },
                            [](const std::string& option) { return "missing value for " + option; }});
  auto& app = parser.app();
  // An option with a value; `take` returns why the value is wrong, or nothing.
  auto value = [&parser](const std::string& option, std::function<std::optional<std::string>(const std::string&)> take) {
    parser.addValue(option, [option, take = std::move(take)](const std::string& v) {
      if (const auto why = take(v)) CommandLineParser::refuse("invalid value '" + v + "' for " + option + ": " + *why);
    });
  };
  using Why = std::optional<std::string>;

  app.add_flag("-h,--help", line.help);
  app.add_flag("--quiet", line.quiet);
  value("--port", [&](const std::string& v) -> Why {
    if (!parseInteger(v, &o.port)) return "expected a port number 0-65535";
    return {};
  });
  value("--host", [&](const std::string& v) -> Why {
    o.host = v;
    return {};
  });
  value("--threads", [&](const std::string& v) -> Why {
    if (!parseInteger(v, &o.threads) || o.threads < 1 || o.threads > 64) return "expected 1-64";
    return {};
  });
  value("--file", [&](const std::string& v) -> Why {
    o.framePath = v;
    return {};
  });
  value("--max-y4m-frames", [&](const std::string& v) -> Why {
    if (!parseInteger(v, &o.maxY4mFrames) || o.maxY4mFrames == 0) return "expected a positive number";
    return {};
  });
  parser.addSwitch("--stamp", [&] { o.stampFrames = true; });
  parser.addSwitch("--no-stamp", [&] { o.stampFrames = false; });
  value("--rate", [&](const std::string& v) -> Why {
    char* end = nullptr;
    o.framesPerSecond = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !(o.framesPerSecond >= 0) || o.framesPerSecond > 1e6) {
      return "expected frames per second, 0 for no limit";
    }
    return {};
  });
  parser.addSwitch("--max-rate", [&] { o.framesPerSecond = 0; });
  value("--reply", [&](const std::string& v) -> Why {
    for (ReplyMode mode : {ReplyMode::correct, ReplyMode::wrongStamp, ReplyMode::swappedTimeZone,
                           ReplyMode::shortKeepOpen, ReplyMode::shortThenClose, ReplyMode::none}) {
      if (v == describe(mode)) {
        o.reply = mode;
        return {};
      }
    }
    return "expected correct, wrong-stamp, swapped-zone, short-open, short-close or none";
  });
  parser.addSwitch("--wrong-stamp", [&] { o.reply = ReplyMode::wrongStamp; });
  value("--short-reply-length", [&](const std::string& v) -> Why {
    if (!parseInteger(v, &o.shortReplyLength) || o.shortReplyLength >= framelink::kVersionReplyLength) {
      return "expected 0-24";
    }
    return {};
  });
  value("--max-name-length", [&](const std::string& v) -> Why {
    if (!parseInteger(v, &o.maxApplicationNameLength)) return "expected a number";
    return {};
  });

  // The stream faults: "WHAT[@AFTER[/EVERY]]", kept in the order given.
  using Scheduled = std::function<Why(std::string_view what, std::uint64_t after, std::uint64_t every)>;
  auto scheduled = [&value](const std::string& option, Scheduled take) {
    value(option, [take = std::move(take)](const std::string& v) -> Why {
      std::string_view what;
      std::uint64_t after = 0;
      std::uint64_t every = 0;
      if (!splitSchedule(v, &what, &after, &every)) return "expected VALUE[@AFTER[/EVERY]]";
      return take(what, after, every);
    });
  };
  scheduled("--error", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> Why {
    std::uint16_t code = 0;
    if (!parseInteger(what, &code)) return "expected an error code 0-65535";
    o.injections.push_back(Injection::errorReport(code, after, every));
    return {};
  });
  scheduled("--command", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> Why {
    const auto colon = what.find(':');
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    if (!parseInteger(what.substr(0, colon), &type)) return "expected a command type 0-65535";
    if (colon != std::string_view::npos && !parseInteger(what.substr(colon + 1), &code)) {
      return "expected an error code 0-65535 after ':'";
    }
    o.injections.push_back(Injection::command(type, code, after, every));
    return {};
  });
  scheduled("--packet-type", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> Why {
    std::uint8_t type = 0;
    if (!parseInteger(what, &type)) return "expected a packet type 0-255";
    o.injections.push_back(Injection::packetType(type, after, every));
    return {};
  });
  scheduled("--bad-length", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> Why {
    std::int32_t length = 0;
    if (!parseLength(what, &length)) return "expected a 32-bit length, min or max";
    badLengths.push_back({length, after, every});
    return {};
  });
  scheduled("--raw", [&](std::string_view what, std::uint64_t after, std::uint64_t every) -> Why {
    framelink::Bytes bytes;
    if (!parseHex(what, &bytes)) return "expected hexadecimal bytes";
    o.injections.push_back(Injection::raw(std::move(bytes), after, every));
    return {};
  });
  parser.addSwitch("--bad-length-payload", [&] { badLengthPayload = true; });
  value("--close-after", [&](const std::string& v) -> Why {
    std::uint64_t n = 0;
    if (!parseInteger(v, &n)) return "expected a number of frames";
    o.closeAfterFrames = n;
    return {};
  });
  value("--stall-after", [&](const std::string& v) -> Why {
    std::uint64_t n = 0;
    if (!parseInteger(v, &n)) return "expected a number of frames";
    o.stallAfterFrames = n;
    return {};
  });
  parser.addSwitch("--withhold", [&] { o.withholdFrames = true; });

  std::string failure;
  if (!parser.parse(arguments, &failure)) {
    if (error != nullptr) *error = std::move(failure);
    return std::nullopt;
  }
  for (const auto& bad : badLengths) {
    o.injections.push_back(Injection::dataLength(bad.length, badLengthPayload, bad.after, bad.every));
  }
  return line;
}

}  // namespace velmo::sender
