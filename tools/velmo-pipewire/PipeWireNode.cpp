#include "tools/velmo-pipewire/PipeWireNode.h"

#include <fcntl.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/camera-client/PixelBufferLock.h"
#include "tools/velmo-pipewire/UyvyConversion.h"

namespace velmo::pipewire {

namespace {

// Own buffers, for cards and for frames that must be copied: as many as a
// consumer may hold pictures (holdLimit_) at 30 frames per second, so that
// one that keeps every buffer it gets still leaves the others the full rate
// of the plug-in's camera. The first ones made are own, so that a consumer
// that takes fewer buffers than offered still gets some for cards.
constexpr int kOwnBuffers = 8;
constexpr std::size_t kOwnFirst = 2;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 16;

// The formats the node offers, as PipeWire's params: the one place that
// turns the modes into PipeWire's terms, and back.
spa_video_format spaFormatOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::uyvy:
      return SPA_VIDEO_FORMAT_UYVY;
    case PixelFormat::yuy2:
      return SPA_VIDEO_FORMAT_YUY2;
    case PixelFormat::nv12:
      return SPA_VIDEO_FORMAT_NV12;
    case PixelFormat::i420:
      return SPA_VIDEO_FORMAT_I420;
    case PixelFormat::mjpg:
      break;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

const spa_pod* formatParam(spa_pod_builder& builder, const VideoMode& mode) {
  const spa_rectangle size = SPA_RECTANGLE(mode.width, mode.height);
  const spa_fraction rate = SPA_FRACTION(mode.fps, 1);
  if (mode.format == PixelFormat::mjpg) {
    spa_video_info_mjpg info{};
    info.size = size;
    info.framerate = rate;
    return spa_format_video_mjpg_build(&builder, SPA_PARAM_EnumFormat, &info);
  }
  spa_video_info_raw info{};
  info.format = spaFormatOf(mode.format);
  info.size = size;
  info.framerate = rate;
  return spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

// What a consumer asked for, in the terms of the modes: its format (none
// for one the node has no name for) and size and rate, and its description.
struct Request {
  std::optional<PixelFormat> format;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 0;  // 0: no whole rate given
  std::string text;
};

std::string sizeAndRate(std::uint32_t width, std::uint32_t height, const spa_fraction& rate) {
  std::string text = std::to_string(width) + "x" + std::to_string(height);
  if (rate.denom == 1) return text + " at " + std::to_string(rate.num) + " fps";
  return text + " at " + std::to_string(rate.num) + "/" + std::to_string(rate.denom) + " fps";
}

std::uint32_t wholeRate(const spa_fraction& rate) {
  return rate.denom != 0 && rate.num % rate.denom == 0 ? rate.num / rate.denom : 0;
}

Request requestOf(const spa_pod* param) {
  Request request;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) {
    request.text = "a format that cannot be read";
    return request;
  }
  if (mediaType != SPA_MEDIA_TYPE_video) {
    const char* type = spa_debug_type_find_short_name(spa_type_media_type, mediaType);
    request.text = std::string("media type ") + (type ? type : std::to_string(mediaType).c_str());
    return request;
  }
  if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      request.text = "a raw video format that cannot be read";
      return request;
    }
    for (const PixelFormat format : {PixelFormat::uyvy, PixelFormat::yuy2, PixelFormat::nv12, PixelFormat::i420}) {
      if (spaFormatOf(format) == info.format) request.format = format;
    }
    const char* name = spa_debug_type_find_short_name(spa_type_video_format, info.format);
    request.width = info.size.width;
    request.height = info.size.height;
    request.fps = wholeRate(info.framerate);
    request.text = std::string("raw ") + (name ? name : "format " + std::to_string(info.format)) + " " +
                   sizeAndRate(info.size.width, info.size.height, info.framerate);
    return request;
  }
  if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
    spa_video_info_mjpg info{};
    if (spa_format_video_mjpg_parse(param, &info) < 0) {
      request.text = "an MJPG format that cannot be read";
      return request;
    }
    request.format = PixelFormat::mjpg;
    request.width = info.size.width;
    request.height = info.size.height;
    request.fps = wholeRate(info.framerate);
    request.text = "MJPG " + sizeAndRate(info.size.width, info.size.height, info.framerate);
    return request;
  }
  const char* subtype = spa_debug_type_find_short_name(spa_type_media_subtype, mediaSubtype);
  request.text = std::string("video ") + (subtype ? subtype : std::to_string(mediaSubtype).c_str());
  return request;
}

