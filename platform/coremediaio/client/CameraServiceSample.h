#pragma once
// One sample as a camera client receives it: format, timing, the host time
// it was sent with, when it arrived, and its picture mapped read-only from
// the provider's shared memory (no copy was made).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/corefoundation/CFBase.h"
#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/corevideo/CVPixelBuffer.h"

struct CameraServiceSample {
  cmio::protocol::Uuid streamID{};
  std::uint64_t sequenceNumber = 0;  // the stream's count of samples sent; gaps are samples this client missed
  FourCharCode mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;
  CMTime presentationTimeStamp = kCMTimeInvalid;
  CMTime duration = kCMTimeInvalid;
  std::uint64_t hostTimeInNanoseconds = 0;  // as the provider sent it
  std::uint32_t discontinuityFlags = 0;
  std::uint64_t droppedByService = 0;  // samples the service dropped for this client so far
  std::uint64_t receivedHostTime = 0;  // mach_absolute_time when the sample was read from the socket

  // Read-only (lock with kCVPixelBufferLock_ReadOnly).
  cf::Ref<CVPixelBufferRef> pixelBuffer;
  // A descriptor of the shared memory, for who wants to know which memory
  // it is (fstat) or share it further; empty when the client hands none out
  // (CameraServiceClient::setSurfaceDescriptorsPerSample).
  cmio::UniqueFd surface;
  // Which memory it is, known without a system call.
  std::optional<cmio::SurfaceIdentity> surfaceIdentity;
};
