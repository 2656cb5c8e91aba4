#pragma once
// One connection to the PipeWire daemon: a thread loop (PipeWire's own
// thread, which runs every PipeWire callback), a context and a core. It
// notices when the daemon goes away; it does not reconnect by itself, its
// owner makes a new one. It follows the graph's links, as the registry
// tells them, so that a node knows how many consumers it has.
//
// PipeWire objects may be touched from other threads only with the loop
// locked (LoopLock).

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmo::pipewire {

class PipeWireConnection {
 public:
  // Called on PipeWire's thread once the daemon is gone or refused us.
  using BrokenHandler = std::function<void(const std::string& why)>;

  // Starts the thread loop and connects; nothing (with the reason) when no
  // daemon answers. `remote` names the daemon's socket, empty for the default.
  static std::unique_ptr<PipeWireConnection> connect(const std::string& remote, BrokenHandler onBroken,
                                                     std::string* error);
  // Stops the thread loop, then destroys the core and the context.
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  bool broken() const { return broken_.load(); }
  // Under the loop lock: the links whose output is the node `nodeId`.
  std::size_t linksFrom(std::uint32_t nodeId) const;
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  // The connection that watches the graph (none when it could not be made).
  // Anything that binds the graph's objects belongs here, never on core():
  // PipeWire 0.3.65 then hands a consumer the node's buffers before the
  // node has given their memory ("invalid memory type 4" in the daemon's
  // log, zero-length buffers for the consumer).
  pw_core* graphCore() const { return registryCore_; }

  class LoopLock {
   public:
    explicit LoopLock(const PipeWireConnection& connection) : loop_(connection.loop_) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

 private:
  explicit PipeWireConnection(BrokenHandler onBroken) : onBroken_(std::move(onBroken)) {}
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);

  BrokenHandler onBroken_;
  std::atomic<bool> broken_{false};
  // Created and destroyed by the owner's thread; used under the loop lock.
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  pw_core* registryCore_ = nullptr;  // the registry's own connection
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<std::uint32_t, std::uint32_t> linkOutputs_;  // link id -> its output node; the loop's
};

}  // namespace velmo::pipewire
