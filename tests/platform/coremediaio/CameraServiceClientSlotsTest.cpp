// What a camera client makes of a service that sends samples by surface
// slot: a surface sent once is used for every sample that names its slot;
// a slot that holds nothing on this connection (never filled, or filled on
// an earlier connection), a slot past the last or more than one descriptor
// end the connection with the reason, and nothing crashes or leaks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

constexpr std::int32_t kWidth = 16, kHeight = 4;
// Two bytes per pixel, as 4:2:2 video packs them: 16 pixels give rows of 32 bytes, and 4 rows a
// picture of 128. The case of a picture larger than its surface counts on that 128.
constexpr std::size_t kRowBytes = 2 * kWidth;

// A sealed memfd holding one picture, each byte `fill`.
UniqueFd surface(std::uint8_t fill) {
  // Without MFD_ALLOW_SEALING a memfd starts out sealed against further seals, and the F_ADD_SEALS
  // below would fail.
  UniqueFd fd(::memfd_create("surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  std::vector<std::uint8_t> bytes(kRowBytes * kHeight, fill);
  // The write also gives the file its length, so it has to come before F_SEAL_GROW, which refuses
  // writes past the end. A short or failed write yields an empty UniqueFd.
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
  return fd;
}

proto::SlotSample slotSample(std::uint64_t sequence, std::uint32_t slot) {
  proto::Sample s;
  s.streamID = proto::Uuid{1};
  s.sequenceNumber = sequence;
  s.mediaSubtype = kCVPixelFormatType_422YpCbCr8;
  s.width = kWidth;
  s.height = kHeight;
  s.bytesPerRow = kRowBytes;
  s.dataSize = kRowBytes * kHeight;
  return proto::SlotSample{s, slot};
}

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> fills;  // one surface attached per entry
};

Packet packet(const proto::Message& message, std::vector<std::uint8_t> fills = {}) {
  return Packet{*proto::encode(message), std::move(fills)};
}

// A service that serves one connection per script, in turn: answers hello,
// checks that the client asks to keep surfaces, sends the script's packets
// and waits for the client to go.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<std::vector<Packet>> scripts) {
    char pattern[] = "/tmp/cmio-slots-test-XXXXXX";
    // mkdtemp replaces the X's in the array itself, hence a writable local instead of a string
    // literal.
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/service.camera";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    // Started only after listen, so a client may connect as soon as the constructor returns; it
    // waits in the backlog until the thread accepts it.
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) serve(script);
    });
  }
  ~ScriptedService() {
    // The thread ends only when each script has had its connection, so a test must connect once
    // per script. A client declared after the service is destroyed before it, which lets serve()
    // finish.
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  bool askedToKeep() const { return askedToKeep_.load(); }

 private:
  void serve(const std::vector<Packet>& script) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ReceivedPacket received;
    int error = 0;
    // True once a whole packet is in received. Ten seconds of silence, a closed peer or a failed
    // read give false, so a stuck client cannot hold the thread forever.
    auto next = [&] {
      pollfd p{peer.get(), POLLIN, 0};
      return ::poll(&p, 1, 10000) == 1 &&
             receivePacket(peer.get(), proto::kMaxMessageSize, &received, &error) == PacketStatus::done;
    };
    if (!next()) return;
    const auto hello = proto::decode(received.bytes);
    if (!hello.message) return;
    sendPacket(peer.get(),
               *proto::encode(proto::HelloReply{std::get<proto::Hello>(*hello.message).requestID, true, "", 1}), -1,
               &error);
    if (!next()) return;
    const auto keep = proto::decode(received.bytes);
    // Stored before the first sample leaves, so a test that has received a sample reads the
    // settled answer. Each connection overwrites the last one's.
    askedToKeep_.store(keep.message && std::holds_alternative<proto::KeepSurfaces>(*keep.message));
    for (const auto& p : script) {
      // memory owns the descriptors and fds only borrows their numbers, so memory must outlive
      // sendPacket. The receiver gets descriptors of its own, and these close at the end of the
      // iteration.
      std::vector<UniqueFd> memory;
      std::vector<int> fds;
      for (const auto fill : p.fills) {
        memory.push_back(surface(fill));
        fds.push_back(memory.back().get());
      }
      sendPacket(peer.get(), p.bytes, fds, &error);
    }
    // Reads and discards what the client still sends while the socket stays open, so that a
    // connection lost in a test is the client's decision and not the service hanging up.
    while (next()) {
    }
  }

  std::string dir_, path_;
  UniqueFd listener_;
  std::atomic<bool> askedToKeep_{false};
  std::thread thread_;
};

std::uint8_t firstByte(const CameraServiceSample& sample) {
  // The base address is valid only between lock and unlock, so the byte is copied out before the
  // unlock, which must pass the same flag as the lock.
  CVPixelBufferLockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  const auto b = *static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(sample.pixelBuffer.get()));
  CVPixelBufferUnlockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  return b;
}

