#include "platform/os/BlockAllocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using os::BlockAllocator;

constexpr std::size_t kFrame = 1280 * 720 * 2;  // a whole number of pages
constexpr std::size_t kCard = 1280 * 720 * 4;

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Whether any mapping of the process (/proc/self/maps) holds `address`: a
// block given back to the system is no longer mapped, one kept in a heap
// arena still is.
bool isMapped(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> begin >> dash >> end;
    if (begin <= at && at < end) return true;
  }
  return false;
}

TEST(BlockAllocatorTest, BlocksOfEverySizeAreAlignedAndWholeWritable) {
  BlockAllocator allocator(2 * kCard);
  const std::size_t sizes[] = {0,
                               1,
                               63,
                               64,
                               1000,
                               BlockAllocator::kMappedFrom - 1,
                               BlockAllocator::kMappedFrom,
                               BlockAllocator::kMappedFrom + 1,
                               kFrame,
                               kFrame + 1,
                               kCard};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    BlockAllocator::Block block = allocator.allocate(size);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(block.get());
    EXPECT_EQ(address % BlockAllocator::kAlignment, 0u);
    if (size >= BlockAllocator::kMappedFrom) {
      EXPECT_EQ(address % pageSize(), 0u);
    }
    if (size > 0) {
      std::memset(block.get(), 0xA5, size);
      EXPECT_EQ(block[size - 1], 0xA5);
    }
  }
  // Two zero-length blocks are still two blocks.
  auto first = allocator.allocate(0), second = allocator.allocate(0);
  EXPECT_NE(first.get(), second.get());
}

TEST(BlockAllocatorTest, AFreedLargeBlockIsReusedForTheSameSizeOnly) {
  BlockAllocator allocator(2 * kCard);
  const std::uint8_t* const first = allocator.allocate(kFrame).get();  // freed at once
  EXPECT_EQ(allocator.cachedBytes(), kFrame);

  BlockAllocator::Block card = allocator.allocate(kCard);
  EXPECT_NE(card.get(), first);
  EXPECT_EQ(allocator.cachedBytes(), kFrame);

  BlockAllocator::Block again = allocator.allocate(kFrame);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(allocator.cachedBytes(), 0u);

  // Small blocks belong to the heap and are never kept here.
  allocator.allocate(1000).reset();
  allocator.allocate(0).reset();
  EXPECT_EQ(allocator.cachedBytes(), 0u);
}

TEST(BlockAllocatorTest, KeepsOnlyTheMostRecentlyFreedWithinItsBound) {
  BlockAllocator allocator(2 * kFrame);
  BlockAllocator::Block blocks[4];
  for (auto& block : blocks) block = allocator.allocate(kFrame);
  const std::uint8_t* const oldest = blocks[0].get();
  const std::uint8_t* const third = blocks[2].get();
  const std::uint8_t* const last = blocks[3].get();
  for (auto& block : blocks) block.reset();
  EXPECT_EQ(allocator.cachedBytes(), 2 * kFrame);
  // The first freed went back to the system.
  EXPECT_FALSE(isMapped(oldest));

  BlockAllocator::Block a = allocator.allocate(kFrame), b = allocator.allocate(kFrame);
  EXPECT_EQ(a.get(), last);
  EXPECT_EQ(b.get(), third);
  a.reset();
  b.reset();

  // A block larger than the whole bound is never kept.
  const std::uint8_t* const tooLarge = allocator.allocate(2 * kFrame + 1).get();
  EXPECT_EQ(allocator.cachedBytes(), 2 * kFrame);
  EXPECT_FALSE(isMapped(tooLarge));

  allocator.clear();
  EXPECT_EQ(allocator.cachedBytes(), 0u);
  EXPECT_FALSE(isMapped(last));
}

// Also after the first: that is where the C library's heap starts keeping
// blocks of this size.
TEST(BlockAllocatorTest, WithoutACacheEveryFreedBlockGoesBackToTheSystem) {
  BlockAllocator allocator(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    BlockAllocator::Block block = allocator.allocate(kFrame);
    const std::uint8_t* const address = block.get();
    ASSERT_TRUE(isMapped(address));
    block.reset();
    EXPECT_FALSE(isMapped(address));
  }
  EXPECT_EQ(allocator.cachedBytes(), 0u);
}

// Blocks made on one thread and freed on another, as payloads are (made by
// the link's thread, freed by the tick's), while the maker keeps allocating:
// no block is handed out while still in use, and each keeps its contents.
TEST(BlockAllocatorTest, BlocksFreedOnAnotherThreadAreReusedSafely) {
  BlockAllocator allocator(3 * kFrame);
  constexpr int kBlocks = 120;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<int, BlockAllocator::Block>> handedOver;  // guarded by lock
  int mismatches = 0;

  std::thread consumer([&] {
    for (int received = 0; received < kBlocks; ++received) {
      std::unique_lock guard(lock);
      ready.wait(guard, [&] { return !handedOver.empty(); });
      auto [tag, block] = std::move(handedOver.front());
      handedOver.pop_front();
      guard.unlock();
      const auto expected = static_cast<std::uint8_t>(tag);
      if (block[0] != expected || block[kFrame / 2] != expected || block[kFrame - 1] != expected) ++mismatches;
      block.reset();  // freed here, on this thread
    }
  });
  for (int tag = 0; tag < kBlocks; ++tag) {
    BlockAllocator::Block block = allocator.allocate(kFrame);
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), static_cast<std::uint8_t>(tag), kFrame);
    std::lock_guard guard(lock);
    handedOver.emplace_back(tag, std::move(block));
    ready.notify_one();
  }
  consumer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_LE(allocator.cachedBytes(), 3 * kFrame);
  EXPECT_GT(allocator.cachedBytes(), 0u);
}

}  // namespace
