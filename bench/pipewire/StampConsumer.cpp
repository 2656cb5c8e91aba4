/*
 * Receives a node's video through a PipeWire stream and measures how long each stamped frame took
 * to arrive. PipeWire's loop thread calls process(), which passes the mapped picture to
 * Latencies::add, while another thread may read or reset the results. The mutex guards the list of
 * samples, and the counters are atomic. The Latencies object is held by reference and must outlive
 * the consumer.
 */
#include "bench/pipewire/StampConsumer.h"

#include <spa/param/video/format-utils.h>

#include "bench/support/Measure.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::bench {

void Latencies::add(std::span<const std::uint8_t> frame, std::size_t stride, std::uint64_t arrival) {
  frames_.fetch_add(1);
  const auto stamp = velmo::camera::FrameStamp::decode2vuy(frame, 1280, stride);
  // A frame without a readable stamp, or stamped later than its arrival, counts only in frames_;
  // the unsigned subtraction below would wrap for the latter.
  if (!stamp || arrival < stamp->sendTimeNanos) return;
  stamped_.fetch_add(1);
  std::lock_guard guard(lock_);
  // Nanoseconds to milliseconds: a stamp of 1000000000 and an arrival of 1004500000 give 4.5.
  millis_.push_back(static_cast<double>(arrival - stamp->sendTimeNanos) / 1e6);
}

void Latencies::reset() {
  std::lock_guard guard(lock_);
  millis_.clear();
  frames_.store(0);
  stamped_.store(0);
}

std::vector<double> Latencies::take() {
  std::lock_guard guard(lock_);
  // Returns a copy; the samples stay until reset().
  return millis_;
}

StampConsumer::StampConsumer(const std::string& targetNode, Latencies& latencies) : latencies_(latencies) {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("bench-consumer", nullptr);
  // Holding the lock across the start keeps the loop thread from running callbacks before stream_
  // is set and connected.
  pw_thread_loop_lock(loop_);
  pw_thread_loop_start(loop_);
  // Static because the stream keeps a pointer to this table rather than a copy.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = [](void* data) { static_cast<StampConsumer*>(data)->process(); };
    return e;
  }();
  stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "velmo bench consumer",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT,
                                                   targetNode.c_str(), nullptr),
                                 &events, this);
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_UYVY;
  info.size = SPA_RECTANGLE(1280, 720);
  info.framerate = SPA_FRACTION(60, 1);
  const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(loop_);
}

StampConsumer::~StampConsumer() {
  pw_thread_loop_lock(loop_);
  pw_stream_destroy(stream_);
  // Released before the stop, which joins the loop thread; that thread needs the lock to finish.
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  pw_thread_loop_destroy(loop_);
}

void StampConsumer::process() {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (!buffer) return;
  // Taken before decoding, so the decoding time stays out of the latency.
  const std::uint64_t arrival = velmo::camera::FrameStamp::monotonicNanos();
  const spa_data& d = buffer->buffer->datas[0];
  if (d.data && d.chunk->size >= kFrameBytes) {
    latencies_.add({static_cast<const std::uint8_t*>(d.data) + d.chunk->offset, d.chunk->size},
                   static_cast<std::size_t>(d.chunk->stride), arrival);
  }
  // Short or unmapped buffers go back too, or the stream would run out of them.
  pw_stream_queue_buffer(stream_, buffer);
}

}  // namespace velmo::bench
