// The reference sender and a client of a second local user: a child process
// of another uid connects and runs the whole handshake. Uses a free port, so
// it needs no namespace of its own; it needs the real root for the uid.

#include <gtest/gtest.h>

#include <mutex>

#include "framelink/FrameLink.h"
#include "tests/platform/net/ForeignUser.h"
#include "tests/tools/velmo-sender/SenderTestSupport.h"

namespace velmo::sender::test {
namespace {

// Authentication, application-name length and name, as a camera sends them.
Bytes handshake() {
  Bytes bytes = bytesOf(std::string(framelink::kClientKindTag) + "_" + std::string(framelink::kExtensionDriverVersion) +
                        "_20240101");
  const std::string name = "KQAppName_Other";
  const framelink::Bytes length = framelink::applicationNameLength(name);
  bytes.insert(bytes.end(), length.begin(), length.end());
  bytes.insert(bytes.end(), name.begin(), name.end());
  return bytes;
}

TEST(SenderAndAnotherUsersClient, TheOtherUserGetsNotAByteWhileThisUsersClientsAreServed) {
  if (const auto why = velmo::test::secondUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::mutex linesLock;
  std::vector<std::string> lines;
  SenderOptions options;
  options.port = 0;
  options.log = [&](const std::string& line) {
    std::lock_guard guard(linesLock);
    lines.push_back(line);
  };
  auto sender = startSender(options);

  const auto other = velmo::test::askAsOtherUser(sender->port(), handshake(), 2000ms);
  ASSERT_TRUE(other.connected);
  EXPECT_EQ(other.bytesReceived, 0u) << "frames read by the other user: "
                                     << other.bytesReceived / (5 + framelink::kFrameBytes);
  EXPECT_TRUE(other.closedByServer);

  const auto record = sender->connection(1);
  ASSERT_TRUE(record);
  const std::string reason = "it belongs to uid " + std::to_string(velmo::test::kOtherUid) +
                             ", not to this user (uid " + std::to_string(::geteuid()) + ")";
  EXPECT_TRUE(record->closed);
  EXPECT_EQ(record->closeReason, reason);
  EXPECT_TRUE(record->authentication.empty());
  EXPECT_EQ(record->framesSent, 0u);
  {
    std::lock_guard guard(linesLock);
    const std::string line = "connection #1: client from " + record->peer + " refused: " + reason;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }

  TestClient own(sender->port());
  ASSERT_TRUE(own.connected());
  ASSERT_TRUE(own.authenticate(framelink::kExtensionDriverVersion));
  ASSERT_TRUE(own.sendName("KQAppName_Other"));
  EXPECT_TRUE(own.readFrame());
  EXPECT_EQ(sender->openConnections(), 1u);
}

}  // namespace
}  // namespace velmo::sender::test
