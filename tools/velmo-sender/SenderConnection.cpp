#include "tools/velmo-sender/SenderConnection.h"

#include <cmath>
#include <cstring>

#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender {
namespace {

// Zero means no pacing. The negated comparison catches NaN along with zero and negative rates. At
// 60 frames per second, 1e9 / 60 rounds to 16666667 ns.
std::chrono::steady_clock::duration periodFor(double framesPerSecond) {
  if (!(framesPerSecond > 0.0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::nanoseconds(std::llround(1e9 / framesPerSecond));
}

// Bytes as text for log lines: printable ASCII as is, the rest as \xNN.
std::string printable(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = data[i];
    // The backslash is escaped too, as \x5C, so a backslash in the output always begins an escape.
    // A line feed becomes \x0A, which keeps a log entry on one line.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

}  // namespace

SenderConnection::SenderConnection(ReferenceSender::Context& context, asio::ip::tcp::socket socket, std::uint64_t id)
    : context_(context),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      id_(id),
      period_(periodFor(context.options.framesPerSecond)),
      pacer_(context.options) {}

void SenderConnection::log(const std::string& line) {
  context_.log("connection #" + std::to_string(id_) + ": " + line);
}

// For misbehaviour the options asked for: it goes into the record's faults as well as the log,
// while warnings use log() alone.
void SenderConnection::fault(const std::string& description) {
  log("fault: " + description);
  context_.update(id_, [&](ConnectionRecord& record) { record.faults.push_back(description); });
}

void SenderConnection::start() {
  asio::error_code ignored;
  // Replies and command headers are only a few bytes, and no_delay sends them without waiting for
  // more data. Failure to set it changes only timing, so the error is dropped.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::async_read(socket_, asio::buffer(authentication_),
                   [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
                     self->onAuthentication(error, length);
                   });
}

void SenderConnection::onAuthentication(const asio::error_code& error, std::size_t length) {
  if (closed_) return;
  context_.update(id_, [&](ConnectionRecord& record) {
    record.authentication.assign(authentication_.begin(),
                                 authentication_.begin() + static_cast<std::ptrdiff_t>(length));
  });
  if (error) {
    closeNow(disconnectReason(error) + " after " + std::to_string(length) + " of 25 authentication bytes");
    return;
  }

  // Client kind by the version text; fall back to the fixed field positions
  // when the message does not have the usual shape.
  ClientKind kind = ClientKind::unknown;
  std::string version;
  std::string stamp;
  const auto parsed =
      framelink::parseAuthentication(framelink::ByteView(authentication_.data(), authentication_.size()));
  if (parsed) {
    version = parsed->driverVersion;
    stamp = parsed->dateStamp;
    if (parsed->tag != framelink::kClientKindTag) log("warning: unexpected client-kind tag '" + parsed->tag + "'");
  } else {
    log("warning: authentication message is not of the shape TAG_VERSION_STAMP: '" +
        printable(authentication_.data(), authentication_.size()) + "'");
    version.assign(reinterpret_cast<const char*>(authentication_.data()) + 5, 11);
  }
  if (version == framelink::kExtensionDriverVersion) {
    kind = ClientKind::extension;
  } else if (version == framelink::kPlugInDriverVersion) {
    kind = ClientKind::plugIn;
  }
  log("client kind " + std::string(describe(kind)) + ", version '" +
      printable(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()) + "', stamp '" +
      printable(reinterpret_cast<const std::uint8_t*>(stamp.data()), stamp.size()) + "'");
  if (kind == ClientKind::unknown) log("warning: unknown client version; answering with the local-time stamp");
  context_.update(id_, [&](ConnectionRecord& record) {
    record.kind = kind;
    record.driverVersion = parsed ? version : std::string();
    record.clientStamp = stamp;
  });

  const auto mode = context_.options.reply;
  std::string reply = versionReply(kind, version);
  if (mode == ReplyMode::shortKeepOpen || mode == ReplyMode::shortThenClose) {
    reply.resize(std::min(reply.size(), context_.options.shortReplyLength));
  } else if (mode == ReplyMode::none) {
    reply.clear();
  }
  context_.update(id_, [&](ConnectionRecord& record) { record.reply = reply; });
  switch (mode) {
    case ReplyMode::correct:
      log("version reply '" + reply + "'");
      break;
    case ReplyMode::wrongStamp:
      fault("version reply with a wrong stamp: '" + reply + "'");
      break;
    case ReplyMode::swappedTimeZone:
      fault("version reply with the other time zone's stamp: '" + reply + "'");
      break;
    case ReplyMode::shortKeepOpen:
      fault("short version reply of " + std::to_string(reply.size()) + " bytes '" + reply + "', connection stays open");
      break;
    case ReplyMode::shortThenClose:
      fault("short version reply of " + std::to_string(reply.size()) + " bytes '" + reply + "', then closing");
      closeAfterFlush_ = true;
      closeReason_ = "closed by the sender after a short version reply";
      break;
    case ReplyMode::none:
      fault("no version reply, connection stays open");
      break;
  }
  if (!reply.empty()) enqueue(framelink::Bytes(reply.begin(), reply.end()), {});

  switch (mode) {
    case ReplyMode::correct:
    case ReplyMode::wrongStamp:
    case ReplyMode::swappedTimeZone:
      readNameLength();
      break;
    default:
      drain();
      break;
  }
  pump();
}

std::string SenderConnection::versionReply(ClientKind kind, const std::string& driverVersion) {
  const auto& options = context_.options;
  auto stampFor = [&](ClientKind k) { return options.dateStamp ? options.dateStamp(k) : defaultDateStamp(k); };
  std::string stamp;
  switch (options.reply) {
    case ReplyMode::wrongStamp:
      stamp = "00000000";
      break;
    case ReplyMode::swappedTimeZone:
      stamp = kind == ClientKind::plugIn ? stampFor(ClientKind::extension) : stampFor(ClientKind::plugIn);
      break;
    default:
      stamp = stampFor(kind);
      break;
  }
  // "TAG_VERSION_STAMP", 25 bytes; the version field gives way if the stamp
  // is not 8 characters long, so the stamp always reaches the client whole.
  const std::string tag(framelink::kClientKindTag);
  if (stamp.size() > framelink::kVersionReplyLength - tag.size() - 2) {
    stamp.resize(framelink::kVersionReplyLength - tag.size() - 2);
  }
  std::string version = driverVersion;
  bool printableVersion = version.size() == 11;
  for (char c : version) printableVersion = printableVersion && c > 0x20 && c < 0x7F && c != '_';
  if (!printableVersion) version = "00.00.00.00";
  version.resize(framelink::kVersionReplyLength - tag.size() - 2 - stamp.size(), '0');
  if (stamp.size() != framelink::kDateStampLength) {
    log("warning: date stamp '" + stamp + "' is not 8 characters long");
  }
  return tag + "_" + version + "_" + stamp;
}

void SenderConnection::readNameLength() {
  asio::async_read(socket_, asio::buffer(nameLength_),
                   [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
                     self->onNameLength(error, length);
                   });
}

void SenderConnection::onNameLength(const asio::error_code& error, std::size_t length) {
  if (closed_) return;
  context_.update(id_, [&](ConnectionRecord& record) {
    record.applicationNameLength.assign(nameLength_.begin(), nameLength_.begin() + static_cast<std::ptrdiff_t>(length));
  });
  if (error) {
    closeNow(disconnectReason(error) + " before its application name");
    return;
  }
  const std::uint32_t size =
      static_cast<std::uint32_t>(nameLength_[0]) | (static_cast<std::uint32_t>(nameLength_[1]) << 8) |
      (static_cast<std::uint32_t>(nameLength_[2]) << 16) | (static_cast<std::uint32_t>(nameLength_[3]) << 24);
  if (size > context_.options.maxApplicationNameLength) {
    closeNow("application-name length " + std::to_string(size) + " exceeds the limit of " +
             std::to_string(context_.options.maxApplicationNameLength) + " bytes; closing");
    return;
  }
  name_.assign(size, '\0');
  if (size == 0) {
    onName({});
    return;
  }
  asio::async_read(socket_, asio::buffer(name_),
                   [self = shared_from_this()](const asio::error_code& e, std::size_t) { self->onName(e); });
}

void SenderConnection::onName(const asio::error_code& error) {
  if (closed_) return;
  if (error) {
    closeNow(disconnectReason(error) + " in the middle of its application name");
    return;
  }
  context_.update(id_, [&](ConnectionRecord& record) { record.applicationName = name_; });
  log("application name '" + printable(reinterpret_cast<const std::uint8_t*>(name_.data()), name_.size()) + "'");
  // This may already close the connection, for instance with closeAfterFrames at 0. The read that
  // drain() then starts fails, and its handler returns on closed_.
  startStreaming();
  drain();
}

void SenderConnection::startStreaming() {
  streaming_ = true;
  pacer_.start(Clock::now());
  if (context_.options.withholdFrames) fault("withholding all frames; the connection stays open");
  afterFrames(0);
  pump();
}

void SenderConnection::drain() {
  socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](const asio::error_code& error,
                                                                            std::size_t length) {
    if (self->closed_) return;
    if (error) {
      self->closeNow(self->disconnectReason(error));
      return;
    }
    if (self->unexpectedBytes_ == 0) {
      self->log("warning: the client sent unexpected bytes: '" +
                printable(self->drain_.data(), std::min<std::size_t>(length, 32)) + (length > 32 ? "...'" : "'"));
    }
    self->unexpectedBytes_ += length;
    self->context_.update(self->id_,
                          [&](ConnectionRecord& record) { record.unexpectedBytesReceived = self->unexpectedBytes_; });
    self->drain();
  });
}

