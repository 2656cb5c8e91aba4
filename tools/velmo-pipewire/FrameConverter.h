#pragma once
// Turns one 1280 x 720 UYVY frame of the camera (Cb Y'0 Cr Y'1 per pixel
// pair, BT.601 limited range) into a frame of one VideoMode, laid out as
// frameLayout() says.
//
// Smaller sizes: 640 x 360 is the whole picture halved. 640 x 480 is 4:3,
// so it takes the centre 960 x 720 of the picture (pixels stay square, the
// sides are cut, as cameras do for 4:3) and scales that by two thirds. Each
// sample of the result, Y', Cb and Cr alike, is the area-weighted mean of the
// samples its area covers in the source plane, rounded half up; 4:2:0
// chroma (NV12, I420) is that mean over the source's 4:2:2 chroma, so each
// is rounded once. At 1280 x 720, UYVY and YUY2 reorder bytes only.
//
// MJPG compresses the same 4:2:2 planes, widened to the full range JPEG
// viewers assume, with libjpeg-turbo at kJpegQuality.
//
// Buffers are made once, when the converter is: a conversion allocates
// nothing of its own (the JPEG library takes and frees its working memory
// for each picture).
// A converter is used by one thread at a time: the one that converts owns it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/velmo-pipewire/VideoMode.h"

namespace velmo::pipewire {

class FrameConverter {
 public:
  static constexpr int kJpegQuality = 85;

  // A converter into `mode` (its rate is not looked at); null, with the
  // reason in *error, for a size or format it cannot make.
  static std::unique_ptr<FrameConverter> create(const VideoMode& mode, std::string* error);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  const VideoMode& mode() const { return mode_; }
  // Bytes one converted frame can take: the exact size, or MJPG's most.
  std::size_t maxFrameSize() const { return layout_.frameSize; }

  // Converts the frame whose rows start `bytesPerRow` bytes apart into
  // `out`, which has room for `capacity` bytes. Returns the bytes written,
  // or 0 with the reason in lastError(); nothing is written past
  // `capacity`. MJPG compresses straight into `out` when it has room for
  // maxFrameSize(), else into the converter's own buffer first.
  std::size_t convert(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out, std::size_t capacity);

  // Why the last conversion failed; empty after one that succeeded.
  const std::string& lastError() const { return error_; }

 private:
  enum class Scale { same, half, twoThirds };

  FrameConverter(const VideoMode& mode, Scale scale);
  std::size_t fail(std::string reason);
  void toPlanes(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out);
  std::size_t toJpeg(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out, std::size_t capacity);

  VideoMode mode_;
  FrameLayout layout_;
  Scale scale_;
  // Scaled sizes: one row's weighted sums down the source rows (Y', Cb,
  // Cr apart), and one output row before it is packed.
  std::vector<std::uint16_t> rowSums_;
  std::vector<std::uint8_t> rowBytes_;
  // MJPG: the 4:2:2 planes to compress, and a whole JPEG when `out` is small.
  std::vector<std::uint8_t> jpegPlanes_;
  unsigned char* jpegBuffer_ = nullptr;
  void* compressor_ = nullptr;
  std::string error_;
};

}  // namespace velmo::pipewire
