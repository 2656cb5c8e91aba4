#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFString.h"

namespace {

// One row of the table. make is a function rather than a finished string, so that its objects are
// created inside the test, between the two live counts.
struct FormatCase {
  const char* name;
  std::function<CFStringRef()> make;
  const char* expected;
};

class CFFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CFFormat, PrintsAsExpectedAndReleasesCleanly) {
  const long before = cf::liveObjectCount();
  {
    // Takes over the reference make() returned; the inner scope drops it before the second count.
    cf::Ref<CFStringRef> text = cf::adopt(GetParam().make());
    ASSERT_TRUE(text);
    EXPECT_EQ(cf::toStdString(text.get()), GetParam().expected);
  }
  EXPECT_EQ(cf::liveObjectCount(), before);
}

// Returns a reference the caller owns. Arguments pass as C varargs, so their types are not checked
// against the format and small ones arrive promoted.
CFStringRef fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = cf::formatArguments(format, args);
  va_end(args);
  return cf::makeString(text).release();
}

const FormatCase kCases[] = {
    {"plain", [] { return fmt("no conversions"); }, "no conversions"},
    {"ints", [] { return fmt("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, 42, 42); }, "42|   42|42   |00042|+42"},
    {"lengths",
     [] {
       return fmt("%ld %lld %qd %hd %hhd %zu %td", -1L, -2LL, -3LL, 70000, 300, std::size_t{9}, std::ptrdiff_t{-4});
     },
     "-1 -2 -3 4464 44 9 -4"},
    {"unsigned", [] { return fmt("%u %x %X %o %#x %lu", 4294967295u, 255u, 255u, 8u, 255u, 10UL); },
     "4294967295 ff FF 10 0xff 10"},
    {"floats", [] { return fmt("%.2f %e %g %5.1f", 3.14159, 1500.0, 0.5, 2.25); }, "3.14 1.500000e+03 0.5   2.2"},
    {"star width and precision", [] { return fmt("[%*d] [%-*d] [%.*s] [%.*f]", 4, 7, 3, 1, 2, "abcdef", -1, 0.5); },
     "[   7] [1  ] [ab] [0.500000]"},
    {"strings and chars", [] { return fmt("%s|%s|%c|%5s", "abc", static_cast<const char*>(nullptr), 'x', "ab"); },
     "abc|(null)|x|   ab"},
    {"percent and lone percent", [] { return fmt("100%% sure, 5%"); }, "100% sure, 5%"},
    {"object string", [] { return fmt("key=%@ value=%@ ", CFSTR("caphost"), CFSTR("Zoom")); },
     "key=caphost value=Zoom "},
    {"null object", [] { return fmt("name %@ and id %@", nullptr, nullptr); }, "name (null) and id (null)"},
    {"object between ints",
     [] {
       auto n = cf::makeNumber(Float64{30.0});
       return fmt("%d %@ %d %@", 1, n.get(), 2, kCFBooleanTrue);
     },
     "1 30 2 true"},
    {"object padded", [] { return fmt("[%6@][%-6@]", CFSTR("ab"), CFSTR("cd")); }, "[    ab][cd    ]"},
    {"numbers",
     [] {
       auto a = cf::makeNumber(SInt32{-12710});
       auto b = cf::makeNumber(Float64{0.1});
       return fmt("%@ %@", a.get(), b.get());
     },
     "-12710 0.1"},
    {"array",
     [] {
       auto one = cf::makeNumber(SInt32{1});
       const void* values[] = {CFSTR("a"), one.get()};
       auto array = cf::adopt(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
       return fmt("%@", array.get());
     },
     "(a, 1)"},
    {"dictionary",
     [] {
       auto dict = cf::adopt(
           CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
       auto width = cf::makeNumber(SInt32{1280});
       CFDictionarySetValue(dict.get(), CFSTR("Width"), width.get());
       return fmt("attributes %@", dict.get());
     },
     "attributes { Width = 1280; }"},
    {"status line", [] { return fmt("DrexVideo: Error %d from CMVideoFormatDescriptionCreate", -12710); },
     "DrexVideo: Error -12710 from CMVideoFormatDescriptionCreate"},
    {"unknown conversion kept", [] { return fmt("%k %d", 5); }, "%k 5"},
};

// Test names may hold only letters, digits and underscores: "null object" becomes "null_object".
// Row names must still differ after that. The cast is needed because isalnum is undefined for
// negative char values.
std::string caseName(const ::testing::TestParamInfo<FormatCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Conversions, CFFormat, ::testing::ValuesIn(kCases), caseName);

TEST(CFDescription, CopyDescriptionAndNulls) {
  const long before = cf::liveObjectCount();
  {
    auto n = cf::makeNumber(SInt64{1843200});
    auto text = cf::adopt(CFCopyDescription(n.get()));
    EXPECT_EQ(cf::toStdString(text.get()), "1843200");
    // A null object has no description at all, while %@ prints it as (null).
    EXPECT_EQ(CFCopyDescription(nullptr), nullptr);
    EXPECT_EQ(cf::format("%d-%@", 3, CFSTR("x")), "3-x");
    const std::string longText(300, 'z');  // past any fixed scratch buffer
    // 302 characters with the brackets, so the length has to be measured rather than assumed.
    EXPECT_EQ(cf::format("<%s>", longText.c_str()), "<" + longText + ">");
  }
  EXPECT_EQ(cf::liveObjectCount(), before);
}

}  // namespace
