#pragma once
// What the link-client tests share about the reference sender: a sender that
// keeps quiet, and the data headers that break the link's framing.

#include <climits>
#include <string>

#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::test {

inline velmo::sender::SenderOptions quietOptions() {
  velmo::sender::SenderOptions options;
  options.log = [](const std::string&) {};
  return options;
}

struct ProtocolFault {
  const char* name;
  velmo::sender::Injection injection;
};

// Lengths no payload read can follow: below 1, those of a header and of a
// version reply, and more than the largest payload.
inline const ProtocolFault kBadPayloadLengths[] = {
    {"LengthZero", velmo::sender::Injection::dataLength(0, false)},
    {"LengthMinusOne", velmo::sender::Injection::dataLength(-1, false)},
    {"LengthMostNegative", velmo::sender::Injection::dataLength(INT32_MIN, false)},
    {"LengthOfAHeader", velmo::sender::Injection::dataLength(5, true)},
    {"LengthOfAReply", velmo::sender::Injection::dataLength(25, true)},
    {"LengthHuge", velmo::sender::Injection::dataLength(INT32_MAX, false)},
};

inline std::string faultName(const ::testing::TestParamInfo<ProtocolFault>& info) { return info.param.name; }

}  // namespace velmo::test
