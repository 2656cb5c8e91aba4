#pragma once
// The camera extension under test: its provider in this process behind its
// camera service (as the extension program runs it), one camera-service
// client streaming, the link client's events read from the system log.

#include <map>
#include <memory>
#include <string>

#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/faults/CameraUnderTest.h"
#include "tests/support/TestFolders.h"

class ExtensionProviderSource;

namespace velmo::faults {

class ExtensionCamera final : public CameraUnderTest {
 public:
  // `clock` is the test's; it must outlive the camera.
  explicit ExtensionCamera(dispatch::TestClock& clock);
  ~ExtensionCamera() override;

  std::string name() const override { return "extension"; }
  LinkRules linkRules() const override;
  std::chrono::nanoseconds tickInterval() const override;

  void warmUp() override;
  bool start(std::string* error) override;
  void stop() override;
  bool advance(std::chrono::nanoseconds delta, std::vector<Picture>* pictures, std::string* error) override;

  std::size_t connectAttempts() const override;
  std::size_t linkDrops() const override;
  std::size_t payloadsReceived() const override;
  std::optional<long> lastDropCode() const override;
  bool waitForLinkDrops(std::size_t drops, std::chrono::milliseconds timeout) const override;
  bool waitForPayloads(std::size_t payloads, std::chrono::milliseconds timeout) const override;

  // Off: pictures tell only live from card and their number, not which card
  // or what pixels; for runs that count samples, where comparing every
  // picture would cost more than the camera's own work.
  void setPictureDetail(bool detail) { detail_ = detail; }

  // Where other clients reach the camera service, and the stream they start.
  std::string serviceSocketPath() const { return client_ ? client_->socketPath() : std::string(); }
  CameraServiceClient::Uuid streamID() const { return streamID_; }

  // The status card a code draws, as the pump draws it.
  static framelink::Bytes cardPixels(int code);
  // What a client sees of a sample.
  Picture classify(const CameraServiceSample& sample) const;

 private:
  std::size_t linesStartingWith(std::string_view prefix) const;

  dispatch::TestClock& clock_;
  os::LogCapture log_;
  std::map<int, framelink::Bytes> cards_;
  std::unique_ptr<velmo::test::TestFolders> folders_;  // from start() to stop()
  std::unique_ptr<ExtensionProviderSource> source_;
  std::unique_ptr<CameraServiceClient> client_;
  CameraServiceClient::Uuid streamID_{};
  bool detail_ = true;
  std::uint64_t dropped_ = 0;  // samples the service dropped for the client so far
  mutable int lastCard_ = 1;   // the card matched last, compared first
};

}  // namespace velmo::faults
