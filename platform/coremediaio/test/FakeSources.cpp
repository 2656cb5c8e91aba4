/*
 * Plays the part of a camera extension for tests: callbacks that act, such as connecting, setting
 * or starting, are written to a CallLog, while property queries are answered from constants and
 * leave no entry. A test arranges refusals first through refuseClients, refuseStart or deny, lets
 * the service make its calls, waits for them with waitFor, and then looks at connectedPids or
 * lastSet. The log and each source have a lock of their own, and the two are not held together.
 */
#include "platform/coremediaio/test/FakeSources.h"

#include <algorithm>

namespace cmio::test {

// Stores the call and its queue under one lock. The queues form a set, so a single element in it
// shows that the calls so far came from one queue.
void CallLog::record(std::string call) {
  {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
    queues_.insert(dispatch::currentQueue());
  }
  // Notified after the lock is released, so a woken waiter does not block on it straight away.
  changed_.notify_all();
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::set<const void*> CallLog::queues() const {
  std::lock_guard guard(lock_);
  return queues_;
}

std::size_t CallLog::count(const std::string& call) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// Counts from the start of the log, so calls made before the wait count too: with one
// "startStream" recorded, times 1 returns at once and times 2 waits for another. The predicate
// runs with lock_ held; the result is false when the timeout passes first.
bool CallLog::waitFor(const std::string& call, std::size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times;
  });
}

// ---- provider ---------------------------------------------------------------

bool FakeProviderSource::connect(const std::shared_ptr<CMIOExtensionClient>& client, NSError* error) {
  bool refuse = false;
  {
    // The decision and the pid entry share one lock, so a refused client does not appear in
    // connectedPids.
    std::lock_guard guard(lock_);
    refuse = refuse_;
    if (!refuse) pids_.push_back(client->pid());
  }
  // Logged after the pid is stored, so a test woken by this entry already finds it in
  // connectedPids.
  log_.record("connect " + std::to_string(client->pid()));
  if (refuse) {
    *error = NSError{"FakeDomain", 13, "No clients today"};
    return false;
  }
  return true;
}

// Leaves pids_ alone: connectedPids lists the clients accepted so far, with a pid repeated if it
// connected twice, not those still connected.
void FakeProviderSource::disconnect(const std::shared_ptr<CMIOExtensionClient>& client) {
  log_.record("disconnect " + std::to_string(client->pid()));
}

CMIOExtensionPropertySet FakeProviderSource::availableProperties() {
  return {CMIOExtensionPropertyProviderManufacturer};
}

std::optional<CMIOExtensionProviderProperties> FakeProviderSource::providerProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  CMIOExtensionProviderProperties answer(CMIOExtensionPropertyStateDictionary{});
  // A property is answered only when asked for; a request for others gets an empty answer, not an
  // error.
  if (properties.contains(CMIOExtensionPropertyProviderManufacturer)) {
    answer.setManufacturer("VelmoRoomDevice Manufacturer");
  }
  return answer;
}

bool FakeProviderSource::setProviderProperties(const CMIOExtensionProviderProperties& properties, NSError* error) {
  // Recorded before the check, so a refused attempt shows in the log while lastSet keeps the
  // previous dictionary.
  log_.record("setProviderProperties");
  if (properties.name()) {
    *error = NSError{"FakeDomain", 1, "The provider name is read-only"};
    return false;
  }
  std::lock_guard guard(lock_);
  set_ = properties.propertiesDictionary();
  return true;
}

void FakeProviderSource::refuseClients(bool refuse) {
  std::lock_guard guard(lock_);
  refuse_ = refuse;
}

std::vector<pid_t> FakeProviderSource::connectedPids() const {
  std::lock_guard guard(lock_);
  return pids_;
}

CMIOExtensionPropertyStateDictionary FakeProviderSource::lastSet() const {
  std::lock_guard guard(lock_);
  return set_;
}

// ---- device -----------------------------------------------------------------

CMIOExtensionPropertySet FakeDeviceSource::availableProperties() {
  return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel};
}

std::optional<CMIOExtensionDeviceProperties> FakeDeviceSource::deviceProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  CMIOExtensionDeviceProperties answer(CMIOExtensionPropertyStateDictionary{});
  if (properties.contains(CMIOExtensionPropertyDeviceTransportType)) answer.setTransportType(0x76697274);  // 'virt'
  if (properties.contains(CMIOExtensionPropertyDeviceModel)) answer.setModel("VelmoRoomDevice Model");
  return answer;
}

bool FakeDeviceSource::setDeviceProperties(const CMIOExtensionDeviceProperties& properties, NSError*) {
  log_.record("setDeviceProperties");
  std::lock_guard guard(lock_);
  set_ = properties.propertiesDictionary();
  return true;
}

CMIOExtensionPropertyStateDictionary FakeDeviceSource::lastSet() const {
  std::lock_guard guard(lock_);
  return set_;
}

// ---- stream -----------------------------------------------------------------

CMIOExtensionPropertySet FakeStreamSource::availableProperties() {
  return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

std::optional<CMIOExtensionStreamProperties> FakeStreamSource::streamProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  CMIOExtensionStreamProperties answer(CMIOExtensionPropertyStateDictionary{});
  if (properties.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) answer.setActiveFormatIndex(0);
  // One sixtieth of a second for each frame, which is 60 frames per second.
  if (properties.contains(CMIOExtensionPropertyStreamFrameDuration)) answer.setFrameDuration(CMTimeMake(1, 60));
  return answer;
}

bool FakeStreamSource::setStreamProperties(const CMIOExtensionStreamProperties& properties, NSError*) {
  log_.record("setStreamProperties");
  std::lock_guard guard(lock_);
  set_ = properties.propertiesDictionary();
  return true;
}

bool FakeStreamSource::authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>& client) {
  // Recorded whatever the answer, so a test can tell a denied client from one that was not asked
  // about.
  log_.record("authorizedToStartStream " + std::to_string(client->pid()));
  std::lock_guard guard(lock_);
  return denied_.count(client->pid()) == 0;
}

bool FakeStreamSource::startStream(NSError* error) {
  log_.record("startStream");
  std::lock_guard guard(lock_);
  // Read on each start, so a test can refuse one attempt and let the next succeed. The refused one
  // is in the log as well.
  if (refuseStart_) {
    *error = NSError{"FakeDomain", 2, "The camera is busy"};
    return false;
  }
  return true;
}

bool FakeStreamSource::stopStream(NSError*) {
  log_.record("stopStream");
  return true;
}

void FakeStreamSource::refuseStart(bool refuse) {
  std::lock_guard guard(lock_);
  refuseStart_ = refuse;
}

void FakeStreamSource::deny(pid_t pid) {
  std::lock_guard guard(lock_);
  denied_.insert(pid);
}

CMIOExtensionPropertyStateDictionary FakeStreamSource::lastSet() const {
  std::lock_guard guard(lock_);
  return set_;
}

}  // namespace cmio::test
