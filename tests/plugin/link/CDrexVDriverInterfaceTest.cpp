// The plug-in's link client against a scripted socket: what no real sender
// can be made to do on demand.

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/DispatchClock.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "plugin/link/CDrexVDriverInterface.h"
#include "tests/support/Eventually.h"

namespace {

TEST(PlugInLinkWithFakeSocket, AConnectCallThatFailsAtOnceRetriesInFiveSecondsOnTheCallersRunLoop) {
  FakeGCDAsyncSocket::install();
  FakeGCDAsyncSocket::setConnectFailure(NSError{GCDAsyncSocketErrorDomain, 2, "Invalid host parameter"});
  dispatch::TestClock clock;
  os::LogCapture log;
  auto link = CDrexVDriverInterface::init();
  link->setIsInterfaceUp(true);

  // The calling thread runs its own loop: the retry must come there.
  std::atomic<bool> quit{false};
  std::atomic<int> starts{0};
  std::thread caller([&] {
    link->startSocket();
    starts = 1;
    while (!quit) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
  });
  ASSERT_TRUE(velmo::test::eventually([&] { return starts.load() == 1; }));
  EXPECT_EQ(log.count("DrexVideoData: eror In Start Connection----------- Error Domain=GCDAsyncSocketErrorDomain "
                      "Code=2 \"Invalid host parameter\" UserInfo={NSLocalizedDescription=Invalid host parameter}"),
            1u);
  const auto message = link->messageToShow.load();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Velmo is not Running.");
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);

  clock.advance(std::chrono::milliseconds(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(velmo::test::eventually([] { return FakeGCDAsyncSocket::instances().size() == 2u; }));
  // Not on the main thread's loop: nothing is left for it.
  velmo::test::drainMainQueue();
  EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), 2u);

  quit = true;
  caller.join();
  link->setIsInterfaceUp(false);
  FakeGCDAsyncSocket::setConnectFailure(std::nullopt);
  FakeGCDAsyncSocket::uninstall();
}

}  // namespace
