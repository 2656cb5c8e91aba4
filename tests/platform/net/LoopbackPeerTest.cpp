// Who holds the other end of a loopback connection, as the kernel tells it:
// real sockets, and listeners of a second real uid.

#include "platform/net/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/TcpSocketOwner.h"
#include "platform/dispatch/dispatch.h"
#include "platform/net/GCDAsyncSocket.h"
#include "tests/platform/net/ForeignUser.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/platform/net/TestListener.h"

namespace {

using velmo::test::ForeignListener;
using velmo::test::kOtherUid;
using velmo::test::RecordingDelegate;
using velmo::test::TestListener;
using Kind = velmo::test::SocketEvent::Kind;

// Checks which user the kernel names as the holder of the other end of a TCP connection. The
// fixture connects a platform socket to a listener of this user or of a second one and asks for
// its peer's owner; the last two tests ask about plain descriptors and address pairs instead. An
// answer holds either a uid or an error text, so tests check that the uid is there before they
// read it. The look-up can be replaced for the whole process, and a test that does so has to put
// the kernel's back.
class LoopbackPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { GCDAsyncSocket::setFactoryForTesting(nullptr); }
  void TearDown() override {
    // The socket goes first, so that the disconnected event its release may queue is run by the
    // empty block's turn, while the delegate still exists.
    socket.reset();
    dispatch_sync(queue, [] {});
  }
  // A platform socket connected to 127.0.0.1:`port`.
  void connectTo(std::uint16_t port) {
    // Waits for the connected event before returning, since a socket without a connection has no
    // peer to ask about.
    socket = GCDAsyncSocket::create(delegate, queue);
    NSError error;
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", port, &error)) << error.description();
    ASSERT_TRUE(delegate->waitFor(Kind::connected));
  }

  dispatch_queue_t queue = dispatch_queue_create("net.test.loopback-peer", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  GCDAsyncSocketRef socket;
};

TEST_F(LoopbackPeerTest, AListenerOfThisUserIsThisUsers) {
  TestListener listener;
  connectTo(listener.port());
  const auto owner = net::loopbackPeerOwner(*socket);
  ASSERT_TRUE(owner.uid) << owner.error;
  // Both ends belong to this process, so the owner is its effective uid.
  EXPECT_EQ(*owner.uid, ::geteuid());
}

TEST_F(LoopbackPeerTest, AListenerOfAnotherUserIsTheirsAlsoBeforeItsSideIsComplete) {
  // Needs a second real uid; without one the test is skipped with the reason and does not fail.
  if (const auto why = velmo::test::secondUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool deferAccept;  // the listener's side stays a half-open request, which reports no owner
  };
  for (const Case& c : {Case{"connection complete on both sides", false}, Case{"listener side half-open", true}}) {
    SCOPED_TRACE(c.name);
    // waitFor also accepts events recorded earlier, so with the first case's delegate the second
    // would not wait for its own connection.
    delegate = std::make_shared<RecordingDelegate>();
    ForeignListener listener(0, c.deferAccept);
    ASSERT_NE(listener.port(), 0) << "the other user's listener did not start";
    connectTo(listener.port());
    // In the half-open case the connecting side already counts as connected while the listener's
    // side names no owner, so the look-up must still arrive at the other user.
    const auto owner = net::loopbackPeerOwner(*socket);
    ASSERT_TRUE(owner.uid) << owner.error;
    EXPECT_EQ(*owner.uid, kOtherUid);
    // Ends the connection before the listener leaves scope and the next round replaces the
    // delegate.
    socket.reset();
  }
}

TEST_F(LoopbackPeerTest, NoOwnerWithoutAConnection) {
  socket = GCDAsyncSocket::create(delegate, queue);
  auto owner = net::loopbackPeerOwner(*socket);
  EXPECT_FALSE(owner.uid);
  EXPECT_EQ(owner.error, "the socket is not connected");

  TestListener listener;
  socket.reset();
  connectTo(listener.port());
  socket->disconnect();
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  // A socket that was connected once must answer like one that never was, and not with the owner
  // of its former peer.
  owner = net::loopbackPeerOwner(*socket);
  EXPECT_FALSE(owner.uid);
  EXPECT_EQ(owner.error, "the socket is not connected");
}

TEST_F(LoopbackPeerTest, TheTestingLookUpReplacesTheKernelsForEverySocket) {
  // The replacement ignores its argument, so even a socket without a connection gets 4242.
  net::setLoopbackPeerLookupForTesting([](const GCDAsyncSocket&) { return velmo::SocketOwner{4242, {}}; });
  socket = GCDAsyncSocket::create(delegate, queue);
  const auto owner = net::loopbackPeerOwner(*socket);
  net::setLoopbackPeerLookupForTesting(nullptr);
  EXPECT_EQ(owner.uid, std::optional<uid_t>(4242));
  // Shows that nullptr restored the kernel's look-up: the same socket, still unconnected, has no
  // owner again.
  EXPECT_FALSE(net::loopbackPeerOwner(*socket).uid);
}

TEST(TcpSocketOwner, AConnectionsEndsEachNameTheirMaker) {
  TestListener listener;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = velmo::test::detail::loopback(listener.port());
  // Completes before accept() is called, because the kernel finishes the handshake for a listening
  // socket by itself.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto server = listener.accept();
  ASSERT_TRUE(server.valid());
  // Asks from both ends, so the look-up has to work with the local and the peer address in either
  // role.
  for (int fd : {client, server.fd()}) {
    const auto owner = velmo::tcpPeerOwner(fd);
    ASSERT_TRUE(owner.uid) << owner.error;
    EXPECT_EQ(*owner.uid, ::geteuid());
  }
  ::close(client);
}

TEST(TcpSocketOwner, WhatIsNoConnectionHereHasNoOwner) {
  const sockaddr_in nobody = velmo::test::detail::loopback(TestListener::unusedPort());
  const sockaddr_in alsoNobody = velmo::test::detail::loopback(TestListener::unusedPort());
  // All zero but for its family, so that paired with an IPv4 address it is the mixture of families
  // that is turned down.
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  sockaddr notInternet{};
  notInternet.sa_family = AF_UNIX;
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct Case {
    const char* name;
    velmo::SocketOwner owner;
    const char* error;
  };
  // The look-ups run while this array is filled, so the unconnected descriptor must stay open
  // until then. Closed earlier, it would give a bad descriptor error in place of the one expected.
  const Case cases[] = {
      {"a pair of ends no socket has",
       velmo::tcpSocketOwner(reinterpret_cast<const sockaddr&>(nobody), reinterpret_cast<const sockaddr&>(alsoNobody)),
       "no such connection on this machine"},
      {"ends of two families",
       velmo::tcpSocketOwner(reinterpret_cast<const sockaddr&>(nobody), reinterpret_cast<const sockaddr&>(six)),
       "not a TCP connection over IPv4 or IPv6"},
      {"not an internet address", velmo::tcpSocketOwner(notInternet, notInternet),
       "not a TCP connection over IPv4 or IPv6"},
      {"a socket that never connected", velmo::tcpPeerOwner(unconnected),
       "cannot read the connection's peer address: Transport endpoint is not connected"},
  };
  ::close(unconnected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.owner.uid);
    // The exact text is compared, because it tells a connection that does not exist from an
    // address of the wrong kind.
    EXPECT_EQ(c.owner.error, c.error);
  }
}

}  // namespace