// Safe to call during a write: the bytes wait in control_ until the current frame or control block
// is complete, so they never land inside a frame.
void SenderConnection::enqueue(framelink::Bytes bytes, std::string description) {
  if (closed_) return;
  if (!description.empty()) fault(description);
  control_.push_back({std::move(bytes)});
  pump();
}

void SenderConnection::afterFrames(std::uint64_t frames) {
  const auto& options = context_.options;
  if (options.withholdFrames) return;
  for (const auto& injection : options.injections) {
    const bool once = frames == injection.afterFrames;
    const bool again = injection.everyFrames != 0 && frames > injection.afterFrames &&
                       (frames - injection.afterFrames) % injection.everyFrames == 0;
    if (once || again) enqueue(injection.bytes, injection.description + " after " + std::to_string(frames) + " frames");
  }
  if (options.closeAfterFrames && frames >= *options.closeAfterFrames && !closeAfterFlush_) {
    closeAfterFlush_ = true;
    closeReason_ = "closed by the sender after " + std::to_string(frames) + " frames";
    fault("closing the connection after " + std::to_string(frames) + " frames");
  }
  if (options.resetAfterFrames && frames >= *options.resetAfterFrames && !closeAfterFlush_) {
    closeAfterFlush_ = true;
    resetOnClose_ = true;
    closeReason_ = "reset by the sender after " + std::to_string(frames) + " frames";
    fault("resetting the connection after " + std::to_string(frames) + " frames");
  }
  if (options.stallAfterFrames && frames >= *options.stallAfterFrames && !stalled_) {
    stalled_ = true;
    fault("stalling after " + std::to_string(frames) + " frames; the connection stays open");
  }
  if (!exhausted_ && !context_.source->has(frames)) {
    exhausted_ = true;
    log("all " + std::to_string(frames) + " payloads sent; the connection stays open");
  }
}

