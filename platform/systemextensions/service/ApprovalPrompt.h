#pragma once
// Where the service asks the user to approve an extension, besides the
// control program: a prompt is shown while a request waits for approval and
// taken back once the request is answered or ends. A user's answer comes
// back through the decision handler with the request's ticket, which names
// that one request: an answer to a request that was superseded, answered or
// has ended approves nothing.
//
// The service calls ask() and withdraw() from its queue; they return at once.

#include <cstdint>
#include <functional>
#include <string>

namespace systemextensions {

class ApprovalPrompt {
 public:
  struct Request {
    std::uint64_t ticket = 0;  // unique among the service's requests
    std::string identifier;
    std::string version;      // the bundle's short version
    std::string application;  // the application's name, as its bundle folder names it
  };
  // A user's answer: allow (true) or not (false) the request of `ticket`.
  using Decision = std::function<void(const std::string& identifier, std::uint64_t ticket, bool allow)>;

  virtual ~ApprovalPrompt() = default;
  virtual void ask(const Request& request) = 0;
  virtual void withdraw(std::uint64_t ticket) = 0;
};

}  // namespace systemextensions
