#include "tests/faults/ProcessFigures.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velmo::faults {

std::optional<ProcessFigures> ProcessFigures::of(pid_t pid) {
  const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  bool haveResident = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // The number is read past the padding and ends at the unit: "VmRSS:   5120 kB" gives 5120.
      figures.residentKiB = std::stoul(line.substr(6));
      haveResident = true;
    }
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(it->path(), gone).string();
    // Closed since the listing: pixel surfaces come and go with every
    // frame, and one caught here would count as a descriptor of another kind.
    if (gone) continue;
    // The directory listing's own descriptor is not the process's.
    if (pid == 0 && target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    ++figures.descriptors;
    if (target.find("memfd:CVPixelBuffer") != std::string::npos) ++figures.pixelSurfaces;
  }
  // A listing that broke off would give too low a count, so it yields nothing rather than a
  // partial figure.
  if (error || !haveResident) return std::nullopt;
  return figures;
}

std::optional<ProcessFigures> ProcessFigures::settled(const std::function<void()>& prepare,
                                                      std::chrono::milliseconds quiet) {
  const auto reading = [&] {
    if (prepare) prepare();
    return of();
  };
  const auto level = [](const ProcessFigures& figures) { return figures.descriptors - figures.pixelSurfaces; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto last = reading();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(quiet);
    auto now = reading();
    if (last && now && level(*last) == level(*now)) return now;
    last = std::move(now);
  }
  return std::nullopt;
}

std::vector<std::string> openDescriptors() {
  std::vector<std::string> open;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone) open.push_back(it->path().filename().string() + " -> " + target);
  }
  return open;
}

// Whole entries are compared, so a reused number shows twice: "7 -> socket:[10]" becoming "7 ->
// socket:[11]" is reported as new and as closed.
std::string descriptorChanges(const std::vector<std::string>& before) {
  const auto now = openDescriptors();
  const auto among = [](const std::vector<std::string>& list, const std::string& d) {
    return std::find(list.begin(), list.end(), d) != list.end();
  };
  std::string text;
  for (const auto& d : now) {
    if (!among(before, d)) text += d + "; ";
  }
  for (const auto& d : before) {
    if (!among(now, d)) text += "closed since: " + d + "; ";
  }
  return text;
}

std::vector<std::string> openNetworkSockets() {
  std::vector<std::string> sockets;
  for (const auto& d : openDescriptors()) {
    if (d.find("-> socket:") == std::string::npos) continue;
    // The descriptor may have been closed (and its number reused) since the
    // listing; asking its domain changes nothing either way.
    int domain = 0;
    socklen_t size = sizeof domain;
    // Parsing stops at the space, so "12 -> socket:[345]" gives 12.
    const int fd = std::stoi(d);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && (domain == AF_INET || domain == AF_INET6)) {
      sockets.push_back(d);
    }
  }
  return sockets;
}

}  // namespace velmo::faults
