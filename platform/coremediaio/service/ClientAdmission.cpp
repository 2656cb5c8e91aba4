#include "platform/coremediaio/service/ClientAdmission.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>

#include "platform/os/log.h"

namespace cmio {
namespace {

UniqueFd openSpare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool isShortage(const std::error_code& error) {
  // asio reports system errors in a category of its own.
  if (error.category() != asio::error::get_system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t ClientAdmission::clientsForDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 4, 256));
}

ClientAdmission::ClientAdmission(asio::io_context& io)
    : pause_(io), maxClients_(clientsForDescriptorLimit()), spare_(openSpare()) {}

void ClientAdmission::refused(const std::string& reason, std::uint64_t count) {
  refusedInStretch_ += count;
  refusedTotal_ += count;
  if (refusing_) return;
  refusing_ = true;
  os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: refusing new camera clients: %s", reason.c_str());
}

void ClientAdmission::refusedOverLimit() { refused("it serves " + std::to_string(maxClients_) + " already", 1); }

void ClientAdmission::admitted() {
  nextPause_ = kFirstPause;
  if (!refusing_) return;
  os_log(OS_LOG_DEFAULT, "CMIOExtensionProvider: accepting camera clients again; %llu refused meanwhile",
         static_cast<unsigned long long>(refusedInStretch_));
  refusing_ = false;
  refusedInStretch_ = 0;
}

bool ClientAdmission::acceptFailed(const std::error_code& error, int listeningFd, std::function<void()> resume) {
  if (!isShortage(error)) return false;
  // With the spare given up there is one descriptor to take each waiting
  // connection with and close it, so that its client learns at once
  // instead of waiting in the queue. A bounded round: a flood that keeps
  // connecting is met again after the pause.
  std::uint64_t closed = 0;
  spare_.reset();
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    ::close(fd);
    ++closed;
  }
  spare_ = openSpare();
  refused(error.message() + (closed > 0 ? "" : " (and no spare descriptor to close the newest with)"), closed);
  pause_.expires_after(nextPause_);
  nextPause_ = std::min(nextPause_ * 2, kLongestPause);
  pause_.async_wait([this, resume = std::move(resume)](const std::error_code& ec) {
    if (ec || stopped_) return;
    resume();
  });
  return true;
}

void ClientAdmission::stop() {
  stopped_ = true;
  pause_.cancel();
  if (refusing_) {
    os_log(OS_LOG_DEFAULT, "CMIOExtensionProvider: %llu camera clients refused before the service stopped",
           static_cast<unsigned long long>(refusedInStretch_));
    refusing_ = false;
  }
}

}  // namespace cmio
