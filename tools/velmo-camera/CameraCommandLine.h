#pragma once
// velmo-camera's command line: a subcommand and its options, and the help
// texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/camera-client/CameraAddress.h"

namespace velmo::camera {

enum class Command { none, list, record, snapshot, stats };
enum class SnapshotKind { any, live, card };

struct CameraCommandLine {
  Command command = Command::none;
  bool help = false;
  CameraAddress address;
  double seconds = 0;        // record, stats: 0 = no limit (stats defaults to 10)
  std::uint64_t frames = 0;  // record, stats: 0 = no limit
  std::string output;        // record, snapshot
  SnapshotKind kind = SnapshotKind::any;
  double after = 0;    // snapshot: pictures within this many seconds of the start are passed over
  double timeout = 5;  // seconds without a (fitting) sample before giving up
  bool json = false;   // stats
};

// `arguments` without the program name. Nothing, with *error set, when the
// line is wrong.
std::optional<CameraCommandLine> parseCameraCommandLine(const std::vector<std::string>& arguments, std::string* error);
// The help of one subcommand, or the overview for Command::none.
std::string cameraUsage(Command command);

}  // namespace velmo::camera
