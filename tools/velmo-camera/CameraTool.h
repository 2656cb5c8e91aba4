#pragma once
// The velmo-camera program as a function, so tests drive it like a user:
// arguments in, text on the given streams, an exit status out.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace velmo::camera {

struct ToolIo {
  std::FILE* out = stdout;       // results
  std::FILE* err = stderr;       // errors and progress
  bool progressInPlace = false;  // `err` is a terminal: progress rewrites one line
  // Set (from a signal handler or another thread) to end a recording or a
  // measurement early; the command then finishes normally.
  const std::atomic<bool>* stop = nullptr;
};

// 0 on success, 1 when the camera or a file fails, 2 for a wrong command line.
int runCameraTool(const std::vector<std::string>& arguments, const ToolIo& io);

}  // namespace velmo::camera
