#pragma once
// What a process holds, read from /proc: resident memory and open file
// descriptors. For the leak checks of the fault, churn and soak runs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo::faults {

struct ProcessFigures {
  std::size_t residentKiB = 0;
  std::size_t descriptors = 0;
  // Of the descriptors, the shared memory of pixel buffers: these come and
  // go with the pictures in flight and the platform's surface cache.
  std::size_t pixelSurfaces = 0;

  // Of process `pid` (0: this one); nothing when it cannot be read.
  static std::optional<ProcessFigures> of(pid_t pid = 0);

  // Of this process, once its descriptors (but pixel surfaces) have held
  // still for `quiet`: queues that close connections on their own threads
  // have done so. `prepare` runs before each reading. Nothing when the
  // level did not hold within 10 s.
  static std::optional<ProcessFigures> settled(const std::function<void()>& prepare = {},
                                               std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
};

// This process's open descriptors as "fd -> what it refers to", for
// messages about descriptors left open.
std::vector<std::string> openDescriptors();

// For messages: the descriptors open now that `before` (a listing of
// openDescriptors) did not have, then those it had that are closed.
std::string descriptorChanges(const std::vector<std::string>& before);

// Of this process's descriptors, the network (IPv4 and IPv6) sockets: those
// of links and senders, which close on their own queues some time after
// their owner let them go.
std::vector<std::string> openNetworkSockets();

}  // namespace velmo::faults