// The modes of a camera: all of them for the size the conversions start
// from, else only the camera's own.
std::vector<VideoMode> modesOf(const VideoMode& native) {
  if (native.width == kCameraWidth && native.height == kCameraHeight) {
    auto modes = offeredModes(native.fps);
    if (!modes.empty() && modes.front() == native) return modes;
  }
  return {native};
}

}  // namespace

PipeWireNode::Slot::~Slot() {
  // Only own buffers are mapped here; slots on the camera's memory keep `mapped` null.
  if (mapped) ::munmap(mapped, size);
}

PipeWireNode::PipeWireNode(PipeWireConnection& connection, Settings settings, ConsumersHandler onConsumers,
                           FormatHandler onFormat, BridgeCounters& counters, Log log)
    : connection_(connection),
      settings_(std::move(settings)),
      onConsumers_(std::move(onConsumers)),
      onFormat_(std::move(onFormat)),
      counters_(counters),
      log_(std::move(log)),
      stride_(2 * static_cast<std::size_t>(settings_.camera.width)),
      frameBytes_(stride_ * static_cast<std::size_t>(settings_.camera.height)),
      native_{PixelFormat::uyvy, static_cast<std::uint32_t>(settings_.camera.width),
              static_cast<std::uint32_t>(settings_.camera.height),
              static_cast<std::uint32_t>(settings_.camera.framesPerSecond)},
      modes_(modesOf(native_)),
      holdLimit_(std::max<std::uint64_t>(4, static_cast<std::uint64_t>(settings_.camera.framesPerSecond) / 4)) {}

std::unique_ptr<PipeWireNode> PipeWireNode::create(PipeWireConnection& connection, Settings settings,
                                                   ConsumersHandler onConsumers, FormatHandler onFormat,
                                                   BridgeCounters& counters, Log log, std::string* error) {
  if (const auto& camera = settings.camera;
      camera.width <= 0 || camera.height <= 0 || camera.width % 2 != 0 || camera.framesPerSecond <= 0) {
    *error = "the camera's format (" + std::to_string(camera.width) + " x " + std::to_string(camera.height) + " at " +
             std::to_string(camera.framesPerSecond) + " fps) cannot be published";
    return nullptr;
  }
  std::unique_ptr<PipeWireNode> node(new PipeWireNode(connection, std::move(settings), std::move(onConsumers),
                                                      std::move(onFormat), counters, std::move(log)));
  const CameraDescription& camera = node->settings_.camera;
  const std::string period = "1/" + std::to_string(camera.framesPerSecond);
  PipeWireConnection::LoopLock lock(connection);
  pw_properties* properties =
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
                        PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, node->settings_.nodeName.c_str(),
                        PW_KEY_NODE_DESCRIPTION, camera.name.c_str(), PW_KEY_NODE_NICK, camera.name.c_str(),
                        PW_KEY_MEDIA_NAME, camera.name.c_str(), PW_KEY_NODE_RATE, period.c_str(),
                        PW_KEY_NODE_MAX_LATENCY, period.c_str(), nullptr);
  if (node->settings_.priority > 0) {
    pw_properties_set(properties, PW_KEY_PRIORITY_SESSION, std::to_string(node->settings_.priority).c_str());
  }
  node->stream_ = pw_stream_new(connection.core(), camera.name.c_str(), properties);
  if (!node->stream_) {
    *error = std::string("cannot make a PipeWire stream: ") + std::strerror(errno);
    return nullptr;
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireNode::onStateChanged;
    e.param_changed = &PipeWireNode::onParamChanged;
    e.add_buffer = &PipeWireNode::onAddBuffer;
    e.remove_buffer = &PipeWireNode::onRemoveBuffer;
    return e;
  }();
  pw_stream_add_listener(node->stream_, &node->listener_, &events, node.get());

  std::vector<std::uint8_t> storage;
  std::vector<const spa_pod*> params = node->formatParams(storage);
  if (params.empty()) {
    *error = "cannot describe the node's formats to PipeWire";
    return nullptr;
  }
  const int connected =
      pw_stream_connect(node->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                                     // Sent within the cycle its queueing starts, not one cycle later.
                                                     PW_STREAM_FLAG_RT_PROCESS),
                        params.data(), static_cast<std::uint32_t>(params.size()));
  if (connected < 0) {
    *error = std::string("cannot publish the node: ") + std::strerror(-connected);
    return nullptr;
  }
  PipeWireNode* self = node.get();
  if (pw_core* graph = connection.graphCore()) {
    node->refusedLinks_ = std::make_unique<RefusedLinks>(
        graph, [self] { return self->nodeId_.load(); }, [self] { return self->offeredNow(); }, self->log_);
  }
  return node;
}

