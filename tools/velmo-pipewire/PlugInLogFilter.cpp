#include "tools/velmo-pipewire/PlugInLogFilter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace velmo::pipewire {

namespace {

// NSLog's prefix: "2027-01-04 17:25:12.130 name[pid:tid] ". The text after
// it, or npos for a line that is not NSLog's.
std::size_t nsLogText(const std::string& line) {
  static constexpr char kShape[] = "0000-00-00 00:00:00.000 ";
  constexpr std::size_t kStamp = sizeof kShape - 1;
  if (line.size() <= kStamp) return std::string::npos;
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool digit = kShape[i] == '0';
    if (digit ? (line[i] < '0' || line[i] > '9') : line[i] != kShape[i]) return std::string::npos;
  }
  const std::size_t close = line.find("] ", kStamp);
  const std::size_t open = line.find('[', kStamp);
  if (close == std::string::npos || open == std::string::npos || open > close) return std::string::npos;
  return close + 2;
}

// The kind of an NSLog line: its text up to the end of its second word.
std::string kindOf(const std::string& line, std::size_t text) {
  std::size_t end = line.find(' ', text);
  if (end != std::string::npos) end = line.find(' ', end + 1);
  return line.substr(text, end == std::string::npos ? std::string::npos : end - text);
}

void writeAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::vector<std::string> LogLineFilter::pass(const std::string& line, std::uint64_t now) {
  const std::size_t text = nsLogText(line);
  if (text == std::string::npos) return {line};
  std::string kind = kindOf(line, text);
  // Lines whose second word varies are not kinds of their own for ever:
  // past kMaxKinds they share one.
  if (kinds_.size() >= kMaxKinds && !kinds_.count(kind)) kind = "other lines";
  auto& limiter = kinds_[kind];
  if (!limiter) limiter = std::make_unique<LogRepeatLimiter>(kind, kWindowNanos, kBurst);
  const auto verdict = limiter->admit(now);
  if (!verdict.write) return {};
  if (verdict.heldBack > 0) return {line.substr(0, text) + limiter->heldBackLine(verdict.heldBack), line};
  return {line};
}

std::vector<std::string> LogLineFilter::drain() {
  std::vector<std::string> lines;
  for (auto& [kind, limiter] : kinds_) {
    if (const auto count = limiter->takeHeldBack(); count > 0) lines.push_back(limiter->heldBackLine(count));
  }
  return lines;
}

StandardErrorFilter::StandardErrorFilter() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pipeStream_ = ::fdopen(ends[1], "w");
  if (!pipeStream_) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  // Unbuffered as stderr is: a line is in the pipe once written.
  std::setvbuf(pipeStream_, nullptr, _IONBF, 0);
  readEnd_ = ends[0];
  std::fflush(stderr);
  original_ = stderr;
  stderr = pipeStream_;
  reader_ = std::thread([this] { run(); });
}

StandardErrorFilter::~StandardErrorFilter() {
  if (!reader_.joinable()) return;
  // Lines written from now on go straight to descriptor 2; closing the
  // pipe's write end ends the reader once it has passed on the rest.
  std::fflush(pipeStream_);
  stderr = original_;
  std::fclose(pipeStream_);
  reader_.join();
  ::close(readEnd_);
}

void StandardErrorFilter::run() {
  LogLineFilter filter;
  std::string pending;
  char chunk[8192];
  const auto flush = [&](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    if (!out.empty()) writeAll(STDERR_FILENO, out);
  };
  for (;;) {
    const ssize_t got = ::read(readEnd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      flush(filter.pass(pending.substr(start, end - start), nowNanos()));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) flush(filter.pass(pending, nowNanos()));
  flush(filter.drain());
}

}  // namespace velmo::pipewire
