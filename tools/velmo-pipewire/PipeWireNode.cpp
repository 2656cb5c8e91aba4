#include "tools/velmo-pipewire/PipeWireNode.h"

#include <spa/buffer/meta.h>
#include <cerrno>
#include <cstring>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "tools/velmo-camera/PixelBufferLock.h"
#include "tools/velmo-pipewire/UyvyConversion.h"

namespace velmo::pipewire {

namespace {

constexpr int kMinBuffers = 2;
constexpr int kDefaultBuffers = 4;
constexpr int kMaxBuffers = 8;

spa_video_info_raw formatOf(const CameraDescription& camera) {
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_UYVY;
  info.size = SPA_RECTANGLE(static_cast<std::uint32_t>(camera.width), static_cast<std::uint32_t>(camera.height));
  info.framerate = SPA_FRACTION(static_cast<std::uint32_t>(camera.framesPerSecond), 1);
  return info;
}

}  // namespace

PipeWireNode::PipeWireNode(PipeWireConnection& connection, Settings settings, ConsumersHandler onConsumers,
                           BridgeCounters& counters, Log log)
    : connection_(connection),
      settings_(std::move(settings)),
      onConsumers_(std::move(onConsumers)),
      counters_(counters),
      log_(std::move(log)),
      stride_(2 * static_cast<std::size_t>(settings_.camera.width)),
      frameBytes_(stride_ * static_cast<std::size_t>(settings_.camera.height)) {}

std::unique_ptr<PipeWireNode> PipeWireNode::create(PipeWireConnection& connection, Settings settings,
                                                  ConsumersHandler onConsumers, BridgeCounters& counters, Log log,
                                                  std::string* error) {
  if (const auto& camera = settings.camera; camera.width <= 0 || camera.height <= 0 || camera.width % 2 != 0 || camera.framesPerSecond <= 0) {
    *error = "the camera's format (" + std::to_string(camera.width) + " x " + std::to_string(camera.height) + " at " +
             std::to_string(camera.framesPerSecond) + " fps) cannot be published";
    return nullptr;
  }
  std::unique_ptr<PipeWireNode> node(
      new PipeWireNode(connection, std::move(settings), std::move(onConsumers), counters, std::move(log)));
  const CameraDescription& camera = node->settings_.camera;
  const std::string period = "1/" + std::to_string(camera.framesPerSecond);
  PipeWireConnection::LoopLock lock(connection);
  pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
      PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, node->settings_.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
      camera.name.c_str(), PW_KEY_NODE_NICK, camera.name.c_str(), PW_KEY_MEDIA_NAME, camera.name.c_str(),
      PW_KEY_NODE_RATE, period.c_str(), PW_KEY_NODE_MAX_LATENCY, period.c_str(), nullptr);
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
    e.process = &PipeWireNode::onProcess;
    return e;
  }();
  pw_stream_add_listener(node->stream_, &node->listener_, &events, node.get());

  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_video_info_raw info = formatOf(camera);
  const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int connected = pw_stream_connect(
      node->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) {
    *error = std::string("cannot publish the node: ") + std::strerror(-connected);
    return nullptr;
  }
  return node;
}

PipeWireNode::~PipeWireNode() {
  if (!stream_) return;
  PipeWireConnection::LoopLock lock(connection_);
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
  {
    MutexLock guard(pendingLock_);
    if (pending_) counters_.replaced.fetch_add(1, std::memory_order_relaxed);
    pending_ = std::move(picture);
  }
  PipeWireConnection::LoopLock lock(connection_);
  if (pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
}

void PipeWireNode::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireNode*>(data);
  if (state == PW_STREAM_STATE_ERROR) self->log_(std::string("the node failed: ") + (error ? error : "unknown error"));
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    const std::uint32_t id = pw_stream_get_node_id(self->stream_);
    if (id != PW_ID_ANY) self->nodeId_.store(id);
  }
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (self->streaming_.exchange(streaming) != streaming) self->onConsumers_(streaming);
}

void PipeWireNode::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireNode*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0 || info.format != SPA_VIDEO_FORMAT_UYVY) {
    self->log_("a consumer asked for a format other than UYVY");
    return;
  }
  // Whole frames in one block of shared memory each; the consumer says how
  // many it wants to hold, within bounds.
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kDefaultBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(self->frameBytes_)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(self->stride_)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(self->stream_, params, 2);
}

void PipeWireNode::onProcess(void* data) { static_cast<PipeWireNode*>(data)->process(); }

void PipeWireNode::process() {
  std::optional<CameraPicture> picture;
  {
    MutexLock guard(pendingLock_);
    picture.swap(pending_);
  }
  if (!picture) return;
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (!buffer) {
    counters_.noBuffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  spa_buffer* spa = buffer->buffer;
  spa_data& block = spa->datas[0];
  if (!block.data || block.maxsize < frameBytes_ || !fill(*picture, static_cast<std::uint8_t*>(block.data),
                                                         block.maxsize, stride_)) {
    // Give the buffer back empty: PipeWire's consumers skip it.
    block.chunk->offset = 0;
    block.chunk->size = 0;
    block.chunk->stride = static_cast<std::int32_t>(stride_);
    block.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    pw_stream_queue_buffer(stream_, buffer);
    return;
  }
  block.chunk->offset = 0;
  block.chunk->size = static_cast<std::uint32_t>(frameBytes_);
  block.chunk->stride = static_cast<std::int32_t>(stride_);
  block.chunk->flags = SPA_CHUNK_FLAG_NONE;
  if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = static_cast<std::int64_t>(picture->hostTimeNanos);
    header->dts_offset = 0;
    header->seq = sequence_++;
  }
  pw_stream_queue_buffer(stream_, buffer);
  counters_.delivered.fetch_add(1, std::memory_order_relaxed);
}

bool PipeWireNode::fill(const CameraPicture& picture, std::uint8_t* memory, std::size_t size, std::size_t stride) {
  const int width = settings_.camera.width;
  const int height = settings_.camera.height;
  const bool live = picture.pixelFormat == kCVPixelFormatType_422YpCbCr8;
  const bool card = picture.pixelFormat == kCVPixelFormatType_32BGRA || picture.pixelFormat == kCVPixelFormatType_32ARGB;
  const std::size_t perPixel = live ? 2 : 4;
  camera::PixelBufferLock lock(picture.pixelBuffer.get());
  const auto bytes = lock.bytes();
  const bool fits = (live || card) && picture.width == width && picture.height == height &&
                    picture.bytesPerRow >= perPixel * static_cast<std::size_t>(width) &&
                    picture.bytesPerRow * static_cast<std::size_t>(height - 1) + perPixel * static_cast<std::size_t>(width) <=
                        bytes.size() &&
                    stride * static_cast<std::size_t>(height) <= size;
  if (!fits) {
    if (counters_.unfit.fetch_add(1, std::memory_order_relaxed) == 0) {
      log_("the camera sent a picture that the node's format cannot show (" + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) + "); such pictures are skipped");
    }
    return false;
  }
  if (live) {
    copyUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride);
    counters_.frameCopies.fetch_add(1, std::memory_order_relaxed);
    counters_.live.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (picture.pixelFormat == kCVPixelFormatType_32BGRA) {
      bgraToUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride);
    } else {
      argbToUyvy(bytes.data(), picture.bytesPerRow, width, height, memory, stride);
    }
    counters_.cards.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace velmo::pipewire
