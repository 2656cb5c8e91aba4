#pragma once
// Shared set-up of the sender's integration tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/tools/velmo-sender/TestClient.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::sender::test {

inline const Bytes kFrameHeader = {0x02, 0x00, 0x20, 0x1C, 0x00};

// Quiet options: no log on standard output unless VELMO_SENDER_TEST_LOG is set.
inline SenderOptions quietOptions() {
  SenderOptions options;
  if (std::getenv("VELMO_SENDER_TEST_LOG") == nullptr) options.log = [](const std::string&) {};
  return options;
}

inline std::unique_ptr<ReferenceSender> startSender(SenderOptions options) {
  auto sender = std::make_unique<ReferenceSender>(std::move(options));
  std::string error;
  EXPECT_TRUE(sender->start(&error)) << error;
  return sender;
}

}  // namespace velmo::sender::test
