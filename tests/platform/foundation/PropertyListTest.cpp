// Info.plists written to hurt whoever reads them: each is refused whole,
// with a message naming the limit, on a thread whose stack is as small as a
// host process may give the plug-in loader, without blocking and without
// reading more than the reader's limit into memory.

#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFString.h"
#include "platform/foundation/NSBundle.h"

namespace {

namespace fs = std::filesystem;
using Limits = foundation::PropertyListLimits;

// 256 KiB is far below the usual 8 MB thread stack on Linux. At 60,000 nested levels even 16 bytes
// of stack per level would need 960,000 bytes, so a reader that recurses without checking the
// depth overflows here.
constexpr std::size_t kSmallStack = 256 * 1024;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The identifier comes before `body`, so each dictionary built here already holds one key. The
// key-count cases below depend on that extra entry.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.Hostile</string>" +
         body + "</dict></plist>";
}

// A value nested `levels` deep below the top-level dictionary, which is level 1.
std::string nested(std::size_t levels) {
  // The top-level dictionary is level 1, so only levels - 1 arrays are written: nested(3) gives
  // two arrays around the string, which is not counted itself. `levels` must be at least 1,
  // because the subtraction is unsigned.
  return "<key>Deep</key>" + repeat("<array>", levels - 1) + "<string>bottom</string>" + repeat("</array>", levels - 1);
}

// The same with dictionaries, each the value of the one key of the one above.
std::string nestedDictionaries(std::size_t levels) {
  // Each repeated piece opens a dictionary and names its single key, so the next piece becomes
  // that key's value. nestedDictionaries(3) writes two dictionaries with <true/> inside the inner
  // one.
  return "<key>Deep</key>" + repeat("<dict><key>d</key>", levels - 1) + "<true/>" + repeat("</dict>", levels - 1);
}

// The running number keeps the keys distinct, so a dictionary that merges duplicates still counts
// `count` of them, plus the identifier that plist() adds.
std::string keys(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "<key>k" + std::to_string(i) + "</key><true/>";
  return text;
}

// Linux reports ru_maxrss in kilobytes as the highest resident size so far. It does not fall when
// memory is freed, so the difference of two readings shows only growth beyond the earlier peak.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class HostilePlist : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-plist-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why the pattern is a local array and is copied
    // to `root` only after the call.
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path bundle(const std::string& name) {
    const fs::path path = root / name;
    // Only the folders are made, so a case can put a FIFO or a directory where Info.plist belongs.
    fs::create_directories(path / "Contents");
    return path;
  }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = bundle(name);
    // The stream is a temporary: its destructor flushes and closes the file at the end of this
    // statement, before a reader can get the path.
    std::ofstream(path / "Contents" / "Info.plist", std::ios::binary) << text;
    return path;
  }

  // NSBundle::bundleWithPath on a thread of kSmallStack bytes; `release`
  // (if any) runs should the reading not end within a generous bound, so
  // that a reader that blocks fails the test instead of hanging it.
  std::optional<NSBundle> readOnSmallStack(const fs::path& path, const std::function<void()>& release = {}) {
    // The thread writes its result into this object on the caller's stack, so the function may not
    // return before the thread has been joined.
    struct Job {
      std::string path;
      std::optional<NSBundle> bundle;
    } job{path.string(), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kSmallStack);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          auto* job = static_cast<Job*>(argument);
          job->bundle = NSBundle::bundleWithPath(job->path);
          return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(made, 0);
    // A fatal gtest assertion cannot be used in a function that returns a value, hence the
    // non-fatal check followed by an explicit return. Joining a thread that was never created
    // would be undefined.
    if (made != 0) return std::nullopt;
    timespec deadline{};
    // pthread_timedjoin_np expects an absolute CLOCK_REALTIME time, not a duration, so the 30
    // seconds are added to the current time.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
      ADD_FAILURE() << "reading " << path << " blocked for 30 s";
      if (release) release();
      // A timed join that ran out leaves the thread joinable. This second join keeps `job` alive
      // until the released reader has finished writing to it.
      pthread_join(thread, nullptr);
    }
    return std::move(job.bundle);
  }

  fs::path root;
};

