#pragma once
// Consumers whose link to the node fails because they want a format the
// node does not offer. PipeWire agrees a format on a link from the formats
// both ends list; when there is none, the link goes into its error state
// and the consumer, never told, waits for frames for ever (GStreamer's
// pipewiresrc sits in PAUSED). This unit watches the links whose output is
// the node; for one that fails so, it reads the formats the consumer's port
// lists, logs one line naming them and what the node offers, and sends the
// consumer's node an error through its client, as the session manager does
// for a consumer it cannot link, so that the consumer fails with that text.
//
// It lives on the connection's graph core (PipeWireConnection::graphCore),
// not the streams' one.
//
// Threads: made, used and destroyed under the loop lock; every callback runs
// on PipeWire's thread loop, and all its state is the loop's.

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmo::pipewire {

class RefusedLinks {
 public:
  using Log = std::function<void(const std::string&)>;
  // `nodeId` is the node's id once it is known (negative until then);
  // `offered` says what the node offers now, for the messages.
  RefusedLinks(pw_core* core, std::function<std::int64_t()> nodeId, std::function<std::string()> offered, Log log);
  ~RefusedLinks();
  RefusedLinks(const RefusedLinks&) = delete;
  RefusedLinks& operator=(const RefusedLinks&) = delete;

  // How many consumers were told so far.
  std::size_t refused() const { return refused_; }

 private:
  struct Link {
    RefusedLinks* owner = nullptr;
    std::uint32_t id = 0;
    std::uint32_t inputNode = 0;
    std::uint32_t inputPort = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pw_proxy* port = nullptr;  // the consumer's port, while its formats are read
    spa_hook portListener{};
    std::vector<std::string> asked;  // the formats it lists
    std::string error;               // PipeWire's reason
    int syncSeq = -1;                // the sync that ends the reading
    bool failed = false;
  };

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onLinkInfo(void* data, const struct pw_link_info* info);
  static void onPortParam(void* data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                          const struct spa_pod* param);
  static void onDone(void* data, std::uint32_t id, int seq);

  void failed(Link& link, const char* error);
  void tell(Link& link);
  void forget(Link& link);

  pw_core* const core_;
  const std::function<std::int64_t()> nodeId_;
  const std::function<std::string()> offered_;
  const Log log_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  spa_hook coreListener_{};
  std::map<std::uint32_t, std::uint32_t> clientOfNode_;   // node id -> its client's id
  std::map<std::uint32_t, std::unique_ptr<Link>> links_;  // from the node, by link id
  std::size_t refused_ = 0;
};

// A format param of a consumer's port, in words: "raw RGB", "raw YUY2
// 320x240", "MJPG": its format and its size when it gives one size only.
std::string describeFormatParam(const struct spa_pod* param);

}  // namespace velmo::pipewire
