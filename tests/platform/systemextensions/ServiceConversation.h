#pragma once
// What tests of the running system-extension service share: a request
// delegate that records what it heard, and the control program's
// conversation with the service.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServicePaths.h"
#include "tests/support/Eventually.h"

namespace velmo::test {

// What a request's delegate heard, from its queue; every replacement is
// accepted.
class ActivationRecorder : public OSSystemExtensionRequestDelegate {
 public:
  OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest&,
                                                                 const OSSystemExtensionProperties&,
                                                                 const OSSystemExtensionProperties&) override {
    add("replace");
    return OSSystemExtensionReplacementActionReplace;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { add("approval"); }
  void didFinishWithResult(const OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override {
    add("finished " + std::to_string(static_cast<long>(result)));
  }
  void didFailWithError(const OSSystemExtensionRequest&, const NSError& error) override {
    add("failed " + error.localizedDescription);
  }
  bool heard(const std::string& event) {
    return eventually(
        [&] {
          std::lock_guard guard(lock_);
          return std::find(events_.begin(), events_.end(), event) != events_.end();
        },
        std::chrono::seconds(20));
  }
  // Everything heard, for a failure's message.
  std::string all() {
    std::lock_guard guard(lock_);
    std::string text;
    for (const auto& event : events_) text += event + "; ";
    return text;
  }

 private:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

// The control program's conversation: the lines, then "ok" or the error.
inline std::vector<std::string> controlService(const systemextensions::Message& request) {
  std::string error;
  auto channel = systemextensions::ServiceChannel::connectTo(systemextensions::serviceSocketPath(), &error);
  if (!channel) return {"no service: " + error};
  channel->send(request);
  std::vector<std::string> lines;
  while (auto reply = channel->receive()) {
    lines.push_back(reply->back());
    if ((*reply)[0] != "line") break;
  }
  return lines;
}

}  // namespace velmo::test
