#pragma once
// Moving a camera on tick by tick until it shows what a test waits for.

#include <chrono>
#include <functional>
#include <string>

#include "tests/faults/CameraUnderTest.h"

namespace velmo::faults {

// Ticks until `done` holds for a delivered picture. A tick with nothing to
// show found the frame queue empty, so the next one is made once the
// sender's next frame is in or a short while has passed, in real time.
// False after `maxTicks` ticks that showed something, after `frameWait`
// without any picture, or (with *error set) when the camera failed.
bool tickUntil(CameraUnderTest& camera, const std::function<bool(const Picture&)>& done, int maxTicks,
               std::string* error, std::chrono::milliseconds frameWait = std::chrono::seconds(10));

}  // namespace velmo::faults
