#pragma once
// The baseline client of the frame link: a blocking socket that does only
// what the protocol needs (the handshake, then headers and payloads read into
// one reused buffer). Whatever a link client costs beyond it is the client's.

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::bench {

class PlainLinkReader {
 public:
  // Connects to the sender on 127.0.0.1:8001 and runs the handshake; exits
  // the benchmark with a message naming `program` when either fails.
  PlainLinkReader(const std::string& program);
  ~PlainLinkReader();
  PlainLinkReader(const PlainLinkReader&) = delete;
  PlainLinkReader& operator=(const PlainLinkReader&) = delete;

  // Reads up to the next whole data payload, passing over command headers;
  // false once the sender closed or sent a length no client reads.
  bool readPayload();

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> payload_;
};

}  // namespace velmo::bench
