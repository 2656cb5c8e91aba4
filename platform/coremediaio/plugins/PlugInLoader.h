#pragma once
// What the camera system does inside each camera-using process: find the
// plug-in bundles in the plug-ins folder, load each one's library, ask its
// factory for the plug-in type, query the plug-in interface, initialise it
// and keep what it publishes. A bundle that cannot be used is skipped with a
// message saying why.

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/coremediaio/plugins/LoadedPlugIn.h"
#include "platform/coremediaio/plugins/RunLoopThread.h"

namespace cmio {

// A camera a loaded plug-in publishes: its device and first stream.
struct PlugInCamera {
  LoadedPlugIn* plugIn = nullptr;  // borrowed from the loader
  CMIOObjectID device = 0;
  CMIOObjectID stream = 0;
  std::string name;
};

class PlugInLoader {
 public:
  PlugInLoader();
  // Tears every plug-in down, then stops the control thread.
  ~PlugInLoader();
  PlugInLoader(const PlugInLoader&) = delete;
  PlugInLoader& operator=(const PlugInLoader&) = delete;

  // VELMO_PLATFORM_PLUGINS_DIR, else "<per-user platform folder>/PlugIns".
  static std::string plugInsFolder();
  // The system-wide plug-ins folder the package installs beside the
  // frameworks (<frameworks>/../PlugIns), found wherever it was unpacked.
  static std::string systemPlugInsFolder();
  // The folders searched, in order: plugInsFolder(), then systemPlugInsFolder().
  static std::vector<std::string> plugInsFolders();

  // Loads the bundles of every folder of plugInsFolders() that exists; a
  // bundle whose name an earlier folder had already is not loaded again, so
  // a user's own copy of a plug-in takes the place of the system's.
  void loadPlugInsFolders();
  // The same over the given folders, in order.
  void loadFolders(const std::vector<std::string>& folders);

  // Loads every "*.plugin" bundle in `folder`, in name order. Bundles loaded
  // before (by path) are not loaded twice.
  void loadFolder(const std::string& folder);
  // Loads one bundle; false (with a message) when it is skipped.
  bool loadBundle(const std::string& bundlePath);

  const std::vector<std::unique_ptr<LoadedPlugIn>>& plugIns() const { return plugIns_; }
  // Why bundles were skipped, one line each.
  const std::vector<std::string>& messages() const { return messages_; }

  // Every published device with its first stream and name.
  std::vector<PlugInCamera> cameras() const;

 private:
  // The "*.plugin" bundles of `folder`, in name order.
  static std::vector<std::string> bundlesIn(const std::string& folder, std::error_code& error);
  bool skip(const std::string& bundlePath, const std::string& why);
  // False, with a message, for a folder another user owns or may write to.
  bool trustedFolder(const std::string& folder);

  // Declared first so it outlives the plug-ins, which call through it.
  RunLoopThread control_;
  // Object ids of this camera system, the same in every run: below 0x100
  // are the system object and its kin.
  std::atomic<CMIOObjectID> ids_{0x100};
  std::vector<std::unique_ptr<LoadedPlugIn>> plugIns_;  // the thread that owns the loader
  std::vector<std::string> messages_;
};

}  // namespace cmio
