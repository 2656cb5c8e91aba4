#pragma once
// One connection to or from the system-extension service: a Unix stream
// socket that carries messages as lines. Writes are whole lines under a lock,
// so any thread may send; one thread reads.

#include <memory>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "platform/systemextensions/ServiceMessage.h"

namespace systemextensions {

class ServiceChannel {
 public:
  // Takes over a connected socket.
  explicit ServiceChannel(int fd);
  ~ServiceChannel();
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;

  // Connects to the socket at `path`; nothing (with the reason) when nobody listens.
  static std::unique_ptr<ServiceChannel> connectTo(const std::string& path, std::string* error);

  // False once the peer has gone.
  bool send(const Message& message);
  // The next message; nothing when the peer has gone, or sent a line that
  // is too long or badly escaped (`error` says which, when given).
  std::optional<Message> receive(std::string* error = nullptr);
  // Ends the connection both ways; a blocked receive() returns.
  void shutdown();

 private:
  const int fd_;
  velmo::Mutex writeLock_;
  std::string buffer_;  // bytes read past the last line; the reading thread's only
};

}  // namespace systemextensions