void SenderConnection::pump() {
  if (closed_ || writing_) return;
  if (!control_.empty()) {
    startControlWrite();
    return;
  }
  if (closeAfterFlush_) {
    closeNow(closeReason_);
    return;
  }
  if (context_.source->stream() != nullptr) {
    if (streaming_ && !stalled_ && !context_.options.withholdFrames && !context_.paused.load() && !held_.empty()) {
      startFrameWrite(Clock::now());
    } else if (inputEnded_) {
      closeNow(inputEndReason_);
    }
    return;
  }
  if (inputEnded_) {
    closeNow(inputEndReason_);
    return;
  }
  if (!streaming_ || stalled_ || context_.options.withholdFrames || context_.paused.load() ||
      !context_.source->has(framesSent_)) {
    return;
  }
  const auto now = Clock::now();
  if (period_ != Clock::duration::zero() && now < pacer_.due()) {
    armTimer();
    return;
  }
  startFrameWrite(now);
}

void SenderConnection::offer(FrameStream::Frame frame) {
  // Frames refused here are not counted as skipped; that count is for a client too slow for the
  // input.
  if (closed_ || !streaming_ || stalled_ || context_.options.withholdFrames || context_.paused.load()) return;
  if (held_.size() >= kMaxHeldFrames) {
    // Dropping the oldest keeps the client close to the live input. The frame being written lives
    // in inflightFrame_, so up to four more can wait here.
    held_.pop_front();
    if (framesSkipped_++ == 0) log("warning: the client does not keep up with the input; skipping frames");
  }
  held_.push_back(std::move(frame));
  pump();
}

void SenderConnection::endOfInput(const std::string& reason) {
  if (closed_) return;
  inputEnded_ = true;
  inputEndReason_ = reason;
  if (framesSkipped_ != 0) log(std::to_string(framesSkipped_) + " frames of the input skipped");
  if (!streaming_) {
    closeNow(reason + " before the handshake finished");
    return;
  }
  pump();
}

