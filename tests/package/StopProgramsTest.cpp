// The package's stop-programs, run as the removal runs it, in a PID
// namespace of its own where the test can hand a pid that has just been
// freed to another process (through ns_last_pid) while stop-programs waits
// for a program that ignores SIGTERM.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace {

// Runs `command` through the shell; its exit status and its output.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// In the namespace: a program of the package that ignores SIGTERM, one
// that ends at it, stop-programs, and then an unrelated process that takes
// the freed pid of the second while stop-programs waits for the first.
constexpr const char* kScenario = R"sh(
set -u
prefix=$1
stop=$2
mkdir -p "$prefix/lib/velmo"
cp /bin/sleep "$prefix/lib/velmo/velmo-stubborn"
cp /bin/sleep "$prefix/lib/velmo/velmo-quick"
(trap '' TERM; exec "$prefix/lib/velmo/velmo-stubborn" 600) &
stubborn=$!
"$prefix/lib/velmo/velmo-quick" 600 &
quick=$!
until [ "$(readlink /proc/$stubborn/exe)" = "$prefix/lib/velmo/velmo-stubborn" ]; do sleep 0.01; done
until [ "$(readlink /proc/$quick/exe)" = "$prefix/lib/velmo/velmo-quick" ]; do sleep 0.01; done
"$stop" "$prefix" &
stopper=$!
wait "$quick"
# Another clock tick than the ended program's start, so the start times differ.
sleep 0.05
other=0
for try in $(seq 500); do
  echo $((quick - 1)) > /proc/sys/kernel/ns_last_pid
  sleep 600 &
  other=$!
  [ "$other" = "$quick" ] && break
  kill "$other"; wait "$other" 2>/dev/null
done
[ "$other" = "$quick" ] || { echo "could not hand pid $quick on"; exit 3; }
echo "pid $quick taken by an unrelated process"
wait "$stopper"
state=$(sed -n 's/^State:[[:space:]]*//p' /proc/$other/status)
echo "unrelated: $state"
stubborn_state=$(sed -n 's/^State:[[:space:]]*//p' /proc/$stubborn/status)
echo "stubborn: ${stubborn_state:-gone}"
kill -KILL "$other" 2>/dev/null
case "$state" in ""|Z*) exit 1 ;; esac
case "$stubborn_state" in ""|Z*) exit 0 ;; esac
exit 2
)sh";

TEST(StopPrograms, APidTakenByAnotherProcessWhileItWaitsIsNotSignalled) {
  if (run("unshare -rpf --mount-proc true").first != 0) {
    GTEST_SKIP() << "no user and PID namespaces here (unshare -rpf --mount-proc fails)";
  }
  velmo::test::TemporaryDirectory dir;
  const std::string script = dir.write("scenario.sh", kScenario);
  const auto [status, output] =
      run("unshare -rpf --mount-proc --kill-child sh " + script + " " + (dir / "usr") + " " + VELMO_STOP_PROGRAMS);
  EXPECT_EQ(status, 0) << "1: the unrelated process was killed, 2: the stubborn program outlived it, 3: no pid "
                          "handed on\n"
                       << output;
}

}  // namespace
