/*
 * Makes buffers that own a block from the allocator or lie over a caller's memory, both reached
 * through one pointer and length, so that comparing and printing need not know which kind they
 * have.
 */
#include "platform/foundation/NSData.h"

#include <cstring>
#include <new>
#include <utility>

NSData::NSData(std::size_t length)
    : storage_(os::BlockAllocator::shared().allocate(length)), bytes_(storage_.get()), length_(length) {
  if (!storage_) throw std::bad_alloc();
}

NSData::NSData(void* bytes, std::size_t length, Deallocator deallocator)
    : bytes_(static_cast<std::uint8_t*>(bytes)), length_(length), deallocator_(std::move(deallocator)) {}

NSData::~NSData() {
  // Only a buffer over the caller's memory can have one; an allocated block is released by
  // storage_.
  if (deallocator_) deallocator_(bytes_, length_);
}

std::shared_ptr<NSData> NSData::dataWithLength(std::size_t length) {
  return std::shared_ptr<NSData>(new NSData(length));
}

std::shared_ptr<NSData> NSData::dataWithBytesNoCopy(void* bytes, std::size_t length, Deallocator deallocator) {
  // Never null, as for every other buffer.
  static std::uint8_t empty = 0;
  if (!bytes) bytes = &empty;
  return std::shared_ptr<NSData>(new NSData(bytes, length, std::move(deallocator)));
}

std::shared_ptr<NSData> NSData::dataWithBytes(const void* bytes, std::size_t length) {
  auto data = dataWithLength(length);
  // With a length of zero `bytes` may be null, which memcpy does not allow.
  if (length > 0) std::memcpy(data->mutableBytes(), bytes, length);
  return data;
}

bool NSData::isEqualToData(const NSData& other) const {
  return length_ == other.length_ && std::memcmp(bytes(), other.bytes(), length_) == 0;
}

std::string NSData::description() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "<";
  // Two brackets, two digits a byte and a space per four bytes: five bytes need 2 + 10 + 1 = 13.
  text.reserve(2 + length_ * 2 + length_ / 4);
  for (std::size_t i = 0; i < length_; ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 0xf];
  }
  text += '>';
  return text;
}
