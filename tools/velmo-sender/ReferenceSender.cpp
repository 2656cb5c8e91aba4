/*
 * Listens on a TCP address, accepts clients of the same user and sends them the frames of one
 * FrameSource. The io threads run the accept handler and the connections' work, each connection on
 * its own strand; other threads, such as the stream's pacer, reach a connection by posting to that
 * strand. Context holds what they share: records, active and inputEnd under mutex, with changed
 * waking the wait methods. start() opens the source and the port before any thread runs, and
 * stop() joins the threads before it closes connections directly.
 */
#include "tools/velmo-sender/ReferenceSender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/TcpSocketOwner.h"
#include "tools/velmo-sender/SenderConnection.h"
#include "tools/velmo-sender/SenderContext.h"

namespace velmo::sender {
namespace {

// Why a client may not have this user's frames: another local user's (the
// loopback is shared by the machine's users), or one nobody can tell. Empty
// for this user's own clients.
std::optional<std::string> refusalOfPeer(int fd) {
  // An empty uid never equals the effective uid, so an unknown owner falls through to the second
  // test and is refused.
  const SocketOwner owner = tcpPeerOwner(fd);
  if (owner.uid == ::geteuid()) return std::nullopt;
  if (!owner.uid) return "its user is unknown (" + owner.error + ")";
  return "it belongs to uid " + std::to_string(*owner.uid) + ", not to this user (uid " + std::to_string(::geteuid()) +
         ")";
}

}  // namespace

void ReferenceSender::Context::log(const std::string& line) {
  // Lines come from io threads, the stream's threads and outside callers; the lock keeps them
  // whole. options.log runs with it held, so that callback must not call anything that logs.
  std::lock_guard lock(logMutex);
  if (options.log) {
    options.log(line);
  } else {
    std::fprintf(stdout, "velmo-sender: %s\n", line.c_str());
    std::fflush(stdout);
  }
}

std::uint64_t ReferenceSender::Context::addRecord(ConnectionRecord record) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    // The id is the record's position plus one, so the first is 1. connection() and
    // waitForFramesSent() index by id - 1, which holds only while records are appended and never
    // erased or reordered.
    id = records.size() + 1;
    record.id = id;
    records.push_back(std::move(record));
  }
  changed.notify_all();
  return id;
}

void ReferenceSender::Context::removeActive(const SenderConnection* connection) {
  std::lock_guard lock(mutex);
  std::erase_if(active, [&](const auto& each) { return each.get() == connection; });
}

void ReferenceSender::Context::endInput(InputEnd end) {
  std::vector<std::shared_ptr<SenderConnection>> active;
  {
    std::lock_guard lock(mutex);
    // The first end wins; later ones change nothing and close nothing.
    if (inputEnd) return;
    inputEnd = end;
    // Copied under the same lock that sets inputEnd. accept() adds a connection and reads inputEnd
    // under this lock as well, so each new connection is either in this copy or sees the end
    // itself, never neither.
    active = this->active;
  }
  changed.notify_all();
  log((end.failed ? "error: " : "") + end.message + "; closing every connection");
  const std::string reason = end.failed ? "the input failed" : "the input ended";
  for (const auto& connection : active) {
    asio::post(connection->executor(), [connection, reason] { connection->endOfInput(reason); });
  }
}

std::vector<std::shared_ptr<SenderConnection>> ReferenceSender::Context::activeConnections() const {
  std::lock_guard lock(mutex);
  return active;
}

ReferenceSender::ReferenceSender(SenderOptions options) : context_(std::make_shared<Context>(std::move(options))) {}

ReferenceSender::~ReferenceSender() { stop(); }

