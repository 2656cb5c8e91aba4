#pragma once
// The baseline client of the frame link: a blocking socket that does only
// what the protocol needs (the handshake, then headers and payloads). Its own
// payloads land in one reused buffer that starts on a page boundary: the
// kernel copies into page-aligned memory 2-4 times faster than into memory
// 16 bytes past a boundary (as a std::vector's), and a baseline must not be
// slowed by where its buffer happens to start. Whatever a link client costs
// beyond it is the client's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmo::bench {

class PlainLinkReader {
 public:
  // Connects to the sender on 127.0.0.1:8001 and runs the handshake; exits
  // the benchmark with a message naming `program` when either fails.
  PlainLinkReader(const std::string& program);
  ~PlainLinkReader();
  PlainLinkReader(const PlainLinkReader&) = delete;
  PlainLinkReader& operator=(const PlainLinkReader&) = delete;

  // Reads up to the next whole data payload into the reader's own buffer,
  // passing over command headers; false once the sender closed or sent a
  // length no client reads.
  bool readPayload();

  // The same in two steps, for a reader that chooses where each payload goes:
  // the length of the next data payload (command headers passed over), or
  // nothing as readPayload() fails; then exactly that many bytes into `target`.
  std::optional<std::size_t> nextPayloadLength();
  bool receive(void* target, std::size_t length);
  // Reads and drops `length` bytes (a payload with nowhere to go).
  bool discard(std::size_t length);

  // The reader's own payload buffer (page-aligned, the largest payload long).
  const std::uint8_t* payload() const { return payload_; }

 private:
  int fd_ = -1;
  std::uint8_t* payload_ = nullptr;  // mmap'd, so it starts on a page
  std::size_t capacity_ = 0;
};

}  // namespace velmo::bench
