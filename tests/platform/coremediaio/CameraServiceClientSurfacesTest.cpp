// What a camera client makes of a service that tells stream surfaces
// wrongly: a count that does not match the descriptors, or surfaces it
// never asked for, end the connection with the reason; nothing leaks.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/PacketSocket.h"

namespace cmio::test {
namespace {

using namespace std::chrono_literals;
namespace proto = cmio::protocol;

// A service of one connection that answers hello, then sends `told` with
// `descriptors` memfds attached, and waits for the client to go.
class TellingService {
 public:
  TellingService(proto::StreamSurfaces told, std::size_t descriptors) {
    char pattern[] = "/tmp/cmio-client-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/service.camera";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    // The socket already listens here, so the client can connect before the thread reaches
    // accept4. told and descriptors are captured by value because the thread outlives the
    // constructor's arguments.
    thread_ = std::thread([this, told, descriptors] { serve(told, descriptors); });
  }
  ~TellingService() {
    // serve() returns once the client has closed or been silent for ten seconds, so the client
    // should go first; the tests declare it after the service, which destroys it earlier.
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  void serve(proto::StreamSurfaces told, std::size_t descriptors) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ReceivedPacket packet;
    int error = 0;
    auto next = [&] {
      pollfd p{peer.get(), POLLIN, 0};
      return ::poll(&p, 1, 10000) == 1 &&
             receivePacket(peer.get(), proto::kMaxMessageSize, &packet, &error) == PacketStatus::done;
    };
    if (!next()) return;
    const auto hello = proto::decode(packet.bytes);
    if (!hello.message) return;
    const auto reply = proto::encode(proto::HelloReply{std::get<proto::Hello>(*hello.message).requestID, true, "", 1});
    sendPacket(peer.get(), *reply, -1, &error);
    std::vector<UniqueFd> memory;
    std::vector<int> fds;
    for (std::size_t i = 0; i < descriptors; ++i) {
      // The memfds stay zero bytes long whatever surfaceSize says, since these tests count the
      // surfaces and never map them. memory keeps them open until sendPacket has passed them on.
      memory.emplace_back(::memfd_create("surface", MFD_CLOEXEC));
      fds.push_back(memory.back().get());
    }
    // Sent without waiting for a request, so the announcement can reach the client's socket before
    // it has asked. The count in told need not equal the number of descriptors attached.
    sendPacket(peer.get(), *proto::encode(told), fds, &error);
    // Until the client closes the connection.
    while (next()) {
    }
  }

  std::string dir_, path_;
  UniqueFd listener_;
  std::thread thread_;
};

TEST(CameraServiceClientSurfaces, AMistoldOrUnaskedAnnouncementEndsTheConnectionWithTheReason) {
  const proto::Uuid stream{1};
  struct Case {
    const char* name;
    bool asks;
    std::uint32_t count;
    std::size_t descriptors;
    const char* error;
  };
  // The first two cases ask, and differ only in count against descriptors: 3 with 2, and 1 with 2.
  // The last sends a matching 2 with 2, so that not asking is the only thing wrong.
  for (const Case c : {Case{"fewer descriptors than said", true, 3, 2, "told 3 surfaces with 2 descriptors"},
                       Case{"more descriptors than said", true, 1, 2, "told 1 surfaces with 2 descriptors"},
                       Case{"not asked for", false, 2, 2, "told surfaces nobody asked for"}}) {
    SCOPED_TRACE(c.name);
    TellingService service(proto::StreamSurfaces{stream, c.count, 4096}, c.descriptors);
    NSError error;
    auto client = CameraServiceClient::connectToSocket(service.path(), &error);
    ASSERT_TRUE(client) << error.localizedDescription;
    if (c.asks) {
      ASSERT_TRUE(client->wantStreamSurfaces(&error));
    }
    EXPECT_FALSE(client->streamSurfaces(stream, 10s, &error));
    // Tells a refused announcement from one that merely never came, which would give
    // CameraServiceErrorTimedOut.
    EXPECT_EQ(error.code, CameraServiceErrorProtocol);
    EXPECT_NE(error.localizedDescription.find(c.error), std::string::npos) << error.localizedDescription;
    EXPECT_FALSE(client->isConnected());
  }
}

TEST(CameraServiceClientSurfaces, ToldSurfacesAreHandedOverOnceAndOnlyForTheirStream) {
  const proto::Uuid stream{1}, other{2};
  TellingService service(proto::StreamSurfaces{stream, 2, 4096}, 2);
  NSError error;
  auto client = CameraServiceClient::connectToSocket(service.path(), &error);
  ASSERT_TRUE(client) << error.localizedDescription;
  ASSERT_TRUE(client->wantStreamSurfaces(&error));
  // The announcement for stream may be read during this wait; it must be kept, not dropped for
  // naming another stream, or the next call would find nothing.
  EXPECT_FALSE(client->streamSurfaces(other, 200ms, &error));
  EXPECT_EQ(error.code, CameraServiceErrorTimedOut);
  const auto told = client->streamSurfaces(stream, 10s, &error);
  ASSERT_TRUE(told) << error.localizedDescription;
  EXPECT_EQ(told->surfaces.size(), 2u);
  EXPECT_EQ(told->surfaceSize, 4096u);
  // The call before took the surfaces and the service tells them once, so this one runs into its
  // timeout.
  EXPECT_FALSE(client->streamSurfaces(stream, 100ms, &error));
  // Timing out is no protocol error: two waits that came to nothing leave the connection up.
  EXPECT_TRUE(client->isConnected());
  client->close();
}

}  // namespace
}  // namespace cmio::test
