#include "platform/coremediaio/CMIOExtensionDevice.h"

#include <algorithm>

#include "platform/coremediaio/CMIOExtensionError.h"

namespace {
bool failed(NSError* error, long code, std::string text) {
  if (error) *error = NSError{CMIOExtensionErrorDomain, code, std::move(text)};
  return false;
}
}  // namespace

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, CFUUIDRef deviceID,
                                         std::optional<std::string> legacyDeviceID, CMIOExtensionDeviceSource& source)
    : localizedName_(std::move(localizedName)),
      deviceID_(cf::Ref<CFUUIDRef>::retain(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(&source) {}

bool CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream, NSError* error) {
  if (!stream) return failed(error, CMIOExtensionErrorInvalidArgument, "No stream to add");
  velmo::MutexLock guard(streamsLock_);
  if (std::find(streams_.begin(), streams_.end(), stream) != streams_.end()) {
    return failed(error, CMIOExtensionErrorAlreadyAdded, "The stream was already added to this device");
  }
  if (stream->added_.exchange(true)) {
    return failed(error, CMIOExtensionErrorInvalidArgument, "The stream belongs to another device");
  }
  streams_.push_back(stream);
  return true;
}

bool CMIOExtensionDevice::removeStream(const std::shared_ptr<CMIOExtensionStream>& stream, NSError* error) {
  velmo::MutexLock guard(streamsLock_);
  const auto at = std::find(streams_.begin(), streams_.end(), stream);
  if (!stream || at == streams_.end()) {
    return failed(error, CMIOExtensionErrorNotFound, "The stream is not a stream of this device");
  }
  streams_.erase(at);
  stream->added_.store(false);
  return true;
}

std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
  velmo::MutexLock guard(streamsLock_);
  return streams_;
}
