// The table of sender faults.

#include <climits>
#include <string>

#include "tests/faults/FaultCase.h"

namespace velmo::faults {
namespace {

using sender::Injection;
using sender::ReplyMode;
using sender::SenderOptions;

// What both clients' sockets report for a reset by the peer.
constexpr long kConnectionResetCode = 54;

// The byte value climbs by 13 per byte from a start of seed * 31, both modulo 256, so a frame is
// fixed by its first byte. 31 is odd, so no two seeds of 0 to 255 share a start: seeds 1, 2 and 3
// begin with 31, 62 and 93. Two different frames therefore differ in every byte, and a picture
// with even one stale byte matches neither.
framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return bytes;
}

// What the pump makes of the sender's odd payloads of 0xA5 bytes: cut at the
// picture's end, or the missing end filled with '2vuy' black.
framelink::Bytes oddPayloadPicture(std::int64_t length) {
  static constexpr std::uint8_t kBlackPair[4] = {0x80, 0x10, 0x80, 0x10};
  framelink::Bytes picture(framelink::kFrameBytes);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    // The fill is indexed from the picture's start, not from the cut, so the black pattern keeps
    // its place within the four-byte group. One byte short leaves only index 1843199, which is 3
    // modulo 4 and becomes 0x10; one byte long gives 0xA5 throughout.
    picture[i] = static_cast<std::int64_t>(i) < length ? 0xA5 : kBlackPair[i % 4];
  }
  return picture;
}

framelink::Bytes bytesOf(std::string_view text) { return framelink::Bytes(text.begin(), text.end()); }