TEST_F(HostilePlist, IsRefusedWholeWithTheLimitNamed) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string problem;  // part of the message
    // Unblocks a reader that is stuck on this case's file; left empty where reading cannot wait
    // for another process.
    std::function<void(const fs::path&)> release;
  };
  const std::string tooLarge = "more than the " + std::to_string(Limits::kMaxFileBytes);
  const std::string tooDeep = "more than " + std::to_string(Limits::kMaxDepth) + " levels deep";
  // The two deep array cases hit different limits. Each level costs 15 bytes of tags, so 200,000
  // levels make about 3 MB and fail on size, while 60,000 make about 0.9 MB, pass the size check
  // and must fail on depth.
  const Case cases[] = {
      {"200,000 arrays deep (3 MB)", [&] { return write("Deep.plugin", plist(nested(200'000))); }, tooLarge, {}},
      {"60,000 arrays deep, within the size limit",
       [&] { return write("Within.plugin", plist(nested(60'000))); },
       tooDeep,
       {}},
      {"one level more than the limit",
       [&] { return write("Over.plugin", plist(nested(Limits::kMaxDepth + 1))); },
       tooDeep,
       {}},
      {"dictionaries one level more than the limit",
       [&] { return write("OverDictionaries.plugin", plist(nestedDictionaries(Limits::kMaxDepth + 1))); },
       tooDeep,
       {}},
      {"one key more than a dictionary may hold",
       [&] { return write("Keys.plugin", plist(keys(Limits::kMaxDictionaryKeys))); },  // with the identifier
       "more than " + std::to_string(Limits::kMaxDictionaryKeys) + " keys",
       {}},
      {"a sparse 2 GB file",
       [&] {
         const fs::path path = write("Sparse.plugin", plist(""));
         // Growing the file leaves a hole, so little disk space is used while the reported size
         // becomes 2 << 30 = 2147483648, the number the message has to contain.
         fs::resize_file(path / "Contents" / "Info.plist", 2ULL << 30);
         return path;
       },
       "holds 2147483648 bytes",
       {}},
      {"a FIFO with no writer",
       [&] {
         const fs::path path = bundle("Fifo.plugin");
         EXPECT_EQ(mkfifo((path / "Contents" / "Info.plist").c_str(), 0600), 0);
         return path;
       },
       "is no regular file",
       [](const fs::path& path) {
         // Now that a reader waits, a writer opens at once; its close ends the reading.
         const int fd = ::open((path / "Contents" / "Info.plist").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         // Opening a FIFO for writing with O_NONBLOCK fails if nobody has it open for reading, so
         // there may be no descriptor to close.
         if (fd >= 0) ::close(fd);
       }},
      {"a folder",
       [&] {
         const fs::path path = bundle("Folder.plugin");
         fs::create_directory(path / "Contents" / "Info.plist");
         return path;
       },
       "is no regular file",
       {}},
      {"no XML", [&] { return write("Broken.plugin", "<plist><dict><key>"); }, "is no XML property list", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    // Both baselines are taken after the file is made, so that building a text of several
    // megabytes is not charged to the reader.
    const long objects = cf::liveObjectCount();
    const long before = peakKilobytes();
    {
      const auto read = readOnSmallStack(path, [&] {
        if (c.release) c.release(path);
      });
      // A refused plist still yields a bundle; only its dictionary and identifier are missing, and
      // the problem text says why.
      ASSERT_TRUE(read);
      EXPECT_FALSE(read->infoDictionary());
      EXPECT_FALSE(read->bundleIdentifier());
      EXPECT_NE(read->infoDictionaryProblem().find(c.problem), std::string::npos) << read->infoDictionaryProblem();
      EXPECT_NE(read->infoDictionaryProblem().find(path.string()), std::string::npos) << read->infoDictionaryProblem();
    }
    // The inner block has ended, so the bundle is destroyed and anything still counted was left
    // over from the abandoned parse.
    EXPECT_EQ(cf::liveObjectCount(), objects) << "values read before the refusal were kept";
    // Parsing costs some times the file in memory; at most the size limit's worth is ever read.
    EXPECT_LT(peakKilobytes() - before, 32 * 1024) << "kB more at the peak";
  }
}

TEST_F(HostilePlist, WhatIsWithinTheLimitsIsRead) {
  const auto deep = readOnSmallStack(write("Deep.plugin", plist(nested(Limits::kMaxDepth))));
  ASSERT_TRUE(deep);
  ASSERT_TRUE(deep->infoDictionary()) << deep->infoDictionaryProblem();
  EXPECT_EQ(deep->infoDictionaryProblem(), "");
  EXPECT_EQ(deep->bundleIdentifier(), "com.example.Hostile");
  auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(deep->infoDictionary(), CFSTR("Deep")));
  // Starts at 1 for the top-level dictionary and gains one per array. With kMaxDepth - 1 arrays
  // the walk ends on the string with exactly kMaxDepth.
  int levels = 1;
  while (value != nullptr && CFGetTypeID(value) == CFArrayGetTypeID()) {
    ++levels;
    value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(value), 0);
  }
  ASSERT_TRUE(value);
  EXPECT_EQ(cf::toStdString(static_cast<CFStringRef>(value)), "bottom");
  EXPECT_EQ(levels, Limits::kMaxDepth);  // the top-level dictionary and the arrays below it

  const auto deepDictionaries =
      readOnSmallStack(write("DeepDictionaries.plugin", plist(nestedDictionaries(Limits::kMaxDepth))));
  ASSERT_TRUE(deepDictionaries);
  EXPECT_TRUE(deepDictionaries->infoDictionary()) << deepDictionaries->infoDictionaryProblem();

  // One key fewer than the limit, because the identifier from plist() brings the count up to
  // exactly kMaxDictionaryKeys.
  const auto wide = readOnSmallStack(write("Wide.plugin", plist(keys(Limits::kMaxDictionaryKeys - 1))));
  ASSERT_TRUE(wide);
  ASSERT_TRUE(wide->infoDictionary()) << wide->infoDictionaryProblem();
  EXPECT_EQ(CFDictionaryGetCount(wide->infoDictionary()), static_cast<CFIndex>(Limits::kMaxDictionaryKeys));
  EXPECT_EQ(wide->bundleIdentifier(), "com.example.Hostile");

  // Just under the size limit, padded with white space.
  std::string large = plist("<key>Last</key><string>kept</string>");
  // The blanks go between the last value and the closing tags, so the document is complete only if
  // the reader takes in the file to its final byte.
  large.insert(large.size() - std::string("</dict></plist>").size(), Limits::kMaxFileBytes - large.size(), ' ');
  ASSERT_EQ(large.size(), Limits::kMaxFileBytes);
  const auto full = readOnSmallStack(write("Full.plugin", large));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->objectForInfoDictionaryKey("Last"), "kept") << full->infoDictionaryProblem();
}

}  // namespace
