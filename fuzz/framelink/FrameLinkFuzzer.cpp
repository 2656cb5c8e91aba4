// Every decoder of peer bytes: version replies under both clients' rules,
// the sender's parse of an authentication message, headers and lengths.

#include <cstddef>
#include <cstdint>

#include "framelink/FrameLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const framelink::ByteView bytes(data, size);
  const std::string_view stamp = "20261218";
  const bool extension = framelink::extensionAcceptsVersionReply(bytes, stamp);
  const bool plugIn = framelink::plugInAcceptsVersionReply(bytes, stamp);
  // A strict decode that succeeds must agree with the lossy one.
  if (auto strict = framelink::decodeUtf8Strict(bytes)) {
    if (*strict != framelink::decodeUtf8Lossy(bytes)) __builtin_trap();
  }
  if (auto parsed = framelink::parseAuthentication(bytes)) {
    // The three fields put back together give the message again.
    const std::string rebuilt = parsed->tag + "_" + parsed->driverVersion + "_" + parsed->dateStamp;
    if (rebuilt != std::string_view(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  for (std::size_t at = 0; at + framelink::kHeaderLength <= size; at += framelink::kHeaderLength) {
    const framelink::HeaderView header(bytes.subspan(at, framelink::kHeaderLength));
    const auto check = framelink::checkPayloadLength(header.payloadLength());
    if (check == framelink::PayloadLengthCheck::ok &&
        (header.payloadLength() < 1 || header.payloadLength() > framelink::kMaxPayloadLength)) {
      __builtin_trap();
    }
    static_cast<void>(framelink::errorCodeText(header.errorCode()));
    static_cast<void>(header.commandType());
  }
  static_cast<void>(extension);
  static_cast<void>(plugIn);
  return 0;
}
