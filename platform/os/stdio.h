#pragma once
// Standard output and standard error as sinks that tests can capture
// (os::OutputCapture in platform/os/test/Capture.h).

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

// Called with everything written to a sink after it is written, on the
// writing thread; nullptr (the default) for none. The output captures of the
// tests set it.
using OutputObserver = void (*)(OutputSink& sink, std::string_view text);
void setOutputObserverForTesting(OutputObserver observer);

}  // namespace os
