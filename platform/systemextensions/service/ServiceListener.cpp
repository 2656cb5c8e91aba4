#include "platform/systemextensions/service/ServiceListener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/systemextensions/ServiceChannel.h"

namespace systemextensions {

class ServiceListener::Connection : public ServiceSession {
 public:
  explicit Connection(int fd) : channel(fd) {}
  void send(const Message& message) override { channel.send(message); }
  ServiceChannel channel;
};

std::unique_ptr<ServiceListener> ServiceListener::listen(const std::string& path,
                                                         std::shared_ptr<SystemExtensionService> service,
                                                         std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path " + path + " is too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket that nobody answers on is left over from a service that ended.
  std::string ignored;
  if (ServiceChannel::connectTo(path, &ignored)) {
    *error = "another system-extension service listens on " + path;
    return nullptr;
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto listener = std::unique_ptr<ServiceListener>(new ServiceListener(fd, path, std::move(service)));
  listener->acceptor_ = std::thread([raw = listener.get()] { raw->acceptLoop(); });
  return listener;
}

ServiceListener::ServiceListener(int fd, std::string path, std::shared_ptr<SystemExtensionService> service)
    : fd_(fd), path_(std::move(path)), service_(std::move(service)) {}

void ServiceListener::acceptLoop() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was shut down
    }
    auto connection = std::make_shared<Connection>(client);
    velmo::MutexLock guard(lock_);
    if (closing_) return;  // the connection closes with its last reference
    connections_.push_back(connection);
    // Detached; the destructor waits until every reader has left.
    std::thread([this, connection] {
      while (auto message = connection->channel.receive()) service_->received(connection, std::move(*message));
      service_->sessionClosed(connection);
      velmo::MutexLock guard(lock_);
      std::erase(connections_, connection);
      readerEnded_.notifyAll();
    }).detach();
  }
}

ServiceListener::~ServiceListener() {
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  {
    velmo::MutexLock guard(lock_);
    closing_ = true;
    for (auto& connection : connections_) connection->channel.shutdown();
    readerEnded_.wait(lock_, [this]() REQUIRES(lock_) { return connections_.empty(); });
  }
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace systemextensions
