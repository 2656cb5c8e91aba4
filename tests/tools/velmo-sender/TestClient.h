/*
 * Connects to a loopback port, sends the handshake messages and reads back exact byte counts or
 * whole frames. authenticate() and then sendName() make up the handshake, after which readFrame()
 * takes one header and its payload at a time. Every read goes through waitReadable(), which polls
 * against a fixed deadline before a recv, so a silent peer costs the time-out and no more. A
 * shared end-of-stream flag separates a closed connection from a time-out once a read has failed.
 */
#pragma once
// A small blocking POSIX client of the frame link for the sender's tests,
// with time-outs on every read so that a wrong sender fails a test instead
// of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framelink/FrameLink.h"

namespace velmo::sender::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class TestClient {
 public:
  // Connects at once, so a test asks connected() before it sends anything. On a refused connection
  // the descriptor is given back and connectError() holds the reason.
  explicit TestClient(std::uint16_t port = framelink::kPort) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The errno value is saved before ::close, which may overwrite it.
      connectError_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TestClient() { close(); }
  // The object owns its descriptor; two copies would close the same number twice.
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connectError() const { return connectError_; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marking the descriptor as gone makes a second close() harmless, including the one from the
    // destructor.
    fd_ = -1;
  }
  // Close with a reset (SO_LINGER 0), as a crashing client would.
  void abort() {
    if (fd_ < 0) return;
    // Linger on with zero seconds makes the close drop unsent data and reset the connection
    // instead of ending it in order. It has to be set while the descriptor is still open.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  bool send(const Bytes& bytes) { return sendRaw(bytes.data(), bytes.size()); }
  bool send(std::string_view text) { return sendRaw(text.data(), text.size()); }
  // Loops because ::send may take only part of the data; each pass moves on by what was accepted.
  // An empty message succeeds without a system call.
  bool sendRaw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test process.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or nothing on time-out or end of stream (then eof() tells which).
  std::optional<Bytes> read(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    Bytes out(n);
    if (!readInto(out.data(), n, timeout)) return std::nullopt;
    return out;
  }
  bool readInto(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    // One deadline covers the whole read, so a peer that trickles single bytes cannot extend it.
    // Bytes taken before a failure are already consumed, so a caller cannot resume at the same
    // place in the stream.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < n) {
      if (!waitReadable(deadline)) return false;
      const ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r == 0) {
        eof_ = true;
        return false;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        // A receive error such as a reset counts as the end of the stream too, so eof() stays
        // false only when time ran out.
        eof_ = true;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Whatever arrives within `wait` (stops early at end of stream).
  Bytes readFor(std::chrono::milliseconds wait) {
    Bytes out;
    // The deadline is fixed up front: a peer that keeps sending is cut off when it passes, and a
    // quiet one is waited for until then.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint8_t buffer[65536];
    while (waitReadable(deadline)) {
      const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r <= 0) {
        eof_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + r);
    }
    return out;
  }
  // True when the sender closes within the time-out (data before it is discarded).
  bool waitForEof(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buffer[65536];
    while (waitReadable(deadline)) {
      const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
      // Sets the flag and returns true in one step; a reset counts as closing just like an orderly
      // end.
      if (r <= 0) return eof_ = true;
    }
    return false;
  }
  bool eof() const { return eof_; }

  // Authentication message "KQDR_<version>_<stamp>", the 25-byte reply.
  std::optional<Bytes> authenticate(std::string_view version, std::string_view stamp = "20240101") {
    if (!send(std::string(framelink::kClientKindTag) + "_" + std::string(version) + "_" + std::string(stamp))) {
      return std::nullopt;
    }
    return read(framelink::kVersionReplyLength);
  }
  // The name goes out behind its length as four bytes, lowest first, whatever the host's byte
  // order. "KQAppName_Other" has 15 characters, so 0F 00 00 00 precedes it.
  bool sendName(std::string_view name) {
    const std::uint32_t n = static_cast<std::uint32_t>(name.size());
    const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return sendRaw(length, 4) && send(name);
  }
  // Whole handshake as the extension client does it.
  bool handshake(std::string_view version = framelink::kExtensionDriverVersion,
                 std::string_view name = "KQAppName_Other") {
    // The order matters: the name is sent only after the full reply has arrived. The reply is
    // judged by its length alone; a test that cares about its content calls authenticate() itself.
    return authenticate(version).has_value() && sendName(name);
  }

  // One data header and its payload; nothing on anything else.
  struct Frame {
    Bytes header;
    Bytes payload;
  };
  // The time-out applies to the header and the payload separately, so a call can last up to twice
  // as long. A header of another type is consumed before nothing is returned.
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 5000ms) {
    auto header = read(framelink::kHeaderLength, timeout);
    if (!header || (*header)[0] != framelink::kPacketTypeData) return std::nullopt;
    const std::int32_t length = framelink::HeaderView(*header).payloadLength();
    // The length comes from the peer, so it is bounded before it sizes a buffer; a negative value
    // would turn into a huge size_t. Zero is valid and gives an empty payload without waiting.
    if (length < 0 || length > framelink::kMaxPayloadLength) return std::nullopt;
    auto payload = read(static_cast<std::size_t>(length), timeout);
    if (!payload) return std::nullopt;
    return Frame{std::move(*header), std::move(*payload)};
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast rounds toward zero, so 0.4 ms past the deadline still counts as 0 and polls once
      // without blocking. That is how a zero time-out can still pick up data that is already
      // there.
      if (left.count() < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // Poll also reports a hang-up or an error here, which the caller's recv then turns into end
      // of stream.
      if (r > 0) return true;
      if (r == 0) return false;
      // A signal only restarts the wait, with the remaining time computed afresh.
      if (errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  int connectError_ = 0;
  bool eof_ = false;
};

}  // namespace velmo::sender::test
