#pragma once
// An immutable byte buffer shared by reference. Only whoever fills a fresh
// buffer (a socket read) writes through mutableBytes(), before handing it on.
// Large buffers (frame payloads) are mapped, not taken from malloc's arenas,
// which would keep them resident after they are freed: os::BlockAllocator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/BlockAllocator.h"

class NSData {
 public:
  // `length` bytes of uninitialised storage: a frame read must not pay for
  // zero-filling 1.8 MB that the read overwrites anyway.
  static std::shared_ptr<NSData> dataWithLength(std::size_t length);
  static std::shared_ptr<NSData> dataWithBytes(const void* bytes, std::size_t length);

  NSData(const NSData&) = delete;
  NSData& operator=(const NSData&) = delete;

  // Never null, also for an empty buffer.
  const std::uint8_t* bytes() const { return storage_.get(); }
  std::uint8_t* mutableBytes() { return storage_.get(); }
  std::size_t length() const { return length_; }

  bool isEqualToData(const NSData& other) const;
  // What "%@" prints: "<01020304 05>" (hex, grouped by four bytes).
  std::string description() const;

 private:
  explicit NSData(std::size_t length);

  os::BlockAllocator::Block storage_;
  std::size_t length_;
};

using NSDataRef = std::shared_ptr<const NSData>;
