#pragma once
// Where the link client reads a payload. One that makes a whole picture as
// it comes (framelink::payloadIsPicture: one frame's bytes, rows unpadded)
// is read straight into the pixels of a fresh pixel buffer, made as the
// frame conversion makes its own (1280 x 720 '2vuy', IOSurface-backed, so
// from the same surfaces), and a frame tick can send that picture without
// copying the payload. Any other payload is read into a buffer of its own
// and copied at the tick, as ever.
//
// Immutable once made; used on the link client's socket queue.

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/foundation/NSData.h"

// The attributes of a 1280 x 720 IOSurface-backed picture of `pixelFormat`,
// as the link client and the frame conversion both make them; rows aligned to
// `rowAlignment` bytes, 0 for the platform's own choice.
cf::Ref<CFDictionaryRef> pictureAttributes(OSType pixelFormat, std::size_t rowAlignment = 0);

class PictureReceiver {
 public:
  // `rowAlignment`: what the pictures' rows are aligned to, 0 for the
  // platform's own choice (a platform that pads rows makes every payload
  // take the copy).
  explicit PictureReceiver(std::size_t rowAlignment = 0);

  struct Target {
    // Over the picture's pixels, which stay locked for writing while it lives.
    std::shared_ptr<NSData> buffer;
    cf::Ref<CVPixelBufferRef> picture;
  };
  // Where to read a payload of `length` bytes; nothing when it cannot become
  // a picture whole (another length, padded rows) or no picture can be had.
  std::optional<Target> targetFor(std::size_t length) const;

 private:
  std::size_t rowAlignment_;
};
