#pragma once
// Provider, device and stream sources that record every call the framework
// makes, for tests of the camera service. Calls arrive on the provider's
// client queue; tests read and wait on the main thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/coremediaio/CMIOExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"
#include "platform/coremediaio/CMIOExtensionStreamSource.h"
#include "platform/dispatch/dispatch.h"

namespace cmio::test {

// Calls in the order they were made, from any thread.
class CallLog {
 public:
  void record(std::string call);
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& call) const;
  // The queues the calls were made on (nullptr: none).
  std::set<const void*> queues() const;
  // Waits (real time) until `call` has been made `times` times.
  bool waitFor(const std::string& call, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;  // guarded by lock_
  std::set<const void*> queues_;    // guarded by lock_
};

class FakeProviderSource : public CMIOExtensionProviderSource {
 public:
  explicit FakeProviderSource(CallLog& log) : log_(log) {}

  bool connect(const std::shared_ptr<CMIOExtensionClient>& client, NSError* error) override;
  void disconnect(const std::shared_ptr<CMIOExtensionClient>& client) override;
  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& properties,
                                                                    NSError* error) override;
  bool setProviderProperties(const CMIOExtensionProviderProperties& properties, NSError* error) override;

  void refuseClients(bool refuse);
  std::vector<pid_t> connectedPids() const;
  CMIOExtensionPropertyStateDictionary lastSet() const;

 private:
  CallLog& log_;
  mutable std::mutex lock_;
  bool refuse_ = false;                       // guarded by lock_
  std::vector<pid_t> pids_;                   // guarded by lock_
  CMIOExtensionPropertyStateDictionary set_;  // guarded by lock_
};

class FakeDeviceSource : public CMIOExtensionDeviceSource {
 public:
  explicit FakeDeviceSource(CallLog& log) : log_(log) {}

  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionDeviceProperties> deviceProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError* error) override;
  bool setDeviceProperties(const CMIOExtensionDeviceProperties& properties, NSError* error) override;

  CMIOExtensionPropertyStateDictionary lastSet() const;

 private:
  CallLog& log_;
  mutable std::mutex lock_;
  CMIOExtensionPropertyStateDictionary set_;  // guarded by lock_
};

class FakeStreamSource : public CMIOExtensionStreamSource {
 public:
  FakeStreamSource(CallLog& log, std::shared_ptr<CMIOExtensionStreamFormat> format)
      : log_(log), format_(std::move(format)) {}

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {format_}; }
  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionStreamProperties> streamProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError* error) override;
  bool setStreamProperties(const CMIOExtensionStreamProperties& properties, NSError* error) override;
  bool authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>& client) override;
  bool startStream(NSError* error) override;
  bool stopStream(NSError* error) override;

  void refuseStart(bool refuse);
  void deny(pid_t pid);
  CMIOExtensionPropertyStateDictionary lastSet() const;

 private:
  CallLog& log_;
  const std::shared_ptr<CMIOExtensionStreamFormat> format_;
  mutable std::mutex lock_;
  bool refuseStart_ = false;                  // guarded by lock_
  std::set<pid_t> denied_;                    // guarded by lock_
  CMIOExtensionPropertyStateDictionary set_;  // guarded by lock_
};

}  // namespace cmio::test
