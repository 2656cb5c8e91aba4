#pragma once
// A frame payload onto a picture's rows. Payloads are never parsed, but a
// sender may send any length: a longer payload is cut at the picture's end,
// rows a shorter one does not reach are '2vuy' black, so a reused buffer
// never shows an older picture. Never writes past the picture nor reads past
// the payload.

#include <cstddef>
#include <cstdint>

#include "framelink/FrameLink.h"

namespace framelink {

// `base` holds `height` rows of `bytesPerRow` bytes each; the payload's rows
// are kFrameBytesPerRow bytes, tightly packed.
void copyPayloadToPicture(ByteView payload, std::uint8_t* base, std::size_t bytesPerRow, std::size_t height);

// Whether a payload of `length` bytes, laid into the picture's memory as it
// came, already is what copyPayloadToPicture makes of it: the picture's rows
// are unpadded payload rows and the payload fills them exactly. Only such a
// payload may be received straight into a picture instead of copied there.
bool payloadIsPicture(std::size_t length, std::size_t bytesPerRow, std::size_t height);

}  // namespace framelink
