// velmo-stalled-clients: measures what camera clients that stop reading cost
// a camera service (the extension's program, say), for the figures of the
// service's memory budget.
//   velmo-stalled-clients SOCKET-PATH CLIENTS SECONDS [never-read|read-start [APART-MS]]
// A streaming client keeps count of its samples throughout. CLIENTS
// connections then start the stream and never read (never-read: not even the
// replies; read-start: they read the start's reply, then stop), one every
// APART-MS milliseconds (default 100), so that each stops at other pictures
// than the one before. After
// SECONDS the service's memory (/proc/PID/smaps_rollup, the service found by
// the socket's peer credentials) and the streaming client's counts are
// printed, as they were before the stalled clients came.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "tests/churn/StreamingClient.h"

namespace {

using cmio::UniqueFd;
namespace protocol = cmio::protocol;

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool sendMessage(int fd, const protocol::Message& message) {
  const auto bytes = protocol::encode(message);
  int error = 0;
  return bytes && cmio::sendPacket(fd, *bytes, -1, &error) == cmio::PacketStatus::done;
}

// Blocks for the next packet that is not a sample (a read-start client
// looks for its reply, and throws away a sample that came first).
bool readReply(int fd) {
  for (;;) {
    std::vector<std::uint8_t> buffer(protocol::kMaxMessageSize);
    const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);  // descriptors, if any, are closed
    if (size <= 0) return false;
    buffer.resize(static_cast<std::size_t>(size));
    const auto decoded = protocol::decode(buffer);
    if (!decoded.message) return false;
    if (!std::holds_alternative<protocol::Sample>(*decoded.message)) return true;
  }
}

void printMemory(pid_t pid, const char* when) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::cout << "service (pid " << pid << ") " << when << ":";
  for (std::string line; std::getline(rollup, line);) {
    for (const char* key : {"Rss:", "Pss:", "Pss_Shmem:", "Shared_Clean:", "Shared_Dirty:"}) {
      if (!line.starts_with(key)) continue;
      std::string value = line.substr(std::strlen(key));
      value.erase(0, value.find_first_not_of(' '));
      std::cout << " " << key << " " << value;
    }
  }
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.starts_with("Shmem:")) std::cout << " | system " << line;
  }
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr,
                 "usage: velmo-stalled-clients SOCKET-PATH CLIENTS SECONDS [never-read|read-start [APART-MS]]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int clients = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const bool readStart = argc >= 5 && std::strcmp(argv[4], "read-start") == 0;
  const auto apart = std::chrono::milliseconds(argc == 6 ? std::atoi(argv[5]) : 100);

  std::string error;
  auto streaming = velmo::churn::StreamingClient::start(path, &error);
  if (!streaming) {
    std::cerr << "no streaming client: " << error << "\n";
    return 1;
  }
  UniqueFd probe = connectTo(path);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!probe || ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    std::cerr << "cannot find the service's process\n";
    return 1;
  }
  probe.reset();
  // The stream's identifier, from a client that lists it.
  NSError nsError;
  auto lister = CameraServiceClient::connectToSocket(path, &nsError);
  auto devices = lister ? lister->devices({}, &nsError) : std::nullopt;
  auto streams = devices && !devices->empty() ? lister->streams(devices->at(0).deviceID, &nsError) : std::nullopt;
  if (!streams || streams->empty()) {
    std::cerr << "no stream: " << nsError.localizedDescription << "\n";
    return 1;
  }
  protocol::Uuid streamID{};
  std::memcpy(streamID.data(), streams->at(0).streamID.data(), streamID.size());
  lister.reset();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  printMemory(peer.pid, "before");
  const std::uint64_t samplesBefore = streaming->samples();
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < clients; ++i) {
    UniqueFd fd = connectTo(path);
    if (!fd || !sendMessage(fd.get(), protocol::Hello{1, 0, "stalled client"}) || (readStart && !readReply(fd.get())) ||
        !sendMessage(fd.get(), protocol::StartStream{2, streamID}) || (readStart && !readReply(fd.get()))) {
      std::cerr << "stalled client " << i << " could not start\n";
      return 1;
    }
    stalled.push_back(std::move(fd));
    std::this_thread::sleep_for(apart);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  printMemory(peer.pid, ("with " + std::to_string(clients) + (readStart ? " read-start" : " never-read") +
                         " stalled clients after " + std::to_string(seconds) + " s")
                            .c_str());
  streaming->stop();
  std::cout << "streaming client: " << streaming->samples() - samplesBefore << " samples meanwhile, missed "
            << streaming->missed() << ", dropped by the service " << streaming->droppedByService()
            << (streaming->failure().empty() ? "" : ", failed: " + streaming->failure()) << std::endl;
  return 0;
}
