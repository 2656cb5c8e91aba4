#pragma once
// A camera deliverable as the fault matrix drives it: started with one
// client streaming, moved on tick by tick on the test clock, and asked what
// it showed and what its link client did. The extension (through its camera
// service) is one implementation; the plug-in (through the plug-in loader)
// is meant to be another, with the same cases.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framelink/FrameLink.h"

namespace velmo::faults {

// One picture the camera delivered to its client.
struct Picture {
  enum class Kind { card, live, other };
  Kind kind = Kind::other;
  int card = 0;                // the status card's code (1, 2, 5), for cards
  framelink::Bytes pixels;     // the picture's bytes, for live pictures
  std::uint64_t sequence = 0;  // the stream's number of the sample; a gap is a sample this client missed
};

// How a camera's link client reacts, as far as the cases need to know.
struct LinkRules {
  std::chrono::seconds afterRefusal{0};        // next attempt after a refused connection
  std::chrono::seconds afterClose{0};          // ... after the sender closed the connection
  std::chrono::seconds afterReset{0};          // ... after the sender reset it (RST)
  std::chrono::seconds afterBrokenFraming{0};  // ... after a header the link cannot frame
  bool keepsRejectedHandshakeOpen = false;     // a rejected version reply leaves the link open and silent
};

class CameraUnderTest {
 public:
  virtual ~CameraUnderTest() = default;

  virtual std::string name() const = 0;
  virtual LinkRules linkRules() const = 0;
  virtual std::chrono::nanoseconds tickInterval() const = 0;

  // Makes what the camera's code makes once per process (fonts, socket and
  // dispatch threads), so that a leak check's baseline already holds it.
  virtual void warmUp() = 0;
  // The camera up, one client connected and streaming. False with *error.
  virtual bool start(std::string* error) = 0;
  // The client stops and goes, the camera is taken down.
  virtual void stop() = 0;

  // Moves the test clock on by `delta`, runs what fell due on the main
  // thread (the link's reconnects), waits for the frame ticks that fell due
  // and returns the pictures they delivered (after a long step, the camera
  // may deliver only the newest of them, as it does to a client that does
  // not keep up). False with *error when a picture that was sent did not
  // arrive.
  virtual bool advance(std::chrono::nanoseconds delta, std::vector<Picture>* pictures, std::string* error) = 0;
  bool tick(std::vector<Picture>* pictures, std::string* error) { return advance(tickInterval(), pictures, error); }

  // The link client's connect attempts (the first one included), link drops
  // (every disconnect it handled, its own framing breaks included) and
  // payloads received, since start().
  virtual std::size_t connectAttempts() const = 0;
  virtual std::size_t linkDrops() const = 0;
  virtual std::size_t payloadsReceived() const = 0;
  // The error code the link client logged for its last drop that had an
  // error (its own drops have none), if any.
  virtual std::optional<long> lastDropCode() const = 0;
  // Real-time waits for the link client's own events; false on time-out.
  virtual bool waitForLinkDrops(std::size_t drops, std::chrono::milliseconds timeout) const = 0;
  virtual bool waitForPayloads(std::size_t payloads, std::chrono::milliseconds timeout) const = 0;
};

}  // namespace velmo::faults
