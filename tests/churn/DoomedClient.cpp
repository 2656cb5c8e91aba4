/*
 * Runs the client as a child process that gets its packets as arguments and reports its start
 * through a pipe. After spawn, waitStarted reads that one report, and kill, also run by the
 * destructor, ends and reaps the child.
 */
#include "tests/churn/DoomedClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmo::churn {
namespace {

// Arguments end at the first zero byte, so the packets travel as text: byte 0x0a becomes "0a".
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace

DoomedClient::Packets DoomedClient::Packets::forStream(const cmio::protocol::Uuid& streamID) {
  Packets packets;
  packets.hello = *cmio::protocol::encode(cmio::protocol::Hello{1, 0, "doomed client"});
  packets.startStream = *cmio::protocol::encode(cmio::protocol::StartStream{2, streamID});
  return packets;
}

std::optional<DoomedClient> DoomedClient::spawn(const std::string& socketPath, const Packets& packets,
                                                std::string* error) {
  int pipeFds[2];
  // With close-on-exec on both ends, the child keeps just the copy made on descriptor 3.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  cmio::UniqueFd readEnd(pipeFds[0]);
  cmio::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The report goes to descriptor 3 of the client (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
  const std::string hello = hexOf(packets.hello);
  const std::string start = hexOf(packets.startStream);
  std::string program = VELMO_DOOMED_CLIENT_PATH;
  char* argv[] = {program.data(), const_cast<char*>(socketPath.c_str()), const_cast<char*>(hello.c_str()),
                  const_cast<char*>(start.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below uses status, not errno.
  const int status = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    *error = "cannot start " + program + ": " + std::strerror(status);
    return std::nullopt;
  }
  // writeEnd closes on return; with no writer left here, the child's death shows as end of file on
  // the report pipe.
  return DoomedClient(pid, std::move(readEnd));
}

// The moved-from object gives up the pid, or its destructor would kill the client now owned here.
DoomedClient::DoomedClient(DoomedClient&& other) noexcept : pid_(other.pid_), report_(std::move(other.report_)) {
  other.pid_ = -1;
}

DoomedClient::~DoomedClient() { kill(); }

bool DoomedClient::waitStarted(std::chrono::milliseconds timeout, std::string* error) {
  pollfd watch{report_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    *error = "the client did not report its start in time";
    return false;
  }
  char answer = 0;
  // A client that died without reporting also wakes poll; read then returns 0 and this fails
  // without waiting out the timeout.
  if (::read(report_.get(), &answer, 1) != 1 || answer != '1') {
    *error = "the client's start failed";
    return false;
  }
  return true;
}

void DoomedClient::kill() {
  // Makes a repeated call harmless, and keeps -1 from ::kill, where it would signal every process
  // it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace velmo::churn
