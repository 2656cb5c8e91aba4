#pragma once
// The camera service's one budget for the pictures it has sent to clients
// that are not keeping up: the shared memory of every surface held for such
// a client (sent to it and not released yet) counts once, however many
// clients hold it. A surface a client has not read stays in its socket until
// it reads or exits, and nothing the service does can take it back, so the
// budget is kept by not sending past it: a sample whose surface is not
// charged yet goes to a client that lags only while it fits.
//
// Threads: the service's I/O thread only.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/coremediaio/SampleSubscriber.h"

namespace cmio {

class SurfaceBudget {
 public:
  // About 36 live pictures of 1280 x 720 '2vuy', or two clients' worth of
  // the pictures one client may hold unreleased.
  static constexpr std::size_t kDefaultBytes = 64 * 1024 * 1024;

  explicit SurfaceBudget(std::size_t bytes = kDefaultBytes) : capacity_(bytes) {}

  // Whether a client that lags may take `sample`: its surface is charged
  // already (costs nothing more), or it fits.
  bool fits(const OutgoingSample& sample) const;
  // One more holding of `sample`'s surface, and its release.
  void charge(const OutgoingSample& sample);
  void release(const OutgoingSample& sample);

  std::size_t capacity() const { return capacity_; }
  std::size_t chargedBytes() const { return bytes_; }
  std::size_t chargedSurfaces() const { return surfaces_.size(); }

 private:
  struct Charge {
    std::size_t bytes = 0;
    std::size_t holdings = 0;
  };
  // A sample's surface: its pixel buffer, which all samples of an unchanging
  // picture (a status card sent tick after tick) share.
  static const void* surfaceOf(const OutgoingSample& sample);

  const std::size_t capacity_;
  std::unordered_map<const void*, Charge> surfaces_;
  std::size_t bytes_ = 0;
};

}  // namespace cmio
