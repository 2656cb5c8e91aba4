#include "platform/systemextensions/service/ServiceListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/os/RuntimeFolder.h"
#include "platform/os/stdio.h"
#include "platform/systemextensions/ServiceChannel.h"

namespace systemextensions {
namespace {

// No message of the service's clients comes near this; a longer line is a broken peer.
constexpr std::size_t kMaximumLine = 256 * 1024;
// Answers waiting for a client that does not read; past this it is dropped.
constexpr std::size_t kMaximumOutbox = 1024 * 1024;
// How soon accepting is tried again when not even the spare descriptor could be had.
constexpr auto kRetryAfter = std::chrono::milliseconds(100);
// An exhaustion this soon after the last one ended belongs to it.
constexpr auto kQuietAfterExhaustion = std::chrono::seconds(10);

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

bool outOfDescriptors(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

// Where the service's answers go: the listener's io context while it runs,
// nowhere once it has gone (the service may still answer sessions it keeps).
struct ServiceListener::Outlet {
  velmo::Mutex lock;
  asio::io_context* io GUARDED_BY(lock) = nullptr;
};

class ServiceListener::Connection : public ServiceSession, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::local::stream_protocol::socket socket, ServiceListener& listener)
      : socket_(std::move(socket)), listener_(listener), outlet_(listener.outlet_) {}

  void start() { read(); }

  // From any thread; the write happens on the io thread.
  void send(const Message& message) override {
    velmo::MutexLock guard(outlet_->lock);
    if (outlet_->io == nullptr) return;
    asio::post(*outlet_->io, [self = shared_from_this(), line = encodeMessage(message)]() mutable {
      if (!self->socket_.is_open()) return;
      self->outboxBytes_ += line.size();
      if (self->outboxBytes_ > kMaximumOutbox) {
        self->close();
        return;
      }
      self->outbox_.push_back(std::move(line));
      if (self->outbox_.size() == 1) self->write();
    });
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  // A refusal's one answer, then the connection ends.
  void refuse(const std::string& reason) {
    send({"error", reason});
    asio::post(listener_.io_, [self = shared_from_this()] {
      self->closeAfterWrite_ = true;
      if (self->outbox_.empty()) self->close();
    });
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                              if (ec) {
                                self->finish();
                                return;
                              }
                              self->buffer_.append(self->chunk_.data(), n);
                              for (std::size_t end; (end = self->buffer_.find('\n')) != std::string::npos;) {
                                auto message = decodeMessage(std::string_view(self->buffer_).substr(0, end));
                                self->buffer_.erase(0, end + 1);
                                if (!message) {
                                  self->finish();
                                  return;
                                }
                                self->listener_.service_->received(self, std::move(*message));
                              }
                              if (self->buffer_.size() > kMaximumLine) {
                                self->finish();
                                return;
                              }
                              self->read();
                            });
  }

  void write() {
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->outboxBytes_ -= self->outbox_.front().size();
                        self->outbox_.pop_front();
                        if (!self->outbox_.empty()) {
                          self->write();
                        } else if (self->closeAfterWrite_) {
                          self->close();
                        }
                      });
  }

  // The read side has ended: the session is over for the service.
  void finish() {
    if (finished_) return;
    finished_ = true;
    close();
    listener_.ended(shared_from_this());
  }

  asio::local::stream_protocol::socket socket_;
  ServiceListener& listener_;  // used on the io thread, which ends before the listener
  const std::shared_ptr<Outlet> outlet_;
  // All on the io thread.
  std::array<char, 4096> chunk_{};
  std::string buffer_;  // bytes read past the last line
  std::deque<std::string> outbox_;
  std::size_t outboxBytes_ = 0;
  bool closeAfterWrite_ = false;
  bool finished_ = false;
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
  if (!os::ensureRuntimeDirectory(std::filesystem::path(path).parent_path().string(), error)) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket that nobody answers on is left over from a service that ended.
  std::string ignored;
  if (ServiceChannel::connectTo(path, &ignored)) {
    *error = "another system-extension service listens on " + path;
    return nullptr;
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ServiceListener>(new ServiceListener(fd, path, std::move(service)));
}

