#pragma once
// One received payload as the link client queues it: its bytes and, when the
// socket read them straight into a picture's memory (PictureReceiver), that
// picture, which a frame tick may then send as it is instead of copying the
// bytes. Both parts are shared references: queueing, taking out and copying
// a payload never copies its bytes.

#include <utility>

#include "platform/corefoundation/CFBase.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/foundation/NSData.h"

class LinkPayload {
 public:
  // Bytes in a buffer of their own, for a tick to copy. Implicit: such a
  // payload is its bytes and nothing more.
  LinkPayload(NSDataRef bytes) : bytes_(std::move(bytes)) {}
  // Bytes that lie in `picture`'s pixels.
  LinkPayload(NSDataRef bytes, cf::Ref<CVPixelBufferRef> picture)
      : bytes_(std::move(bytes)), picture_(std::move(picture)) {}

  // The bytes, as an NSDataRef would give them.
  const NSData* operator->() const { return bytes_.get(); }
  const NSData& operator*() const { return *bytes_; }
  const NSDataRef& data() const { return bytes_; }
  // The picture the bytes were received into; nullptr when they were not.
  CVPixelBufferRef picture() const { return picture_.get(); }

 private:
  NSDataRef bytes_;
  cf::Ref<CVPixelBufferRef> picture_;
};
