#pragma once
// The service's socket: accepts connections at its path and feeds each
// one's messages to the service, one reading thread per connection.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "platform/systemextensions/service/SystemExtensionService.h"

namespace systemextensions {

class ServiceListener {
 public:
  // Listens at `path` (a stale socket there is replaced); nothing, with the
  // reason, when it cannot.
  static std::unique_ptr<ServiceListener> listen(const std::string& path,
                                                 std::shared_ptr<SystemExtensionService> service, std::string* error);
  // Closes the socket and every connection, and waits for their threads.
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

 private:
  class Connection;
  ServiceListener(int fd, std::string path, std::shared_ptr<SystemExtensionService> service);
  void acceptLoop();

  const int fd_;
  const std::string path_;
  const std::shared_ptr<SystemExtensionService> service_;
  velmo::Mutex lock_;
  velmo::ConditionVariable readerEnded_;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(lock_);  // open ones
  bool closing_ GUARDED_BY(lock_) = false;
  std::thread acceptor_;
};

}  // namespace systemextensions
