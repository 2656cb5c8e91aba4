#pragma once
// What a stream hands the camera service's clients: each client that has
// started a stream is subscribed to it and gets every sample sent on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVPixelBufferSurface.h"

namespace cmio {

// Surfaces a stream's pictures are kept within (see cv::surfaceWorkingSet)
// for a client that asks to be told them (protocol::WantStreamSurfaces)
// without saying how many: made when it starts the stream and told to it
// (protocol::StreamSurfaces). While no more pictures than that are held at
// once, by the clients and the sender together, every picture lies in one of
// them; a picture that finds them all held comes in a surface of its own.
inline constexpr std::size_t kDefaultStreamSurfaces = 6;

// A picture's format: media subtype and size.
struct PictureFormat {
  std::uint32_t mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A descriptor another object owns, valid while that object lives.
struct BorrowedFd {
  int fd = -1;
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
};

// One sample as it goes to every subscriber: its description and the pixel
// buffer's shared-memory descriptor, borrowed from the pixel buffer the
// sample keeps, which every subscriber sends.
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
  cf::Ref<CVPixelBufferRef> pixelBuffer;
  BorrowedFd surface;  // pixelBuffer's, so valid as long as the sample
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
  // How many surfaces of the stream the client is to be told, 0 for none
  // (any thread): they are then made when it starts the stream.
  virtual std::size_t streamSurfacesWanted() const { return 0; }
};

}  // namespace cmio