TEST(CameraServiceClientSlots, ASurfaceSentOnceServesEverySampleThatNamesItsSlot) {
  // Slot 2 is filled by sample 1, reused by 2 and 4, and refilled by 5 for 5 and 6. Slot 5 is
  // filled in between by sample 3, which must not disturb slot 2.
  ScriptedService service(
      {{packet(slotSample(1, 2), {0x21}), packet(slotSample(2, 2)), packet(slotSample(3, 5), {0x55}),
        packet(slotSample(4, 2)), packet(slotSample(5, 2), {0x22}), packet(slotSample(6, 2))}});
  NSError error;
  auto client = CameraServiceClient::connectToSocket(service.path(), &error);
  ASSERT_TRUE(client) << error.localizedDescription;
  struct Expected {
    std::uint64_t sequence;
    std::uint8_t fill;
  };
  std::optional<SurfaceIdentity> slotTwo;
  for (const Expected e : {Expected{1, 0x21}, Expected{2, 0x21}, Expected{3, 0x55}, Expected{4, 0x21},
                           Expected{5, 0x22}, Expected{6, 0x22}}) {
    SCOPED_TRACE(e.sequence);
    auto sample = client->nextSample(10s, &error);
    ASSERT_TRUE(sample) << error.localizedDescription;
    EXPECT_EQ(sample->sequenceNumber, e.sequence);
    EXPECT_EQ(firstByte(*sample), e.fill);
    ASSERT_TRUE(sample->surfaceIdentity);
    ASSERT_TRUE(sample->surface);
    EXPECT_EQ(identityOf(sample->surface.get()), sample->surfaceIdentity);
    if (e.sequence == 1) slotTwo = sample->surfaceIdentity;
    // Slot 2 keeps its first surface until a new one is sent into it.
    if (e.sequence == 2 || e.sequence == 4) {
      EXPECT_EQ(sample->surfaceIdentity, slotTwo);
    }
    if (e.sequence >= 5) {
      EXPECT_NE(sample->surfaceIdentity, slotTwo);
    }
  }
  EXPECT_TRUE(service.askedToKeep());
  // Slots 2 and 5 hold one surface each; the one replaced in slot 2 no longer counts.
  EXPECT_EQ(client->keptSurfaces(), 2u);
  EXPECT_TRUE(client->isConnected());
  client->close();
  EXPECT_EQ(client->keptSurfaces(), 0u);
}

TEST(CameraServiceClientSlots, ASlotThatHoldsNothingHereEndsTheConnectionWithTheReason) {
  struct Case {
    const char* name;
    std::vector<Packet> script;
    std::uint64_t goodSamples;
    const char* error;
  };
  const std::vector<Case> cases{
      {"never filled",
       {packet(slotSample(1, 0), {1}), packet(slotSample(2, 3))},
       1,
       "a sample in surface slot 3, which holds no surface"},
      {"two descriptors", {packet(slotSample(1, 0), {1, 2})}, 0, "a sample with 2 descriptors"},
      {"slot past the last",
       {[] {
         auto p = packet(slotSample(1, 0), {1});
         // The slot is a 32-bit little-endian field, so this offset is its low byte and 0 becomes
         // 9. The one descriptor stays attached, leaving the slot as the only fault.
         p.bytes[p.bytes.size() - 4] = 9;  // the slot, last on the wire
         return p;
       }()},
       0,
       "surface slot 9, not below 8"},
      {"a picture larger than its surface",
       {[] {
         auto s = slotSample(1, 0);
         // Only the height changes: 8 rows of 32 bytes make the 256 in the error, while dataSize
         // still says 128. The client therefore has to go by the rows.
         s.sample.height = 2 * kHeight;
         return packet(s, {1});
       }()},
       0,
       "a sample of 256 bytes in a surface of 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service({c.script});
    NSError error;
    auto client = CameraServiceClient::connectToSocket(service.path(), &error);
    ASSERT_TRUE(client) << error.localizedDescription;
    for (std::uint64_t i = 0; i < c.goodSamples; ++i)
      ASSERT_TRUE(client->nextSample(10s, &error)) << error.localizedDescription;
    EXPECT_FALSE(client->nextSample(10s, &error));
    EXPECT_EQ(error.code, CameraServiceErrorProtocol);
    EXPECT_NE(error.localizedDescription.find(c.error), std::string::npos) << error.localizedDescription;
    EXPECT_FALSE(client->isConnected());
    // Holds for the first case too, where slot 0 had been filled before the failure.
    EXPECT_EQ(client->keptSurfaces(), 0u);
  }
}

TEST(CameraServiceClientSlots, ANewConnectionKnowsNoSlotOfTheLastOne) {
  ScriptedService service({{packet(slotSample(1, 4), {0x44})}, {packet(slotSample(2, 4))}});
  NSError error;
  auto first = CameraServiceClient::connectToSocket(service.path(), &error);
  ASSERT_TRUE(first) << error.localizedDescription;
  auto sample = first->nextSample(10s, &error);
  ASSERT_TRUE(sample) << error.localizedDescription;
  // Ending the first connection lets the service leave its read loop and accept the second; it
  // serves one at a time.
  first.reset();
  // The picture outlives its client and stays readable.
  EXPECT_EQ(firstByte(*sample), 0x44);
  auto second = CameraServiceClient::connectToSocket(service.path(), &error);
  ASSERT_TRUE(second) << error.localizedDescription;
  // The second script names slot 4 without a descriptor; a surface left over from the first
  // connection would make this succeed.
  EXPECT_FALSE(second->nextSample(10s, &error));
  EXPECT_NE(error.localizedDescription.find("slot 4, which holds no surface"), std::string::npos)
      << error.localizedDescription;
}

}  // namespace
}  // namespace cmio::test
