#pragma once
// The camera service of one provider: listens on the provider's Unix socket
// and serves camera clients on an I/O thread of its own. Every call into a
// source is made on the provider's client queue; the I/O thread only reads,
// writes and hands requests over.

#include <sys/types.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/generic/seq_packet_protocol.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/Mutex.h"
#include "platform/coremediaio/ProviderService.h"
#include "platform/coremediaio/service/CameraServiceRequestHandler.h"
#include "platform/coremediaio/service/CameraServiceSession.h"
#include "platform/coremediaio/service/ClientAdmission.h"

class CMIOExtensionProvider;

namespace cmio {

class CameraService final : public ProviderService, private CameraServiceSession::Owner {
 public:
  // Binds "<bundle identifier>.camera" in the runtime folder (replacing a
  // stale socket that nobody listens on) and starts serving. Nothing, with
  // the reason, on failure.
  static std::unique_ptr<CameraService> start(CMIOExtensionProvider& provider, std::string_view bundleIdentifier,
                                              std::string* error);
  ~CameraService() override;
  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  // Disconnects every client (with their clean-up calls to the sources),
  // waits until no source call is left running, ends the I/O thread and
  // removes the socket. Idempotent; not to be called on the client queue.
  void stop() override;

  const std::string& socketPath() const override { return socketPath_; }

 private:
  using Acceptor = asio::basic_socket_acceptor<asio::generic::seq_packet_protocol>;

  CameraService(CMIOExtensionProvider& provider, std::string socketPath, int listeningFd, ino_t socketInode);

  void accept();
  void sessionRequest(const std::shared_ptr<CameraServiceSession>& session, protocol::Message request) override;
  void sessionEnded(const std::shared_ptr<CameraServiceSession>& session) override;
  // Source calls in flight: counted so that stop can wait for them.
  void beginWork();
  void endWork();

  CMIOExtensionProvider& provider_;
  CameraServiceRequestHandler handler_;  // client queue
  const std::string socketPath_;
  const ino_t socketInode_;  // the socket file this service made, so stop removes no one else's

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Acceptor acceptor_;                                         // I/O thread
  ClientAdmission admission_;                                 // I/O thread
  CameraServiceSession::Shared sessionsShared_;               // see there
  std::set<std::shared_ptr<CameraServiceSession>> sessions_;  // I/O thread
  std::thread thread_;

  velmo::Mutex workLock_;
  velmo::ConditionVariable workDone_;
  std::size_t pendingWork_ GUARDED_BY(workLock_) = 0;
  bool stopped_ = false;          // caller of stop
  std::size_t refusedPeers_ = 0;  // connections of other users; io thread
};

}  // namespace cmio
