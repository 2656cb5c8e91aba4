/*
 * Builds NSData objects from byte runs of several lengths and checks length, contents, equality
 * and text form, with the empty run tried in both tests.
 */
#include "platform/foundation/NSData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Below, at and above the size from which the storage is mapped rather than
// taken from the heap.
TEST(NSDataTest, KeepsItsBytesAtEverySize) {
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{256 * 1024}, std::size_t{1280 * 720 * 2}}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so a copy shifted by fewer bytes
    // would not match.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto data = NSData::dataWithBytes(bytes.data(), length);
    // Even the empty run has to give a usable pointer.
    ASSERT_NE(data->bytes(), nullptr);
    ASSERT_EQ(data->length(), length);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data->bytes()));
    auto copy = NSData::dataWithBytes(data->bytes(), length);
    EXPECT_TRUE(copy->isEqualToData(*data));
  }
}

TEST(NSDataTest, DescribesItsBytesInGroupsOfFour) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(NSData::dataWithBytes(bytes, sizeof bytes)->description(), "<01020304 05>");
  EXPECT_EQ(NSData::dataWithLength(0)->description(), "<>");
}

}  // namespace
