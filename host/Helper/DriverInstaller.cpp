/*
 * Asks the system to activate the camera extension found inside the application's own bundle and
 * reacts to the answers. installDriver finds the bundle, submits a request with this object as its
 * delegate and returns; the outcome arrives later through the delegate methods on the main queue.
 * A completed request schedules the end of the process, while a failure is only reported. The
 * single shared instance is never freed, so the delegate stays valid for as long as a request may
 * call it.
 */
#include "host/Helper/DriverInstaller.h"

#include <cstdlib>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "host/Log.h"
#include "host/ProcessExit.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSURL.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/OSSystemExtensionRequest.h"

namespace {

constexpr const char* kExtensionsFolder = "Contents/Library/SystemExtensions";
// Five seconds, in the nanoseconds dispatch_time expects.
constexpr std::int64_t kExitDelayNanos = 5 * NSEC_PER_SEC;

// Main thread only, as everything of the installer.
std::optional<std::string> mainBundlePathOverride;

// Nothing to activate: the application cannot go on.
[[noreturn]] void fatalStop(const std::string& message) {
  os::write(os::standardError(), "Fatal error: " + message + "\n");
  // Ends the process without running atexit handlers or static destructors, so the message has to
  // be written before it.
  std::_Exit(EXIT_FAILURE);
}

// The column of a call site, where the compiler can tell it (clang 14 with
// this standard library has no <source_location>); the record does not show it.
#if defined(__cpp_lib_source_location)
#define VELMO_CALL_COLUMN static_cast<int>(std::source_location::current().column())
#elif defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
// A macro and not a function, so that the column is taken where it is used and not inside a
// helper.
#define VELMO_CALL_COLUMN __builtin_COLUMN()
#else
#define VELMO_CALL_COLUMN 0
#endif

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

DriverInstaller& DriverInstaller::shared() {
  // Never destroyed: the service's callbacks may still arrive during exit.
  static auto* installer = new DriverInstaller();
  return *installer;
}

std::string DriverInstaller::className() { return "VelmoRoomDevice.DriverInstaller"; }

// Passing nullopt brings back the real main bundle's path.
void DriverInstaller::setMainBundlePathForTesting(std::optional<std::string> path) {
  mainBundlePathOverride = std::move(path);
}

// Uses the first entry of the extensions folder, so with several entries the choice depends on the
// order of the listing. An unreadable folder, an empty one or an entry that is no bundle ends the
// process. Callers therefore always get a bundle, though it may lack an identifier.
NSBundle DriverInstaller::extensionBundle() {
  const NSURL mainURL = NSURL::fileURLWithPath(mainBundlePathOverride.value_or(NSBundle::mainBundle().bundlePath()));
  const NSURL folder = mainURL.URLByAppendingPathComponent(kExtensionsFolder);
  NSError error;
  // Hidden files are skipped so that something like .DS_Store is not taken for the extension.
  const auto entries =
      NSFileManager::defaultManager().contentsOfDirectoryAtURL(folder, NSDirectoryEnumerationSkipsHiddenFiles, &error);
  // fatalStop does not return, which is what allows `entries` to be dereferenced below.
  if (!entries) fatalStop("Error in reading " + error.localizedDescription);
  if (entries->empty()) fatalStop(" No url found");
  auto bundle = NSBundle::bundleWithPath(entries->front().path());
  if (!bundle) fatalStop("Bunmdle not found");
  return *bundle;
}

void DriverInstaller::installDriver() {
  const std::string name = className();
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: installDriver start", name.c_str());
  const auto identifier = extensionBundle().bundleIdentifier();
  // Unlike a missing bundle, a missing identifier is only logged. No request is submitted, so no
  // delegate call follows and the process keeps running.
  if (!identifier) {
    os_log(OS_LOG_DEFAULT, "VelmoQuill %s: installDriver failed in finding bundle identifier", name.c_str());
    return;
  }
  // The main queue is given for the delegate calls, which keeps the installer on the main thread.
  auto request = OSSystemExtensionRequest::activationRequestForExtension(*identifier, dispatch_get_main_queue());
  // Set before the request is submitted, so that no answer can come while there is no delegate.
  request->setDelegate(this);
  OSSystemExtensionManager::sharedManager().submitRequest(request);
  os::print("hkagjhagdfhj");
  // Marks the end of submitting, not of installing; the result is logged in didFinishWithResult or
  // didFailWithError.
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: installDriver end", name.c_str());
}

// The versions are reported but not compared, so an installed 2.0 is replaced by a 1.9 in the
// application as well.
OSSystemExtensionReplacementAction DriverInstaller::actionForReplacingExtension(
    const OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
    const OSSystemExtensionProperties& ext) {
  (void)request;
  os::print("Replace Extension version " + existing.bundleShortVersion + " with " + ext.bundleShortVersion);
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: Replace Extension version %s with %s", className().c_str(),
         existing.bundleShortVersion.c_str(), ext.bundleShortVersion.c_str());
  // Whatever the versions: the application's copy is the one to run.
  return OSSystemExtensionReplacementActionReplace;
}

