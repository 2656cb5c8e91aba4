#pragma once
// Internal: the state a ReferenceSender shares with its connections.

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/velmo-sender/FrameSource.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::sender {

class SenderConnection;

struct ReferenceSender::Context {
  // paused reads the options member, not the moved-from opts, so options must stay declared first.
  explicit Context(SenderOptions opts) : options(std::move(opts)), paused(options.startPaused) {}

  void log(const std::string& line);
  std::uint64_t addRecord(ConnectionRecord record);
  template <typename Change>
  void update(std::uint64_t id, Change&& change) {
    {
      std::lock_guard lock(mutex);
      change(records[static_cast<std::size_t>(id - 1)]);
    }
    changed.notify_all();
  }
  void removeActive(const SenderConnection* connection);
  // The input's end, once (later calls do nothing): recorded for
  // inputEnd(), logged, and told to every connection, which closes once it
  // has sent the frames it holds.
  void endInput(InputEnd end);
  std::vector<std::shared_ptr<SenderConnection>> activeConnections() const;

  const SenderOptions options;
  std::unique_ptr<FrameSource> source;  // set by start(), then immutable

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ip::tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool started = false;  // guarded by lifecycle (start/stop callers)
  std::atomic<bool> running{false};
  std::atomic<bool> paused;
  std::atomic<std::uint64_t> totalFrames{0};

  mutable std::mutex mutex;  // guards records and active
  mutable std::condition_variable changed;
  std::vector<ConnectionRecord> records;
  std::vector<std::shared_ptr<SenderConnection>> active;
  std::optional<InputEnd> inputEnd;  // a stream's end, once it ended

  std::mutex logMutex;
};

}  // namespace velmo::sender
