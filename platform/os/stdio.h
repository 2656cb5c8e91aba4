#pragma once
// Standard output and standard error as sinks that tests can capture.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace os {

class OutputSink;
OutputSink& standardOutput();
OutputSink& standardError();

// Writes text to the sink as it stands.
void write(OutputSink& sink, std::string_view text);
// Writes text and a line end to standard output, as a program's print does.
void print(std::string_view text);

// Collects everything written to one sink while alive.
class OutputCapture {
 public:
  explicit OutputCapture(OutputSink& sink);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const;
  // Waits (real time) until `text` occurs `times` times in the output.
  bool waitFor(std::string_view text, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(std::string_view text) const;
  void clear();

  struct State;

 private:
  OutputSink& sink_;
  State* state_;
};

}  // namespace os