ServiceListener::ServiceListener(int fd, std::string path, std::shared_ptr<SystemExtensionService> service)
    : path_(std::move(path)),
      service_(std::move(service)),
      work_(asio::make_work_guard(io_)),
      acceptor_(io_, asio::local::stream_protocol(), fd),
      retry_(io_),
      outlet_(std::make_shared<Outlet>()),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
  {
    velmo::MutexLock guard(outlet_->lock);
    outlet_->io = &io_;
  }
  asio::post(io_, [this] { accept(); });
  thread_ = std::thread([this] { io_.run(); });
}

void ServiceListener::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::local::stream_protocol::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      if (exhausted_) {
        exhausted_ = false;
        lastExhausted_ = std::chrono::steady_clock::now();
        if (exhaustionLogged_) {
          say("accepting connections again after refusing " + std::to_string(refusedExhausted_) +
              " while out of descriptors");
          refusedExhausted_ = 0;
        }
      }
      accepted(std::move(socket));
      accept();
    } else if (outOfDescriptors(ec)) {
      if (!exhausted_) {
        exhausted_ = true;
        // At the limit, each close lets one in and the next meets the limit
        // again: such a flutter is one episode, logged once, with its
        // refusals counted on.
        exhaustionLogged_ = std::chrono::steady_clock::now() - lastExhausted_ > kQuietAfterExhaustion;
        if (exhaustionLogged_) {
          say("out of descriptors (" + ec.message() + "): refusing new connections until some close");
        }
      }
      refuseNewest();
    } else {
      // Whatever it is, it is not retried at once: a failure that repeats
      // would spin and flood the log.
      noteRefusal(failedAccepts_, "nothing: accepting a connection failed: " + ec.message());
      retry_.expires_after(kRetryAfter);
      retry_.async_wait([this](const std::error_code& waited) {
        if (!waited && acceptor_.is_open()) accept();
      });
    }
  });
}

void ServiceListener::refuseNewest() {
  if (spare_ >= 0) {
    ::close(spare_);
    const int newest = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (newest >= 0) {
      ++refusedExhausted_;
      ::close(newest);
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (newest >= 0 && spare_ >= 0) {
      accept();
      return;
    }
  } else {
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Nothing to make room with: wait for connections to close.
  retry_.expires_after(kRetryAfter);
  retry_.async_wait([this](const std::error_code& ec) {
    if (!ec && acceptor_.is_open()) accept();
  });
}

void ServiceListener::accepted(asio::local::stream_protocol::socket socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    noteRefusal(refusedStrangers_, "a connection of uid " + std::to_string(peer.uid) + " (pid " +
                                       std::to_string(peer.pid) + "); only uid " + std::to_string(::geteuid()) +
                                       " is served");
    return;  // closes it, unanswered
  }
  auto connection = std::make_shared<Connection>(std::move(socket), *this);
  if (connections_.size() >= kMaxConnections) {
    noteRefusal(refusedBusy_, "a connection: " + std::to_string(kMaxConnections) + " are open");
    connection->refuse("the service has " + std::to_string(kMaxConnections) + " connections open; try again later");
    return;
  }
  connections_.insert(connection);
  connection->start();
}

void ServiceListener::ended(const std::shared_ptr<Connection>& connection) {
  if (connections_.erase(connection) != 0) service_->sessionClosed(connection);
}

void ServiceListener::noteRefusal(std::size_t& count, const std::string& what) {
  ++count;
  if ((count & (count - 1)) == 0) say("refused " + what + " (" + std::to_string(count) + " so far)");
}

ServiceListener::~ServiceListener() {
  asio::post(io_, [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (const auto& connection : connections_) connection->close();
  });
  {
    velmo::MutexLock guard(outlet_->lock);
    outlet_->io = nullptr;
  }
  work_.reset();
  thread_.join();
  // Read handlers that saw the close have ended their sessions; any left
  // had no handler pending.
  for (const auto& connection : connections_) service_->sessionClosed(connection);
  connections_.clear();
  if (spare_ >= 0) ::close(spare_);
  ::unlink(path_.c_str());
}

}  // namespace systemextensions
