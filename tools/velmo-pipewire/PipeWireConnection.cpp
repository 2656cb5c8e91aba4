#include "tools/velmo-pipewire/PipeWireConnection.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmo::pipewire {

namespace {
void initialisePipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Making a context and connecting it reads the user's name and host
// (getpwuid and friends, which are not thread-safe): two bridges that
// connect at once, as both cameras' do at start, take turns.
std::mutex& connectLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(const std::string& remote, BrokenHandler onBroken,
                                                                std::string* error) {
  initialisePipeWireOnce();
  std::lock_guard turn(connectLock());
  std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection(std::move(onBroken)));
  // Thread names say whose CPU time is whose (top -H, the benchmark).
  connection->loop_ = pw_thread_loop_new("pw-thread-loop", nullptr);
  if (!connection->loop_) {
    *error = std::string("cannot make PipeWire's thread loop: ") + std::strerror(errno);
    return nullptr;
  }
  connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_), nullptr, 0);
  if (!connection->context_) {
    *error = std::string("cannot make a PipeWire context: ") + std::strerror(errno);
    return nullptr;
  }
  if (pw_thread_loop_start(connection->loop_) != 0) {
    *error = "cannot start PipeWire's thread loop";
    return nullptr;
  }
  if (pw_data_loop* data = pw_context_get_data_loop(connection->context_)) {
    if (spa_thread* thread = pw_data_loop_get_thread(data)) {
      pthread_setname_np(reinterpret_cast<pthread_t>(thread), "pw-data-loop");
    }
  }
  LoopLock lock(*connection);
  pw_properties* properties = nullptr;
  if (!remote.empty()) properties = pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
  connection->core_ = pw_context_connect(connection->context_, properties, 0);
  if (!connection->core_) {
    *error = std::string("cannot reach the PipeWire daemon") + (remote.empty() ? "" : " \"" + remote + "\"") + ": " +
             std::strerror(errno) + " (is PipeWire running, and XDG_RUNTIME_DIR set?)";
    return nullptr;
  }
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireConnection::onCoreError;
    return e;
  }();
  pw_core_add_listener(connection->core_, &connection->coreListener_, &events, connection.get());
  // The graph's links, on a connection of their own: with a registry on the
  // streams' core, PipeWire 0.3.65's daemon refuses the buffers a node
  // allocates ("invalid memory type"). Without it, nodes only lose the
  // count of their consumers.
  pw_properties* registryProperties = nullptr;
  if (!remote.empty()) registryProperties = pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
  connection->registryCore_ = pw_context_connect(connection->context_, registryProperties, 0);
  if (connection->registryCore_) {
    connection->registry_ = pw_core_get_registry(connection->registryCore_, PW_VERSION_REGISTRY, 0);
  }
  if (connection->registry_) {
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &PipeWireConnection::onGlobal;
      e.global_remove = &PipeWireConnection::onGlobalRemove;
      return e;
    }();
    pw_registry_add_listener(connection->registry_, &connection->registryListener_, &registryEvents, connection.get());
  }
  return connection;
}

std::size_t PipeWireConnection::linksFrom(std::uint32_t nodeId) const {
  std::size_t count = 0;
  for (const auto& [link, output] : linkOutputs_) count += output == nodeId;
  return count;
}

void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                                  std::uint32_t /*version*/, const spa_dict* props) {
  if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props) return;
  const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
  if (!output) return;
  auto* self = static_cast<PipeWireConnection*>(data);
  self->linkOutputs_[id] = static_cast<std::uint32_t>(std::strtoul(output, nullptr, 10));
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
  static_cast<PipeWireConnection*>(data)->linkOutputs_.erase(id);
}

PipeWireConnection::~PipeWireConnection() {
  if (loop_) pw_thread_loop_stop(loop_);
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (registryCore_) pw_core_disconnect(registryCore_);
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

void PipeWireConnection::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
  auto* self = static_cast<PipeWireConnection*>(data);
  // Errors of single objects (a stream's) are the objects' business; the
  // core's own error means the connection is over.
  if (id != PW_ID_CORE) return;
  // One break can bring several core errors; the exchange lets only the first through to the
  // handler.
  if (self->broken_.exchange(true)) return;
  std::string why = res == -EPIPE ? "the PipeWire daemon went away"
                                  : std::string("PipeWire: ") + (message ? message : std::strerror(-res));
  if (self->onBroken_) self->onBroken_(why);
}

}  // namespace velmo::pipewire