PipeWireNode::~PipeWireNode() {
  if (!stream_) return;
  PipeWireConnection::LoopLock lock(connection_);
  // A format callback waiting for surfaces is on the loop thread's stack:
  // it must be over before the stream goes.
  going_ = true;
  while (waiting_) {
    pw_thread_loop_signal(connection_.loop(), false);
    pw_thread_loop_wait(connection_.loop());
  }
  refusedLinks_.reset();
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
}

std::optional<std::uint32_t> PipeWireNode::nodeId() const {
  const auto id = nodeId_.load();
  if (id < 0) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

void PipeWireNode::present(CameraPicture picture) {
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  // The loop lock first, as on PipeWire's thread loop: buffers are not
  // reallocated while a picture goes into one.
  PipeWireConnection::LoopLock lock(connection_);
  MutexLock guard(slotsLock_);
  ++pictures_;
  reclaim();
  // Queueing the buffer starts the cycle that sends it (see queue()).
  prepare(std::move(picture));
}

void PipeWireNode::cameraStopped() {
  PipeWireConnection::LoopLock lock(connection_);
  // Only with nobody streaming: a consumer may still read what the stream
  // handed it last (the state flickers through paused as consumers come).
  if (streaming_.load()) return;
  pw_stream_flush(stream_, false);
  MutexLock guard(slotsLock_);
  takeFreed();
}

// Replaces the list of surfaces that the next updateBuffers() offers; buffers already made are not
// touched. The descriptors are checked before the loop lock is taken, so PipeWire's thread is not
// held up by it.
void PipeWireNode::surfacesTold(std::vector<cmio::UniqueFd> surfaces) {
  std::vector<std::pair<SurfaceIdentity, cmio::UniqueFd>> usable;
  for (auto& fd : surfaces) {
    // Only memory that holds a whole frame and cannot shrink under a
    // consumer's mapping.
    struct stat status {};
    // F_GET_SEALS fails on a bad descriptor and on memory that cannot carry seals, and the
    // negative result rules both out.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (!fd || ::fstat(fd.get(), &status) != 0 || seals < 0 || !(seals & F_SEAL_SHRINK) ||
        static_cast<std::uint64_t>(status.st_size) < frameBytes_) {
      continue;
    }
    const SurfaceIdentity identity{status.st_dev, status.st_ino};
    // The same memory told twice would otherwise back two buffers, and a consumer could be reading
    // one while the camera's picture arrives in the other.
    if (std::any_of(usable.begin(), usable.end(), [&](const auto& u) { return u.first == identity; })) continue;
    usable.emplace_back(identity, std::move(fd));
  }
  PipeWireConnection::LoopLock lock(connection_);
  // Even an empty list is stored: told_ then has a value, which ends the wait in awaitSurfaces()
  // and means that frames are copied.
  told_ = std::move(usable);
  pw_thread_loop_signal(connection_.loop(), false);
}

// Runs in a callback on the loop thread, with the loop lock held. Each timed wait gives up the
// lock so that surfacesTold() or the destructor can get in. Because `until` is a fixed point in
// time, a wake-up for some other reason does not lengthen the wait.
void PipeWireNode::awaitSurfaces() {
  if (!settings_.awaitSurfaces || !settings_.adoptSurfaces || told_) return;
  timespec until{};
  pw_thread_loop_get_time(connection_.loop(), &until,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.surfaceWait).count());
  waiting_ = true;
  while (!told_ && !going_) {
    if (pw_thread_loop_timed_wait_full(connection_.loop(), &until) == -ETIMEDOUT) break;
  }
  waiting_ = false;
  // The destructor waits for waiting_ to become false and needs this signal to look again.
  if (going_) pw_thread_loop_signal(connection_.loop(), false);
  if (!told_ && !going_) {
    log_("the camera told no surfaces in time: live frames are copied");
    // An empty list rather than none, so that later negotiations do not wait the full time again.
    // If the camera tells its surfaces after all, surfacesTold() replaces it for the next
    // negotiation.
    told_.emplace();
  }
}

