#pragma once
// Another local user, for tests of what one user's programs let another do:
// a TCP listener or client that a child process holds under a spare uid, and
// a sender of that uid that serves anyone. Taking the uid needs the real
// root: inside a user namespace (`unshare -r`) only uid 0 is mapped.
// secondUserUnavailable() says why there is none, for a clear skip.
//
// The test processes have threads, so a forked child makes plain system
// calls only, on memory prepared before the fork.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::test {

inline constexpr uid_t kOtherUid = 54321;

namespace detail {

// In a forked child: becomes kOtherUid with no groups; false if it cannot.
inline bool becomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
         ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
}

inline int waitForChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace detail

// Empty when a child process can take kOtherUid; else why it cannot.
inline std::string secondUserUnavailable() {
  if (::geteuid() != 0) return "no second local user: taking another uid needs root";
  const pid_t child = ::fork();
  if (child < 0) return "no second local user: fork failed";
  if (child == 0) ::_exit(detail::becomeOtherUser() ? 0 : 1);
  if (detail::waitForChild(child) != 0) {
    return "no second local user: uid " + std::to_string(kOtherUid) +
           " is not mapped here (a user namespace that maps only uid 0?); run the tests as the real root";
  }
  return {};
}

// A listener on 127.0.0.1 held by a child of kOtherUid until destroyed. It
// accepts nothing: connections wait, complete, in its queue. With
// `deferAccept` the kernel keeps each as a half-open request until the
// client sends, so its own end has no owner of its own yet.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port = 0, bool deferAccept = false) {
    int portPipe[2];
    int holdPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(holdPipe, O_CLOEXEC) != 0) {
      ::close(portPipe[0]);
      ::close(portPipe[1]);
      return;
    }
    const sockaddr_in address = detail::loopback(port);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(portPipe[0]);
      ::close(holdPipe[1]);
      if (!detail::becomeOtherUser()) ::_exit(13);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      const int seconds = 30;
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ::_exit(12);
      if (deferAccept && ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) ::_exit(12);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::_exit(12);
      }
      sockaddr_in bound{};
      socklen_t length = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      const std::uint16_t boundPort = ntohs(bound.sin_port);
      if (::write(portPipe[1], &boundPort, sizeof boundPort) != sizeof boundPort) ::_exit(12);
      char byte;
      while (::read(holdPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(holdPipe[0]);
    hold_ = holdPipe[1];
    if (child_ > 0 && ::read(portPipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(portPipe[0]);
  }
  ~ForeignListener() {
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) detail::waitForChild(child_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // 0 when the child could not listen.
  std::uint16_t port() const { return port_; }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

// What a client of kOtherUid got from 127.0.0.1:`port` after sending `hello`.
struct ForeignClientResult {
  bool connected = false;
  std::uint64_t bytesReceived = 0;
  bool closedByServer = false;  // false: still open when the time was up
};

// A child of kOtherUid connects, sends `hello` and reads for `time`.
inline ForeignClientResult askAsOtherUser(std::uint16_t port, const std::vector<std::uint8_t>& hello,
                                          std::chrono::milliseconds time) {
  ForeignClientResult result;
  int resultPipe[2];
  if (::pipe2(resultPipe, O_CLOEXEC) != 0) return result;
  const sockaddr_in address = detail::loopback(port);
  const auto deadline = std::chrono::steady_clock::now() + time;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(resultPipe[0]);
    ForeignClientResult seen;
    if (detail::becomeOtherUser()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        seen.connected = true;
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        static char buffer[65536];
        for (;;) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          pollfd ready{fd, POLLIN, 0};
          if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            seen.closedByServer = true;
            break;
          }
          seen.bytesReceived += static_cast<std::uint64_t>(got);
        }
      }
    }
    ::_exit(::write(resultPipe[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  ::close(resultPipe[1]);
  if (child > 0 && ::read(resultPipe[0], &result, sizeof result) != sizeof result) result = {};
  ::close(resultPipe[0]);
  if (child > 0) detail::waitForChild(child);
  return result;
}

// A sender of kOtherUid on 127.0.0.1:`port` that serves anyone, as another
// user's program could: a child process that takes one client at a time,
// echoes its authentication as the version reply (it carries the stamp the
// client expects), reads its application name and streams frames at about
// 60 a second until the client goes. It tells each connection and each
// handshake it saw. Killed when destroyed.
class ForeignSender {
 public:
  static constexpr std::size_t kFrameBytes = 1280 * 720 * 2;

  explicit ForeignSender(std::uint16_t port) {
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) return;
    const sockaddr_in address = detail::loopback(port);
    // Header (data, little-endian length) and payload, made before the fork.
    std::vector<std::uint8_t> frame(5 + kFrameBytes, 0x80);
    frame[0] = 0x02;
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(kFrameBytes >> (8 * i));
    child_ = ::fork();
    if (child_ == 0) {
      ::close(reportPipe[0]);
      const int report = reportPipe[1];
      auto tell = [report](char what) { return ::write(report, &what, 1) == 1; };
      if (!detail::becomeOtherUser()) ::_exit(13);
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 16) != 0 || !tell('l')) {
        ::_exit(12);
      }
      auto readExactly = [](int fd, void* into, std::size_t length) {
        auto* at = static_cast<char*>(into);
        while (length > 0) {
          const ssize_t got = ::recv(fd, at, length, 0);
          if (got <= 0) return false;
          at += got;
          length -= static_cast<std::size_t>(got);
        }
        return true;
      };
      for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        tell('c');
        char authentication[25];
        std::uint8_t nameLength[4];
        char name[4096];
        bool served = readExactly(client, authentication, sizeof authentication);
        served = served && tell('h') && ::send(client, authentication, sizeof authentication, MSG_NOSIGNAL) == 25;
        served = served && readExactly(client, nameLength, sizeof nameLength);
        const std::size_t length = static_cast<std::size_t>(nameLength[0]) | (nameLength[1] << 8) |
                                   (nameLength[2] << 16) | (static_cast<std::size_t>(nameLength[3]) << 24);
        served = served && length <= sizeof name && readExactly(client, name, length);
        while (served) {
          const std::uint8_t* at = frame.data();
          std::size_t left = frame.size();
          while (served && left > 0) {
            const ssize_t sent = ::send(client, at, left, MSG_NOSIGNAL);
            served = sent > 0;
            if (served) {
              at += sent;
              left -= static_cast<std::size_t>(sent);
            }
          }
          const timespec tick{0, 16'666'667};
          ::nanosleep(&tick, nullptr);
        }
        ::close(client);
      }
    }
    ::close(reportPipe[1]);
    report_ = reportPipe[0];
    listening_ = child_ > 0 && waitFor('l', 1, std::chrono::seconds(10));
  }
  ~ForeignSender() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      detail::waitForChild(child_);
    }
    if (report_ >= 0) ::close(report_);
  }
  ForeignSender(const ForeignSender&) = delete;
  ForeignSender& operator=(const ForeignSender&) = delete;

  bool listening() const { return listening_; }
  // Whether `count` connections (or handshakes) have been seen within `time`.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds time) { return waitFor('c', count, time); }
  // Those seen so far.
  std::size_t connections() {
    waitFor('c', SIZE_MAX, std::chrono::milliseconds(0));
    return seen_.connections;
  }
  std::size_t handshakes() {
    waitFor('h', SIZE_MAX, std::chrono::milliseconds(0));
    return seen_.handshakes;
  }

 private:
  struct Seen {
    std::size_t listening = 0;
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  std::size_t& countOf(char what) {
    return what == 'l' ? seen_.listening : what == 'c' ? seen_.connections : seen_.handshakes;
  }
  bool waitFor(char what, std::size_t count, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
      if (countOf(what) >= count) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{report_, POLLIN, 0};
      if (report_ < 0 || ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) {
        return countOf(what) >= count;
      }
      char event;
      if (::read(report_, &event, 1) != 1) return countOf(what) >= count;
      ++countOf(event);
    }
  }

  pid_t child_ = -1;
  int report_ = -1;
  bool listening_ = false;
  Seen seen_;
};

}  // namespace velmo::test
