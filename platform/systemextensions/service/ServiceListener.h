#pragma once
// The service's socket: accepts connections at its path and feeds each
// one's messages to the service. One thread serves every connection, so no
// number of clients needs more threads; at most kMaxConnections are open,
// and a connection past that, or one that comes while the process is out of
// descriptors, is refused (accepted and closed at once) while the open
// ones are served on. Only peers of the service's own user are served.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/Mutex.h"
#include "platform/systemextensions/service/SystemExtensionService.h"

namespace systemextensions {

class ServiceListener {
 public:
  static constexpr std::size_t kMaxConnections = 64;

  // Listens at `path` (a stale socket there is replaced) in a runtime folder
  // that must be private to this user; nothing, with the reason, when it cannot.
  static std::unique_ptr<ServiceListener> listen(const std::string& path,
                                                 std::shared_ptr<SystemExtensionService> service, std::string* error);
  // Closes the socket and every connection, and waits for its thread.
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

 private:
  class Connection;
  struct Outlet;
  ServiceListener(int fd, std::string path, std::shared_ptr<SystemExtensionService> service);
  void accept();
  void accepted(asio::local::stream_protocol::socket socket);
  // Out of descriptors: the spare one makes room to accept and close the newest.
  void refuseNewest();
  void ended(const std::shared_ptr<Connection>& connection);
  // Logs the 1st, 2nd, 4th, 8th... refusal of a kind, so that a flood of
  // them cannot flood the log.
  static void noteRefusal(std::size_t& count, const std::string& what);

  const std::string path_;
  const std::shared_ptr<SystemExtensionService> service_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // The rest is the io thread's.
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Outlet> outlet_;
  std::set<std::shared_ptr<Connection>> connections_;
  int spare_ = -1;  // a descriptor held back for refusing when none is left
  bool exhausted_ = false;
  bool exhaustionLogged_ = false;                          // this episode's start was logged
  std::chrono::steady_clock::time_point lastExhausted_{};  // when the last episode ended
  std::size_t refusedExhausted_ = 0;
  std::size_t refusedBusy_ = 0;
  std::size_t refusedStrangers_ = 0;
  std::size_t failedAccepts_ = 0;
  std::thread thread_;
};

}  // namespace systemextensions
