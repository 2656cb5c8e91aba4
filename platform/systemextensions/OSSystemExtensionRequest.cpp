/*
 * Carries the service's reports to the delegate on the request's queue. Each deliver method queues
 * a block that holds a shared reference to the request and looks up the delegate only when it
 * runs, so a delegate set or cleared before then counts. Finish, failure and properties reports
 * first claim the request's single end and, once the delegate has heard, tell the manager to let
 * go; the replacement question and the approval notice leave the request open.
 */
#include "platform/systemextensions/OSSystemExtensionRequest.h"

#include "platform/systemextensions/OSSystemExtensionManager.h"

// A null queue falls back to the main queue, so the deliver methods need no check of their own.
OSSystemExtensionRequest::OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch_queue_t queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(queue ? std::move(queue) : dispatch_get_main_queue()) {}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequestForExtension(
    std::string identifier, dispatch_queue_t queue) {
  // The constructor is private, so make_shared cannot reach it. The request must be owned by a
  // shared_ptr, as the deliver methods call shared_from_this.
  return std::shared_ptr<OSSystemExtensionRequest>(
      new OSSystemExtensionRequest(Kind::activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequestForExtension(
    std::string identifier, dispatch_queue_t queue) {
  return std::shared_ptr<OSSystemExtensionRequest>(
      new OSSystemExtensionRequest(Kind::deactivation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::propertiesRequestForExtension(
    std::string identifier, dispatch_queue_t queue) {
  return std::shared_ptr<OSSystemExtensionRequest>(
      new OSSystemExtensionRequest(Kind::properties, std::move(identifier), std::move(queue)));
}

void OSSystemExtensionRequest::setDelegate(OSSystemExtensionRequestDelegate* delegate) {
  velmo::MutexLock guard(lock_);
  delegate_ = delegate;
}

// The lock is released on return, so a callback runs without it and may itself call setDelegate.
OSSystemExtensionRequestDelegate* OSSystemExtensionRequest::delegate() const {
  velmo::MutexLock guard(lock_);
  return delegate_;
}

// Test and set happen under one lock: if a finish and a failure arrive together from two threads,
// one gets true and the other is dropped. The order of claiming decides, not the order on the
// queue.
bool OSSystemExtensionRequest::claimEnd() {
  velmo::MutexLock guard(lock_);
  if (ended_) return false;
  ended_ = true;
  return true;
}

void OSSystemExtensionRequest::deliverReplacementQuestion(
    OSSystemExtensionProperties existing, OSSystemExtensionProperties ext,
    std::function<void(OSSystemExtensionReplacementAction)> answer) {
  dispatch_async(queue_, [self = shared_from_this(), existing = std::move(existing), ext = std::move(ext),
                          answer = std::move(answer)] {
    // Without a delegate nobody agreed to replace anything.
    OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionCancel;
    if (auto* target = self->delegate()) action = target->actionForReplacingExtension(*self, existing, ext);
    // Called with or without a delegate, so the asker gets a reply either way. The function must
    // not be empty, as calling an empty std::function throws.
    answer(action);
  });
}

void OSSystemExtensionRequest::deliverNeedsUserApproval() {
  dispatch_async(queue_, [self = shared_from_this()] {
    if (auto* target = self->delegate()) target->requestNeedsUserApproval(*self);
  });
}

void OSSystemExtensionRequest::deliverFinished(OSSystemExtensionRequestResult result) {
  if (!claimEnd()) return;
  dispatch_async(queue_, [self = shared_from_this(), result] {
    if (auto* target = self->delegate()) target->didFinishWithResult(*self, result);
    // Comes after the callback, so the request still counts as active while the delegate hears the
    // result. It runs without a delegate too; otherwise the manager would hold the request for
    // good.
    OSSystemExtensionManager::sharedManager().requestEnded(self);
  });
}

void OSSystemExtensionRequest::deliverFailure(NSError error) {
  if (!claimEnd()) return;
  dispatch_async(queue_, [self = shared_from_this(), error = std::move(error)] {
    if (auto* target = self->delegate()) target->didFailWithError(*self, error);
    OSSystemExtensionManager::sharedManager().requestEnded(self);
  });
}

void OSSystemExtensionRequest::deliverProperties(std::vector<OSSystemExtensionProperties> properties) {
  // Properties count as an end in themselves: a finish or failure reported afterwards is dropped,
  // and an empty list still reaches the delegate.
  if (!claimEnd()) return;
  dispatch_async(queue_, [self = shared_from_this(), properties = std::move(properties)] {
    if (auto* target = self->delegate()) target->foundProperties(*self, properties);
    OSSystemExtensionManager::sharedManager().requestEnded(self);
  });
}
