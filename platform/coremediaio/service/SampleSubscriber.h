#pragma once
// The camera service's side of a stream: each client that has started a
// stream is subscribed to it and gets every sample sent on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace cmio {

// Surfaces a stream's pictures are kept within (see cv::surfaceWorkingSet),
// made when a client that asks for them starts the stream, and told to it
// (protocol::StreamSurfaces): room for the pictures a PipeWire consumer and
// the bridge hold at once, a sample on its way and the picture being drawn.
// With six, no frame of a 20 s PipeWire session needed another surface
// (bench/pipewire); a picture that does is copied by the bridge, never lost.
inline constexpr std::size_t kStreamSurfaces = 6;

// A picture's format: media subtype and size.
struct PictureFormat {
  std::uint32_t mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One sample as it goes to every subscriber: its description and one
// duplicate of the pixel buffer's shared-memory descriptor, which all
// subscribers send and the last one closes.
//
// It also keeps the pixel buffer: once every client that received the sample
// has said it unmapped the picture (or none received it), the buffer's memory
// may carry a new picture, so a steady stream reuses a few warm surfaces
// instead of making and faulting in a fresh one every frame. A client that
// leaves makes the samples it still held single-use.
struct OutgoingSample {
  OutgoingSample() = default;
  OutgoingSample(const OutgoingSample&) = delete;
  OutgoingSample& operator=(const OutgoingSample&) = delete;
  ~OutgoingSample() {
    if (!pixelBuffer) return;
    if (reusable.load(std::memory_order_acquire)) {
      CVPixelBufferAllowIOSurfaceReuse(pixelBuffer.get());
    } else {
      CVPixelBufferForbidIOSurfaceReuse(pixelBuffer.get());
    }
  }

  protocol::Sample sample;
  UniqueFd surface;
  cf::Ref<CVPixelBufferRef> pixelBuffer;
  // The stream's active format when the sample was sent (which a status
  // card, say, need not be in): what the stream's surfaces are made for.
  std::optional<PictureFormat> streamFormat;
  // Cleared by a session that cannot vouch for its client's reading being over.
  mutable std::atomic<bool> reusable{true};

  // The identity of `surface`, asked of the kernel once for all the
  // sessions that send the sample (any thread); nothing when it cannot be had.
  std::optional<SurfaceIdentity> surfaceIdentity() const {
    std::call_once(identityOnce_, [this] { identity_ = identityOf(surface.get()); });
    return identity_;
  }

 private:
  mutable std::once_flag identityOnce_;
  mutable std::optional<SurfaceIdentity> identity_;
};

class SampleSubscriber {
 public:
  virtual ~SampleSubscriber() = default;
  // Called on the sending thread; must return at once, whatever the client does.
  virtual void deliverSample(const std::shared_ptr<const OutgoingSample>& sample) = 0;
  // Whether the client is to be told the stream's surfaces (any thread):
  // they are then made when it starts the stream.
  virtual bool wantsStreamSurfaces() const { return false; }
};

}  // namespace cmio
