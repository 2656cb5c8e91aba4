#pragma once
// Debian's Chromium showing camera-page.html, driven by camera-page.mjs
// (playwright-core): one command a line in, one JSON answer a line out.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

class BrowserPage {
 public:
  // Why the browser cannot run here (node, Chromium or playwright-core missing), or empty.
  static std::string missingParts();

  // Starts the driver; its messages go to `logPath`, its commands through a
  // pipe made in `folder`.
  BrowserPage(const std::string& folder, const std::string& logPath);
  ~BrowserPage();
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  // Sends one command; its answer, or {"error": ...} when none came within `timeout`.
  nlohmann::json command(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  std::unique_ptr<ChildProcess> driver_;
  int commands_ = -1;
  std::string pending_;  // what the driver wrote past the last answer
};

}  // namespace velmo::test
