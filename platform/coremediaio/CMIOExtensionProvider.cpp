/*
 * Starts, stops and reports on the one camera service a provider may run at a time. The shared
 * state is service_, reached here only under serviceLock_. A start checks that it is empty and
 * fills it within one hold of the lock, while stopService and the destructor move it out under the
 * lock and call stop() afterwards. Once stopped, a provider can be started again.
 */
#include "platform/coremediaio/CMIOExtensionProvider.h"

#include "platform/coremediaio/CMIOExtensionError.h"
#include "platform/os/log.h"

namespace {
// Gives false every time, so a caller can fill the error and return in one statement; a null
// `error` drops the reason.
bool failed(NSError* error, long code, std::string text) {
  if (error) *error = NSError{CMIOExtensionErrorDomain, code, std::move(text)};
  return false;
}

dispatch_queue_t queueOrOwn(dispatch_queue_t given) {
  if (given) return given;
  return dispatch_queue_create("CMIOExtensionProvider.clientQueue", DISPATCH_QUEUE_SERIAL);
}
}  // namespace

CMIOExtensionProvider::CMIOExtensionProvider(CMIOExtensionProviderSource& source, dispatch_queue_t clientQueue)
    : source_(&source), clientQueue_(queueOrOwn(std::move(clientQueue))) {}

CMIOExtensionProvider::~CMIOExtensionProvider() {
  std::unique_ptr<cmio::ProviderService> service;
  {
    velmo::MutexLock guard(serviceLock_);
    service = std::move(service_);
  }
  if (service) service->stop();
}

void CMIOExtensionProvider::startService(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                         std::string_view bundleIdentifier) {
  NSError error;
  if (!startService(provider, bundleIdentifier, &error)) {
    os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: camera service not started: %s",
                 error.localizedDescription.c_str());
  }
}

bool CMIOExtensionProvider::startService(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                         std::string_view bundleIdentifier, NSError* error) {
  if (!provider) return failed(error, CMIOExtensionErrorInvalidArgument, "No provider to start");
  velmo::MutexLock guard(provider->serviceLock_);
  if (provider->service_) {
    return failed(error, CMIOExtensionErrorAlreadyAdded, "The provider's camera service is running already");
  }
  std::string why;
  // Still under the lock: of two starts at once, the second waits and then finds service_ set. A
  // failed start leaves it empty, so a later try is possible.
  auto service = cmio::startProviderService(*provider, bundleIdentifier, &why);
  if (!service) return failed(error, CMIOExtensionErrorServiceFailed, why);
  provider->service_ = std::move(service);
  return true;
}

void CMIOExtensionProvider::stopService(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  // stop() waits for running source calls. If the lock were held across it, a source call asking
  // for serviceSocketPath() would wait for the lock while stop() waited for that call.
  std::unique_ptr<cmio::ProviderService> service;
  {
    velmo::MutexLock guard(provider->serviceLock_);
    service = std::move(provider->service_);
  }
  if (service) service->stop();
}

std::string CMIOExtensionProvider::serviceSocketPath() const {
  velmo::MutexLock guard(serviceLock_);
  return service_ ? service_->socketPath() : std::string();
}
