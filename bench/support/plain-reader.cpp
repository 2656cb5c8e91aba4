// The plain link reader as a process of its own, so that its CPU time is
// read the way a camera program's is: the handshake with the sender on
// 127.0.0.1:8001, then every payload into one reused page-aligned buffer,
// nothing else, until the sender closes or a signal ends it.
//
//   bench_plain_reader

#include <cstdio>
#include <string>

#include "bench/support/PlainLinkReader.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: bench_plain_reader\n"
          "Connects to the sender on 127.0.0.1:8001, runs the link's handshake and reads every payload\n"
          "into one reused page-aligned buffer until the sender closes: the baseline of a camera\n"
          "program's CPU per frame in bench_pipewire_whole_path.\n");
      return 0;
    }
    std::fprintf(stderr, "bench_plain_reader: unknown argument %s (see --help)\n", arg.c_str());
    return 2;
  }
  velmo::bench::PlainLinkReader reader("bench_plain_reader");
  unsigned long long frames = 0;
  while (reader.readPayload()) ++frames;
  std::printf("the sender closed after %llu payloads\n", frames);
  return 0;
}
