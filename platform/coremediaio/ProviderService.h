#pragma once
// What a started provider holds of the camera service that publishes it.
// The face owns this interface and the function that starts one; the camera
// service (service/) implements both, so the provider never sees how the
// service is made.

#include <memory>
#include <string>
#include <string_view>

class CMIOExtensionProvider;

namespace cmio {

class ProviderService {
 public:
  virtual ~ProviderService() = default;
  // Disconnects every client (with their clean-up calls to the sources) and
  // returns once no source call is left running. Idempotent; not to be
  // called on the provider's client queue.
  virtual void stop() = 0;
  // The socket clients connect to.
  virtual const std::string& socketPath() const = 0;
};

// Publishes `provider` as the camera service of the extension with this
// bundle identifier. Nothing, with the reason in `error`, on failure.
std::unique_ptr<ProviderService> startProviderService(CMIOExtensionProvider& provider,
                                                      std::string_view bundleIdentifier, std::string* error);

}  // namespace cmio
