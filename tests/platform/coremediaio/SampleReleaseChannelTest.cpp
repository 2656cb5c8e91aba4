/*
 * Runs the release channel over one end of a socket pair and reads what it sent from the other.
 * Tests first call beforeWait() to make their own thread the client's thread. Releases made there
 * then gather until the next wait, a request, a full batch or a release from another thread sends
 * them. Reading the batches empties the socket, so each check sees only what was sent since the
 * last one.
 */
#include "platform/coremediaio/client/SampleReleaseChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "platform/coremediaio/wire/PacketSocket.h"

namespace cmio::test {
namespace {

namespace proto = cmio::protocol;

// The channel over one end of a socket pair; the test reads the other.
class SampleReleaseChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries, so the number of packets read is the number of
    // batches sent.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    client_ = UniqueFd(pair[0]);
    service_ = UniqueFd(pair[1]);
    channel_ = std::make_unique<SampleReleaseChannel>(client_.get());
  }

  // Every batch that has arrived, in order.
  std::vector<proto::ReleaseSamples> batches() {
    std::vector<proto::ReleaseSamples> got;
    ReceivedPacket packet;
    int error = 0;
    while (receivePacket(service_.get(), proto::kMaxMessageSize, &packet, &error) == PacketStatus::done) {
      auto decoded = proto::decode(packet.bytes);
      EXPECT_TRUE(decoded.message) << decoded.error;
      // std::get throws on any other kind of message, so the channel may send nothing but releases
      // here.
      if (decoded.message) got.push_back(std::get<proto::ReleaseSamples>(*decoded.message));
    }
    return got;
  }
  static std::vector<std::uint64_t> sequences(const proto::ReleaseSamples& batch) {
    std::vector<std::uint64_t> s;
    for (const auto& r : batch.releases) s.push_back(r.sequenceNumber);
    return s;
  }

  const proto::Uuid stream_{3};
  UniqueFd client_, service_;
  // Works on client_'s descriptor, passed as a plain number. Being declared after client_, it is
  // destroyed before that descriptor closes.
  std::unique_ptr<SampleReleaseChannel> channel_;
};

TEST_F(SampleReleaseChannelTest, OnTheClientsThreadReleasesWaitForItsNextWaitAndGoInOnePacket) {
  channel_->beforeWait();  // this is the client's thread
  channel_->beforeWait();
  EXPECT_TRUE(batches().empty()) << "nothing to send, nothing sent";
  channel_->sampleRead();
  channel_->release(stream_, 1);
  channel_->sampleRead();
  channel_->release(stream_, 2);
  EXPECT_TRUE(batches().empty()) << "released on the client's thread: waits for its next wait";
  channel_->beforeWait();
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sequences(got[0]), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(got[0].samplesRead, 2u);
  channel_->beforeWait();
  EXPECT_TRUE(batches().empty()) << "each release goes once";
}

TEST_F(SampleReleaseChannelTest, ARequestTakesEverythingWaitingAndAnotherThreadSendsAtOnce) {
  channel_->beforeWait();
  channel_->release(stream_, 1);
  channel_->beforeRequest();
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sequences(got[0]), std::vector<std::uint64_t>{1});

  channel_->release(stream_, 2);
  // The join makes sure the send is over before the socket is read. Release 3 takes the waiting
  // release 2 along, in order, in one packet.
  std::thread([&] { channel_->release(stream_, 3); }).join();
  got = batches();
  ASSERT_EQ(got.size(), 1u) << "nobody knows when the client's thread waits next";
  EXPECT_EQ(sequences(got[0]), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(channel_->waiting(), 0u);
}

TEST_F(SampleReleaseChannelTest, AFullBatchGoesAtOnceAndNothingGoesOnceInvalidated) {
  channel_->beforeWait();
  // The last pass brings the batch to kMaxReleasesPerMessage, which sends it without a wait or a
  // request.
  for (std::uint64_t i = 0; i < proto::kMaxReleasesPerMessage; ++i) channel_->release(stream_, i);
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].releases.size(), proto::kMaxReleasesPerMessage);
  channel_->release(stream_, 99);
  // Drops release 99, which was still waiting. The request and the other thread's release would
  // each have caused a send before; now neither does, and nothing is left waiting.
  channel_->invalidate();
  channel_->beforeRequest();
  std::thread([&] { channel_->release(stream_, 100); }).join();
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(channel_->waiting(), 0u);
}

}  // namespace
}  // namespace cmio::test