// Nothing is scheduled here: the application stays up while the user decides, and the request
// later finishes or fails through the methods below.
void DriverInstaller::requestNeedsUserApproval(const OSSystemExtensionRequest& request) {
  (void)request;
  os::print("Extension need user ap[proval");
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s:Extension need user ap[proval", className().c_str());
}

void DriverInstaller::didFinishWithResult(const OSSystemExtensionRequest& request,
                                          OSSystemExtensionRequestResult result) {
  (void)request;
  // A long suits both std::to_string and the %ld of the log calls.
  const long number = static_cast<long>(result);
  os::print("request finished withresult: " + std::to_string(number));
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s:request finished withresult: %ld", className().c_str(), number);
  // Only a completed activation leads to the exit. Another result, such as one that takes effect
  // after a restart, leaves the application running. The exit is merely queued, so
  // makeDevicesVisible still runs before it.
  if (result == OSSystemExtensionRequestCompleted) getNotiification();
  makeDevicesVisible();
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s:request finished withresult: %ld end", className().c_str(), number);
}

// Reports to standard output, the system log and the log file, then returns: there is no retry and
// no exit, and the devices are not made visible.
void DriverInstaller::didFailWithError(const OSSystemExtensionRequest& request, const NSError& error) {
  (void)request;
  const std::string name = className();
  os::print("request failed: " + error.localizedDescription);
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: request failed: %s", name.c_str(), error.description().c_str());
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: request failed: %s", name.c_str(), error.localizedDescription.c_str());
  Log::writeLogToFile("VelmoQuill " + name + ": request failed: " + error.localizedDescription, "[‼️]", __FILE__,
                      __LINE__, VELMO_CALL_COLUMN, "request(_:didFailWithError:)");
}

// Only prints what it is given: the count, three values for each record, then the first record's
// enabled flag once more. Two records make eight prints, none makes just "0".
void DriverInstaller::foundProperties(const OSSystemExtensionRequest& request,
                                      const std::vector<OSSystemExtensionProperties>& properties) {
  (void)request;
  os::print(std::to_string(properties.size()));
  for (const auto& record : properties) {
    os::print(flag(record.isEnabled));
    os::print(record.bundleIdentifier);
    os::print(record.bundleShortVersion);
  }
  // An empty list has no first record to report.
  if (!properties.empty()) os::print(flag(properties.front().isEnabled));
}

void DriverInstaller::getNotiification() {
  os::print("get notiifcation");
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: get notiifcation", className().c_str());
  // Returns at once; the exit runs from the main queue about five seconds later, so the main
  // thread must still be serving that queue. The block captures nothing and does not depend on the
  // installer.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kExitDelayNanos), dispatch_get_main_queue(),
                 [] { host::exitProcess(0); });
}