void SenderConnection::armTimer() {
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_.expires_at(pacer_.due());
  timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    self->timerArmed_ = false;
    if (!error) self->pump();
  });
}

void SenderConnection::startControlWrite() {
  inflight_.clear();
  for (const auto& pending : control_) inflight_.insert(inflight_.end(), pending.bytes.begin(), pending.bytes.end());
  control_.clear();
  writing_ = true;
  asio::async_write(socket_, asio::buffer(inflight_),
                    [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
                      self->writing_ = false;
                      self->bytesSent_ += length;
                      if (self->closed_) return;
                      if (error) {
                        self->closeNow("write failed: " + self->disconnectReason(error));
                        return;
                      }
                      self->context_.update(self->id_,
                                            [&](ConnectionRecord& record) { record.bytesSent = self->bytesSent_; });
                      self->pump();
                    });
}

void SenderConnection::startFrameWrite(Clock::time_point now) {
  const bool fromStream = context_.source->stream() != nullptr;
  if (fromStream) {
    inflightFrame_ = std::move(held_.front());
    held_.pop_front();
  }
  if (!fromStream && sourceLost()) return;
  const FrameSource::Pieces pieces =
      fromStream ? context_.source->split(*inflightFrame_) : context_.source->at(framesSent_);
  header_ = framelink::dataHeader(static_cast<std::int32_t>(pieces.size()));
  std::array<asio::const_buffer, 3> buffers;
  buffers[0] = asio::buffer(header_);
  if (pieces.stamped) {
    if (!context_.source->copyHead(framesSent_, pieces, &stamped_)) {
      if (!sourceLost()) closeNow("the frame could not be read from its file");
      return;
    }
    const camera::FrameStamp stamp{static_cast<std::uint32_t>(framesSent_), camera::FrameStamp::monotonicNanos()};
    stamp.encode2vuy(stamped_);
    buffers[1] = asio::buffer(stamped_);
  } else {
    buffers[1] = asio::buffer(pieces.head.data(), pieces.head.size());
  }
  buffers[2] = asio::buffer(pieces.body.data(), pieces.body.size());
  if (!fromStream) pacer_.sent(now);
  writing_ = true;
  asio::async_write(socket_, buffers, [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
    self->writing_ = false;
    self->bytesSent_ += length;
    if (self->closed_) return;
    if (error) {
      // A frame file cut under the write ends the sender, not just this connection.
      if (self->sourceLost()) return;
      self->closeNow("write failed after " + std::to_string(length) + " bytes of frame " +
                     std::to_string(self->framesSent_) + ": " + self->disconnectReason(error));
      return;
    }
    const std::uint64_t frames = ++self->framesSent_;
    self->context_.totalFrames.fetch_add(1, std::memory_order_relaxed);
    self->context_.update(self->id_, [&](ConnectionRecord& record) {
      record.framesSent = frames;
      record.bytesSent = self->bytesSent_;
    });
    self->afterFrames(frames);
    self->pump();
  });
}

bool SenderConnection::sourceLost() {
  const auto lost = context_.source->lost();
  if (!lost) return false;
  context_.endInput(InputEnd{true, *lost, context_.totalFrames.load()});
  closeNow("the input failed");
  return true;
}

std::string SenderConnection::disconnectReason(const asio::error_code& error) const {
  if (error == asio::error::eof) return "the client closed the connection";
  if (error == asio::error::connection_reset) return "the connection was reset by the client";
  if (error == asio::error::broken_pipe) return "the client is gone (broken pipe)";
  return "socket error: " + error.message();
}

void SenderConnection::closeNow(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  const auto self = shared_from_this();  // the active list may hold the last other reference
  asio::error_code ignored;
  if (resetOnClose_) {
    // A zero linger makes the close abortive: the kernel drops what it has
    // not sent yet and answers with a reset (RST), as a crashing sender's
    // would. A shutdown first would send a FIN and make it an orderly close.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
  timer_.cancel();
  control_.clear();
  held_.clear();
  // Out of the active list before the record says closed, so that whoever
  // waits for the close sees no open connection left.
  context_.removeActive(this);
  context_.update(id_, [&](ConnectionRecord& record) {
    record.closed = true;
    record.closeReason = reason;
    record.bytesSent = bytesSent_;
  });
  log("disconnected: " + reason + " (" + std::to_string(framesSent_) + " frames sent)");
}

}  // namespace velmo::sender