bool ReferenceSender::start(std::string* error) {
  auto& c = *context_;
  auto failed = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  // Set only once the port is listening, so after a failure to open the source or to listen,
  // start() may be called again.
  if (c.started) return failed("the sender was already started");
  std::string note;
  c.source = FrameSource::make(c.options, error, &note);
  if (!c.source) return false;
  if (!note.empty()) c.log("note: " + note);

  asio::error_code ec;
  const auto address = asio::ip::make_address(c.options.host, ec);
  if (ec) return failed("invalid listen address '" + c.options.host + "': " + ec.message());
  const asio::ip::tcp::endpoint endpoint(address, c.options.port);
  const std::string where = c.options.host + ":" + std::to_string(c.options.port);
  c.acceptor.open(endpoint.protocol(), ec);
  // asio opens and accepts without close-on-exec; a program the sender's
  // host starts would hold the port and every connection open.
  if (!ec) ::fcntl(c.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Must come before bind(): it lets the port be bound again while old connections on it are still
  // in TIME_WAIT.
  if (!ec) c.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) c.acceptor.bind(endpoint, ec);
  if (!ec) c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    c.acceptor.close(ignored);
    return failed("cannot listen on " + where + ": " + ec.message());
  }
  // Asked of the socket rather than taken from the options: with port 0 the system picks a free
  // one, and port() must report that.
  c.port = c.acceptor.local_endpoint(ec).port();
  c.started = true;
  c.running = true;

  const double fps = c.options.framesPerSecond;
  char rate[160];
  if (fps > 0) {
    // `used` is the length so far, where the next piece is appended, giving for example "25 frames
    // per second in bursts of 4 with up to 5 ms of jitter".
    int used = std::snprintf(rate, sizeof rate, "%g frames per second", fps);
    if (c.options.burstFrames > 1) {
      used += std::snprintf(rate + used, sizeof rate - static_cast<std::size_t>(used), " in bursts of %u",
                            static_cast<unsigned>(c.options.burstFrames));
    }
    if (c.options.jitterMilliseconds > 0) {
      std::snprintf(rate + used, sizeof rate - static_cast<std::size_t>(used), " with up to %g ms of jitter",
                    c.options.jitterMilliseconds);
    }
  } else {
    std::snprintf(rate, sizeof rate, "as fast as the socket takes");
  }
  c.log("listening on " + c.options.host + ":" + std::to_string(c.port) + "; sending " + c.source->description() +
        ", " + rate);

  // Keeps io.run() from returning when no handler is pending; stop() releases it.
  c.work.emplace(c.io.get_executor());
  accept();
  if (auto* stream = c.source->stream()) {
    // Not a shared pointer: the stream belongs to the context, and its
    // threads are joined before the context goes.
    Context* context = &c;
    FrameStream::Callbacks callbacks;
    // Runs on the stream's pacer thread. Posting means it does not wait for a connection's work,
    // and each connection gets a pointer to the same frame, not a copy of its bytes.
    callbacks.publish = [context](FrameStream::Frame frame) {
      for (const auto& connection : context->activeConnections()) {
        asio::post(connection->executor(), [connection, frame] { connection->offer(frame); });
      }
    };
    callbacks.ended = [context](const FrameStream::End& end) {
      context->endInput(InputEnd{end.failed, end.message, end.frames});
    };
    callbacks.log = [context](const std::string& line) { context->log(line); };
    if (!stream->start(std::move(callbacks), error)) {
      c.io.stop();
      c.work.reset();
      c.running = false;
      asio::error_code ignored;
      c.acceptor.close(ignored);
      return false;
    }
  }
  // At least one thread, even when the options say 0 or less; without one no handler would run.
  const int threads = std::max(1, c.options.threads);
  for (int i = 0; i < threads; ++i) c.threads.emplace_back([&c] { c.io.run(); });
  return true;
}

