#pragma once
// Where the sender's payloads come from: the moving test pattern, a frame
// file, or a fixed list of payloads. Immutable once made, so every
// connection reads it without locks; each connection keeps its own index.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/camera-client/FrameFile.h"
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
  Pieces at(std::uint64_t index) const;
  const std::string& description() const { return description_; }

 private:
  FrameSource() = default;

  std::unique_ptr<TestPattern> pattern_;
  std::unique_ptr<FrameFile> file_;
  std::vector<framelink::Bytes> payloads_;
  bool usePayloads_ = false;
  bool loop_ = true;
  bool stamp_ = false;
  std::string description_;
};

}  // namespace velmo::sender
