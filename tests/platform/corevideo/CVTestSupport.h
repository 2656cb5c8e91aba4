/*
 * Builds the attribute dictionaries that pixel buffers are created from, and compares the number
 * of live platform objects before and after each test. The attribute builder goes through the
 * general one, and both return a reference the caller owns.
 */
#pragma once
// Shared by the CoreVideo tests: attribute dictionaries and a leak check.

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace cvtest {

inline cf::Ref<CFDictionaryRef> dictionary(std::initializer_list<std::pair<CFStringRef, CFTypeRef>> entries) {
  auto dict = cf::adopt(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) CFDictionarySetValue(dict.get(), key, value);
  // release() gives up the mutable reference and adopt takes it over, so no extra retain is left
  // behind.
  return cf::adopt(static_cast<CFDictionaryRef>(dict.release()));
}

// The attributes the camera extension passes: width, height, format and an
// empty surface-properties dictionary.
inline cf::Ref<CFDictionaryRef> surfaceAttributes(SInt32 width, SInt32 height, OSType format) {
  auto w = cf::makeNumber(width);
  auto h = cf::makeNumber(height);
  auto f = cf::makeNumber(static_cast<SInt64>(format));
  auto surface = dictionary({});
  // The dictionary's callbacks retain its values, so the local Refs may go when this returns.
  return dictionary({{kCVPixelBufferWidthKey, w.get()},
                     {kCVPixelBufferHeightKey, h.get()},
                     {kCVPixelBufferPixelFormatTypeKey, f.get()},
                     {kCVPixelBufferIOSurfacePropertiesKey, surface.get()}});
}

// TearDown runs before fixture members are destroyed, so an object still held by one counts as
// leaked.
class LeakChecked : public ::testing::Test {
 protected:
  void SetUp() override { before_ = cf::liveObjectCount(); }
  void TearDown() override { EXPECT_EQ(cf::liveObjectCount(), before_) << "platform objects leaked"; }

 private:
  long before_ = 0;
};

}  // namespace cvtest
