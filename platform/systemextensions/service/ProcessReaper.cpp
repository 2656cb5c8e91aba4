#include "platform/systemextensions/service/ProcessReaper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

namespace systemextensions {

ProcessReaper::ProcessReaper() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

ProcessReaper::~ProcessReaper() {
  work_.reset();
  io_.stop();
  thread_.join();
}

bool ProcessReaper::watch(pid_t pid, std::function<void(int status)> ended, std::string* error) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    *error = std::string("cannot watch pid ") + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
  asio::post(io_, [unreaped = unreaped_, pid] { unreaped->insert(pid); });
  // A pidfd turns readable once its process has ended.
  descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                         [descriptor, pid, unreaped = unreaped_, ended = std::move(ended)](const std::error_code& ec) {
                           if (ec) return;
                           // What it started in its own group ends with it, while
                           // its unreaped pid still names that group and no other:
                           // nothing it leaves may serve beside its successor.
                           ::kill(-pid, SIGKILL);
                           int status = 0;
                           while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                           }
                           unreaped->erase(pid);
                           ended(status);
                         });
  return true;
}

void ProcessReaper::signalGroup(pid_t pid, int signal) {
  asio::post(io_, [unreaped = unreaped_, pid, signal] {
    if (unreaped->count(pid) != 0) ::kill(-pid, signal);
  });
}

}  // namespace systemextensions
