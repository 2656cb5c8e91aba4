#pragma once
// Who the camera service lets in, so that a flood of connections or a
// descriptor shortage never takes the service from the clients it serves:
// at most maxClients() connections at once (the newest beyond it is closed
// at once), and when accepting fails for want of descriptors or memory the
// newest pending connections are taken with a spare descriptor and closed,
// and accepting pauses for a while instead of retrying at once. Each
// stretch of refusals is logged once when it starts and once, with its
// count, when a client is let in again.
//
// Threads: the service's I/O thread only.

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "platform/coremediaio/wire/UniqueFd.h"

namespace cmio {

class ClientAdmission {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

  explicit ClientAdmission(asio::io_context& io);

  // A quarter of the process's descriptor limit, between 4 and 256: the
  // rest stays for the pictures and everything else the process opens.
  static std::size_t clientsForDescriptorLimit();
  std::size_t maxClients() const { return maxClients_; }

  // A connection accepted beyond maxClients(); the caller closes it.
  void refusedOverLimit();
  // A connection let in: ends a stretch of refusals.
  void admitted();
  // Accepting failed with `error`. True when it is a shortage that would
  // fail again at once: the pending connections on `listeningFd` are then
  // taken and closed, and `resume` is called after a pause (unless stop()
  // comes first). False for anything else, which the caller logs.
  bool acceptFailed(const std::error_code& error, int listeningFd, std::function<void()> resume);
  // Cancels a pause; no resume is called after this.
  void stop();

  std::uint64_t refusedCount() const { return refusedTotal_; }

 private:
  void refused(const std::string& reason, std::uint64_t count);

  asio::steady_timer pause_;
  const std::size_t maxClients_;
  UniqueFd spare_;  // given up for a moment to take a connection when none is left
  std::chrono::milliseconds nextPause_ = kFirstPause;
  bool refusing_ = false;
  std::uint64_t refusedInStretch_ = 0;
  std::uint64_t refusedTotal_ = 0;
  bool stopped_ = false;
};

}  // namespace cmio
