#pragma once
// The host's working half: it finds the camera extension inside the
// application bundle, has the system-extension service activate it, answers
// the service's callbacks, makes screen-capture camera devices visible once
// the request has finished, and ends the application five seconds after a
// completed activation. Main thread only: every call arrives on the main
// queue.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSBundle.h"
#include "platform/systemextensions/OSSystemExtensionRequestDelegate.h"

class DriverInstaller : public OSSystemExtensionRequestDelegate {
 public:
  // The one installer, made on first use.
  static DriverInstaller& shared();

  // Submits the activation request for the application's extension and returns.
  void installDriver();
  // Schedules the application's exit five seconds from now.
  void getNotiification();
  // Allows screen-capture camera devices for this process.
  void makeDevicesVisible();

  OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest& request,
                                                                 const OSSystemExtensionProperties& existing,
                                                                 const OSSystemExtensionProperties& ext) override;
  void requestNeedsUserApproval(const OSSystemExtensionRequest& request) override;
  void didFinishWithResult(const OSSystemExtensionRequest& request, OSSystemExtensionRequestResult result) override;
  void didFailWithError(const OSSystemExtensionRequest& request, const NSError& error) override;
  void foundProperties(const OSSystemExtensionRequest& request,
                       const std::vector<OSSystemExtensionProperties>& properties) override;

  // The name the installer reports for itself: module, point, class.
  static std::string className();

  // Tests only: look for the extension in the bundle at `path` instead of the
  // main bundle (nothing: the main bundle again).
  static void setMainBundlePathForTesting(std::optional<std::string> path);

 private:
  DriverInstaller() = default;
  // The first entry of Contents/Library/SystemExtensions as a bundle; stops
  // the application when there is none.
  static NSBundle extensionBundle();
};