void PipeWireNode::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireNode*>(data);
  if (state == PW_STREAM_STATE_ERROR) self->log_(std::string("the node failed: ") + (error ? error : "unknown error"));
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    const std::uint32_t id = pw_stream_get_node_id(self->stream_);
    if (id != PW_ID_ANY) self->nodeId_.store(id);
  }
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (self->streaming_.exchange(streaming) == streaming) return;
  if (!streaming) {
    MutexLock guard(self->slotsLock_);
    self->releaseAll();
  }
  self->onConsumers_(streaming);
}

std::vector<const spa_pod*> PipeWireNode::formatParams(std::vector<std::uint8_t>& storage) const {
  // Each mode a fixed format of its own: a consumer's choice is then one of
  // them, never a mix PipeWire made up within a range.
  storage.assign(256 * modes_.size(), 0);
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
  std::vector<const spa_pod*> params;
  for (const VideoMode& mode : modes_) {
    const spa_pod* param = formatParam(builder, mode);
    if (!param) return {};
    params.push_back(param);
  }
  return params;
}

std::optional<VideoMode> PipeWireNode::mode() {
  PipeWireConnection::LoopLock lock(connection_);
  MutexLock guard(slotsLock_);
  return mode_;
}

std::string PipeWireNode::offeredSummary() const {
  // Each format, size and rate once, in the order of the modes.
  std::vector<std::string> formats, sizes, rates;
  const auto add = [](std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
  };
  for (const VideoMode& mode : modes_) {
    add(formats, std::string(formatName(mode.format)));
    add(sizes, std::to_string(mode.width) + "x" + std::to_string(mode.height));
    add(rates, std::to_string(mode.fps));
  }
  const auto join = [](const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += i + 1 == list.size() ? " and " : ", ";
      text += list[i];
    }
    return text;
  };
  return join(formats) + " at " + join(sizes) + ", at " + join(rates) + " fps";
}

std::string PipeWireNode::offeredNow() {
  {
    MutexLock guard(slotsLock_);
    if (mode_ && streaming_.load()) return describe(*mode_) + ", the format another consumer streams now";
  }
  return offeredSummary();
}

std::optional<VideoMode> PipeWireNode::chosenMode(const spa_pod* format) {
  const Request request = requestOf(format);
  if (request.format) {
    for (const VideoMode& mode : modes_) {
      // A format without a whole rate takes the camera's.
      if (mode.format == *request.format && mode.width == request.width && mode.height == request.height &&
          (mode.fps == request.fps || (request.fps == 0 && mode.fps == native_.fps))) {
        return mode;
      }
    }
  }
  log_("a consumer asked for " + request.text + ", which the node does not offer; it offers " + offeredSummary());
  return std::nullopt;
}

bool PipeWireNode::useMode(const VideoMode& mode) {
  std::unique_ptr<FrameConverter> converter;
  if (mode != native_) {
    std::string why;
    converter = FrameConverter::create(mode, &why);
    if (!converter) {
      log_("cannot send " + describe(mode) + ": " + why);
      return false;
    }
  }
  const FrameLayout layout = frameLayout(mode);
  MutexLock guard(slotsLock_);
  mode_ = mode;
  converter_ = std::move(converter);
  bufferBytes_ = layout.frameSize;
  bufferStride_ = layout.planeCount > 0 ? layout.planes[0].stride : 0;
  every_ = std::max<std::uint64_t>(1, native_.fps / std::max<std::uint32_t>(1, mode.fps));
  phase_ = 0;
  if (converter_) {
    cardScratch_.resize(frameBytes_);
  } else {
    cardScratch_.clear();
    cardScratch_.shrink_to_fit();
  }
  return true;
}

