// A camera client reaches a camera service only through a runtime folder
// that is this user's own: the folder's socket may be anyone's when another
// user made the folder, may enter it, or put a link in its place (the shared
// /tmp fallback is anyone's to make first).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/coremediaio/test/FakeSources.h"
#include "platform/os/RuntimeFolder.h"

namespace cmio::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundle = "com.example.RuntimeFolder";
constexpr uid_t kOtherUid = 54321;

// A camera service in a private folder of its own ("camera"), and the
// folder the client is pointed at ("runtime"), made by each case with a
// link to that service's socket in it: another user's camera, relayed.
class RuntimeFolderClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cmio-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directory(camera());
    ::chmod(camera().c_str(), 0700);
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", camera().c_str(), 1);
    NSError error;
    ASSERT_TRUE(CMIOExtensionProvider::startService(provider_, kBundle, &error)) << error.localizedDescription;
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", runtime().c_str(), 1);
  }
  void TearDown() override {
    CMIOExtensionProvider::stopService(provider_);
    ::unsetenv("VELMO_PLATFORM_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string camera() const { return base_ + "/camera"; }
  std::string runtime() const { return base_ + "/runtime"; }
  std::string socketIn(const std::string& folder) const { return folder + "/" + kBundle + ".camera"; }
  // The runtime folder with the service's socket linked into it.
  void makeRuntimeFolder(mode_t mode) {
    fs::create_directory(runtime());
    fs::create_symlink(socketIn(camera()), socketIn(runtime()));
    ::chmod(runtime().c_str(), mode);
  }
  std::string notPrivate(const char* owner, const char* mode) const {
    return "no camera service at " + socketIn(runtime()) + ": runtime folder " + runtime() +
           " is not private to this user (owner uid " + owner + ", mode " + mode + "); it must belong to uid " +
           std::to_string(::geteuid()) + " and allow nobody else in (mode 0700)";
  }

  CallLog log_;
  FakeProviderSource providerSource_{log_};
  std::shared_ptr<CMIOExtensionProvider> provider_ = std::make_shared<CMIOExtensionProvider>(providerSource_, nullptr);
  std::string base_;
};

TEST_F(RuntimeFolderClient, ConnectsOnlyThroughAPrivateFolderOfThisUser) {
  const std::string self = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // empty: the client connects
  };
  const Case cases[] = {
      {"this user's, 0700", [&] { makeRuntimeFolder(0700); }, ""},
      {"others may enter", [&] { makeRuntimeFolder(0711); }, notPrivate(self.c_str(), "0711")},
      {"others may list and enter", [&] { makeRuntimeFolder(0755); }, notPrivate(self.c_str(), "0755")},
      {"the group may enter", [&] { makeRuntimeFolder(0750); }, notPrivate(self.c_str(), "0750")},
      {"a link to a private folder", [&] { fs::create_directory_symlink(camera(), runtime()); },
       "no camera service at " + socketIn(runtime()) + ": runtime folder " + runtime() + " is not a folder"},
      {"missing", [] {},
       "no camera service at " + socketIn(runtime()) + ": cannot inspect runtime folder " + runtime() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(runtime(), ignored);
    c.make();
    NSError error;
    auto client = CameraServiceClient::connect(kBundle, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << error.localizedDescription;
      continue;
    }
    EXPECT_FALSE(client);
    EXPECT_EQ(error.code, CameraServiceErrorNoService);
    EXPECT_EQ(error.localizedDescription, c.error);
  }
}

TEST_F(RuntimeFolderClient, RefusesAFolderAnotherUserMadeFirst) {
  makeRuntimeFolder(0700);
  if (::chown(runtime().c_str(), kOtherUid, kOtherUid) != 0) {
    GTEST_SKIP() << "no second local user: uid " << kOtherUid << " cannot own a folder here (" << std::strerror(errno)
                 << "); run the tests as the real root";
  }
  NSError error;
  EXPECT_FALSE(CameraServiceClient::connect(kBundle, &error));
  EXPECT_EQ(error.code, CameraServiceErrorNoService);
  EXPECT_EQ(error.localizedDescription, notPrivate(std::to_string(kOtherUid).c_str(), "0700"));
  std::string why;
  EXPECT_FALSE(os::checkRuntimeDirectory(runtime(), &why));
  // The explicit socket is the caller's own choice, and still reaches it.
  EXPECT_TRUE(CameraServiceClient::connectToSocket(socketIn(runtime()), &error)) << error.localizedDescription;
}

}  // namespace
}  // namespace cmio::test
