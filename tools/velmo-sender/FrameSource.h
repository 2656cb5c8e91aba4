#pragma once
// Where the sender's payloads come from: the moving test pattern, a frame
// file, or a fixed list of payloads, each read by every connection at its
// own index; or a stream (standard input, or a FIFO named as the file),
// whose frames the sender hands to every connection as they come. Immutable
// once made (the stream keeps its own state), so every connection reads it
// without locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

  // A path naming a FIFO is read as a stream, as standard input is.
  static std::unique_ptr<FrameSource> make(const SenderOptions& options, std::string* error, std::string* note);
  ~FrameSource();  // the stream ends before the FIFO it reads is closed
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // False once a non-looping payload list is exhausted.
  bool has(std::uint64_t index) const;
  Pieces at(std::uint64_t index) const;  // not for a stream
  // Copies the head of `pieces` (from at(index), or split()) into *out, to
  // be stamped there; a frame file's is read through the file, never through
  // its mapping, which faults once the file was cut. False when the file no
  // longer holds it.
  bool copyHead(std::uint64_t index, const Pieces& pieces, std::vector<std::uint8_t>* out) const;
  // Why frames cannot be sent any more (a frame file that shrank); nothing
  // while they can. Thread-safe.
  std::optional<std::string> lost() const;
  // A stream's frame in pieces, stamped as the source says.
  Pieces split(std::span<const std::uint8_t> frame) const;
  // The stream, when the frames come from one; nothing otherwise.
  FrameStream* stream() const { return stream_.get(); }
  const std::string& description() const { return description_; }

 private:
  FrameSource() = default;

  std::unique_ptr<TestPattern> pattern_;
  std::unique_ptr<camera::FrameFile> file_;
  std::unique_ptr<FrameStream> stream_;
  int fifo_ = -1;  // the FIFO stream_ reads, owned here
  std::vector<framelink::Bytes> payloads_;
  bool usePayloads_ = false;
  bool loop_ = true;
  bool stamp_ = false;
  std::string description_;
};

}  // namespace velmo::sender