// For faults that end in the sender's own close; `configure` decides how far the exchange gets
// before it.
FaultCase closing(std::string name, std::string behaviour, std::function<void(SenderOptions&)> configure) {
  return {std::move(name), std::move(behaviour), std::move(configure), Outcome::closed, {}};
}
FaultCase resetting(std::string name, std::string behaviour, std::uint64_t afterFrames) {
  return {std::move(name),
          std::move(behaviour),
          [afterFrames](SenderOptions& o) { o.resetAfterFrames = afterFrames; },
          Outcome::reset,
          {}};
}
// The injection is captured by value because the lambda is kept in the table and runs long after
// this call has returned.
FaultCase breaking(std::string name, std::string behaviour, Injection injection) {
  return {std::move(name),
          std::move(behaviour),
          [injection](SenderOptions& o) { o.injections.push_back(injection); },
          Outcome::brokenFraming,
          {}};
}
FaultCase errorReport(std::uint16_t code) {
  return {"ErrorReport" + std::to_string(code),
          "error report with code " + std::to_string(code) + " after 3 frames",
          [code](SenderOptions& o) {
            // The three case frames go out once and the report follows the third, so no further
            // live frame comes after it.
            o.loopPayloads = false;
            o.injections.push_back(Injection::errorReport(code, 3));
          },
          Outcome::errorCard,
          {}};
}
// The outcome is liveFrames: a command slipped between frames must neither change the picture nor
// drop the link.
FaultCase command(std::uint16_t type) {
  return {"CommandType" + std::to_string(type),
          "command type " + std::to_string(type) + " every 2 frames",
          [type](SenderOptions& o) { o.injections.push_back(Injection::command(type, 0, 1, 2)); },
          Outcome::liveFrames,
          {}};
}
FaultCase packetType(std::uint8_t type) {
  return breaking("PacketType" + std::to_string(type), "packet type " + std::to_string(type) + " after 2 frames",
                  Injection::packetType(type, 2));
}
// `withPayload` tells whether the announced bytes really follow the header. The cases of 5 and 25
// bytes send them in full and still expect broken framing, so there it is the length itself that
// the link refuses, not a missing payload.
FaultCase length(std::string name, std::string behaviour, std::int32_t length, bool withPayload) {
  return breaking(std::move(name), std::move(behaviour), Injection::dataLength(length, withPayload, 2));
}
// The same length goes into the injection and into the expected picture, so the two cannot drift
// apart. Unlike the cases built by `length`, this one expects the link to accept the payload and
// stay up.
FaultCase oddPayload(std::string name, std::string behaviour, std::int32_t length) {
  return {std::move(name), std::move(behaviour),
          [length](SenderOptions& o) {
            o.loopPayloads = false;
            // The pumps show the newest payload at a tick: no frame comes
            // after the odd one, so that it stays the newest until shown.
            o.stallAfterFrames = 2;
            o.injections.push_back(Injection::dataLength(length, true, 2));
          },
          Outcome::injectedFrame, oddPayloadPicture(length)};
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
// There are three frames, so a fault after 3 frames comes when each has been sent once.
const std::vector<framelink::Bytes>& caseFrames() {
  static const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  return frames;
}

// The seeds must stay clear of those in caseFrames(): these frames start with 59 and 90, so a
// picture seen after the recovery cannot be mistaken for one left from the faulty sender.
const std::vector<framelink::Bytes>& recoveryFrames() {
  static const std::vector<framelink::Bytes> frames = {frameOf(101), frameOf(102)};
  return frames;
}

const std::vector<FaultCase>& faultCases() {
  // Signed 32 bits, as the announced lengths are. It has to stay constexpr, because a lambda below
  // reads it without capturing it.
  constexpr auto kFrame = static_cast<std::int32_t>(framelink::kFrameBytes);
  static const std::vector<FaultCase> cases = {
      {"Refused", "nothing listens on 127.0.0.1:8001", nullptr, Outcome::refused, {}},
      closing("CloseBeforeReply", "closes before the version reply",
              [](SenderOptions& o) {
                o.reply = ReplyMode::shortThenClose;
                // Zero bytes of reply turn the short reply into none at all; ShortReplyThenClose
                // uses the same mode and leaves the length at its default.
                o.shortReplyLength = 0;
              }),
      closing("CloseAfterReply", "closes after the handshake, before any frame",
              [](SenderOptions& o) { o.closeAfterFrames = 0; }),
      closing("CloseAfterFrames", "closes after 3 frames", [](SenderOptions& o) { o.closeAfterFrames = 3; }),
      closing("CloseMidHeader", "closes after 3 bytes of a header",
              [](SenderOptions& o) {
                o.injections.push_back(Injection::raw({0x02, 0x00, 0x20}, 2));
                // The close is set to the same frame count as the injection, so the connection
                // ends right behind the partial header.
                o.closeAfterFrames = 2;
              }),
      closing("CloseMidPayload", "closes after 1000 bytes of a payload",
              [](SenderOptions& o) {
                auto bytes = framelink::dataHeader(kFrame);
                // The header promises a whole frame of 1843200 bytes, so the link still waits for
                // 1842200 when the close comes.
                bytes.insert(bytes.end(), 1000, 0x5A);
                o.injections.push_back(Injection::raw(bytes, 2));
                o.closeAfterFrames = 2;
              }),
      resetting("ResetAfterReply", "resets the connection (RST) after the handshake, before any frame", 0),
      resetting("ResetAfterFrames", "resets the connection (RST) after 3 frames", 3),
      closing("ShortReplyThenClose", "10 bytes of version reply, then closes",
              [](SenderOptions& o) { o.reply = ReplyMode::shortThenClose; }),
      {"Stalled",
       "stops sending after 3 frames, connection open",
       [](SenderOptions& o) { o.stallAfterFrames = 3; },
       Outcome::frozen,
       {}},
      {"WrongStamp",
       "version reply with a wrong date stamp",
       [](SenderOptions& o) { o.reply = ReplyMode::wrongStamp; },
       Outcome::handshakeRejected,
       {}},
      {"ShortReply",
       "10 bytes of version reply, connection open",
       [](SenderOptions& o) { o.reply = ReplyMode::shortKeepOpen; },
       Outcome::replyIncomplete,
       {}},
      errorReport(1001),
      errorReport(1002),
      errorReport(1003),
      errorReport(1004),
      errorReport(1005),
      errorReport(1006),
      command(1),
      command(3),
      command(4),
      command(0xFFFF),
      packetType(0),
      packetType(3),
      packetType(255),
      length("LengthZero", "data header announcing 0 bytes", 0, false),
      length("LengthMinusOne", "data header announcing -1 bytes", -1, false),
      length("LengthMostNegative", "data header announcing -2147483648 bytes", INT32_MIN, false),
      length("LengthFive", "data header announcing 5 bytes, 5 bytes follow", 5, true),
      length("LengthTwentyFive", "data header announcing 25 bytes, 25 bytes follow", 25, true),
      length("LengthHuge", "data header announcing 2147483647 bytes", INT32_MAX, false),
      oddPayload("PayloadOneByteShort", "a payload one byte shorter than a picture", kFrame - 1),
      oddPayload("PayloadOneByteLong", "a payload one byte longer than a picture", kFrame + 1),
      {"FastSender",
       "300 frames per second",
       [](SenderOptions& o) { o.framesPerSecond = 300; },
       Outcome::liveFrames,
       {}},
      breaking("GarbageAfterHandshake", "an HTTP request's bytes right after the handshake",
               Injection::raw(bytesOf("GET / HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n"), 0, 0, "garbage")),
  };
  return cases;
}

// Starts from the defaults (no drop, link stays up, no delay), and each outcome sets only what
// differs. The switch has no default branch, so a new Outcome needs its own case here or it would
// silently expect card 0.
Expectation expect(const FaultCase& fault, const LinkRules& rules) {
  Expectation e;
  // Shared by every outcome that loses the link: card 1, then a reconnect after the camera's own
  // delay. With the extension's rules that is 5 s for a refusal and 20 s for a close.
  auto drop = [&](std::chrono::seconds delay) {
    e.show = Expectation::Show::card;
    e.card = 1;
    e.afterDrop = true;
    e.then = Expectation::Then::reconnect;
    e.delay = delay;
  };
  switch (fault.outcome) {
    case Outcome::refused:
      drop(rules.afterRefusal);
      break;
    case Outcome::closed:
      drop(rules.afterClose);
      break;
    case Outcome::reset:
      drop(rules.afterReset);
      // Only a reset names a code; the other drops leave it empty.
      e.dropCode = kConnectionResetCode;
      break;
    case Outcome::brokenFraming:
      drop(rules.afterBrokenFraming);
      break;
    case Outcome::handshakeRejected:
      // A camera that keeps the link shows card 2, and its delay runs from the sender's later
      // close. One that gives the link up is treated as after an ordinary close.
      if (rules.keepsRejectedHandshakeOpen) {
        e.show = Expectation::Show::card;
        e.card = 2;
        e.then = Expectation::Then::staysUntilSenderCloses;
        e.delay = rules.afterClose;
      } else {
        drop(rules.afterClose);
      }
      break;
    case Outcome::replyIncomplete:
      // The link waits for the rest of the reply, connected and shown as such,
      // until the sender closes.
      e.show = Expectation::Show::card;
      e.card = 2;
      e.then = Expectation::Then::staysUntilSenderCloses;
      e.delay = rules.afterClose;
      break;
    case Outcome::errorCard:
      e.show = Expectation::Show::card;
      // The same card for every reported code, with the link left up.
      e.card = 5;
      break;
    case Outcome::liveFrames:
      e.show = Expectation::Show::liveSent;
      break;
    case Outcome::injectedFrame:
      e.show = Expectation::Show::injected;
      break;
    case Outcome::frozen:
      e.show = Expectation::Show::nothingNew;
      break;
  }
  return e;
}

// Joins the picture and the link's fate into one line. A reset on the extension reads "link
// dropped with code 54, card 1, reconnect after 20 s, live again".
std::string Expectation::describe() const {
  std::string text;
  switch (show) {
    case Show::card:
      text = dropCode ? "link dropped with code " + std::to_string(*dropCode) + ", card " + std::to_string(card)
                      : "card " + std::to_string(card);
      break;
    case Show::liveSent:
      text = "live frames as sent";
      break;
    case Show::injected:
      text = "the odd payload as a picture";
      break;
    case Show::nothingNew:
      text = "no new pictures";
      break;
  }
  switch (then) {
    case Then::reconnect:
      text += ", reconnect after " + std::to_string(delay.count()) + " s, live again";
      break;
    case Then::staysUp:
      text += show == Show::liveSent ? ", link stays up, frames still shown" : ", link stays up, next frame shown";
      break;
    case Then::staysUntilSenderCloses:
      text += ", link stays up; sender closes: reconnect after " + std::to_string(delay.count()) + " s, live again";
      break;
  }
  return text;
}

}  // namespace velmo::faults
