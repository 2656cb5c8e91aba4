/*
 * Judges a recording by the stamps in its pictures: how many were live, repeated or late, and what
 * share of the sender's frames was shown. One pass in arrival order sorts live pictures by send
 * time and infers from the frame counters how many frames were sent. The share and the text are
 * derived from that tally.
 */
#include "tests/clients/ShownFrames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace velmo::test {

double ShownTally::shownShare() const {
  if (sent == 0) return 0;
  return static_cast<double>(live - shownTwice) / static_cast<double>(sent);
}

std::string ShownTally::describe() const {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%", 100 * shownShare());
  return std::to_string(pictures) + " pictures (" + std::to_string(live) + " live, " + std::to_string(cards()) +
         " cards), after a newer one " + std::to_string(afterNewer) + ", shown twice " + std::to_string(shownTwice) +
         ", " + std::to_string(live - shownTwice) + " of the " + std::to_string(sent) + " frames sent shown (" + share +
         ", " + std::to_string(connections) + " connection" + (connections == 1 ? "" : "s") + "), latency " +
         describeLatencies(latencies);
}

ShownTally tallyShown(const std::vector<ShownPicture>& pictures, std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  ShownTally tally;
  std::set<std::uint64_t> shown;      // send times
  std::uint64_t newest = 0;           // the latest send time shown
  std::uint32_t first = 0, last = 0;  // counters of the connection now shown
  for (const auto& picture : pictures) {
    // Half-open window: a picture arriving exactly at `to` is left out.
    if (picture.arrived < from || picture.arrived >= to) continue;
    ++tally.pictures;
    if (!picture.stamp) continue;
    ++tally.live;
    const auto& stamp = *picture.stamp;
    // The difference is unsigned and would wrap for a stamp later than the arrival.
    if (picture.arrivedNanos >= stamp.sendTimeNanos) {
      tally.latencies.push_back(static_cast<double>(picture.arrivedNanos - stamp.sendTimeNanos) / 1e6);
    }
    // Repeats are tested first: the newest frame shown again has a counter equal to last and would
    // otherwise pass for a new connection.
    if (!shown.insert(stamp.sendTimeNanos).second) {
      ++tally.shownTwice;
    } else if (tally.connections > 0 && stamp.sendTimeNanos < newest) {
      ++tally.afterNewer;
    } else if (tally.connections == 0 || stamp.frameCounter <= last) {
      // Sent later, counted from the start again: the sender's next connection.
      if (tally.connections > 0) tally.sent += last - first + 1;
      ++tally.connections;
      first = last = stamp.frameCounter;
    } else {
      last = stamp.frameCounter;
    }
    newest = std::max(newest, stamp.sendTimeNanos);
  }
  // The last run has no successor to close it, so it is added here.
  if (tally.connections > 0) tally.sent += last - first + 1;
  return tally;
}

std::string describeLatencies(std::vector<double> milliseconds) {
  if (milliseconds.empty()) return "none";
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double fraction) {
    // Nearest rank: of 5 values the median is rank ceil(2.5) = 3, index 2, and p99 is rank 5, the
    // maximum.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(milliseconds.size())));
    return milliseconds[std::clamp<std::size_t>(rank, 1, milliseconds.size()) - 1];
  };
  char text[96];
  std::snprintf(text, sizeof text, "median %.1f p99 %.1f max %.1f ms", at(0.5), at(0.99), milliseconds.back());
  return text;
}

}  // namespace velmo::test
