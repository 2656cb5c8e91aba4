/*
 * Connects to the sender on the loopback address as a bare blocking client and reads its payloads
 * with as little work as the protocol allows. The constructor performs the whole handshake or ends
 * the program, so a constructed reader is positioned at a packet header. From then on each length
 * from nextPayloadLength() must be followed by receive() or discard() of exactly that many bytes,
 * or the next header is read from the middle of a payload. readPayload() does both steps into the
 * reader's own buffer.
 */
#include "bench/support/PlainLinkReader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/Measure.h"
#include "framelink/FrameLink.h"
#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::bench {
namespace {

bool readFully(int fd, void* buffer, std::size_t length) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    // Even with MSG_WAITALL, recv can return fewer bytes than asked, for instance after a signal,
    // hence the loop. Zero (the peer closed) and errors both end the read.
    const ssize_t n = ::recv(fd, at, length, MSG_WAITALL);
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const void* buffer, std::size_t length) {
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE. A partial send
  // counts as failure and is not resumed.
  return ::send(fd, buffer, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

PlainLinkReader::PlainLinkReader(const std::string& program)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      capacity_(static_cast<std::size_t>(framelink::kMaxPayloadLength)) {
  // MAP_POPULATE faults the pages in here, so that later reads do not pay for first touches.
  void* mapped = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapped == MAP_FAILED) die(program, "plain reader: no memory for its payload buffer");
  payload_ = static_cast<std::uint8_t*>(mapped);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(framelink::kPort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die(program, "plain reader: no sender on 127.0.0.1:8001");
  }
  const std::string auth =
      framelink::authenticationMessage(framelink::kExtensionDriverVersion, velmo::sender::localDateStamp());
  const std::string name = framelink::applicationName("Other");
  const auto length = framelink::applicationNameLength(name);
  char reply[framelink::kVersionReplyLength];
  // The || chain fixes the order: authentication, full reply, name length, name.
  if (!writeFully(fd_, auth.data(), auth.size()) || !readFully(fd_, reply, sizeof reply) ||
      !writeFully(fd_, length.data(), length.size()) || !writeFully(fd_, name.data(), name.size())) {
    die(program, "plain reader: handshake failed");
  }
}

PlainLinkReader::~PlainLinkReader() {
  if (fd_ >= 0) ::close(fd_);
  if (payload_) ::munmap(payload_, capacity_);
}

bool PlainLinkReader::readPayload() {
  const auto length = nextPayloadLength();
  return length && receive(payload_, *length);
}

std::optional<std::size_t> PlainLinkReader::nextPayloadLength() {
  for (;;) {
    std::uint8_t header[framelink::kHeaderLength];
    if (!readFully(fd_, header, sizeof header)) return std::nullopt;
    // Only the header of another packet type is consumed; the bytes after it are taken as the next
    // header.
    if (header[0] != framelink::kPacketTypeData) continue;
    const std::int32_t size = framelink::HeaderView(header).payloadLength();
    if (framelink::checkPayloadLength(size) != framelink::PayloadLengthCheck::ok) return std::nullopt;
    return static_cast<std::size_t>(size);
  }
}

bool PlainLinkReader::receive(void* target, std::size_t length) { return readFully(fd_, target, length); }

bool PlainLinkReader::discard(std::size_t length) {
  // The largest payload fits the reader's own buffer.
  return length <= capacity_ && readFully(fd_, payload_, length);
}

}  // namespace velmo::bench
