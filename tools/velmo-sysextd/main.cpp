// velmo-sysextd, the system-extension service: activates the extensions that
// applications ask for once the user has approved them, and keeps the
// installed extensions' programs running. The framework starts it (with
// --daemon) when an application submits a request and none runs. A request
// waiting for approval is shown as a desktop notification as well.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/os/PlatformSettings.h"
#include "platform/os/RuntimeFolder.h"
#include "platform/systemextensions/ServicePaths.h"
#include "platform/systemextensions/service/DesktopApprovalPrompt.h"
#include "platform/systemextensions/service/ServiceListener.h"
#include "platform/systemextensions/service/StateFiles.h"
#include "platform/systemextensions/service/SystemExtensionService.h"

namespace {

const char* kUsage =
    "usage: velmo-sysextd [--daemon]\n"
    "The system-extension service. It listens on systemextensions.socket in the runtime folder\n"
    "(VELMO_PLATFORM_RUNTIME_DIR, else XDG_RUNTIME_DIR) and keeps its state in\n"
    "VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR (default: <VELMO_PLATFORM_USER_DIR>/SystemExtensions).\n"
    "An extension waiting for approval is shown as a desktop notification (Allow / Don't Allow)\n"
    "when the session bus has a notification server; velmo-sysext approve and deny answer too.\n"
    "  --daemon    go to the background, log to service.log in the state folder, and exit 0 at once\n"
    "              when a service already runs\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "VELMO_PLATFORM_SYSTEM_EXTENSION_OUTCOME (complete, reboot or fail:<code>) sets what activations\n"
    "report; velmo-sysext outcome changes it while the service runs.\n";

int failWith(const std::string& message) {
  std::fprintf(stderr, "velmo-sysextd: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool daemon = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::puts("velmo-sysextd " VELMO_PACKAGE_VERSION);
      return 0;
    }
    if (argument != "--daemon") {
      std::fputs(kUsage, stderr);
      return failWith("unknown argument \"" + argument + "\"");
    }
    daemon = true;
  }
  // Whatever the service makes is its user's alone (files 0600, folders
  // 0700), also where it does not name the mode itself.
  ::umask(077);
  const std::string state = systemextensions::stateDirectory();
  const std::string runtime = os::runtimeDirectoryPath();
  std::string error;
  // Its state decides what runs as this user: a folder another user made
  // first (in a shared place, say /tmp without HOME) is never taken.
  if (!systemextensions::state::makePrivateFolder(state, &error)) {
    return failWith("cannot use the state folder: " + error +
                    " (set VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR or HOME to a folder of this user)");
  }
  if (!os::ensureRuntimeDirectory(runtime, &error)) return failWith(error);

  if (daemon) {
    // Before any thread exists: the parent reports at once, the child serves.
    const pid_t child = ::fork();
    if (child < 0) return failWith(std::string("cannot fork: ") + std::strerror(errno));
    if (child > 0) return 0;
    ::setsid();
    // A daemon keeps nothing of its starter: a pipe inherited here would
    // stay open, and its reader waiting, for as long as the service runs.
    ::closefrom(STDERR_FILENO + 1);
    std::string refused;
    const int log =
        systemextensions::state::openRegular(state + "/service.log", O_WRONLY | O_CREAT | O_APPEND, &refused);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0) failWith("logging to standard error: " + refused);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    if (null >= 0) ::dup2(null, STDIN_FILENO);
  }

  // One service per runtime folder; a second one leaves quietly.
  const std::string lockPath = runtime + "/systemextensions.lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return failWith("cannot open " + lockPath + ": " + std::strerror(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (daemon) return 0;
    return failWith("a system-extension service already runs for " + runtime);
  }

  // The signals that end the service are waited for, never delivered.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto service = systemextensions::SystemExtensionService::create(
      state, os::platformSetting("SYSTEM_EXTENSION_OUTCOME").value_or("complete"));
  service->setShutdownRequestHandler([] { ::kill(::getpid(), SIGTERM); });
  // The user's answer in the desktop goes to the service as velmo-sysext's would.
  auto prompt = std::make_shared<systemextensions::DesktopApprovalPrompt>(
      [weak = std::weak_ptr(service)](const std::string& identifier, std::uint64_t ticket, bool allow) {
        if (auto live = weak.lock()) live->decide(identifier, ticket, allow);
      });
  service->setApprovalPrompt(prompt);
  service->start();
  auto listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
  if (!listener) {
    service->shutdown();
    return failWith(error);
  }
  std::fprintf(stderr, "velmo-sysextd: pid %d serves %s with state in %s\n", static_cast<int>(::getpid()),
               systemextensions::serviceSocketPath().c_str(), state.c_str());
  int signal = 0;
  ::sigwait(&ending, &signal);
  std::fprintf(stderr, "velmo-sysextd: %s; stopping the extensions\n", ::strsignal(signal));
  listener.reset();
  service->shutdown();
  // Its notifications close with it.
  service->setApprovalPrompt(nullptr);
  prompt.reset();
  return 0;
}
