#pragma once
// The independent PipeWire consumer of the bridge tests: GStreamer's
// pipewiresrc recording a node, its 1280 x 720 UYVY frames written to
// standard output and read here one whole frame at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

// Starts the consumer of `node`; its messages go to `logPath`.
std::unique_ptr<ChildProcess> startUyvyConsumer(const std::string& node, const std::string& logPath);

// Reads the consumer's frames until one satisfies `wanted` or `timeout`
// passes; *framesRead counts the frames read.
bool consumeUyvyUntil(ChildProcess& consumer, const std::function<bool(const std::vector<std::uint8_t>&)>& wanted,
                      std::chrono::seconds timeout, int* framesRead);

}  // namespace velmo::test