void ReferenceSender::accept() {
  auto context = context_;
  // Each accepted socket gets a strand of its own, so handlers of one connection never overlap
  // even with several io threads. The captured context keeps the shared state alive for as long as
  // the accept is pending.
  context->acceptor.async_accept(asio::make_strand(context->io), [this, context](const asio::error_code& error,
                                                                                 asio::ip::tcp::socket socket) {
    // After stop() the aborted accept ends here, before it touches `this` or starts another
    // accept.
    if (!context->running || !context->acceptor.is_open()) return;
    if (error) {
      context->log("warning: accept failed: " + error.message());
    } else {
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      ConnectionRecord record;
      asio::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      record.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
      // A refused client still gets a record, already closed, so it counts in waitForConnections()
      // and waitForClosed(). It never becomes a SenderConnection and is sent nothing.
      if (auto refusal = refusalOfPeer(socket.native_handle())) {
        record.closed = true;
        record.closeReason = *refusal;
        const auto id = context->addRecord(record);
        context->log("connection #" + std::to_string(id) + ": client from " + record.peer + " refused: " + *refusal);
        socket.close(ignored);
        accept();
        return;
      }
      const auto id = context->addRecord(record);
      auto connection = std::make_shared<SenderConnection>(*context, std::move(socket), id);
      bool inputEnded = false;
      {
        // Joining `active` and reading inputEnd is one step under the lock, matching endInput(): a
        // client that arrives after the end is told so below, as endInput() no longer reaches it.
        std::lock_guard lock(context->mutex);
        context->active.push_back(connection);
        inputEnded = context->inputEnd.has_value();
      }
      context->log("connection #" + std::to_string(id) + ": client connected from " + record.peer);
      asio::post(connection->executor(), [connection, inputEnded] {
        connection->start();
        if (inputEnded) connection->endOfInput("the input had already ended");
      });
    }
    accept();
  });
}

void ReferenceSender::stop() {
  auto& c = *context_;
  // exchange() lets one caller do the shutdown; another returns at once, perhaps before it is
  // complete. Not to be called from an io thread, which would then join itself.
  if (!c.started || !c.running.exchange(false)) return;
  // The stream's threads post to the connections: stop them first.
  if (auto* stream = c.source->stream()) stream->stop();
  // Stop the threads first; then, with no handler running anywhere, close
  // everything from here and let the aborted handlers run out.
  c.io.stop();
  for (auto& thread : c.threads) thread.join();
  c.threads.clear();
  asio::error_code ignored;
  c.acceptor.close(ignored);
  // Called directly instead of posted: the io threads are joined, so no strand can be running.
  for (const auto& connection : c.activeConnections()) connection->closeNow("the sender stopped");
  c.work.reset();
  // A stopped io_context runs nothing until restarted. poll() then runs the handlers that are
  // ready, without waiting, and so releases the context pointer held by the aborted accept.
  c.io.restart();
  c.io.poll();
  {
    std::lock_guard lock(c.mutex);
    c.active.clear();
  }
  c.log("stopped");
}

bool ReferenceSender::running() const { return context_->running; }
std::uint16_t ReferenceSender::port() const { return context_->port; }
std::string ReferenceSender::sourceDescription() const {
  // Empty until start() has made a source.
  return context_->source ? context_->source->description() : std::string();
}

ReferenceSender::Records ReferenceSender::connections() const {
  std::lock_guard lock(context_->mutex);
  // A copy, so the caller can read it without the lock while connections go on.
  return context_->records;
}

std::optional<ConnectionRecord> ReferenceSender::connection(std::uint64_t id) const {
  std::lock_guard lock(context_->mutex);
  // Ids begin at 1, so 0 is turned away before the subtraction below could wrap.
  if (id == 0 || id > context_->records.size()) return std::nullopt;
  return context_->records[static_cast<std::size_t>(id - 1)];
}

std::uint64_t ReferenceSender::totalFramesSent() const { return context_->totalFrames.load(); }

std::size_t ReferenceSender::openConnections() const {
  std::lock_guard lock(context_->mutex);
  return context_->active.size();
}

bool ReferenceSender::waitFor(const std::function<bool(const Records&)>& predicate, Timeout timeout) const {
  std::unique_lock lock(context_->mutex);
  // The predicate runs with the mutex held, so it must not call connection(), openConnections() or
  // other methods that lock it. It is tested before the first wait and again on timeout, so a
  // condition that already holds returns true at once.
  return context_->changed.wait_for(lock, timeout, [&] { return predicate(context_->records); });
}

