// velmo-sysext, the control program of the system-extension service: the
// user's approval step, and what is installed and running.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServicePaths.h"
#include "platform/systemextensions/TerminalText.h"

namespace {

// Goes to standard output when help is asked for, and to standard error after a usage mistake.
const char* kUsage =
    "usage: velmo-sysext COMMAND\n"
    "  list                    the installed extensions, and those waiting for approval with the bundle\n"
    "                          they come from and the start of their contents' digest\n"
    "  approve IDENTIFIER [DIGEST]\n"
    "                          approve the extension waiting under IDENTIFIER; it is installed and started.\n"
    "                          With DIGEST (as list shows it), only the request with those contents; it is\n"
    "                          needed when a request from elsewhere took the place of one that waited\n"
    "  deny IDENTIFIER         refuse it: its request fails, nothing is installed\n"
    "  uninstall IDENTIFIER    stop and remove an installed extension (approval is asked again next time)\n"
    "  status                  the service and the state of each extension's program\n"
    "  outcome complete|reboot|fail CODE\n"
    "                          what later activations report (for tests and demos)\n"
    "  shutdown                stop the service and the programs it runs\n"
    "  --help, --version       this text; the program's version\n"
    "A waiting extension is also shown as a desktop notification with Allow and Don't Allow,\n"
    "which answer as approve and deny do. What the service sends is printed with control characters\n"
    "escaped (\\xHH).\n";

// Returns the exit status 2, so main can return the call directly and scripts can tell a mistyped
// command from a failed one, which gives 1.
int usageError(const std::string& message) {
  std::fprintf(stderr, "velmo-sysext: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

// Turns the command line into one request, sends it over the service's socket and prints replies
// until one ends the exchange. Arguments are checked in full before connecting, so a usage mistake
// is reported even when the service is down. Exit status is 0 for help, version or an "ok" reply,
// 1 when the service cannot be reached, refuses or answers unexpectedly, and 2 for wrong usage.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come first: the tests below read args[0].
  if (args.empty()) return usageError("a command is needed");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Accepted only on its own; with a further argument it falls through to the usage error, whereas
  // help ignores whatever follows it.
  if (args[0] == "--version" && args.size() == 1) {
    std::puts("velmo-sysext " VELMO_PACKAGE_VERSION);
    return 0;
  }
  systemextensions::Message request;
  const std::string& command = args[0];
  // The argument count is part of each match, so a known command with too few or too many
  // arguments ends in the same usage error as an unknown one.
  if ((command == "list" || command == "status" || command == "shutdown") && args.size() == 1) {
    request = {command};
  } else if ((command == "approve" || command == "deny" || command == "uninstall") && args.size() == 2) {
    request = {command, args[1]};
  } else if (command == "approve" && args.size() == 3) {
    // The digest travels as a third field; without it the request has two fields, and the service
    // can tell the two forms apart by length.
    request = {command, args[1], args[2]};
  } else if (command == "outcome" && args.size() == 2 && (args[1] == "complete" || args[1] == "reboot")) {
    // The digits test alone would accept an empty string, since find_first_not_of finds nothing
    // there, hence the separate empty() check. "outcome fail 4" is sent as the two fields
    // "outcome" and "fail:4".
    request = {command, args[1]};
  } else if (command == "outcome" && args.size() == 3 && args[1] == "fail" &&
             args[2].find_first_not_of("0123456789") == std::string::npos && !args[2].empty()) {
    request = {command, "fail:" + args[2]};
  } else {
    // The command is echoed to the terminal, so its control characters are escaped first.
    return usageError("cannot use \"" + systemextensions::printable(command) + "\" with " +
                      std::to_string(args.size() - 1) + " arguments");
  }
  std::string error;
  auto channel = systemextensions::ServiceChannel::connectTo(systemextensions::serviceSocketPath(), &error);
  if (!channel) {
    std::fprintf(stderr, "velmo-sysext: the system-extension service is not running (%s)\n", error.c_str());
    return 1;
  }
  if (!channel->send(request)) {
    std::fprintf(stderr, "velmo-sysext: the service closed the connection\n");
    return 1;
  }
  // One request may bring several replies: each "line" is printed and the loop goes on, while
  // "ok", "error" or anything else returns. A list of two extensions would be two "line" messages,
  // then "ok".
  for (;;) {
    // A channel that ends before "ok" or "error" counts as a failure, even if some lines were
    // already printed.
    const auto reply = channel->receive(&error);
    if (!reply) {
      std::fprintf(stderr, "velmo-sysext: no answer from the service (%s)\n", error.c_str());
      return 1;
    }
    const auto& m = *reply;
    if (m[0] == "line" && m.size() == 2) {
      // Its columns are tab-separated; nothing else a peer wrote reaches
      // the terminal unescaped.
      std::printf("%s\n", systemextensions::printable(m[1], true).c_str());
    } else if (m[0] == "ok") {
      return 0;
    } else if (m[0] == "error" && m.size() == 2) {
      std::fprintf(stderr, "velmo-sysext: %s\n", systemextensions::printable(m[1]).c_str());
      return 1;
    } else {
      // Known words with the wrong number of fields land here too, such as "error" without a text.
      // Only the first field is shown, escaped.
      std::fprintf(stderr, "velmo-sysext: an answer it does not know: %s\n", systemextensions::printable(m[0]).c_str());
      return 1;
    }
  }
}
