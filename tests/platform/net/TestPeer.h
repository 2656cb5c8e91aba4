#pragma once
// The far end of a loopback connection, driven with plain blocking calls
// bounded by poll() time-outs so that a broken test fails instead of hanging.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmo::test {

class TestPeer {
 public:
  explicit TestPeer(int fd = -1) : fd_(fd) {}
  TestPeer(TestPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestPeer& operator=(TestPeer&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~TestPeer() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool writeAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Exactly `length` bytes, or nothing on end of stream, error or time-out.
  std::optional<std::vector<std::uint8_t>> readExact(std::size_t length, int timeoutMs = 10000) {
    std::vector<std::uint8_t> bytes(length);
    std::size_t have = 0;
    while (have < length) {
      if (!waitReadable(timeoutMs)) return std::nullopt;
      const ssize_t got = ::recv(fd_, bytes.data() + have, length - have, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      have += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  // True once the other side closed (end of stream or reset), within the time-out.
  bool waitForClose(int timeoutMs = 10000) {
    std::uint8_t byte;
    for (;;) {
      if (!waitReadable(timeoutMs)) return false;
      const ssize_t got = ::recv(fd_, &byte, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;
    }
  }

 private:
  bool waitReadable(int timeoutMs) {
    pollfd state{fd_, POLLIN, 0};
    return ::poll(&state, 1, timeoutMs) == 1;
  }

  int fd_;
};

}  // namespace velmo::test
