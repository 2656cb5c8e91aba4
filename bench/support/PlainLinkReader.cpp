/*
 * Speaks the client side of the frame link over one blocking TCP socket, on the caller's thread.
 * The constructor connects and finishes the handshake or ends through die, so readPayload starts
 * on a stream positioned at a packet header. Each readPayload call overwrites payload_ with the
 * next data payload.
 */
#include "bench/support/PlainLinkReader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    // MSG_WAITALL can still return fewer bytes, after a signal for instance, so the loop carries
    // on from there. A result of 0 means the peer closed and ends the read like an error.
    const ssize_t n = ::recv(fd, at, length, MSG_WAITALL);
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const void* buffer, std::size_t length) {
  // A short send counts as failure and is not resumed. MSG_NOSIGNAL makes a closed peer an error
  // result here instead of a SIGPIPE that ends the process.
  return ::send(fd, buffer, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

PlainLinkReader::PlainLinkReader(const std::string& program)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), payload_(framelink::kMaxPayloadLength) {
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
  // The version reply is read whole, though not examined, so that the next read begins at a packet
  // header.
  if (!writeFully(fd_, auth.data(), auth.size()) || !readFully(fd_, reply, sizeof reply) ||
      !writeFully(fd_, length.data(), length.size()) || !writeFully(fd_, name.data(), name.size())) {
    die(program, "plain reader: handshake failed");
  }
}

PlainLinkReader::~PlainLinkReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool PlainLinkReader::readPayload() {
  for (;;) {
    std::uint8_t header[framelink::kHeaderLength];
    if (!readFully(fd_, header, sizeof header)) return false;
    // Only the header is consumed before moving on, which relies on packets of other types having
    // no bytes after it.
    if (header[0] != framelink::kPacketTypeData) continue;
    const std::int32_t size = framelink::HeaderView(header).payloadLength();
    // The length comes from the peer and payload_ keeps its constructor size, so the check must
    // come before the read.
    if (framelink::checkPayloadLength(size) != framelink::PayloadLengthCheck::ok) return false;
    return readFully(fd_, payload_.data(), static_cast<std::size_t>(size));
  }
}

}  // namespace velmo::bench
