#pragma once
// A test's private places: a fresh temporary folder holding the runtime
// folder (where the camera services' sockets go), the plug-ins folder and a
// user folder, with the environment the code reads for them pointed there
// for the object's life and put back as it was afterwards:
//   VELMO_PLATFORM_RUNTIME_DIR  runtime()    XDG_RUNTIME_DIR            xdgRuntime()
//   VELMO_PLATFORM_PLUGINS_DIR  plugIns()    VELMO_PLATFORM_USER_DIR    user()
// The runtime folders are made private (0700), as the services demand.
// Owned by the test's thread; the environment is process-wide, so one alive
// at a time, made before the test starts threads that read it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace velmo::test {

// Sets (or, with no value, removes) environment variables and puts each back
// as it was when the object goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TestFolders {
 public:
  struct Options {
    // Leaves the folder in place when the test has failed, and says where,
    // so that the logs the test wrote there can be read.
    bool keepOnFailure = false;
    // Points the settings at the folders; off for a test that passes its
    // own environment to the programs it starts.
    bool setEnvironment = true;
  };

  TestFolders() : TestFolders(Options{}) {}
  explicit TestFolders(Options options) : options_(options) {
    if (root_.path().empty()) {
      ADD_FAILURE() << "cannot make a temporary folder";
      return;
    }
    for (const std::string& folder : {runtime(), xdgRuntime(), plugIns(), user()}) {
      if (::mkdir(folder.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << folder;
    }
    if (!options_.setEnvironment) return;
    environment_.set("VELMO_PLATFORM_RUNTIME_DIR", runtime());
    environment_.set("XDG_RUNTIME_DIR", xdgRuntime());
    environment_.set("VELMO_PLATFORM_PLUGINS_DIR", plugIns());
    environment_.set("VELMO_PLATFORM_USER_DIR", user());
  }
  ~TestFolders() {
    if (options_.keepOnFailure && ::testing::Test::HasFailure() && !root_.path().empty()) {
      root_.keep();
      std::fprintf(stderr, "test folder kept: %s\n", root_.path().c_str());
    }
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& relative) const { return root_ / relative; }
  std::string runtime() const { return root_ / "velmo"; }
  std::string xdgRuntime() const { return root_ / "xdg"; }
  std::string plugIns() const { return root_ / "PlugIns"; }
  std::string user() const { return root_ / "user"; }
  std::string write(const std::string& relative, const std::string& contents) const {
    return root_.write(relative, contents);
  }

  // Further settings for the test's life, put back with the others.
  void set(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }
  void unset(const std::string& name) { environment_.unset(name); }

 private:
  const Options options_;
  TemporaryDirectory root_;
  ScopedEnvironment environment_;  // after root_: put back before the folder goes
};

}  // namespace velmo::test
