#pragma once
// An immutable byte buffer shared by reference. Only whoever fills a fresh
// buffer (a socket read) writes through mutableBytes(), before handing it on.
// Large buffers (frame payloads) are mapped, not taken from malloc's arenas,
// which would keep them resident after they are freed: os::BlockAllocator.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os/BlockAllocator.h"

class NSData {
 public:
  // `length` bytes of uninitialised storage: a frame read must not pay for
  // zero-filling 1.8 MB that the read overwrites anyway.
  static std::shared_ptr<NSData> dataWithLength(std::size_t length);
  static std::shared_ptr<NSData> dataWithBytes(const void* bytes, std::size_t length);
  // A buffer over `length` bytes at `bytes` that the caller keeps valid until
  // `deallocator` runs, when the buffer goes; nothing is copied. A reader can
  // then receive straight into memory of its own (a picture's).
  using Deallocator = std::function<void(void* bytes, std::size_t length)>;
  static std::shared_ptr<NSData> dataWithBytesNoCopy(void* bytes, std::size_t length, Deallocator deallocator);

  NSData(const NSData&) = delete;
  NSData& operator=(const NSData&) = delete;
  ~NSData();

  // Never null, also for an empty buffer.
  const std::uint8_t* bytes() const { return bytes_; }
  std::uint8_t* mutableBytes() { return bytes_; }
  std::size_t length() const { return length_; }

  bool isEqualToData(const NSData& other) const;
  // What "%@" prints: "<01020304 05>" (hex, grouped by four bytes).
  std::string description() const;

 private:
  explicit NSData(std::size_t length);
  NSData(void* bytes, std::size_t length, Deallocator deallocator);

  os::BlockAllocator::Block storage_;  // empty for a buffer over the caller's bytes
  std::uint8_t* bytes_;
  std::size_t length_;
  Deallocator deallocator_;
};

using NSDataRef = std::shared_ptr<const NSData>;
