#pragma once
// The camera service's side of a stream: each client that has started a
// stream is subscribed to it and gets every sample sent on it.

#include <memory>

#include "platform/coremediaio/CameraServiceProtocol.h"
#include "platform/coremediaio/UniqueFd.h"

namespace cmio {

// One sample as it goes to every subscriber: its description and one
// duplicate of the pixel buffer's shared-memory descriptor, which all
// subscribers send and the last one closes.
struct OutgoingSample {
  protocol::Sample sample;
  UniqueFd surface;
};

class SampleSubscriber {
 public:
  virtual ~SampleSubscriber() = default;
  // Called on the sending thread; must return at once, whatever the client does.
  virtual void deliverSample(const std::shared_ptr<const OutgoingSample>& sample) = 0;
};

}  // namespace cmio
