/*
 * Notices when a consumer's link to the node fails for want of a common format, and tells both the
 * log and that consumer which formats were asked for and which are offered. Registry events feed
 * two tables, one of the node's links and one from node id to client id. An error on a link that
 * has no format yet starts a query of the consumer port's formats, closed by a core sync. The
 * answers gather in the link's record, and the done event with the matching sequence number turns
 * them into the log line and the error sent to the client. A link removed before that event
 * arrives is not reported.
 */
#include "tools/velmo-pipewire/RefusedLinks.h"

#include <spa/debug/types.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmo::pipewire {

namespace {

// A missing dictionary or key gives SPA_ID_INVALID, which callers test for; a value without digits
// reads as 0.
std::uint32_t idProp(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : SPA_ID_INVALID;
}

// The values a property offers: one, or those of its choice (its default
// first, and for an enum again among the alternatives, so skipped).
const spa_pod* valuesOf(const spa_pod_object* object, std::uint32_t key, std::uint32_t* count, std::uint32_t* choice) {
  // The result points into the object's own memory, so it is good only as long as the param is.
  // When the property is missing, count and choice stay untouched, which is why callers set them
  // to 0 first.
  const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, key);
  if (!prop) return nullptr;
  return spa_pod_get_values(&prop->value, count, choice);
}

}  // namespace

// Turns one format param into short text for the message. A raw format whose enum holds UYVY
// (default), UYVY, YUY2 and whose size is fixed at 640 by 480 becomes "raw UYVY/YUY2 640x480": the
// loop starts at index 1, so the default is not read twice. Types without a known name are shown
// by number.
std::string describeFormatParam(const spa_pod* param) {
  if (!param || !spa_pod_is_object(param)) return "a format that cannot be read";
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return "a format that cannot be read";
  const char* type = spa_debug_type_find_short_name(spa_type_media_type, mediaType);
  const char* subtype = spa_debug_type_find_short_name(spa_type_media_subtype, mediaSubtype);
  std::string text;
  if (mediaType != SPA_MEDIA_TYPE_video) {
    if (type) {
      text = type;
    } else {
      text = "media type ";
      text += std::to_string(mediaType);
    }
  } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
    text = "MJPG";
  } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
    text = "raw";
    std::uint32_t count = 0, choice = 0;
    if (const spa_pod* values = valuesOf(object, SPA_FORMAT_VIDEO_format, &count, &choice);
        values && spa_pod_is_id(values)) {
      const auto* ids = static_cast<const std::uint32_t*>(SPA_POD_BODY_CONST(values));
      std::vector<std::string> names;
      // An enum lists its default before its alternatives.
      for (std::uint32_t i = (choice == SPA_CHOICE_Enum && count > 1) ? 1 : 0; i < count; ++i) {
        const char* name = spa_debug_type_find_short_name(spa_type_video_format, ids[i]);
        std::string item;
        if (name) {
          item = name;
        } else {
          item = "format ";
          item += std::to_string(ids[i]);
        }
        // A name already listed is skipped, so the names keep the order in which the consumer
        // first gave them.
        if (std::find(names.begin(), names.end(), item) == names.end()) names.push_back(item);
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        text += i == 0 ? ' ' : '/';
        text += names[i];
      }
    }
  } else {
    text = std::string("video ") + (subtype ? subtype : std::to_string(mediaSubtype));
  }
  // Only a single fixed size is written. A range or list of sizes is left out, so formats that
  // differ only there get the same text and are listed once.
  std::uint32_t count = 0, choice = 0;
  if (const spa_pod* size = valuesOf(object, SPA_FORMAT_VIDEO_size, &count, &choice);
      size && choice == SPA_CHOICE_None && spa_pod_is_rectangle(size)) {
    const auto* rectangle = static_cast<const spa_rectangle*>(SPA_POD_BODY_CONST(size));
    // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string&&`
    // for an overlapping copy (-Wrestrict), which it is not.
    text += ' ';
    text += std::to_string(rectangle->width);
    text += 'x';
    text += std::to_string(rectangle->height);
  }
  return text;
}

// The core is borrowed and must outlive this object, whose destructor unhooks from it. Without a
// registry no link is ever seen, and the destructor skips that part.
RefusedLinks::RefusedLinks(pw_core* core, std::function<std::int64_t()> nodeId, std::function<std::string()> offered,
                           Log log)
    : core_(core), nodeId_(std::move(nodeId)), offered_(std::move(offered)), log_(std::move(log)) {
  // Static because the listener keeps a pointer to the table, not a copy; events left null are not
  // delivered.
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &RefusedLinks::onGlobal;
    e.global_remove = &RefusedLinks::onGlobalRemove;
    return e;
  }();
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &RefusedLinks::onDone;
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_) pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
}

RefusedLinks::~RefusedLinks() {
  // Each link's hooks lie inside its record, so they are removed before the record is freed.
  for (auto& [id, link] : links_) forget(*link);
  links_.clear();
  spa_hook_remove(&coreListener_);
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
}

// Also used on a link whose port was already dropped after its report: the null checks and resets
// make a second pass harmless.
void RefusedLinks::forget(Link& link) {
  if (link.port) {
    spa_hook_remove(&link.portListener);
    pw_proxy_destroy(link.port);
    link.port = nullptr;
  }
  if (link.proxy) {
    spa_hook_remove(&link.listener);
    pw_proxy_destroy(link.proxy);
    link.proxy = nullptr;
  }
}

