#pragma once
// A moment in wall-clock time.

#include <chrono>

struct NSDate {
  std::chrono::system_clock::time_point time;
  static NSDate date() { return NSDate{std::chrono::system_clock::now()}; }
};
