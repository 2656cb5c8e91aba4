#pragma once
// Whether the live frames a client is shown keep the sender's order, judged
// by the sender's stamps (frame counter and send time): a frame sent before
// one already shown comes after a newer one; a stamp shown before is a frame
// shown twice. The send time orders frames across the sender's connections
// too, whose counters each start at 0 again: a new connection's frame 0 is
// newer than the old connection's last. Owned by whoever feeds it (the
// statistics of one client).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace velmo::camera {

class FrameOrder {
 public:
  struct Verdict {
    bool outOfOrder = false;  // shown after a newer frame
    bool repeated = false;    // shown before
  };
  // Stamps remembered for spotting repeats; an older one shown again still
  // counts as out of order.
  static constexpr std::size_t kRemembered = 4096;

  Verdict judge(std::uint32_t frameCounter, std::uint64_t sendNanos);

 private:
  using Stamp = std::pair<std::uint64_t, std::uint32_t>;  // send time first: the order across connections
  std::optional<Stamp> newest_;
  std::set<Stamp> shown_;  // the newest kRemembered stamps shown
};

}  // namespace velmo::camera
