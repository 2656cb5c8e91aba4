/*
 * Builds the values that steer the sender's handshake and its deliberate faults: printable enum
 * names, date stamps, and byte sequences to slip between frames. Both stamp functions read the
 * clock, break it down in their own zone and share one formatter. The Injection factories pair
 * wire bytes with a text describing them and pass the frame counts through unchanged; nothing is
 * sent or scheduled here.
 */
#include "tools/velmo-sender/SenderOptions.h"

#include <ctime>

namespace velmo::sender {
namespace {

std::string formatDate(const std::tm& date) {
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y%m%d", &date);
  return text;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enum also ends as "unknown".
std::string_view describe(ClientKind kind) {
  switch (kind) {
    case ClientKind::extension:
      return "extension";
    case ClientKind::plugIn:
      return "plug-in";
    case ClientKind::unknown:
      break;
  }
  return "unknown";
}

std::string_view describe(ReplyMode mode) {
  switch (mode) {
    case ReplyMode::correct:
      return "correct";
    case ReplyMode::wrongStamp:
      return "wrong-stamp";
    case ReplyMode::swappedTimeZone:
      return "swapped-zone";
    case ReplyMode::shortKeepOpen:
      return "short-open";
    case ReplyMode::shortThenClose:
      return "short-close";
    case ReplyMode::none:
      break;
  }
  return "none";
}

std::string localDateStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm date{};
  // The _r form fills the caller's tm instead of shared static storage, so threads making stamps
  // at once cannot overwrite each other's date.
  localtime_r(&now, &date);
  return formatDate(date);
}

std::string utcDateStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm date{};
  gmtime_r(&now, &date);
  return formatDate(date);
}

// Unknown clients get the local date, as the extension does. At 23:30 on 1 May in a zone two hours
// behind UTC, the plug-in's stamp already ends in 0502 and the others' in 0501.
std::string defaultDateStamp(ClientKind kind) { return kind == ClientKind::plugIn ? utcDateStamp() : localDateStamp(); }

Injection Injection::errorReport(std::uint16_t code, std::uint64_t afterFrames, std::uint64_t everyFrames) {
  return {framelink::commandHeader(framelink::kCommandErrorReport, code), afterFrames, everyFrames,
          "error report with code " + std::to_string(code)};
}

Injection Injection::command(std::uint16_t commandType, std::uint16_t errorCode, std::uint64_t afterFrames,
                             std::uint64_t everyFrames) {
  std::string text = "command header of type " + std::to_string(commandType);
  // A zero code is left out of the text only; the header is still built with it.
  if (errorCode != 0) text += " with code " + std::to_string(errorCode);
  return {framelink::commandHeader(commandType, errorCode), afterFrames, everyFrames, std::move(text)};
}

Injection Injection::packetType(std::uint8_t packetType, std::uint64_t afterFrames, std::uint64_t everyFrames) {
  return {framelink::Bytes{packetType, 0, 0, 0, 0}, afterFrames, everyFrames,
          "header with packet type " + std::to_string(packetType)};
}

Injection Injection::dataLength(std::int32_t length, bool withPayload, std::uint64_t afterFrames,
                                std::uint64_t everyFrames) {
  Injection injection{framelink::dataHeader(length), afterFrames, everyFrames,
                      "data header announcing " + std::to_string(length) + " bytes"};
  // The range check comes before the cast to size_t, where a negative length would turn into a
  // huge count. Length 3 with payload appends three 0xA5 bytes; 0 or -1 leaves the bare header.
  if (withPayload && length >= 1 && length <= framelink::kMaxPayloadLength) {
    injection.bytes.insert(injection.bytes.end(), static_cast<std::size_t>(length), 0xA5);
    injection.description += ", followed by that many bytes";
  } else {
    injection.description += ", no payload";
  }
  return injection;
}

Injection Injection::raw(framelink::Bytes bytes, std::uint64_t afterFrames, std::uint64_t everyFrames,
                         std::string description) {
  // The size must be read before the bytes are moved out below.
  if (description.empty()) description = std::to_string(bytes.size()) + " raw bytes";
  return {std::move(bytes), afterFrames, everyFrames, std::move(description)};
}

}  // namespace velmo::sender