void PipeWireNode::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireNode*>(data);
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    // The format cleared: the converter goes with it.
    MutexLock guard(self->slotsLock_);
    self->mode_.reset();
    self->converter_.reset();
    return;
  }
  const auto mode = self->chosenMode(param);
  if (!mode || !self->useMode(*mode)) {
    // The link that set it fails at once, so that its consumer sees an
    // error instead of waiting for frames that never come; the node stays
    // for the others.
    MutexLock guard(self->slotsLock_);
    self->mode_.reset();
    self->converter_.reset();
    pw_stream_update_params(self->stream_, nullptr, 0);
    return;
  }
  if (self->onFormat_) self->onFormat_();
  // Only the camera's own mode hands out its surfaces.
  if (*mode == self->native_) self->awaitSurfaces();
  if (self->going_) return;
  self->updateBuffers();
}

void PipeWireNode::updateBuffers() {
  int count = kOwnBuffers;
  std::size_t size = 0, stride = 0;
  {
    MutexLock guard(slotsLock_);
    allocated_ = 0;
    toldUsed_ = 0;
    allocating_.clear();
    size = bufferBytes_;
    stride = bufferStride_;
    if (told_ && settings_.adoptSurfaces && !converter_) {
      for (const auto& [surface, fd] : *told_) allocating_.emplace_back(surface, cmio::UniqueFd::duplicate(fd.get()));
    }
    count += static_cast<int>(allocating_.size());
  }
  // Whole frames in one block of shared memory each, the planes of one at
  // their layout's offsets in it.
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(count, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_blocks,
                                 SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(size)),
                                 SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(stride)),
                                 SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(stream_, params, 2);
  counters_.bufferSets.fetch_add(1, std::memory_order_relaxed);
  if (streaming_.load()) counters_.renegotiations.fetch_add(1, std::memory_order_relaxed);
}

void PipeWireNode::onAddBuffer(void* data, pw_buffer* buffer) { static_cast<PipeWireNode*>(data)->addBuffer(buffer); }

void PipeWireNode::onRemoveBuffer(void* data, pw_buffer* buffer) {
  static_cast<PipeWireNode*>(data)->removeBuffer(buffer);
}

