#pragma once
// A listening socket on 127.0.0.1 and an ephemeral port, for the socket tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/platform/net/TestPeer.h"

namespace velmo::test {

class TestListener {
 public:
  explicit TestListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, backlog) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
  }
  ~TestListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection, or an invalid peer after the time-out.
  TestPeer accept(int timeoutMs = 10000) {
    pollfd state{fd_, POLLIN, 0};
    if (::poll(&state, 1, timeoutMs) != 1) return TestPeer();
    return TestPeer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Fills the accept queue of a listener made with backlog 0: Linux then drops
  // further SYNs, so a new connect stays pending (the peer never answers).
  void fillBacklog() {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.emplace_back(filler);
  }

  // A port on which nothing listens: bound once, then released.
  static std::uint16_t unusedPort() {
    TestListener probe;
    return probe.port();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<TestPeer> fillers_;
};

}  // namespace velmo::test
