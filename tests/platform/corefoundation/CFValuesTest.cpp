/*
 * Pins down how the platform's value objects behave: numbers, booleans, arrays, dictionaries and
 * UUIDs. The tests create objects through the C-style calls, hold them in owning references and
 * read retain counts to see who keeps what. The fixture compares the live object count around each
 * test, so a missing release fails even where the test's own checks pass. Null, out-of-range and
 * otherwise refused input is covered next to the ordinary cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFString.h"
#include "platform/corefoundation/CFUUID.h"

namespace {

// Every test must give back every object it made.
class CFValues : public ::testing::Test {
 protected:
  void SetUp() override { before_ = cf::liveObjectCount(); }
  // Runs after the test body has returned, so its local references are already gone. Constants the
  // body made must not raise the count either.
  void TearDown() override { EXPECT_EQ(cf::liveObjectCount(), before_) << "platform objects leaked"; }

 private:
  long before_ = 0;
};

TEST_F(CFValues, NumbersReportTheirCanonicalTypeAndConvertHonestly) {
  const SInt32 thirty = 30;
  const int plainInt = -7;
  const Float64 half = 30.5;
  // 2^40 does not fit in 32 bits, which the narrowing check below relies on.
  const SInt64 big = SInt64{1} << 40;
  auto n32 = cf::adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &thirty));
  auto nInt = cf::adopt(CFNumberCreate(nullptr, kCFNumberIntType, &plainInt));
  auto nHalf = cf::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  auto nBig = cf::adopt(CFNumberCreate(nullptr, kCFNumberLongLongType, &big));

  EXPECT_EQ(CFNumberGetType(n32.get()), kCFNumberSInt32Type);
  // The reported type is the stored one, not the one asked for: int comes back as SInt32, and long
  // long below as SInt64.
  EXPECT_EQ(CFNumberGetType(nInt.get()), kCFNumberSInt32Type);
  EXPECT_EQ(CFNumberGetType(nHalf.get()), kCFNumberFloat64Type);
  EXPECT_EQ(CFNumberGetType(nBig.get()), kCFNumberSInt64Type);
  EXPECT_EQ(CFGetTypeID(n32.get()), CFNumberGetTypeID());

  SInt64 wide = 0;
  EXPECT_TRUE(CFNumberGetValue(n32.get(), kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, 30);
  SInt32 narrow = 0;
  // False means the conversion lost something, not that nothing was written: 30.5 still stores 30.
  EXPECT_FALSE(CFNumberGetValue(nHalf.get(), kCFNumberSInt32Type, &narrow)) << "fraction dropped";
  EXPECT_EQ(narrow, 30);
  EXPECT_FALSE(CFNumberGetValue(nBig.get(), kCFNumberSInt32Type, &narrow)) << "out of range";
  Float64 real = 0;
  EXPECT_TRUE(CFNumberGetValue(n32.get(), kCFNumberFloat64Type, &real));
  EXPECT_EQ(real, 30.0);
  SInt8 tiny = 0;
  // Narrowing succeeds when the value itself fits, as -7 does in eight bits.
  EXPECT_TRUE(CFNumberGetValue(nInt.get(), kCFNumberSInt8Type, &tiny));
  EXPECT_EQ(tiny, -7);

  // A null value pointer or an unknown type makes no object, so callers have to check the result.
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &thirty), nullptr);
  EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt32Type, &narrow));
}

TEST_F(CFValues, EqualNumbersMatchAcrossStorageAndHashAlike) {
  auto i = cf::makeNumber(SInt32{30});
  auto d = cf::makeNumber(Float64{30.0});
  auto f = cf::makeNumber(Float64{30.25});
  EXPECT_TRUE(CFEqual(i.get(), d.get()));
  // Equal objects must hash alike, or a lookup with 30.0 could miss an entry stored under 30.
  EXPECT_EQ(CFHash(i.get()), CFHash(d.get()));
  EXPECT_FALSE(CFEqual(i.get(), f.get()));
  EXPECT_FALSE(CFEqual(i.get(), CFSTR("30"))) << "different types are never equal";
}

TEST_F(CFValues, BooleansAreTwoConstants) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  CFRetain(kCFBooleanTrue);
  CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

TEST_F(CFValues, ConstantsSurviveReleasesTheirHoldersGiveBack) {
  // A host releases the strings a plug-in hands out as if it owned them.
  const CFTypeRef constants[] = {
      CFSTR("Camera (Velmo Room Device)"),
      CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, 0x5B, 0x00, 0x0A,
                                     0x95, 0xAF, 0x9C, 0x6A),
      kCFBooleanTrue,
  };
  // Each pass gives back more than it takes: one bare release, then one retain against two
  // releases. An ordinary object would lose two references here, while a constant has to keep its
  // count. The checks are ASSERTs so that the loop does not go on using a constant that was freed.
  for (CFTypeRef constant : constants) {
    SCOPED_TRACE(cf::describe(constant));
    const long live = cf::liveObjectCount();
    const CFIndex count = CFGetRetainCount(constant);
    CFRelease(constant);
    ASSERT_EQ(cf::liveObjectCount(), live) << "the release freed the constant";
    ASSERT_EQ(CFGetRetainCount(constant), count);
    CFRetain(constant);
    CFRelease(constant);
    CFRelease(constant);
    ASSERT_EQ(CFGetRetainCount(constant), count);
  }
  EXPECT_EQ(cf::toStdString(CFSTR("Camera (Velmo Room Device)")), "Camera (Velmo Room Device)");
  EXPECT_EQ(cf::describe(constants[1]), "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

TEST_F(CFValues, TypeArraysRetainTheirValuesUntilTheyGo) {
  auto a = cf::makeString("a");
  auto b = cf::makeString("b");
  const void* values[] = {a.get(), b.get()};
  auto array = cf::adopt(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
  // One reference is the local's, the other the array's.
  EXPECT_EQ(CFGetRetainCount(a.get()), 2);
  EXPECT_EQ(CFArrayGetCount(array.get()), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), b.get());
  // Valid indexes are 0 and 1; the count itself and -1 give null instead of reading outside the
  // array.
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 2), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), -1), nullptr);

  // Drops the only reference to the array, which then gives back its hold on both strings.
  array.reset();
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
}

TEST_F(CFValues, MutableArraysAppendUpToTheirCapacityAndReleaseWhatLeaves) {
  auto value = cf::makeString("v");
  auto array = cf::adopt(CFArrayCreateMutable(nullptr, 2, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(array.get(), value.get());
  CFArrayAppendValue(array.get(), value.get());
  CFArrayAppendValue(array.get(), value.get());  // beyond the capacity of 2
  EXPECT_EQ(CFArrayGetCount(array.get()), 2);
  // The local's reference plus one for each of the two stored entries. The third append was
  // ignored and must not retain, or the count would be 4.
  EXPECT_EQ(CFGetRetainCount(value.get()), 3);
  array.reset();
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);

  // Without callbacks the array keeps bare pointers.
  auto bare = cf::adopt(CFArrayCreateMutable(nullptr, 0, nullptr));
  CFArrayAppendValue(bare.get(), value.get());
  // Still only the local's reference, so whoever fills such an array must keep the values alive.
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);
  // A count of 1 with no values to read is refused.
  EXPECT_EQ(CFArrayCreate(nullptr, nullptr, 1, &kCFTypeArrayCallBacks), nullptr);
}

// Returns an empty dictionary that retains its keys and values and compares keys by equality. The
// capacity of 0 does not stop entries from being added.
cf::Ref<CFMutableDictionaryRef> typeDictionary() {
  return cf::adopt(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

TEST_F(CFValues, DictionaryKeysAreFoundByEqualityNotIdentity) {
  auto dict = typeDictionary();
  auto key = cf::makeString("Width");
  auto width = cf::makeNumber(SInt32{1280});
  CFDictionarySetValue(dict.get(), key.get(), width.get());
  // Guards the test itself: if both were the same object, the lookup below would pass on identity
  // alone.
  ASSERT_NE(static_cast<const void*>(key.get()), static_cast<const void*>(CFSTR("Width")));
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Width")), width.get());
  EXPECT_TRUE(CFDictionaryContainsKey(dict.get(), CFSTR("Width")));
  EXPECT_FALSE(CFDictionaryContainsKey(dict.get(), CFSTR("Height")));
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Height")), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 1);
}

TEST_F(CFValues, DictionaryRetainsKeysAndValuesAndReleasesReplacedOnes) {
  auto dict = typeDictionary();
  auto key = cf::makeString("k");
  auto first = cf::makeNumber(SInt32{1});
  auto second = cf::makeNumber(SInt32{2});
  CFDictionarySetValue(dict.get(), key.get(), first.get());
  EXPECT_EQ(CFGetRetainCount(key.get()), 2);
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), key.get()), first.get());
  // This key equals the stored one but is another object, so the value is replaced and no entry is
  // added. first falls from 2 to 1 and second rises to 2.
  CFDictionarySetValue(dict.get(), CFSTR("k"), second.get());
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 1);
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  EXPECT_EQ(CFGetRetainCount(second.get()), 2);
  EXPECT_EQ(CFGetRetainCount(key.get()), 2) << "the entry keeps its first key";
  // Removing the entry gives back both the key and the value, leaving just the locals' references.
  CFDictionaryRemoveValue(dict.get(), key.get());
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
}

TEST_F(CFValues, ImmutableDictionariesCopiesAndVisiting) {
  const void* keys[] = {CFSTR("a"), CFSTR("b")};
  auto one = cf::makeNumber(SInt32{1});
  auto two = cf::makeNumber(SInt32{2});
  const void* values[] = {one.get(), two.get()};
  auto dict = cf::adopt(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The cast only gets the call past the compiler; the object itself has to refuse the write.
  CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(dict.get()), CFSTR("c"), one.get());
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 2) << "an immutable dictionary ignores writes";

  auto copy = cf::adopt(CFDictionaryCreateCopy(nullptr, dict.get()));
  EXPECT_TRUE(CFEqual(copy.get(), dict.get()));
  auto other = typeDictionary();
  CFDictionarySetValue(other.get(), CFSTR("a"), one.get());
  // Same keys and same count as dict, but b maps to 1 instead of 2, so equality has to look at the
  // values too.
  CFDictionarySetValue(other.get(), CFSTR("b"), one.get());
  EXPECT_FALSE(CFEqual(other.get(), dict.get()));

  std::vector<std::string> seen;
  cf::forEach(dict.get(), [&](CFTypeRef k, CFTypeRef v) { seen.push_back(cf::describe(k) + "=" + cf::describe(v)); });
  // The visit has to give a before b, and the description follows the same order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(cf::describe(dict.get()), "{ a = 1; b = 2; }");
  // As with arrays, a count of 1 without keys makes no object.
  EXPECT_EQ(CFDictionaryCreate(nullptr, nullptr, values, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(nullptr), 0);
}

TEST_F(CFValues, RandomUUIDsAreVersion4AndDistinct) {
  std::set<std::string> texts;
  // The third group has to start with the version digit 4, and the fourth with 8, 9, A or B, the
  // digits whose top two bits are the variant 10.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 16; ++i) {
    auto uuid = cf::adopt(CFUUIDCreate(nullptr));
    auto text = cf::adopt(CFUUIDCreateString(nullptr, uuid.get()));
    const std::string s = cf::toStdString(text.get());
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    // The set merges repeated texts, so a size of 16 after 16 rounds proves them distinct.
    texts.insert(s);
  }
  EXPECT_EQ(texts.size(), 16u);
}

TEST_F(CFValues, UUIDBytesTextAndConstantsRoundTrip) {
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B,
                                                      0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A);
  // Compares pointers: the same sixteen bytes have to give the same constant object each time.
  EXPECT_EQ(constant, CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B,
                                                     0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A));
  EXPECT_EQ(cf::describe(constant), "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");

  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(constant);
  EXPECT_EQ(bytes.byte0, 0x30);
  EXPECT_EQ(bytes.byte15, 0x6A);
  // Rebuilt from the bytes, the UUID has to equal the constant by value and share its hash, so
  // either can serve as a lookup key.
  auto fromBytes = cf::adopt(CFUUIDCreateFromUUIDBytes(nullptr, bytes));
  EXPECT_TRUE(CFEqual(fromBytes.get(), constant));
  EXPECT_EQ(CFHash(fromBytes.get()), CFHash(constant));
  const CFUUIDBytes none = CFUUIDGetUUIDBytes(nullptr);
  // The OR is 0 only if both bytes are 0, so a null UUID reads as zeros at both ends.
  EXPECT_EQ(none.byte0 | none.byte15, 0);
}

}  // namespace
