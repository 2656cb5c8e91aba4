/*
 * Carries out each system-extension request on a detached thread of its own, by talking to the
 * service over its socket. submit starts serve, which gets a channel from connectToService
 * (starting the service program if the first connection fails), sends one message for the
 * request's kind, then reads messages until one ends the request. Replacement questions and
 * approval notices are passed on and the reading continues; a finish, a failure or a properties
 * answer returns. Leaving the loop any other way, as on a lost connection or an unknown message,
 * ends in deliverFailure, so the request still hears an end.
 */
#include "platform/systemextensions/ServiceClientBackend.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/foundation/NSBundle.h"
#include "platform/os/RuntimeFolder.h"
#include "platform/systemextensions/OSSystemExtensionRequest.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServicePaths.h"

extern char** environ;

namespace {

using systemextensions::Message;
using systemextensions::ServiceChannel;

// Starts the service program, which puts itself in the background; true when
// that went well.
bool startService(std::string* error) {
  const std::string program = systemextensions::serviceProgramPath();
  std::string daemon = "--daemon";
  char* argv[] = {const_cast<char*>(program.c_str()), daemon.data(), nullptr};
  // The service starts with no signal blocked or ignored, whatever the
  // application that asks for it has blocked (its termination signals).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    *error = "cannot start the system-extension service " + program + ": " + std::strerror(rc);
    return false;
  }
  // If waitpid fails for a reason other than EINTR, status stays 0 and reads as a clean exit; the
  // connection attempts in connectToService then decide whether the service is up.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the system-extension service " + program + " did not start (see its log in " +
             systemextensions::stateDirectory() + ")";
    return false;
  }
  return true;
}

std::unique_ptr<ServiceChannel> connectToService(std::string* error) {
  const std::string path = systemextensions::serviceSocketPath();
  // Without XDG_RUNTIME_DIR the folder is a shared place's: one another user
  // made first may hold their service's socket. A missing one the service
  // makes, with the same check.
  const std::string folder = os::runtimeDirectoryPath();
  std::error_code missing;
  // symlink_status does not follow links, so a dangling link counts as present and has to pass the
  // check; only a folder that is not there skips it.
  if (std::filesystem::symlink_status(folder, missing).type() != std::filesystem::file_type::not_found) {
    std::string why;
    if (!os::checkRuntimeDirectory(folder, &why)) {
      *error = "no system-extension service at " + path + ": " + why;
      return nullptr;
    }
  }
  if (auto channel = ServiceChannel::connectTo(path, error)) return channel;
  if (!startService(error)) return nullptr;
  // The service listens once it has put itself in the background; this
  // bound only keeps a broken service from hanging the request.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With 20 ms between tries, the 10 seconds allow at most about 500 of them.
  while (std::chrono::steady_clock::now() < end) {
    if (auto channel = ServiceChannel::connectTo(path, error)) return channel;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the system-extension service started but does not listen on " + path;
  return nullptr;
}

// Gives -1 for text that does not begin with a number or is out of long's range, so that no
// exception leaves the detached thread. The properties branch rejects a negative count.
long number(const std::string& text) {
  try {
    return std::stol(text);
  } catch (...) {
    return -1;
  }
}

void serve(const std::shared_ptr<OSSystemExtensionRequest>& request, const std::string& applicationPath) {
  std::string error;
  // Shared because the answer function below keeps a copy, which may be called after serve has
  // returned.
  std::shared_ptr<ServiceChannel> channel = connectToService(&error);
  if (!channel) {
    request->deliverFailure(OSSystemExtensionErrorWithCode(OSSystemExtensionErrorUnknown, error));
    return;
  }
  switch (request->kind()) {
    case OSSystemExtensionRequest::Kind::activation:
      channel->send({"activate", request->identifier(), applicationPath});
      break;
    case OSSystemExtensionRequest::Kind::deactivation:
      channel->send({"deactivate", request->identifier(), applicationPath});
      break;
    case OSSystemExtensionRequest::Kind::properties:
      channel->send({"properties", request->identifier()});
      break;
  }
  for (;;) {
    const auto message = channel->receive(&error);
    if (!message) break;
    const Message& m = *message;
    const std::string& kind = m[0];
    if (kind == "replace") {
      // Field 0 is the kind, so the installed extension starts at field 1 and the new one follows
      // directly after its fields.
      auto existing = systemextensions::propertiesAt(m, 1);
      auto ext = systemextensions::propertiesAt(m, 1 + systemextensions::kPropertyFields);
      if (!existing || !ext) {
        error = "a replacement question without both extensions";
        break;
      }
      // The loop does not wait for the delegate: it goes back to receive, and the answer is sent
      // from the thread that calls this function.
      request->deliverReplacementQuestion(*existing, *ext, [channel](OSSystemExtensionReplacementAction action) {
        channel->send({"answer", std::to_string(static_cast<long>(action))});
      });
    } else if (kind == "approval") {
      request->deliverNeedsUserApproval();
    } else if (kind == "finished" && m.size() == 2) {
      request->deliverFinished(static_cast<OSSystemExtensionRequestResult>(number(m[1])));
      return;
    } else if (kind == "failed" && m.size() == 3) {
      NSError failure;
      failure.domain = OSSystemExtensionErrorDomain;
      failure.code = number(m[1]);
      failure.localizedDescription = m[2];
      request->deliverFailure(std::move(failure));
      return;
    } else if (kind == "properties" && m.size() >= 2) {
      const long count = number(m[1]);
      std::vector<OSSystemExtensionProperties> records;
      // Records start at field 2, after the kind and the count: a count of 2 reads at 2 and at 2 +
      // kPropertyFields. Stopping at the first unreadable record keeps an overlarge count from
      // looping on.
      for (long i = 0; i >= 0 && i < count; ++i) {
        auto record =
            systemextensions::propertiesAt(m, 2 + static_cast<std::size_t>(i) * systemextensions::kPropertyFields);
        if (!record) break;
        records.push_back(std::move(*record));
      }
      // All or nothing: a count of 3 with two readable records is a failure, while a count of 0 is
      // a valid, empty answer.
      if (count < 0 || records.size() != static_cast<std::size_t>(count)) {
        error = "a properties answer that does not hold its records";
        break;
      }
      request->deliverProperties(std::move(records));
      return;
    } else {
      error = "an unknown message \"" + kind + "\"";
      break;
    }
  }
  request->deliverFailure(
      OSSystemExtensionErrorWithCode(OSSystemExtensionErrorUnknown,
                                     "the system-extension service broke off the request: " + error));
}

}  // namespace

// An empty path stands for the main bundle's own path.
ServiceClientBackend::ServiceClientBackend(std::string applicationPath)
    : applicationPath_(applicationPath.empty() ? NSBundle::mainBundle().bundlePath() : std::move(applicationPath)) {}

void ServiceClientBackend::submit(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  // std::thread copies the request pointer and the path, so the request lives at least until serve
  // ends, and the thread uses nothing of this backend, which may be destroyed meanwhile.
  std::thread(serve, request, applicationPath_).detach();
}
