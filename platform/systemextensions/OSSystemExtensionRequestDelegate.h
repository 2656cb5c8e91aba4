#pragma once
// What a request's delegate answers. Every call arrives on the request's
// delivery queue. Names follow the platform's selectors.

#include <memory>
#include <vector>

#include "platform/foundation/NSError.h"
#include "platform/systemextensions/OSSystemExtensionError.h"
#include "platform/systemextensions/OSSystemExtensionProperties.h"

class OSSystemExtensionRequest;

class OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;

  // request:actionForReplacingExtension:withExtension: (installed, new).
  virtual OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest& request,
                                                                         const OSSystemExtensionProperties& existing,
                                                                         const OSSystemExtensionProperties& ext) = 0;
  // requestNeedsUserApproval:
  virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
  // request:didFinishWithResult:
  virtual void didFinishWithResult(const OSSystemExtensionRequest& request, OSSystemExtensionRequestResult result) = 0;
  // request:didFailWithError:
  virtual void didFailWithError(const OSSystemExtensionRequest& request, const NSError& error) = 0;
  // request:foundProperties:, only in answer to a properties request.
  virtual void foundProperties(const OSSystemExtensionRequest& request,
                               const std::vector<OSSystemExtensionProperties>& properties) {
    (void)request;
    (void)properties;
  }
};
