/*
 * Frames messages as lines on a stream socket: send encodes a message and writes it out under the
 * lock, while receive gathers bytes in buffer_ until a line feed turns up and decodes what stands
 * before it. Bytes past that line feed wait in buffer_ for the next receive. The object owns the
 * descriptor from construction until the destructor closes it.
 */
#include "platform/systemextensions/ServiceChannel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace systemextensions {
namespace {
// No message of the service comes near this; a longer line is a broken peer.
constexpr std::size_t kMaximumLine = 256 * 1024;
}  // namespace

ServiceChannel::ServiceChannel(int fd) : fd_(fd) {}

ServiceChannel::~ServiceChannel() { ::close(fd_); }

std::unique_ptr<ServiceChannel> ServiceChannel::connectTo(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, hence >=: with Linux's 108-byte sun_path the longest
  // accepted path has 107 characters.
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path " + path + " is too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "nobody listens on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<ServiceChannel>(fd);
}

bool ServiceChannel::send(const Message& message) {
  const std::string line = encodeMessage(message);
  velmo::MutexLock guard(writeLock_);
  std::size_t done = 0;
  while (done < line.size()) {
    // The socket may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL turns
    // a gone peer into an error here instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Message> ServiceChannel::receive(std::string* error) {
  for (;;) {
    // Buffered lines go out before the socket is read again: one recv that brings two lines serves
    // this call and the following one.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      auto message = decodeMessage(std::string_view(buffer_).substr(0, end));
      // The line is dropped even when it did not decode, so a later call starts at the line after
      // it.
      buffer_.erase(0, end + 1);
      if (!message && error != nullptr) *error = "a message with a bad escape";
      return message;
    }
    // Reached only while no line feed is buffered, so the buffer grows past the limit by at most
    // one chunk of 4096 bytes.
    if (buffer_.size() > kMaximumLine) {
      if (error != nullptr) *error = "a message longer than the service allows";
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error != nullptr) *error = "the connection closed";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still inside receive().
void ServiceChannel::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace systemextensions