bool ReferenceSender::waitForConnections(std::size_t accepted, Timeout timeout) const {
  return waitFor([&](const Records& records) { return records.size() >= accepted; }, timeout);
}

bool ReferenceSender::waitForApplicationNames(std::size_t received, Timeout timeout) const {
  return waitFor(
      [&](const Records& records) {
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& r) {
                 return r.applicationName.has_value();
               })) >= received;
      },
      timeout);
}

bool ReferenceSender::waitForFramesSent(std::uint64_t frames, Timeout timeout, std::optional<std::uint64_t> id) const {
  return waitFor(
      [&](const Records& records) {
        if (records.empty()) return false;
        // Without an id the newest record is meant, looked up afresh on each wake, so a client
        // that connects during the wait becomes the new target. An id of 0 wraps to a huge index
        // and fails the range test, as does an id not given out yet.
        const std::size_t index = id ? static_cast<std::size_t>(*id - 1) : records.size() - 1;
        return index < records.size() && records[index].framesSent >= frames;
      },
      timeout);
}

bool ReferenceSender::waitForClosed(std::size_t closed, Timeout timeout) const {
  return waitFor(
      [&](const Records& records) {
        return static_cast<std::size_t>(
                   std::count_if(records.begin(), records.end(), [](const auto& r) { return r.closed; })) >= closed;
      },
      timeout);
}

std::optional<InputEnd> ReferenceSender::inputEnd() const {
  std::lock_guard lock(context_->mutex);
  return context_->inputEnd;
}

bool ReferenceSender::waitForInputEnd(Timeout timeout) const {
  std::unique_lock lock(context_->mutex);
  // inputEnd is never cleared, so a call made after the end returns true at once.
  return context_->changed.wait_for(lock, timeout, [&] { return context_->inputEnd.has_value(); });
}

void ReferenceSender::forEachConnection(const std::function<void(SenderConnection&)>& action) {
  // Works on a copy of the active list and returns before the actions have run. Each post holds
  // its own copy of `action`, so whatever that captures must outlive this call: the callers below
  // capture by value.
  for (const auto& connection : context_->activeConnections()) {
    asio::post(connection->executor(), [connection, action] { action(*connection); });
  }
}

void ReferenceSender::sendErrorReport(std::uint16_t code) {
  auto bytes = framelink::commandHeader(framelink::kCommandErrorReport, code);
  forEachConnection(
      [bytes, code](SenderConnection& c) { c.enqueue(bytes, "error report with code " + std::to_string(code)); });
}

void ReferenceSender::sendCommand(std::uint16_t commandType, std::uint16_t errorCode) {
  auto bytes = framelink::commandHeader(commandType, errorCode);
  forEachConnection([bytes, commandType](SenderConnection& c) {
    c.enqueue(bytes, "command header of type " + std::to_string(commandType));
  });
}

void ReferenceSender::sendRaw(framelink::Bytes bytes, std::string description) {
  // Described by size when the caller gives no text: 12 bytes become "12 raw bytes".
  if (description.empty()) description = std::to_string(bytes.size()) + " raw bytes";
  forEachConnection([bytes, description](SenderConnection& c) { c.enqueue(bytes, description); });
}

void ReferenceSender::closeAll() {
  forEachConnection([](SenderConnection& c) { c.closeNow("closed by the sender (close all)"); });
}

void ReferenceSender::pauseFrames() {
  // exchange() returns the old value, so pausing twice logs once.
  if (!context_->paused.exchange(true)) context_->log("frames paused");
}

void ReferenceSender::resumeFrames() {
  // The flag is cleared before pump() is posted, so each pump() runs with the pause already
  // lifted. Resuming when not paused does nothing.
  if (context_->paused.exchange(false)) {
    context_->log("frames resumed");
    forEachConnection([](SenderConnection& c) { c.pump(); });
  }
}

bool ReferenceSender::paused() const { return context_->paused; }

}  // namespace velmo::sender
