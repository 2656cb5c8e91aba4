// The platform's log call on standard error: one whole line per call, with
// the date, the process name and the ids of the process and of the calling
// thread, also when threads log at once and in a forked child.

#include "platform/foundation/NSLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/NSProcessInfo.h"

namespace {

// Standard error into a file for the fixture's life.
class NSLogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-nslog-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    path_ = pattern;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    close(fd);
  }
  void TearDown() override {
    restore();
    if (!path_.empty()) unlink(path_.c_str());
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  std::string path_;
  int saved_ = -1;
};

struct Parsed {
  int pid = 0;
  long tid = 0;
  std::string message;
};

// "2027-01-04 15:37:19.123 name[pid:tid] message"; false for anything else.
bool parse(const std::string& line, Parsed* parsed) {
  static const std::regex shape(R"((\d{4,}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([^\[]+)\[(\d+):(\d+)\] (.*))");
  std::smatch match;
  if (!std::regex_match(line, match, shape)) return false;
  if (match[2] != NSProcessInfo::processInfo().processName()) return false;
  parsed->pid = std::stoi(match[3]);
  parsed->tid = std::stol(match[4]);
  parsed->message = match[5];
  return true;
}

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

TEST_F(NSLogLines, ThreadsLoggingAtOnceEachWriteWholeLinesWithTheirOwnIds) {
  constexpr int kThreads = 4, kLines = 300;
  std::map<long, int> tidOf;  // thread's tid -> its index
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard guard(lock);
        tidOf[threadId()] = t;
      }
      // Long enough that a line cut into parts would show.
      for (int i = 0; i < kLines; ++i) NSLog("thread %d line %d %s %@", t, i, std::string(200, 'x').c_str(), nullptr);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto all = lines();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : all) {
    Parsed parsed;
    ASSERT_TRUE(parse(line, &parsed)) << line;
    EXPECT_EQ(parsed.pid, getpid()) << line;
    ASSERT_EQ(tidOf.count(parsed.tid), 1u) << "no logging thread has the id of " << line;
    const int t = tidOf[parsed.tid];
    // Each thread's lines in its own order, each whole.
    EXPECT_EQ(parsed.message, "thread " + std::to_string(t) + " line " + std::to_string(next[t]++) + " " +
                                  std::string(200, 'x') + " (null)");
  }
}

TEST_F(NSLogLines, AForkedChildLogsWithItsOwnProcessAndThreadIds) {
  NSLog("parent before");  // the parent's ids are known to the log by now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NSLog("child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  NSLog("parent after");

  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, Parsed> byMessage;
  for (const auto& line : all) {
    Parsed parsed;
    ASSERT_TRUE(parse(line, &parsed)) << line;
    byMessage[parsed.message] = parsed;
  }
  ASSERT_EQ(byMessage.size(), 3u);
  EXPECT_EQ(byMessage["parent before"].pid, getpid());
  EXPECT_EQ(byMessage["parent before"].tid, threadId());
  EXPECT_EQ(byMessage["parent after"].pid, getpid());
  EXPECT_EQ(byMessage["child"].pid, child);
  // The child's one thread is its main thread: its id is the process's.
  EXPECT_EQ(byMessage["child"].tid, static_cast<long>(child));
}

}  // namespace
