/*
 * Opens a PipeWire capture stream on its own thread loop and hoards the buffers delivered to it.
 * The constructor sets everything up under the loop's lock; process() then takes buffers and
 * publishes its counts through atomics for the test's thread.
 */
#include "tests/tools/velmo-pipewire/KeepingConsumer.h"

#include <spa/param/video/format-utils.h>

namespace velmo::test {

KeepingConsumer::KeepingConsumer(const std::string& node, int framesPerSecond) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("keeping-consumer", nullptr);
  pw_thread_loop_lock(loop_);
  pw_thread_loop_start(loop_);
  // Static because the stream keeps a pointer to this table beyond the constructor.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = [](void* data) { static_cast<KeepingConsumer*>(data)->process(); };
    return e;
  }();
  stream_ =
      pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "velmo keeping consumer",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, node.c_str(), nullptr),
                           &events, this);
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_UYVY;
  info.size = SPA_RECTANGLE(1280, 720);
  info.framerate = SPA_FRACTION(static_cast<std::uint32_t>(framesPerSecond), 1);
  const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // RT_PROCESS runs process() on the data thread, outside the loop's lock.
  pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  pw_thread_loop_unlock(loop_);
}

KeepingConsumer::~KeepingConsumer() {
  pw_thread_loop_lock(loop_);
  pw_stream_destroy(stream_);
  // Unlocked before stopping, since the stop joins a thread that needs this lock to finish.
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  pw_thread_loop_destroy(loop_);
}

void KeepingConsumer::process() {
  // Nothing is queued back, so a pool of 4 buffers yields 4 frames, then null.
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
    frames_.fetch_add(1);
    kept_.insert(buffer);
  }
  keptCount_.store(static_cast<int>(kept_.size()));
}

}  // namespace velmo::test
