#include "platform/coremediaio/PlugInHost.h"

#include <map>
#include <mutex>

namespace {

// Guards the routes from plug-in references to their hosts; any thread.
std::mutex& routesLock() {
  static std::mutex lock;
  return lock;
}
std::map<CMIOHardwarePlugInRef, PlugInHost*>& routes() {
  static std::map<CMIOHardwarePlugInRef, PlugInHost*> table;
  return table;
}

}  // namespace

void PlugInHost::attach(CMIOHardwarePlugInRef plugIn, PlugInHost* host) {
  std::lock_guard guard(routesLock());
  routes()[plugIn] = host;
}

void PlugInHost::detach(CMIOHardwarePlugInRef plugIn, PlugInHost* host) {
  std::lock_guard guard(routesLock());
  auto found = routes().find(plugIn);
  if (found != routes().end() && found->second == host) routes().erase(found);
}

PlugInHost* PlugInHost::find(CMIOHardwarePlugInRef plugIn) {
  std::lock_guard guard(routesLock());
  auto found = routes().find(plugIn);
  return found == routes().end() ? nullptr : found->second;
}
