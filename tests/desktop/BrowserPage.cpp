/*
 * Runs a Node script as a child process and trades lines of text with it: commands go in through a
 * named pipe, and answers come back on the child's output. The constructor does not look for node
 * or the browser, so callers ask missingParts() first. command() writes one line and then waits
 * for one line of JSON, with pending_ holding what has been read so far.
 */
#include "tests/desktop/BrowserPage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace velmo::test {
namespace {

std::string chromium() {
  // An empty CHROMIUM counts as unset; any other value is taken as it stands, without a look at
  // the disk.
  if (const char* own = std::getenv("CHROMIUM"); own != nullptr && *own != '\0') return own;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Directory order wins over name order: chromium-browser in the first PATH directory is chosen
    // before chromium in the second.
    for (const char* name : {"chromium", "chromium-browser"}) {
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
  }
  return "";
}

}  // namespace

std::string BrowserPage::missingParts() {
  std::string missing;
  if (std::system("command -v node >/dev/null 2>&1") != 0) missing += "node";
  if (chromium().empty()) missing += std::string(missing.empty() ? "" : ", ") + "chromium (or CHROMIUM)";
  if (!std::filesystem::exists(VELMO_DESKTOP_TESTS_DIR "/node_modules/playwright-core")) {
    missing += std::string(missing.empty() ? "" : ", ") + "playwright-core in " VELMO_DESKTOP_TESTS_DIR "/node_modules";
  }
  return missing.empty() ? "" : "not installed: " + missing + " (scripts/install-deps installs them)";
}

BrowserPage::BrowserPage(const std::string& folder, const std::string& logPath) {
  const std::string fifo = folder + "/page-commands";
  ::mkfifo(fifo.c_str(), 0600);
  // The paths travel as $0 and $1, so spaces in them need no escaping. exec puts node in the
  // shell's place, so stop() acts on the driver itself.
  driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", "exec node \"$0\" <\"$1\"",
                                                                    VELMO_DESKTOP_TESTS_DIR "/camera-page.mjs", fifo},
                                           true, logPath);
  // Blocks until the shell has opened the pipe for reading, so the child must be started first.
  // Without O_CLOEXEC, programs started later would inherit this end and the driver would not see
  // its input end.
  commands_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
}

BrowserPage::~BrowserPage() {
  if (commands_ >= 0) ::close(commands_);  // the driver's input ends: it closes Chromium
  if (driver_) {
    driver_->readAll(std::chrono::seconds(10));
    driver_->stop();
  }
}

nlohmann::json BrowserPage::command(const std::string& line, std::chrono::seconds timeout) {
  const std::string text = line + "\n";
  if (commands_ < 0 || ::write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return {{"error", "the page driver does not run"}};
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pending_.find('\n') == std::string::npos) {
    std::uint8_t byte = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // One byte at a time, so the read does not wait for more than the newline. `left` shrinks
    // towards one deadline for the whole answer.
    if (left.count() <= 0 || !driver_->readExactly(&byte, 1, left)) {
      return {{"error", "no answer to \"" + line + "\""}};
    }
    pending_.push_back(static_cast<char>(byte));
  }
  const std::string answer = pending_.substr(0, pending_.find('\n'));
  pending_.erase(0, answer.size() + 1);
  // With exceptions off, a malformed answer becomes a discarded value, for which is_array() is
  // false.
  return nlohmann::json::parse(answer, nullptr, false);
}

}  // namespace velmo::test