void PipeWireNode::addBuffer(pw_buffer* buffer) {
  MutexLock guard(slotsLock_);
  auto slot = std::make_unique<Slot>();
  spa_data& block = buffer->buffer->datas[0];
  const bool ownFirst = allocated_++ < kOwnFirst;
  if (!ownFirst && toldUsed_ < allocating_.size()) {
    auto& [surface, fd] = allocating_[toldUsed_++];
    slot->memory = cmio::UniqueFd::duplicate(fd.get());
    slot->surface = surface;
    slot->size = frameBytes_;
    // The camera's memory is sealed against new writable mappings: read only.
    block.flags = SPA_DATA_FLAG_READABLE;
  } else {
    slot->memory = cmio::UniqueFd(::memfd_create("velmo-pipewire", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    slot->size = bufferBytes_;
    if (slot->memory && slot->size > 0 && ::ftruncate(slot->memory.get(), static_cast<off_t>(slot->size)) == 0 &&
        ::fcntl(slot->memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
      void* mapped = ::mmap(nullptr, slot->size, PROT_READ | PROT_WRITE, MAP_SHARED, slot->memory.get(), 0);
      if (mapped != MAP_FAILED) slot->mapped = static_cast<std::uint8_t*>(mapped);
    }
    if (!slot->mapped) {
      log_(std::string("cannot make a buffer's shared memory: ") + std::strerror(errno));
      slot->size = 0;
    }
    block.flags = SPA_DATA_FLAG_READWRITE;
  }
  block.type = SPA_DATA_MemFd;
  block.fd = slot->memory.get();
  block.mapoffset = 0;
  block.maxsize = static_cast<std::uint32_t>(slot->memory ? slot->size : 0);
  block.data = slot->mapped;
  slot->busy =
      static_cast<spa_meta_busy*>(spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
  buffer->user_data = slot.get();
  slots_[buffer] = std::move(slot);
}

void PipeWireNode::removeBuffer(pw_buffer* buffer) {
  std::unique_ptr<Slot> gone;
  {
    MutexLock guard(slotsLock_);
    const auto it = slots_.find(buffer);
    if (it == slots_.end()) return;
    gone = std::move(it->second);
    slots_.erase(it);
  }
  // The picture it held goes back to the camera here, outside the lock.
}

void PipeWireNode::reclaim() {
  mendCounts();
  takeFreed();
  // Every own buffer held, so that no picture could go anywhere but into
  // its own surface, while another consumer waits: those kept past the hold
  // limit are the node's again. A consumer alone that falls behind is left
  // its buffers: it reads whole pictures, fewer of them.
  const bool ownFree = std::any_of(slots_.begin(), slots_.end(), [](const auto& entry) {
    return entry.second->free && !entry.second->surface && entry.second->memory;
  });
  const auto id = nodeId_.load();
  if (!ownFree && id >= 0 && connection_.linksFrom(static_cast<std::uint32_t>(id)) > 1 && takeBackStale()) {
    takeFreed();
  }
}

void PipeWireNode::mendCounts() {
  // A free buffer is the node's alone: its count is the one its dequeueing
  // gave it, lowered only by a consumer giving back what it never had. A
  // queued one below zero was given back by somebody who did not hold it.
  // pw-v4l2, as its reader starts streaming, gives back every buffer once,
  // held ones among them: when every free buffer (two at least, so that it
  // is that wave and not the odd buffer given back as another closes) was
  // lowered, so was every queued one, and those are raised again; else only
  // the counts below zero are mended.
  std::int64_t waves = -1;  // the fewest times a free buffer was lowered
  std::size_t freeSlots = 0;
  for (auto& [buffer, slot] : slots_) {
    if (!slot->busy) continue;
    std::atomic_ref<std::uint32_t> count(slot->busy->count);
    if (slot->free) {
      // Set, not raised: the node's own hold stays one.
      const auto hits = std::int64_t{1} - static_cast<std::int32_t>(count.exchange(1));
      ++freeSlots;
      const std::int64_t lowered = std::max<std::int64_t>(hits, 0);
      waves = waves < 0 ? lowered : std::min(waves, lowered);
      if (hits > 0) counters_.overReturned.fetch_add(static_cast<std::uint64_t>(hits), std::memory_order_relaxed);
    }
  }
  if (freeSlots < 2) waves = 0;
  if (waves > 0) counters_.giveBackWaves.fetch_add(static_cast<std::uint64_t>(waves), std::memory_order_relaxed);
  for (auto& [buffer, slot] : slots_) {
    if (!slot->busy || slot->free) continue;
    std::atomic_ref<std::uint32_t> count(slot->busy->count);
    std::uint32_t seen = count.load();
    for (;;) {
      const auto mended = std::max<std::int64_t>(0, static_cast<std::int32_t>(seen) + waves);
      if (mended == static_cast<std::int32_t>(seen)) break;
      if (count.compare_exchange_weak(seen, static_cast<std::uint32_t>(mended))) {
        if (static_cast<std::int32_t>(seen) + waves < 0) {
          counters_.overReturned.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      }
    }
  }
}

bool PipeWireNode::takeBackStale() {
  bool taken = false;
  for (auto& [buffer, slot] : slots_) {
    if (!slot->busy || slot->free || pictures_ - slot->queuedAt < holdLimit_) continue;
    std::atomic_ref<std::uint32_t> count(slot->busy->count);
    for (std::uint32_t seen = count.load(); static_cast<std::int32_t>(seen) > 0;) {
      if (count.compare_exchange_weak(seen, 0)) {
        counters_.takenBack.fetch_add(1, std::memory_order_relaxed);
        taken = true;
        break;
      }
    }
  }
  return taken;
}

void PipeWireNode::takeFreed() {
  // PipeWire hands out the buffer it got back first; one that a consumer
  // still holds goes to the back of its queue with EBUSY, so every buffer
  // is tried once.
  std::size_t busy = 0;
  for (;;) {
    errno = 0;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) {
      if (errno == EBUSY && ++busy < slots_.size()) continue;
      break;
    }
    const auto it = slots_.find(buffer);
    if (it == slots_.end()) continue;
    it->second->free = true;
    it->second->freedAt = ++reclaimed_;
    it->second->held.reset();
  }
}

void PipeWireNode::releaseAll() {
  for (auto& [buffer, slot] : slots_) {
    if (!slot->busy || slot->free) continue;
    std::atomic_ref<std::uint32_t> count(slot->busy->count);
    if (static_cast<std::int32_t>(count.exchange(0)) > 0) counters_.leftHeld.fetch_add(1, std::memory_order_relaxed);
  }
  reclaim();
}

// An empty `surface` asks for an own buffer, and a set one for the buffer lying in exactly that
// memory. Of two free buffers stamped 5 and 8, the one stamped 5 is taken. Slots whose memory
// could not be made are passed over.
pw_buffer* PipeWireNode::freeBuffer(const std::optional<SurfaceIdentity>& surface) {
  // The one free the longest, as PipeWire itself would hand them out.
  pw_buffer* found = nullptr;
  for (auto& [buffer, slot] : slots_) {
    if (slot->free && slot->surface == surface && slot->memory &&
        (!found || slot->freedAt < slots_.at(found)->freedAt)) {
      found = buffer;
    }
  }
  return found;
}

void PipeWireNode::queue(pw_buffer* buffer, std::size_t stride, std::size_t size, std::uint64_t pts) {
  spa_buffer* spa = buffer->buffer;
  spa_data& block = spa->datas[0];
  block.chunk->offset = 0;
  block.chunk->size = static_cast<std::uint32_t>(size);
  block.chunk->stride = static_cast<std::int32_t>(stride);
  block.chunk->flags = SPA_CHUNK_FLAG_NONE;
  if (auto* header =
          static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = static_cast<std::int64_t>(pts);
    header->dts_offset = 0;
    header->seq = sequence_++;
  }
  Slot& slot = *slots_.at(buffer);
  if (slot.busy) {
    // The node's own hold, which queueing gives back: a consumer that gave
    // back more than it took may have cancelled it, and the buffer would
    // then read as free while the next consumer holds it.
    std::atomic_ref<std::uint32_t> count(slot.busy->count);
    for (std::uint32_t seen = count.load(); static_cast<std::int32_t>(seen) < 1;) {
      if (count.compare_exchange_weak(seen, 1)) {
        counters_.overReturned.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  slot.free = false;
  slot.queuedAt = pictures_;
  // A driving stream that has never called pw_stream_trigger_process starts
  // a cycle with each queued buffer. pw_stream_trigger_process would do the
  // same and, at the end of every cycle, wake PipeWire's thread loop to
  // report it done (trigger_done): one more thread woken per frame, for a
  // report nobody here reads.
  pw_stream_queue_buffer(stream_, buffer);
  counters_.delivered.fetch_add(1, std::memory_order_relaxed);
}

bool PipeWireNode::fits(const CameraPicture& picture, std::size_t available) const {
  const int width = settings_.camera.width;
  const int height = settings_.camera.height;
  const bool live = picture.pixelFormat == kCVPixelFormatType_422YpCbCr8;
  const bool card =
      picture.pixelFormat == kCVPixelFormatType_32BGRA || picture.pixelFormat == kCVPixelFormatType_32ARGB;
  const std::size_t perPixel = live ? 2 : 4;
  return (live || card) && picture.width == width && picture.height == height &&
         picture.bytesPerRow >= perPixel * static_cast<std::size_t>(width) &&
         picture.bytesPerRow * static_cast<std::size_t>(height - 1) + perPixel * static_cast<std::size_t>(width) <=
             available;
}

bool PipeWireNode::prepare(CameraPicture picture) {
  if (!mode_) return false;
  // A lower rate than the camera's: the first of every every_ pictures.
  if (phase_++ % every_ != 0) return false;
  if (converter_) return prepareConverted(picture);
  const bool live = picture.pixelFormat == kCVPixelFormatType_422YpCbCr8;
  if (live && settings_.adoptSurfaces && picture.surfaceIdentity && picture.bytesPerRow == stride_ &&
      picture.width == settings_.camera.width && picture.height == settings_.camera.height) {
    // A surface the camera put in place of a told one has no buffer over
    // it: such pictures are copied.
    if (const auto surface = picture.surfaceIdentity) {
      pw_buffer* buffer = freeBuffer(surface);
      if (buffer) {
        const std::uint64_t pts = picture.hostTimeNanos;
        slots_.at(buffer)->held = std::move(picture);
        queue(buffer, stride_, frameBytes_, pts);
        counters_.zeroCopy.fetch_add(1, std::memory_order_relaxed);
        counters_.live.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
    }
  }
  pw_buffer* buffer = freeBuffer(std::nullopt);
  if (!buffer) {
    counters_.noBuffer.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& slot = *slots_.at(buffer);
  if (!fill(picture, slot.mapped, slot.size)) return false;
  queue(buffer, stride_, frameBytes_, picture.hostTimeNanos);
  return true;
}

bool PipeWireNode::prepareConverted(const CameraPicture& picture) {
  pw_buffer* buffer = freeBuffer(std::nullopt);
  if (!buffer) {
    counters_.noBuffer.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& slot = *slots_.at(buffer);
  camera::PixelBufferLock lock(picture.pixelBuffer.get());
  const auto bytes = lock.bytes();
  if (!slot.mapped || !fits(picture, bytes.size())) {
    if (counters_.unfit.fetch_add(1, std::memory_order_relaxed) == 0) {
      log_("the camera sent a picture that the node's format cannot show (" + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) + "); such pictures are skipped");
    }
    return false;
  }
  const int width = settings_.camera.width;
  const int height = settings_.camera.height;
  const bool live = picture.pixelFormat == kCVPixelFormatType_422YpCbCr8;
  const std::uint8_t* uyvy = bytes.data();
  std::size_t bytesPerRow = picture.bytesPerRow;
  if (!live) {
    if (picture.pixelFormat == kCVPixelFormatType_32BGRA) {
      bgraToUyvy(bytes.data(), picture.bytesPerRow, width, height, cardScratch_.data(), stride_);
    } else {
      argbToUyvy(bytes.data(), picture.bytesPerRow, width, height, cardScratch_.data(), stride_);
    }
    uyvy = cardScratch_.data();
    bytesPerRow = stride_;
  }
  // The buffer is the node's until it is queued: a conversion that fails
  // half way leaves nothing a consumer sees.
  const std::size_t written = converter_->convert(uyvy, bytesPerRow, slot.mapped, slot.size);
  if (written == 0) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (const auto verdict = conversionLog_.admit(now); verdict.write) {
      if (verdict.heldBack > 0) log_(conversionLog_.heldBackLine(verdict.heldBack));
      log_("the node could not convert a picture into " + describe(converter_->mode()) + ": " +
           converter_->lastError() + "; it is dropped");
    }
    return false;
  }
  queue(buffer, bufferStride_, written, picture.hostTimeNanos);
  (live ? counters_.live : counters_.cards).fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool PipeWireNode::fill(const CameraPicture& picture, std::uint8_t* memory, std::size_t size) {
  const int width = settings_.camera.width;
  const int height = settings_.camera.height;
  // The pixel buffer stays locked until the function returns, so `bytes` is valid throughout the
  // copy or conversion.
  camera::PixelBufferLock lock(picture.pixelBuffer.get());
  const auto bytes = lock.bytes();
  if (!memory || size < frameBytes_ || !fits(picture, bytes.size())) {
    // fetch_add returns the earlier value, so only the first unfit picture is logged while later
    // ones are just counted.
    if (counters_.unfit.fetch_add(1, std::memory_order_relaxed) == 0) {
      log_("the camera sent a picture that the node's format cannot show (" + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) + "); such pictures are skipped");
    }
    return false;
  }
  if (picture.pixelFormat == kCVPixelFormatType_422YpCbCr8) {
    copyUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride_);
    counters_.frameCopies.fetch_add(1, std::memory_order_relaxed);
    // Counts the copies made while no frame has yet been handed over without one; after the first
    // such frame this counter stands still.
    if (counters_.zeroCopy.load(std::memory_order_relaxed) == 0) {
      counters_.copiesBeforeFirstZeroCopy.fetch_add(1, std::memory_order_relaxed);
    }
    counters_.live.fetch_add(1, std::memory_order_relaxed);
  } else if (picture.pixelFormat == kCVPixelFormatType_32BGRA) {
    bgraToUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride_);
    counters_.cards.fetch_add(1, std::memory_order_relaxed);
  } else {
    argbToUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride_);
    counters_.cards.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace velmo::pipewire