void RefusedLinks::onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                            std::uint32_t /*version*/, const spa_dict* props) {
  auto* self = static_cast<RefusedLinks*>(data);
  // Kept for the nodes of all clients, as a failed link names just its input node while the error
  // has to go to the client that owns it.
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    if (const std::uint32_t client = idProp(props, PW_KEY_CLIENT_ID); client != SPA_ID_INVALID) {
      self->clientOfNode_[id] = client;
    }
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
  const std::int64_t node = self->nodeId_();
  // The sign is tested first: -1 cast to 32 bits equals SPA_ID_INVALID, and would match a link
  // that names no output node.
  if (node < 0 || idProp(props, PW_KEY_LINK_OUTPUT_NODE) != static_cast<std::uint32_t>(node)) return;
  auto link = std::make_unique<Link>();
  link->owner = self;
  link->id = id;
  link->inputNode = idProp(props, PW_KEY_LINK_INPUT_NODE);
  link->inputPort = idProp(props, PW_KEY_LINK_INPUT_PORT);
  link->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
  if (!link->proxy) return;
  static const pw_link_events linkEvents = [] {
    pw_link_events e{};
    e.version = PW_VERSION_LINK_EVENTS;
    e.info = &RefusedLinks::onLinkInfo;
    return e;
  }();
  // The listener gets the record's address, which stays the same when the unique_ptr moves into
  // the map.
  pw_link_add_listener(reinterpret_cast<pw_link*>(link->proxy), &link->listener, &linkEvents, link.get());
  self->links_[id] = std::move(link);
}

void RefusedLinks::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<RefusedLinks*>(data);
  // The event carries only an id, not its type, so both tables are tried.
  self->clientOfNode_.erase(id);
  if (const auto it = self->links_.find(id); it != self->links_.end()) {
    self->forget(*it->second);
    self->links_.erase(it);
  }
}

void RefusedLinks::onLinkInfo(void* data, const pw_link_info* info) {
  auto* link = static_cast<Link*>(data);
  // A link that cannot agree a format fails as it negotiates: a failure
  // after it had one (its format set) is another matter.
  if (!info || info->state != PW_LINK_STATE_ERROR || link->failed || info->format) return;
  link->owner->failed(*link, info->error);
}

void RefusedLinks::failed(Link& link, const char* error) {
  // Set before anything is requested, so further error events on this link do not start a second
  // query.
  link.failed = true;
  link.error = error ? error : "unknown error";
  // The consumer's formats, read from its port; the sync after the request
  // marks the end of its answers.
  if (link.inputPort != SPA_ID_INVALID) {
    link.port =
        static_cast<pw_proxy*>(pw_registry_bind(registry_, link.inputPort, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
  }
  if (link.port) {
    static const pw_port_events portEvents = [] {
      pw_port_events e{};
      e.version = PW_VERSION_PORT_EVENTS;
      e.param = &RefusedLinks::onPortParam;
      return e;
    }();
    pw_port_add_listener(reinterpret_cast<pw_port*>(link.port), &link.portListener, &portEvents, &link);
    pw_port_enum_params(reinterpret_cast<pw_port*>(link.port), 0, SPA_PARAM_EnumFormat, 0, 64, nullptr);
  }
  // Sent even when the port is unknown or could not be bound: the report then still comes, with no
  // formats listed.
  link.syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
}

void RefusedLinks::onPortParam(void* data, int /*seq*/, std::uint32_t id, std::uint32_t /*index*/,
                               std::uint32_t /*next*/, const spa_pod* param) {
  auto* link = static_cast<Link*>(data);
  if (id != SPA_PARAM_EnumFormat) return;
  std::string text = describeFormatParam(param);
  if (std::find(link->asked.begin(), link->asked.end(), text) == link->asked.end()) link->asked.push_back(text);
}

// Done events for syncs made by others on this core arrive here too, hence the match by sequence
// number. The number is cleared so a link is told once; tell() must not erase from links_, which
// is being walked.
void RefusedLinks::onDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<RefusedLinks*>(data);
  if (id != PW_ID_CORE) return;
  for (auto& [linkId, link] : self->links_) {
    if (link->syncSeq == seq) {
      link->syncSeq = -1;
      self->tell(*link);
    }
  }
}

// The port is dropped as its answers are complete, while the link's own proxy stays until the
// registry removes the link.
void RefusedLinks::tell(Link& link) {
  if (link.port) {
    spa_hook_remove(&link.portListener);
    pw_proxy_destroy(link.port);
    link.port = nullptr;
  }
  std::string asked;
  for (std::size_t i = 0; i < link.asked.size(); ++i) asked += (i == 0 ? "" : ", ") + link.asked[i];
  if (asked.empty()) asked = "formats it did not list";
  const std::string message =
      "the camera offers no format the consumer asked for (" + asked + "); it offers " + offered_();
  log_("consumer node " + std::to_string(link.inputNode) + " cannot be linked: " + message +
       " (PipeWire: " + link.error + ")");
  // Counted before the client is looked up, so a refusal whose client is unknown or cannot be
  // bound is still logged and counted.
  ++refused_;
  const auto client = clientOfNode_.find(link.inputNode);
  if (client == clientOfNode_.end()) return;
  auto* proxy = static_cast<pw_client*>(
      pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
  if (!proxy) return;
  // Delivered to that client as an error on its node: its stream fails.
  pw_client_error(proxy, link.inputNode, -EINVAL, message.c_str());
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

}  // namespace velmo::pipewire
