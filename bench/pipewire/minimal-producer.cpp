// The cheapest honest way to put the frame link's frames into a PipeWire
// graph, as the baseline of the whole camera path (extension + velmo-pipewire):
// the link's handshake with the sender on 127.0.0.1:8001, then each payload
// received straight into a buffer the node's stream hands out (shared memory
// of its own, page-aligned, so the kernel's copy is its fastest) and queued
// at once; the node drives the graph, one cycle per frame, started by the
// queueing itself (a driving stream that never called
// pw_stream_trigger_process starts a cycle with each queued buffer, the way
// velmo-pipewire drives its node). No copy beyond
// the kernel's receive, no thread beyond PipeWire's own and the receiving one.
// A payload that finds no free buffer (every one held by consumers) is read
// into the link reader's own buffer and dropped.
//
//   bench_minimal_producer [--node-name NAME] [--trigger]
//
// Prints "published node N" once the node exists; runs until the sender
// closes or a signal ends it.

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/Measure.h"
#include "bench/support/PlainLinkReader.h"
#include "framelink/FrameLink.h"
#include "tools/camera-client/FrameStamp.h"

namespace {

const char* const kProgram = "bench_minimal_producer";
constexpr std::size_t kStride = framelink::kFrameBytesPerRow;
constexpr std::size_t kFrameBytes = framelink::kFrameBytes;

// One buffer's memory: a sealed-size memfd mapped once; owned by the producer
// and made and dropped on the loop thread (add_buffer / remove_buffer).
struct Block {
  int fd = -1;
  void* mapped = MAP_FAILED;
  ~Block() {
    if (mapped != MAP_FAILED) ::munmap(mapped, kFrameBytes);
    if (fd >= 0) ::close(fd);
  }
};

class Producer {
 public:
  Producer(const std::string& nodeName, bool trigger) : trigger_(trigger) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("minimal-producer", nullptr);
    if (!loop_) velmo::bench::die(kProgram, "cannot make a PipeWire loop");
    pw_thread_loop_lock(loop_);
    if (pw_thread_loop_start(loop_) < 0) velmo::bench::die(kProgram, "cannot start the PipeWire loop");
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<Producer*>(data)->stateChanged(state, error);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<Producer*>(data)->paramChanged(id, param);
      };
      e.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<Producer*>(data)->addBuffer(buffer); };
      e.remove_buffer = [](void* data, pw_buffer* buffer) { static_cast<Producer*>(data)->removeBuffer(buffer); };
      return e;
    }();
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "velmo bench minimal producer",
                                   pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                     PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                     PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
                                                     "velmo bench minimal producer", nullptr),
                                   &events, this);
    if (!stream_) velmo::bench::die(kProgram, std::string("cannot make a PipeWire stream: ") + std::strerror(errno));
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_UYVY;
    info.size = SPA_RECTANGLE(framelink::kFrameWidth, framelink::kFrameHeight);
    info.framerate = SPA_FRACTION(60, 1);
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // RT_PROCESS: the cycle a frame starts runs on the data thread at once,
    // with no hop through this loop's thread.
    const int connected =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    if (connected < 0)
      velmo::bench::die(kProgram, std::string("cannot publish the node: ") + std::strerror(-connected));
    pw_thread_loop_unlock(loop_);
  }

  ~Producer() {
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // The link's frames into the node until the sender closes. On the calling thread.
  void run(velmo::bench::PlainLinkReader& reader) {
    while (const auto length = reader.nextPayloadLength()) {
      pw_buffer* buffer = nullptr;
      if (*length == kFrameBytes && streaming_.load()) {
        pw_thread_loop_lock(loop_);
        buffer = pw_stream_dequeue_buffer(stream_);
        filling_ = buffer;
        pw_thread_loop_unlock(loop_);
      }
      spa_data* block = buffer ? &buffer->buffer->datas[0] : nullptr;
      if (!block || !block->data || block->maxsize < kFrameBytes) {
        if (buffer) requeueEmpty(buffer);
        if (!reader.discard(*length)) break;
        ++dropped_;
        continue;
      }
      // Straight from the socket into the node's buffer.
      const bool received = reader.receive(block->data, kFrameBytes);
      pw_thread_loop_lock(loop_);
      filling_ = nullptr;
      // Renegotiated under the receive: the buffer is gone, the frame has nowhere to go.
      const bool removed = !retired_.empty();
      retired_.clear();
      if (received && !removed) {
        block->chunk->offset = 0;
        block->chunk->size = static_cast<std::uint32_t>(kFrameBytes);
        block->chunk->stride = static_cast<std::int32_t>(kStride);
        block->chunk->flags = SPA_CHUNK_FLAG_NONE;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
          header->flags = 0;
          header->offset = 0;
          header->pts = static_cast<std::int64_t>(velmo::camera::FrameStamp::monotonicNanos());
          header->dts_offset = 0;
          header->seq = sequence_++;
        }
        pw_stream_queue_buffer(stream_, buffer);
        // --trigger: the cycle started by pw_stream_trigger_process as well,
        // which also reports each cycle's end on the loop's thread.
        if (trigger_) pw_stream_trigger_process(stream_);
      }
      pw_thread_loop_unlock(loop_);
      if (!received) break;
      if (removed) {
        ++dropped_;
        continue;
      }
      ++queued_;
    }
    std::printf("the sender closed: %llu frames queued, %llu dropped (no free buffer or not streaming)\n",
                static_cast<unsigned long long>(queued_), static_cast<unsigned long long>(dropped_));
  }

 private:
  // A buffer dequeued but not filled goes back marked empty.
  void requeueEmpty(pw_buffer* buffer) {
    buffer->buffer->datas[0].chunk->size = 0;
    pw_thread_loop_lock(loop_);
    pw_stream_queue_buffer(stream_, buffer);
    pw_thread_loop_unlock(loop_);
  }

  // The callbacks below run on the loop's thread.
  void stateChanged(pw_stream_state state, const char* error) {
    streaming_.store(state == PW_STREAM_STATE_STREAMING);
    if (state == PW_STREAM_STATE_ERROR) std::printf("stream error: %s\n", error ? error : "(none given)");
    if (state == PW_STREAM_STATE_PAUSED && !published_) {
      published_ = true;
      std::printf("published node %u\n", pw_stream_get_node_id(stream_));
    }
    std::fflush(stdout);
  }

  void paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    // Whole frames in one block of shared memory each, and a header for
    // the frame's time and sequence.
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                   SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                                   SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(kFrameBytes)),
                                   SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(kStride)),
                                   SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                   SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    pw_stream_update_params(stream_, params, 2);
  }

  void addBuffer(pw_buffer* buffer) {
    auto block = std::make_unique<Block>();
    block->fd = ::memfd_create("velmo-bench-minimal-producer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (block->fd >= 0 && ::ftruncate(block->fd, static_cast<off_t>(kFrameBytes)) == 0 &&
        ::fcntl(block->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
      block->mapped = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, block->fd, 0);
    }
    spa_data& data = buffer->buffer->datas[0];
    data.type = SPA_DATA_MemFd;
    data.flags = SPA_DATA_FLAG_READWRITE;
    data.fd = block->fd;
    data.mapoffset = 0;
    if (block->mapped == MAP_FAILED) {
      std::printf("cannot make a buffer's shared memory: %s\n", std::strerror(errno));
      data.maxsize = 0;
      data.data = nullptr;
    } else {
      data.maxsize = static_cast<std::uint32_t>(kFrameBytes);
      data.data = block->mapped;  // mmap's: on a page boundary
    }
    blocks_[buffer] = std::move(block);
  }

  // A buffer that is being received into keeps its memory until the receive is over.
  void removeBuffer(pw_buffer* buffer) {
    const auto it = blocks_.find(buffer);
    if (it == blocks_.end()) return;
    if (buffer == filling_) retired_.push_back(std::move(it->second));
    blocks_.erase(it);
  }

  const bool trigger_;
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;                          // calls under the loop's lock
  std::map<pw_buffer*, std::unique_ptr<Block>> blocks_;  // the loop's thread
  pw_buffer* filling_ = nullptr;                         // under the loop's lock: the one being received into
  std::vector<std::unique_ptr<Block>> retired_;          // under the loop's lock: its memory, once removed
  bool published_ = false;                               // the loop's thread
  std::atomic<bool> streaming_{false};                   // written by the loop's thread
  // The receiving thread's own.
  std::uint64_t sequence_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string nodeName = "velmo-bench-minimal-producer";
  bool trigger = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: %s [--node-name NAME] [--trigger]\n"
          "Publishes a PipeWire Video/Source node (UYVY 1280x720, 60 fps; default name\n"
          "velmo-bench-minimal-producer) fed by the reference sender on 127.0.0.1:8001: each payload is\n"
          "received straight into a page-aligned buffer of the node and queued, and the node drives one\n"
          "cycle per frame, started by the queueing as velmo-pipewire's are (with --trigger, by\n"
          "pw_stream_trigger_process as well, which adds a wake-up of the loop's thread per cycle).\n"
          "The baseline of the whole camera path in bench_pipewire_whole_path. Runs until the sender\n"
          "closes or a signal ends it.\n",
          kProgram);
      return 0;
    }
    if (arg == "--node-name" && i + 1 < argc) {
      nodeName = argv[++i];
    } else if (arg == "--trigger") {
      trigger = true;
    } else {
      velmo::bench::die(kProgram, "unknown argument \"" + arg + "\" (see --help)");
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Producer producer(nodeName, trigger);
  velmo::bench::PlainLinkReader reader(kProgram);
  producer.run(reader);
  return 0;
}
