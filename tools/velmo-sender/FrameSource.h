#pragma once
// Where the sender's payloads come from: the moving test pattern, a frame
// file, or a fixed list of payloads, each read by every connection at its
// own index; or a stream (standard input), whose frames the sender hands to
// every connection as they come. Immutable once made (the stream keeps its
// own state), so every connection reads it without locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/camera-client/FrameFile.h"
#include "tools/velmo-sender/FrameStream.h"
#include "tools/velmo-sender/SenderOptions.h"
#include "tools/velmo-sender/TestPattern.h"

namespace velmo::sender {

class FrameSource {
 public:
  // A payload in two pieces: `head` (the FrameStamp::kReservedRows top rows
  // of a frame, copied and stamped per connection when `stamped`) and `body`.
  struct Pieces {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
    bool stamped = false;
    std::size_t size() const { return head.size() + body.size(); }
  };

  static std::unique_ptr<FrameSource> make(const SenderOptions& options, std::string* error, std::string* note);

  // False once a non-looping payload list is exhausted.
  bool has(std::uint64_t index) const;
  Pieces at(std::uint64_t index) const;  // not for a stream
  // A stream's frame in pieces, stamped as the source says.
  Pieces split(std::span<const std::uint8_t> frame) const;
  // The stream, when the frames come from one; nothing otherwise.
  FrameStream* stream() const { return stream_.get(); }
  const std::string& description() const { return description_; }

 private:
  FrameSource() = default;

  std::unique_ptr<TestPattern> pattern_;
  std::unique_ptr<FrameFile> file_;
  std::unique_ptr<FrameStream> stream_;
  std::vector<framelink::Bytes> payloads_;
  bool usePayloads_ = false;
  bool loop_ = true;
  bool stamp_ = false;
  std::string description_;
};

}  // namespace velmo::sender
