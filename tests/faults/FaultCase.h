#pragma once
// One row of the fault matrix: what the sender does, and what that means for
// the camera. The meaning is resolved against each camera's link rules into
// the picture it must show and how its link must recover, so one table of
// cases serves every camera.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framelink/FrameLink.h"
#include "tests/faults/CameraUnderTest.h"
#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::faults {

enum class Outcome {
  refused,            // nothing listens
  closed,             // the sender closes the connection
  reset,              // the sender resets the connection (RST)
  brokenFraming,      // a header the link cannot frame
  handshakeRejected,  // the version reply is not accepted
  replyIncomplete,    // the version reply stops short, the connection stays open
  errorCard,          // the sender reports a device error
  liveFrames,         // nothing the camera shows may change: the sent frames
  injectedFrame,      // one odd payload, shown as `injected`
  frozen,             // the sender stops sending, the connection stays open
};

struct FaultCase {
  std::string name;       // also the test's name
  std::string behaviour;  // the sender's behaviour, for the table
  // Applied to the case's sender options; empty: no sender listens.
  std::function<void(sender::SenderOptions&)> configure;
  Outcome outcome;
  framelink::Bytes injected;  // injectedFrame: the picture the odd payload must give
};

// What a camera must do in a case.
struct Expectation {
  enum class Show { card, liveSent, injected, nothingNew };
  enum class Then { reconnect, staysUp, staysUntilSenderCloses };
  Show show = Show::card;
  int card = 0;
  bool afterDrop = false;        // the picture follows a drop of the link
  std::optional<long> dropCode;  // the error code the link must log for that drop
  Then then = Then::staysUp;
  std::chrono::seconds delay{0};  // reconnect: after the drop; staysUntilSenderCloses: after that close

  std::string describe() const;
};

Expectation expect(const FaultCase& fault, const LinkRules& rules);

// The frames of a case's sender (sent in turn, round and round unless the
// case says otherwise) and those of the well-behaved sender that takes over
// for the recovery; all distinct.
const std::vector<framelink::Bytes>& caseFrames();
const std::vector<framelink::Bytes>& recoveryFrames();

const std::vector<FaultCase>& faultCases();

}  // namespace velmo::faults
