// The camera service's decoder of peer packets. Decoding is canonical, so a
// packet that decodes must encode back to exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  std::string error;
  const auto header = cmio::protocol::decodeHeader(packet, &error);
  const auto decoded = cmio::protocol::decode(packet);
  if (decoded.message) {
    if (!header || header->bodyLength != size - cmio::protocol::kHeaderSize) __builtin_trap();
    const auto again = cmio::protocol::encode(*decoded.message);
    if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) __builtin_trap();
  } else if (decoded.error.empty()) {
    __builtin_trap();  // every refusal says why
  }
  return 0;
}
