/*
 * Keeps a process-wide table from plug-in reference to the host that answers its calls, with one
 * lock around each attach, detach and lookup.
 */
#include "platform/coremediaio/PlugInHost.h"

#include <map>

#include "common/Mutex.h"

namespace {

// Guards the routes from plug-in references to their hosts; any thread.
velmo::Mutex& routesLock() {
  static velmo::Mutex lock;
  return lock;
}
std::map<CMIOHardwarePlugInRef, PlugInHost*>& routes() REQUIRES(routesLock()) {
  static std::map<CMIOHardwarePlugInRef, PlugInHost*> table;
  return table;
}

}  // namespace

void PlugInHost::attach(CMIOHardwarePlugInRef plugIn, PlugInHost* host) {
  velmo::MutexLock guard(routesLock());
  routes()[plugIn] = host;
}

void PlugInHost::detach(CMIOHardwarePlugInRef plugIn, PlugInHost* host) {
  velmo::MutexLock guard(routesLock());
  auto found = routes().find(plugIn);
  // Erased only while this host is still the one routed, so a replaced host that detaches late
  // leaves its successor in place.
  if (found != routes().end() && found->second == host) routes().erase(found);
}

PlugInHost* PlugInHost::find(CMIOHardwarePlugInRef plugIn) {
  velmo::MutexLock guard(routesLock());
  auto found = routes().find(plugIn);
  return found == routes().end() ? nullptr : found->second;
}
