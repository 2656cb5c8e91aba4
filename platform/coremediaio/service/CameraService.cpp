/*
 * Serves one provider's camera clients over a Unix sequenced-packet socket. start() claims the
 * socket path and builds the service, whose thread runs io_; accepting clients and handing replies
 * to their sessions happen there. A request hops from the session to the provider's client queue,
 * where handler_ works out the reply, and then back to io_. beginWork() and endWork() count these
 * hops, so that stop() can wait until no queued block still uses the service.
 */
#include "platform/coremediaio/service/CameraService.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/wire/CameraServicePath.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/os/log.h"

namespace cmio {
namespace {

// The path must fit sun_path with its terminating zero, at most 107 characters on Linux; the
// length is not checked here.
sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket file nobody listens on is what a crashed service leaves behind;
// it is removed. A live one, or a file of another kind, is left alone.
bool clearStaleSocket(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is seen as itself and refused
  // below as not being a socket.
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket";
    return false;
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socketAddress(path);
  if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    *error = "a camera service is running already at " + path;
    return false;
  }
  ::unlink(path.c_str());
  return true;
}

ucred peerCredentials(int fd) {
  // If the query fails, the uid stays at -1, which matches no real user, so accept() turns the
  // peer away.
  ucred credentials{-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  socklen_t size = sizeof credentials;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size);
  return credentials;
}

}  // namespace

std::unique_ptr<CameraService> CameraService::start(CMIOExtensionProvider& provider, std::string_view bundleIdentifier,
                                                    std::string* error) {
  std::string path;
  if (!cameraServiceSocketPath(bundleIdentifier, &path, error)) return nullptr;
  if (!ensureRuntimeDirectory(runtimeDirectoryPath(), error)) return nullptr;
  // bind() fails on a path that already exists, so a leftover socket file has to go first.
  if (!clearStaleSocket(path, error)) return nullptr;

  UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  const sockaddr_un address = socketAddress(path);
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot bind " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The inode of the file just bound lets stop() tell this service's socket file from a later one
  // at the same path.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  if (::listen(listening.get(), SOMAXCONN) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<CameraService> service(new CameraService(provider, path, listening.release(), st.st_ino));
  os_log(OS_LOG_DEFAULT, "CMIOExtensionProvider: camera service listening at %s", path.c_str());
  return service;
}

CameraService::CameraService(CMIOExtensionProvider& provider, std::string socketPath, int listeningFd,
                             ino_t socketInode)
    : provider_(provider),
      handler_(provider),
      socketPath_(std::move(socketPath)),
      socketInode_(socketInode),
      work_(asio::make_work_guard(io_)),
      acceptor_(io_, asio::generic::seq_packet_protocol(AF_UNIX, 0), listeningFd),
      admission_(io_) {
  // The first accept is queued before the thread starts, and the thread starts last because its
  // handlers use the other members.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

CameraService::~CameraService() { stop(); }

void CameraService::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, CameraServiceSession::Socket socket) {
    // A completion may already be queued when stop() closes the acceptor and then arrives without
    // the aborted error. The is_open() check keeps it from starting a session or accepting again.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec && peerCredentials(socket.native_handle()).uid != ::geteuid()) {
      // Only this user's own programs are served; the 1st, 2nd, 4th... refusal is logged.
      ++refusedPeers_;
      // A power of two shares no bit with the number below it: 4 & 3 is 0 and is logged, 3 & 2 is
      // 2 and is not.
      if ((refusedPeers_ & (refusedPeers_ - 1)) == 0) {
        os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: refused a camera client of uid %u (%zu so far)",
                     static_cast<unsigned>(peerCredentials(socket.native_handle()).uid), refusedPeers_);
      }
    } else if (!ec && sessions_.size() >= admission_.maxClients()) {
      admission_.refusedOverLimit();  // the socket closes here
    } else if (!ec) {
      admission_.admitted();
      const pid_t pid = peerCredentials(socket.native_handle()).pid;
      std::error_code ignored;
      socket.native_non_blocking(true, ignored);
      // asio accepts without close-on-exec; a program the extension starts
      // would keep the client's connection open after the session ends.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      // A short kernel queue towards a client that does not read: about 100
      // samples at this size (Linux doubles the value) instead of about 280,
      // after which the session's outbox drops the oldest. The largest reply
      // still fits.
      const int sendBuffer = static_cast<int>(protocol::kMaxMessageSize / 2 + 16 * 1024);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      auto session =
          std::make_shared<CameraServiceSession>(std::move(socket), pid,
                                                 static_cast<CameraServiceSession::Owner&>(*this), sessionsShared_);
      // Inserted before start(), so a session that ends at once is already in the set when
      // sessionEnded() erases it.
      sessions_.insert(session);
      session->start();
    } else if (admission_.acceptFailed(ec, acceptor_.native_handle(), [this] { accept(); })) {
      // acceptFailed() was given the call that resumes accepting; falling through to accept() as
      // well would leave two accepts running.
      return;  // accepting resumes after a pause
    } else {
      os_log_error(OS_LOG_DEFAULT, "CMIOExtensionProvider: accepting a camera client failed: %s", ec.message().c_str());
    }
    accept();
  });
}

