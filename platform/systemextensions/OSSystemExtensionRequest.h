#pragma once
// One request to the system-extension service: activate, deactivate, or ask
// for the properties of the extension with a bundle identifier. Its delegate
// hears the outcome on the delivery queue. The manager holds a submitted
// request until it has finished or failed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/dispatch/dispatch.h"
#include "platform/systemextensions/OSSystemExtensionRequestDelegate.h"

class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
 public:
  enum class Kind { activation, deactivation, properties };

  static std::shared_ptr<OSSystemExtensionRequest> activationRequestForExtension(std::string identifier,
                                                                                 dispatch_queue_t queue);
  static std::shared_ptr<OSSystemExtensionRequest> deactivationRequestForExtension(std::string identifier,
                                                                                   dispatch_queue_t queue);
  static std::shared_ptr<OSSystemExtensionRequest> propertiesRequestForExtension(std::string identifier,
                                                                                 dispatch_queue_t queue);

  const std::string& identifier() const { return identifier_; }
  Kind kind() const { return kind_; }

  // Borrowed, as the platform's weak delegate: it must outlive the request.
  void setDelegate(OSSystemExtensionRequestDelegate* delegate);
  OSSystemExtensionRequestDelegate* delegate() const;

  // What the service reports, from any thread; each reaches the delegate on
  // the delivery queue. A request hears at most one finish or failure; later
  // reports are dropped.
  void deliverReplacementQuestion(OSSystemExtensionProperties existing, OSSystemExtensionProperties ext,
                                  std::function<void(OSSystemExtensionReplacementAction)> answer);
  void deliverNeedsUserApproval();
  void deliverFinished(OSSystemExtensionRequestResult result);
  void deliverFailure(NSError error);
  void deliverProperties(std::vector<OSSystemExtensionProperties> properties);

 private:
  OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch_queue_t queue);
  // True for the first finish or failure only.
  bool claimEnd();

  const Kind kind_;
  const std::string identifier_;
  const dispatch_queue_t queue_;
  mutable velmo::Mutex lock_;
  OSSystemExtensionRequestDelegate* delegate_ GUARDED_BY(lock_) = nullptr;
  bool ended_ GUARDED_BY(lock_) = false;
};