void CameraService::sessionRequest(const std::shared_ptr<CameraServiceSession>& session, protocol::Message request) {
  // Counted before the hop, and given back on io_ only after the session has its answer, so stop()
  // cannot pass its wait in between.
  beginWork();
  dispatch_async(provider_.clientQueue(), [this, session, request = std::move(request)] {
    bool closeAfterReply = false;
    const protocol::Message reply =
        handler_.handle(session->clientState(), session->peerPid(), session, request, &closeAfterReply);
    auto bytes = protocol::encode(reply);
    // An empty result means the reply is too large to send. The client gets a failure in its
    // place, so its request does not go unanswered.
    if (!bytes) {
      bytes = protocol::encode(
          CameraServiceRequestHandler::failureLike(reply, "The reply exceeds the camera service's message size limit"));
    }
    asio::post(io_, [this, session, bytes = std::move(*bytes), closeAfterReply]() mutable {
      session->requestAnswered(std::move(bytes), closeAfterReply);
      endWork();
    });
  });
}

// sessions_ has no lock, so this must run on the io_ thread. The cleanup is queued behind the
// requests this session sent earlier, and the captured pointer keeps the session alive until it
// has run.
void CameraService::sessionEnded(const std::shared_ptr<CameraServiceSession>& session) {
  sessions_.erase(session);
  beginWork();
  dispatch_async(provider_.clientQueue(), [this, session] {
    handler_.clientGone(session->clientState(), session.get());
    endWork();
  });
}

void CameraService::beginWork() {
  velmo::MutexLock guard(workLock_);
  ++pendingWork_;
}

void CameraService::endWork() {
  velmo::MutexLock guard(workLock_);
  if (--pendingWork_ == 0) workDone_.notifyAll();
}

void CameraService::stop() {
  // The destructor calls stop() again after an explicit stop, and that second call does nothing.
  if (stopped_) return;
  stopped_ = true;
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    std::error_code ignored;
    acceptor_.close(ignored);
    admission_.stop();
    // Closing a session can lead to sessionEnded(), which erases from sessions_, so the loop walks
    // a copy.
    const auto sessions = sessions_;
    for (const auto& session : sessions) session->close("the camera service stopped");
    closed.set_value();
  });
  // The posted block refers to the local promise, so this frame must wait for it. Called on the
  // io_ thread, stop() would wait here forever.
  closed.get_future().wait();
  {
    velmo::MutexLock lock(workLock_);
    // Requests finish with a block posted to io_, so io_ has to keep running until the count
    // reaches zero. Stopping it earlier would leave the count above zero and this wait without
    // end.
    workDone_.wait(workLock_, [this]() REQUIRES(workLock_) { return pendingWork_ == 0; });
  }
  work_.reset();
  io_.stop();
  thread_.join();
  struct stat st {};
  // If another service has since put its own socket at this path, the inode differs and the file
  // is left in place.
  if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketInode_) ::unlink(socketPath_.c_str());
  os_log(OS_LOG_DEFAULT, "CMIOExtensionProvider: camera service at %s stopped", socketPath_.c_str());
}

std::unique_ptr<ProviderService> startProviderService(CMIOExtensionProvider& provider,
                                                      std::string_view bundleIdentifier, std::string* error) {
  return CameraService::start(provider, bundleIdentifier, error);
}

}  // namespace cmio
