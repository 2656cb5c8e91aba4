/*
 * Installs, replaces, removes and starts system extensions on behalf of client sessions. Shared
 * state belongs to the serial queue_; finding, hashing and copying bundles runs on bundles_, which
 * posts results back. An activation passes through activate, activateChecked, proceed, install,
 * stage, swapIn and startProgram, pausing in pending_ for the application's answer or the user's
 * approval. An entry in afterReplacement_ marks an identifier whose installed copy is changing and
 * holds the steps that must wait for it. Folders and records in the state directory let start()
 * finish or undo what an earlier process left, before programs run.
 */
#include "platform/systemextensions/service/SystemExtensionService.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <system_error>

#include "platform/foundation/NSBundle.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/os/stdio.h"
#include "platform/systemextensions/OSSystemExtensionError.h"
#include "platform/systemextensions/TerminalText.h"
#include "platform/systemextensions/service/BundleContents.h"
#include "platform/systemextensions/service/StateFiles.h"

namespace fs = std::filesystem;

namespace systemextensions {
namespace {

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

// A key the bundle lacks becomes an empty text. isEnabled is left alone: callers set it for an
// installed copy.
OSSystemExtensionProperties propertiesOf(const NSBundle& bundle) {
  OSSystemExtensionProperties p;
  p.URL = bundle.bundlePath();
  p.bundleIdentifier = bundle.bundleIdentifier().value_or("");
  p.bundleVersion = bundle.objectForInfoDictionaryKey("CFBundleVersion").value_or("");
  p.bundleShortVersion = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").value_or("");
  return p;
}

// A bundle identifier as the home platform allows them: letters, digits,
// hyphens and periods, in labels that are not empty.
bool validIdentifier(const std::string& identifier) {
  // An identifier becomes a folder name under the state directory, so the rule also bars path
  // tricks: ".." fails on its leading period and "a/b" on the slash.
  if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.' || identifier.back() == '.' ||
      identifier.find("..") != std::string::npos) {
    return false;
  }
  for (const char c : identifier) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// Counted in bytes, and applied to both version texts of a bundle before its request is accepted.
constexpr std::size_t kLongestVersion = 255;
// An approvals file larger than this is not read, and then nothing counts as approved.
constexpr std::size_t kLongestApprovals = 4 * 1024 * 1024;
// How much of a digest the listing shows, and an approval must name at least.
constexpr std::size_t kShownDigest = 16;

}  // namespace

std::shared_ptr<SystemExtensionService> SystemExtensionService::create(std::string stateDirectory, std::string outcome,
                                                                       dispatch_queue_t bundleQueue) {
  // The service has to live in a shared_ptr: the work it queues keeps it alive through
  // shared_from_this().
  return std::shared_ptr<SystemExtensionService>(
      new SystemExtensionService(std::move(stateDirectory), std::move(outcome), std::move(bundleQueue)));
}

// records_ is built from the member stateDirectory_, since the parameter has been moved from by
// then; the member must therefore be declared before records_. Without a bundle queue from the
// caller the service makes a serial one of its own.
SystemExtensionService::SystemExtensionService(std::string stateDirectory, std::string outcome,
                                               dispatch_queue_t bundleQueue)
    : stateDirectory_(std::move(stateDirectory)),
      queue_(dispatch_queue_create("velmo.systemextensions.service", DISPATCH_QUEUE_SERIAL)),
      bundles_(bundleQueue ? std::move(bundleQueue)
                           : dispatch_queue_create("velmo.systemextensions.bundles", DISPATCH_QUEUE_SERIAL)),
      reaper_(std::make_shared<ProcessReaper>()),
      records_(std::make_shared<ProgramRecords>(stateDirectory_ + "/programs")),
      outcome_(std::move(outcome)) {}

void SystemExtensionService::start() {
  // Returns only when the recovery is done. Like the other dispatch_sync calls on queue_, it would
  // wait forever if called from that queue.
  dispatch_sync(queue_, [this] {
    std::string error;
    // The empty name is the state folder itself, first because the others lie in it. A failure is
    // logged and the start goes on.
    for (const char* folder : {"", "/installed", "/logs"}) {
      if (!state::makeFolder(stateDirectory_ + folder, &error)) say(error);
    }
    makeStatePrivate();
    // Before anything starts: a program an earlier service left running
    // would serve the camera beside the one started now.
    records_->endLeftovers();
    // Swaps before removals: undoing a swap may put an old copy back into installed/, and a
    // removal recorded for it must then take it away. The other way round, an uninstalled
    // extension would come back. Starting comes last, when installed/ and the approvals are
    // settled.
    recoverSwaps();
    recoverRemovals();
    startApproved();
  });
}

void SystemExtensionService::setShutdownRequestHandler(std::function<void()> handler) {
  // Capturing by reference is fine here because the caller waits until the block has run.
  dispatch_sync(queue_, [&] { shutdownRequested_ = std::move(handler); });
}

void SystemExtensionService::setApprovalPrompt(std::shared_ptr<ApprovalPrompt> prompt) {
  dispatch_sync(queue_, [&] { prompt_ = std::move(prompt); });
}

void SystemExtensionService::decide(const std::string& identifier, std::uint64_t ticket, bool allow) {
  dispatch_async(queue_, [self = shared_from_this(), identifier, ticket, allow] {
    // The answer may come late. If the prompt was for ticket 4 and a newer request for the same
    // identifier now holds ticket 5, the answer is dropped instead of being applied to a bundle
    // the user was not asked about.
    const auto request = self->pending_.find(identifier);
    if (request == self->pending_.end() || request->second.ticket != ticket || !request->second.awaitingApproval) {
      say("an answer to a request for " + identifier + " that no longer waits; nothing done");
      return;
    }
    std::string ignored;
    say(std::string("the user ") + (allow ? "allowed " : "did not allow ") + identifier);
    if (allow) {
      // The prompt was shown for this very request: its ticket names it.
      self->approve(identifier, &ignored, request->second.digest);
    } else {
      self->deny(identifier, &ignored);
    }
  });
}

// Does nothing for a request that is not waiting, so callers need not check. The flag and the
// prompt go together: once it is false, decide(), approve() and deny() refuse the request.
void SystemExtensionService::stopWaiting(Pending& request) {
  if (!request.awaitingApproval) return;
  request.awaitingApproval = false;
  if (prompt_) prompt_->withdraw(request.ticket);
}

// Call it from neither queue_ nor bundles_: it blocks on work in both. The blocks may hold a bare
// `this` because the function does not return before they have run.
void SystemExtensionService::shutdown() {
  auto done = std::make_shared<std::promise<void>>();
  dispatch_async(queue_, [this, done] {
    // Set first: a swap that completes while programs are stopping still installs its copy, but
    // startProgram() then leaves it for the next service.
    shuttingDown_ = true;
    // The requests stay as they are, unanswered, but nobody is asked any more.
    for (auto& [identifier, request] : pending_) stopWaiting(request);
    // Programs on their way out for a replacement or an uninstall are
    // waited for too; a replacement does not start any more.
    std::vector<std::shared_ptr<ExtensionProgram>> all = retiring_;
    // Those already retiring are stopped a second time here, so stop() has to answer each caller,
    // not only the first.
    for (auto& [identifier, program] : programs_) all.push_back(program);
    // Counts programs still to end: with two it goes 2, 1, 0, and the last callback releases the
    // waiting thread. It is a plain number, so the callbacks must not run in parallel.
    auto left = std::make_shared<std::size_t>(all.size());
    // With no program there would be no callback, and the wait below would never end.
    if (*left == 0) {
      done->set_value();
      return;
    }
    for (auto& program : all) {
      program->stop([left, done] {
        if (--*left == 0) done->set_value();
      });
    }
  });
  done->get_future().wait();
  // The bundle work under way finishes (its results find the service shut down).
  dispatch_sync(bundles_, [] {});
  // Dropped on queue_ like other changes to the map, and after the bundle work, whose results were
  // queued ahead of this block.
  dispatch_sync(queue_, [this] { programs_.clear(); });
}

// Messages are handled in the order they were handed over. The block holds the session, which
// therefore outlives its connection if need be.
void SystemExtensionService::received(const std::shared_ptr<ServiceSession>& session, Message message) {
  dispatch_async(queue_, [self = shared_from_this(), session, message = std::move(message)] {
    self->handle(session, message);
  });
}

void SystemExtensionService::sessionClosed(const std::shared_ptr<ServiceSession>& session) {
  dispatch_async(queue_, [self = shared_from_this(), session] {
    for (auto it = self->pending_.begin(); it != self->pending_.end();) {
      // Only this client can answer whether to replace, so such a request can never go on. One
      // that waits for the user's approval stays and can still be approved.
      if (it->second.session == session && it->second.awaitingAnswer) {
        say("the application went away before it answered; the request for " + it->first + " is canceled");
        it = self->pending_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

// Expects at least one field. A known kind with the wrong number of fields matches no branch and
// ends in control(), which answers that the request is unknown.
void SystemExtensionService::handle(const std::shared_ptr<ServiceSession>& session, const Message& m) {
  const std::string& kind = m[0];
  if (kind == "activate" && m.size() == 3) {
    activate(session, m[1], m[2]);
  } else if (kind == "deactivate" && m.size() == 3) {
    deactivate(session, m[1]);
  } else if (kind == "answer" && m.size() == 2) {
    answer(session, m[1]);
  } else if (kind == "properties" && m.size() == 2) {
    Message reply{"properties"};
    if (auto bundle = installedBundle(m[1]); bundle && NSBundle::bundleWithPath(*bundle)) {
      auto p = propertiesOf(*NSBundle::bundleWithPath(*bundle));
      // An installed copy counts as enabled; the bundle itself does not say.
      p.isEnabled = true;
      reply.push_back("1");
      appendProperties(reply, p);
    } else {
      reply.push_back("0");
    }
    session->send(reply);
  } else {
    control(session, m);
  }
}

void SystemExtensionService::fail(const std::shared_ptr<ServiceSession>& session, long code,
                                  const std::string& detail) {
  const NSError error = OSSystemExtensionErrorWithCode(code, detail);
  say("request failed: " + error.localizedDescription);
  session->send({"failed", std::to_string(code), error.localizedDescription});
}

// Checks the identifier here and the bundle on bundles_, collecting the findings in a Checked.
// activateChecked() goes by its error text alone: empty means that the bundle passed.
void SystemExtensionService::activate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier,
                                      const std::string& application) {
  // "fail:4" gives code 4. With "fail:" or "fail:x" stol throws, and the unknown-error code stays.
  if (outcome_.rfind("fail:", 0) == 0) {
    long code = OSSystemExtensionErrorUnknown;
    try {
      code = std::stol(outcome_.substr(5));
    } catch (...) {
    }
    fail(session, code, "the service was told to fail activations");
    return;
  }
  if (!validIdentifier(identifier)) {
    fail(session, OSSystemExtensionErrorExtensionMissingIdentifier,
         "\"" + printable(identifier) + "\" is no bundle identifier (letters, digits, hyphens and periods)");
    return;
  }
  // Finding, reading and hashing the bundle take as long as the bundle
  // makes them: not on this queue.
  dispatch_async(bundles_, [self = shared_from_this(), session, identifier, application] {
    Checked checked;
    // The code for whatever goes wrong with a bundle that was found; only a bundle that is not
    // found changes it.
    checked.code = OSSystemExtensionErrorValidationFailed;
    // The application's own extensions folder is the only place looked in.
    const NSURL folder =
        NSURL::fileURLWithPath(application).URLByAppendingPathComponent("Contents/Library/SystemExtensions");
    std::optional<NSBundle> source;
    // A folder that cannot be listed gives no entries and ends as "not found" below.
    if (auto entries =
            NSFileManager::defaultManager().contentsOfDirectoryAtURL(folder, NSDirectoryEnumerationSkipsHiddenFiles,
                                                                     nullptr)) {
      for (const auto& entry : *entries) {
        auto bundle = NSBundle::bundleWithPath(entry.path());
        // The identifier inside the bundle decides, not its file name. If several carry it, the
        // first one listed is taken.
        if (bundle && bundle->bundleIdentifier() == identifier) {
          source = std::move(bundle);
          break;
        }
      }
    }
    if (!source) {
      checked.code = OSSystemExtensionErrorExtensionNotFound;
      checked.error = "no " + identifier + " in " + printable(folder.path());
    } else {
      checked.shipped = propertiesOf(*source);
      std::error_code ec;
      // The real path, so that the same bundle reached through a link compares equal to the one
      // approved earlier.
      checked.sourceBundle = fs::canonical(source->bundlePath(), ec).string();
      std::string invalid;
      const auto digest = ec ? std::nullopt : BundleContents::digest(checked.sourceBundle, &invalid);
      if (ec) invalid = "cannot read " + source->bundlePath() + ": " + ec.message();
      // The digest is kept only when the bundle also has a usable executable; otherwise `invalid`
      // is to carry the reason.
      if (digest && BundleContents::executable(checked.sourceBundle, &invalid)) checked.digest = *digest;
      // Both versions are shown to people and sent in messages. Testing that `invalid` is empty
      // keeps the first reason found.
      for (const std::string* version : {&checked.shipped.bundleShortVersion, &checked.shipped.bundleVersion}) {
        if (invalid.empty() && (version->size() > kLongestVersion || !isPrintableText(*version))) {
          invalid = "the version \"" + printable(*version) + "\" of " + printable(checked.sourceBundle) +
                    " is no printable text of at most " + std::to_string(kLongestVersion) + " characters";
        }
      }
      // The error must not stay empty without a digest, or the request would go on with nothing to
      // compare.
      if (!digest || !invalid.empty()) checked.error = invalid.empty() ? "cannot read the bundle" : invalid;
    }
    // Back to queue_, as pending_ may be touched only there. `checked` is copied into the block.
    dispatch_async(self->queue_, [self, session, identifier, application, checked] {
      self->activateChecked(session, identifier, application, checked);
    });
  });
}

void SystemExtensionService::activateChecked(const std::shared_ptr<ServiceSession>& session,
                                             const std::string& identifier, const std::string& application,
                                             const Checked& checked) {
  // Before the older request is looked up: a new one that fails its check does not displace one
  // that is waiting.
  if (!checked.error.empty()) {
    fail(session, checked.code, checked.error);
    return;
  }
  bool supersededOther = false;
  if (auto old = pending_.find(identifier); old != pending_.end()) {
    fail(old->second.session, OSSystemExtensionErrorRequestSuperseded, "a newer request for " + identifier + " came");
    // The user may have seen the old one: an approval of the new one must
    // name it when it holds something else.
    supersededOther = old->second.awaitingApproval &&
                      (old->second.sourceBundle != checked.sourceBundle || old->second.digest != checked.digest);
    // The mark is inherited. If A waits, B with other contents replaces it and B is then sent
    // again, B still carries the mark, because the user may have seen only A.
    supersededOther = supersededOther || old->second.supersededOther;
    stopWaiting(old->second);
    pending_.erase(old);
  }
  Pending& request = pending_[identifier];
  // A fresh number for each request, by which decide() tells it from an earlier one with the same
  // identifier.
  request.ticket = ++lastTicket_;
  // "/Apps/Cam.app/" keeps its final slash when normalized, so its last part is empty; the parent
  // is then "/Apps/Cam.app" and the stem "Cam", the name shown in the prompt.
  fs::path applicationPath = fs::path(application).lexically_normal();
  if (applicationPath.filename().empty()) applicationPath = applicationPath.parent_path();
  request.application = applicationPath.stem().string();
  request.session = session;
  request.sourceBundle = checked.sourceBundle;
  request.digest = checked.digest;
  request.shipped = checked.shipped;
  request.supersededOther = supersededOther;
  // A copy with a removal record is on its way out, so there is nothing to ask about replacing.
  if (auto installed = installedBundle(identifier); installed && !fs::exists(removalRecord(identifier))) {
    if (auto current = NSBundle::bundleWithPath(*installed)) {
      OSSystemExtensionProperties existing = propertiesOf(*current);
      existing.isEnabled = true;
      // The request now rests in pending_ until answer() takes it up, its session closes or a
      // newer request supersedes it.
      request.awaitingAnswer = true;
      Message question{"replace"};
      // The installed one first, then the new one; the client has only their order to tell them
      // apart.
      appendProperties(question, existing);
      appendProperties(question, request.shipped);
      session->send(question);
      return;
    }
  }
  // Reached when nothing is installed, and also when the installed copy cannot be opened as a
  // bundle.
  proceed(identifier);
}

// The message names no extension, so it goes to the first request of this session that waits for
// an answer. Both outcomes return at once, because the entry the loop stands on may have been
// erased.
void SystemExtensionService::answer(const std::shared_ptr<ServiceSession>& session, const std::string& action) {
  for (auto& [key, request] : pending_) {
    if (request.session != session || !request.awaitingAnswer) continue;
    const std::string identifier = key;  // the entry may go
    request.awaitingAnswer = false;
    if (action != "1") {
      fail(session, OSSystemExtensionErrorRequestCanceled, "the application chose not to replace " + identifier);
      pending_.erase(identifier);
      return;
    }
    proceed(identifier);
    return;
  }
}

// Takes the identifier by value, since install() erases the pending entry and a reference into it
// would dangle. The entry must exist: at() throws otherwise.
void SystemExtensionService::proceed(std::string identifier) {
  Pending& request = pending_.at(identifier);
  // What was approved is this bundle with these contents, nothing else.
  const auto approvals = approved();
  // Path and digest must both match. The same contents shipped in another application, or new
  // contents at the same path, are asked about again.
  if (const auto it = approvals.find(identifier);
      it != approvals.end() && it->second.sourceBundle == request.sourceBundle && it->second.digest == request.digest) {
    install(identifier);
    return;
  }
  request.awaitingApproval = true;
  // The digest is part of the suggested command only when the request displaced a different one,
  // as approve() then insists on it.
  say(identifier + " from " + printable(request.sourceBundle) + " (digest " + request.digest.substr(0, kShownDigest) +
      ") waits for the user's approval (velmo-sysext approve " + identifier +
      (request.supersededOther ? " " + request.digest.substr(0, kShownDigest) : "") + ")");
  request.session->send({"approval"});
  // Without a prompt the request can still be approved or denied through control().
  if (prompt_) prompt_->ask({request.ticket, identifier, request.shipped.bundleShortVersion, request.application});
}

// Takes an approved request out of pending_, copies its bundle on bundles_, stops the running
// program and swaps the copy in. While the identifier is already being changed it only queues
// itself.
void SystemExtensionService::install(std::string identifier) {
  // One replacement at a time: this request stays pending (a newer one may
  // still supersede it) until the one under way has finished.
  if (auto underWay = afterReplacement_.find(identifier); underWay != afterReplacement_.end()) {
    Pending& waiting = pending_.at(identifier);
    // The approval has been given, so the prompt goes; awaitingReplacement now stands for it.
    stopWaiting(waiting);
    waiting.awaitingReplacement = true;
    underWay->second.push_back([self = shared_from_this(), identifier] {
      const auto request = self->pending_.find(identifier);
      // Looked up again when its turn comes: the entry may by then belong to a newer request that
      // nobody has approved, and that one lacks the mark.
      if (request != self->pending_.end() && request->second.awaitingReplacement) self->install(identifier);
    });
    return;
  }
  stopWaiting(pending_.at(identifier));
  // A copy, because the entry goes now while the later steps on both queues still need its
  // contents.
  const Pending request = pending_.at(identifier);
  pending_.erase(identifier);
  // The empty list is the mark that a change is under way. From here each path has to end in
  // replacementFinished(), or later requests for this identifier wait forever.
  afterReplacement_[identifier];
  // The copy is made while the old program still serves: a copy that fails
  // (a full disk) leaves it serving. It is made on the bundle queue.
  dispatch_async(bundles_, [self = shared_from_this(), identifier, request] {
    std::string error;
    const bool staged = stage(self->stateDirectory_, identifier, request, &error);
    if (!staged) {
      std::error_code ignored;
      fs::remove_all(self->stateDirectory_ + "/staging/" + identifier, ignored);
    }
    dispatch_async(self->queue_, [self, identifier, request, staged, error] {
      // The old program has not been touched yet, so a failed copy costs only this request.
      if (!staged) {
        self->fail(request.session, OSSystemExtensionErrorUnknown, error);
        self->replacementFinished(identifier);
        return;
      }
      // One closure for both cases, run at once or after the old program has ended.
      auto swap = [self, identifier, request] {
        self->swapIn(identifier, request);
        self->replacementFinished(identifier);
      };
      // A replaced program ends before its successor starts: both would serve
      // the same camera socket.
      if (auto running = self->programs_.find(identifier); running != self->programs_.end()) {
        auto program = running->second;
        self->programs_.erase(running);
        // No longer in programs_, so it is kept here for shutdown() to find and wait for.
        self->retiring_.push_back(program);
        // The program object lives until its exit has been seen.
        program->stop([self, swap, program] {
          std::erase(self->retiring_, program);
          swap();
        });
      } else {
        swap();
      }
    });
  });
}

// The list is moved out and the mark removed before the steps run; otherwise an install() among
// them would see the mark and queue itself again. If the first step sets a new mark, the following
// ones line up behind it.
void SystemExtensionService::replacementFinished(const std::string& identifier) {
  const auto underWay = afterReplacement_.find(identifier);
  if (underWay == afterReplacement_.end()) return;
  const auto next = std::move(underWay->second);
  afterReplacement_.erase(underWay);
  for (const auto& step : next) step();
}

// Runs on bundles_, so it gets what it needs as arguments and touches nothing that belongs to
// queue_.
bool SystemExtensionService::stage(const std::string& stateDirectory, const std::string& identifier,
                                   const Pending& request, std::string* error) {
  const std::string staging = stateDirectory + "/staging/" + identifier;
  std::error_code ec;
  // Leftovers of an earlier copy would become part of this one and change its digest. A folder
  // that does not exist is no error.
  fs::remove_all(staging, ec);
  if (ec) {
    *error = "cannot make " + staging + ": " + ec.message();
    return false;
  }
  if (!state::makeFolder(staging, error)) return false;
  // The bundle keeps its own name inside the identifier's folder, as in
  // staging/com.example.cam/Cam.systemextension; installedBundle() later finds it without knowing
  // that name.
  const std::string copy = staging + "/" + fs::path(request.sourceBundle).filename().string();
  if (!BundleContents::copy(request.sourceBundle, copy, error)) {
    *error = "cannot install " + identifier + ": " + *error;
    return false;
  }
  // The copy is what runs: it must be what was asked for (and approved).
  const auto digest = BundleContents::digest(copy, error);
  if (!digest) return false;
  if (*digest != request.digest) {
    *error = request.sourceBundle + " changed after it was asked for; activate it again";
    return false;
  }
  return static_cast<bool>(BundleContents::executable(copy, error));
}

// Works by two renames: the old copy to retired/, then the new one from staging/ to installed/.
// Between them nothing is installed; if the process ends there, the copy in retired/ tells
// recoverSwaps() what to do. The old program must have ended before.
void SystemExtensionService::swapIn(const std::string& identifier, const Pending& request) {
  const std::string installed = installedFolder(identifier);
  const std::string staging = stateDirectory_ + "/staging/" + identifier;
  const std::string retired = stateDirectory_ + "/retired/" + identifier;
  std::error_code ec;
  std::string why;
  // A folder cannot be renamed onto one that is not empty, so a leftover under this name has to go
  // first.
  fs::remove_all(retired, ec);
  if (!state::makeFolder(stateDirectory_ + "/retired", &why)) ec = std::make_error_code(std::errc::io_error);
  const bool hadOld = fs::exists(installed);
  // `ec` keeps the first failure, and the steps after it are skipped.
  if (!ec && hadOld) fs::rename(installed, retired, ec);
  if (!ec) {
    fs::rename(staging, installed, ec);
    // The old copy had been moved aside already; it goes back so that the restart below finds it.
    if (ec && hadOld) {
      std::error_code undo;
      fs::rename(retired, installed, undo);
    }
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fail(request.session, OSSystemExtensionErrorUnknown, "cannot install into " + installed + ": " + ec.message());
    // install() stopped the old program before the swap, so it has to be started again from the
    // old copy.
    if (hadOld) startProgram(identifier);
    return;
  }
  // The new copy in place and the approval of its contents, on the disk,
  // before anything is answered or started.
  if (!state::syncFolder(stateDirectory_ + "/installed", &why)) say(why);
  // Recorded after the swap: if the process ends in between, the next service finds a copy that
  // the old approvals do not cover and does not start it.
  auto approvals = approved();
  approvals[identifier] = Approval{request.sourceBundle, request.digest};
  saveApproved(approvals);
  fs::remove_all(retired, ec);
  if (ec) say("cannot remove the replaced copy " + retired + ": " + ec.message());
  // Installed and approved as usual, but left for the next start() to run; the client is told by
  // the "1".
  const bool afterReboot = outcome_ == "reboot";
  say(identifier + " " + request.shipped.bundleShortVersion + " installed" +
      (afterReboot ? "; it starts after a restart of the service" : ""));
  // Answers for the installation only; whether the program then starts is not part of it.
  request.session->send({"finished", afterReboot ? "1" : "0"});
  if (!afterReboot) startProgram(identifier);
}

// Each folder in retired/ stands for a swap that was cut short. The iterator reports through
// `error` instead of throwing, so a missing folder simply means no rounds.
void SystemExtensionService::recoverSwaps() {
  std::error_code error;
  for (fs::directory_iterator it(stateDirectory_ + "/retired", error), end; !error && it != end; it.increment(error)) {
    const std::string identifier = it->path().filename().string();
    std::error_code ec;
    std::string why;
    const auto bundle = installedBundle(identifier);
    // Ended after the first rename, installed/ has no bundle and the old copy goes back. Ended
    // after the second, the new bundle is there and only the old copy is left to delete.
    if (bundle && BundleContents::executable(*bundle, &why)) {
      // The new copy was in place: the swap only had to remove the old one.
      fs::remove_all(it->path(), ec);
      say("finished the replacement of " + identifier + " that an earlier service left half done");
    } else {
      // Whatever is left there would block the rename.
      fs::remove_all(installedFolder(identifier), ec);
      fs::rename(it->path(), installedFolder(identifier), ec);
      say("undid the replacement of " + identifier + " that an earlier service left half done" +
          (ec ? ": " + ec.message() : ""));
    }
  }
  std::error_code ignored;
  fs::remove_all(stateDirectory_ + "/retired", ignored);
  // Copies that no swap took in: their requests went with that service.
  fs::remove_all(stateDirectory_ + "/staging", ignored);
}

// The record works by existing, and recoverRemovals() takes the identifier from its name; its
// contents are not read.
std::string SystemExtensionService::removalRecord(const std::string& identifier) const {
  return stateDirectory_ + "/removals/" + identifier;
}

// True means that the removal is recorded and will be carried out, not that it is complete: the
// program may still be stopping, or a replacement may have to finish first.
bool SystemExtensionService::uninstall(const std::string& identifier, std::string* error) {
  const bool underWay = afterReplacement_.count(identifier) != 0;
  // While a first installation is under way there is no copy yet, but there will be one to remove,
  // so that case goes on.
  if (!underWay && !installedBundle(identifier)) {
    // A record a replacement that failed left behind names nothing.
    std::error_code ignored;
    fs::remove(removalRecord(identifier), ignored);
    *error = printable(identifier) + " is not installed";
    return false;
  }
  // Durable before it is answered: a service killed from here on finishes
  // the removal when it next starts, and never starts the program again.
  if (!state::makeFolder(stateDirectory_ + "/removals", error) ||
      !state::replace(removalRecord(identifier), identifier + "\n", error)) {
    *error = "cannot record the removal of " + identifier + ": " + *error;
    return false;
  }
  // Without its approval a copy left behind is not started, and a later request for the same
  // bundle asks the user again.
  auto approvals = approved();
  approvals.erase(identifier);
  if (!saveApproved(approvals, error)) {
    *error = "cannot forget the approval of " + identifier + ": " + *error;
    return false;
  }
  // After a replacement under way, which would otherwise install it again.
  if (underWay) {
    afterReplacement_[identifier].push_back([self = shared_from_this(), identifier] {
      std::string ignored;
      // Two uninstalls during one replacement leave two of these steps. The first removal deletes
      // the record, and the other then finds nothing to do.
      if (fs::exists(self->removalRecord(identifier))) self->uninstall(identifier, &ignored);
    });
    return true;
  }
  // Until its program has stopped and its copy is gone, what comes for the
  // same extension waits, as during a replacement.
  afterReplacement_[identifier];
  if (auto running = programs_.find(identifier); running != programs_.end()) {
    auto program = running->second;
    programs_.erase(running);
    retiring_.push_back(program);
    // The closure holds the program, which keeps the object alive until its end has been reported.
    program->stop([self = shared_from_this(), identifier, program] {
      std::erase(self->retiring_, program);
      self->finishRemoval(identifier);
      // Last, so that an install() waiting for this finds the old copy and the record gone.
      self->replacementFinished(identifier);
    });
  } else {
    finishRemoval(identifier);
    replacementFinished(identifier);
  }
  return true;
}

// With deleteNow the copy is left in trash/, which recoverRemovals() empties as a whole when it is
// done; otherwise deleteLater() takes care of it.
void SystemExtensionService::finishRemoval(const std::string& identifier, bool deleteNow) {
  std::string error;
  // The number keeps names apart when the same extension is uninstalled again before the first
  // copy is deleted, as in com.example.cam.1 and com.example.cam.2.
  const std::string trash = stateDirectory_ + "/trash/" + identifier + "." + std::to_string(++lastTrash_);
  std::error_code ec;
  // Aside at once: installed/ never holds a copy that is half deleted.
  if (state::makeFolder(stateDirectory_ + "/trash", &error)) {
    // The name may be left from an earlier service, and the rename needs it free.
    fs::remove_all(trash, ec);
    fs::rename(installedFolder(identifier), trash, ec);
    // A copy that is not there is no failure: an earlier service may have moved it before it
    // ended, or a first installation may have failed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      say("cannot remove " + installedFolder(identifier) + ": " + ec.message());
      return;  // the record stays: the next service tries again
    }
    if (!state::syncFolder(stateDirectory_ + "/installed", &error)) say(error);
  } else {
    say(error);
    return;
  }
  // A replacement that finished meanwhile recorded its approval again.
  auto approvals = approved();
  if (approvals.erase(identifier) != 0) saveApproved(approvals);
  // The record goes after the copy and the approval. If the process ends before this, the next
  // service repeats the removal, which does no harm to what is already gone.
  fs::remove(removalRecord(identifier), ec);
  if (!state::syncFolder(stateDirectory_ + "/removals", &error)) say(error);
  say(identifier + " uninstalled");
  if (!deleteNow) deleteLater(trash);
}

void SystemExtensionService::deleteLater(const std::string& folder) {
  // Needs nothing of the service but the path. What cannot be deleted stays in trash/ until the
  // next start empties it.
  dispatch_async(bundles_, [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) say("cannot delete " + folder + ": " + ec.message());
  });
}

void SystemExtensionService::recoverRemovals() {
  std::error_code error;
  for (fs::directory_iterator it(stateDirectory_ + "/removals", error), end; !error && it != end; it.increment(error)) {
    const std::string identifier = it->path().filename().string();
    // The file name becomes a folder name under installed/, so it has to follow the same rule as
    // an identifier from a client.
    if (!validIdentifier(identifier)) continue;
    say("finishing the uninstall of " + identifier + " that an earlier service left");
    finishRemoval(identifier, true);
  }
  // What earlier services renamed aside and did not delete: at once, before
  // anything is answered.
  std::error_code ignored;
  fs::remove_all(stateDirectory_ + "/trash", ignored);
}

// Hashes each approved copy on bundles_ and starts it from queue_ if it still matches. Programs
// may thus start after start() has returned, and requests can come in between.
void SystemExtensionService::startApproved() {
  const auto approvals = approved();
  for (const auto& identifier : installedIdentifiers()) {
    const auto approval = approvals.find(identifier);
    // Also the case when the approvals could not be read: the copies stay but do not run.
    if (approval == approvals.end()) {
      say(identifier + " is installed but not approved; it is not started");
      continue;
    }
    const auto bundle = installedBundle(identifier);
    // Its copy must hold what was approved; hashing it is bundle work.
    dispatch_async(bundles_,
                   [self = shared_from_this(), identifier, bundle = *bundle, digest = approval->second.digest] {
                     std::string error;
                     const auto now = BundleContents::digest(bundle, &error);
                     // A copy that cannot be hashed keeps the reason from digest(); one with other
                     // contents gets this one.
                     if (now && *now != digest) error = "its copy " + bundle + " no longer holds the contents approved";
                     const bool same = now && *now == digest;
                     dispatch_async(self->queue_, [self, identifier, bundle, same, error] {
                       if (!same) {
                         say(identifier + " is not started: " + error);
                         return;
                       }
                       // Unless something came meanwhile: an uninstall, a replacement.
                       if (self->programs_.count(identifier) != 0 || self->afterReplacement_.count(identifier) != 0 ||
                           self->installedBundle(identifier) != bundle || fs::exists(self->removalRecord(identifier))) {
                         return;
                       }
                       self->startProgram(identifier);
                     });
                   });
  }
}

void SystemExtensionService::makeStatePrivate() const {
  // The service's own files and folders, not what the installed bundles
  // hold (their modes are part of what was approved; installed/ is 0700).
  std::error_code error;
  state::makePrivate(stateDirectory_);
  for (fs::directory_iterator it(stateDirectory_, error), end; !error && it != end; it.increment(error)) {
    state::makePrivate(it->path().string());
    const std::string name = it->path().filename().string();
    // Only these are entered, and only one level deep: an identifier's folder in installed/ is set
    // to 0700, but the bundle inside it is not touched.
    if (name != "installed" && name != "logs" && name != "programs" && name != "removals") continue;
    std::error_code inner;
    for (fs::directory_iterator child(it->path(), inner), last; !inner && child != last; child.increment(inner)) {
      state::makePrivate(child->path().string());
    }
  }
}

// Approves a waiting request. An empty digest means that the caller named none; otherwise it must
// be the start of the request's digest. True says that the approval was accepted: install() may
// still have to wait, and the approval is saved only in swapIn().
bool SystemExtensionService::approve(const std::string& identifier, std::string* error, const std::string& digest) {
  const auto request = pending_.find(identifier);
  if (request == pending_.end() || !request->second.awaitingApproval) {
    *error = "nothing waits for approval under " + printable(identifier);
    return false;
  }
  const Pending& waiting = request->second;
  const std::string shown = waiting.digest.substr(0, kShownDigest);
  // rfind from position 0 tests for a prefix. The 16 characters from the listing pass, as does the
  // whole digest that decide() gives; 8 characters are refused even if they match.
  if (!digest.empty() && (digest.size() < kShownDigest || waiting.digest.rfind(digest, 0) != 0)) {
    *error = "the request waiting under " + identifier + " is not the one named: it comes from " +
             printable(waiting.sourceBundle) + " with digest " + shown + "; see velmo-sysext list";
    return false;
  }
  // A bare "approve" might be meant for the request the user saw before, so the digest has to be
  // given.
  if (digest.empty() && waiting.supersededOther) {
    *error = "a newer request for " + identifier + " from " + printable(waiting.sourceBundle) + " (digest " + shown +
             ") took the place of the one that waited; if it is the one to allow: velmo-sysext approve " + identifier +
             " " + shown;
    return false;
  }
  install(identifier);
  return true;
}

bool SystemExtensionService::deny(const std::string& identifier, std::string* error) {
  const auto request = pending_.find(identifier);
  if (request == pending_.end() || !request->second.awaitingApproval) {
    *error = "nothing waits for approval under " + printable(identifier);
    return false;
  }
  stopWaiting(request->second);
  // Answered before the entry is erased, because the session is taken from it.
  fail(request->second.session, OSSystemExtensionErrorRequestCanceled, "the user did not allow " + identifier);
  pending_.erase(request);
  return true;
}

// The client hears "finished" once the removal is recorded. Whatever reason uninstall() gives for
// refusing, the code is the same and the text tells them apart.
void SystemExtensionService::deactivate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier) {
  std::string error;
  if (!uninstall(identifier, &error)) {
    fail(session, OSSystemExtensionErrorExtensionNotFound, error);
    return;
  }
  session->send({"finished", "0"});
}

// Answers a control request with any number of "line" messages and then one "ok" or "error", by
// which the client knows that the answer is complete.
void SystemExtensionService::control(const std::shared_ptr<ServiceSession>& session, const Message& m) {
  const std::string& kind = m[0];
  if (kind == "list" && m.size() == 1) {
    // Every field as printable text: a version an earlier service let in
    // may hold anything.
    for (const auto& identifier : installedIdentifiers()) {
      if (fs::exists(removalRecord(identifier))) continue;  // being uninstalled
      std::string version;
      if (auto bundle = installedBundle(identifier); bundle && NSBundle::bundleWithPath(*bundle)) {
        // The version stays empty when the bundle cannot be opened; the extension is listed all
        // the same.
        version = propertiesOf(*NSBundle::bundleWithPath(*bundle)).bundleShortVersion;
      }
      session->send({"line", printable(identifier) + "\t" + printable(version) + "\t[activated enabled]"});
    }
    // What tells requests for the same identifier apart: where they come
    // from and what they hold.
    for (const auto& [identifier, request] : pending_) {
      // "[activating]" covers a request that waits for the application's answer or for another
      // change to finish. The digest is cut to the length that approve() accepts.
      session->send({"line", printable(identifier) + "\t" + printable(request.shipped.bundleShortVersion) + "\t" +
                                 (request.awaitingApproval ? "[activated waiting for user]" : "[activating]") + "\t" +
                                 printable(request.sourceBundle) + "\t" + request.digest.substr(0, kShownDigest)});
    }
    session->send({"ok"});
  } else if ((kind == "approve" && (m.size() == 2 || m.size() == 3)) || (kind == "deny" && m.size() == 2)) {
    std::string error;
    // A missing third field is passed on as an empty digest.
    if (kind == "approve" ? approve(m[1], &error, m.size() == 3 ? m[2] : "") : deny(m[1], &error)) {
      session->send({"ok"});
    } else {
      session->send({"error", error});
    }
  } else if (kind == "uninstall" && m.size() == 2) {
    std::string error;
    if (uninstall(m[1], &error)) {
      session->send({"ok"});
    } else {
      session->send({"error", error});
    }
  } else if (kind == "status" && m.size() == 1) {
    session->send({"line", "service: pid " + std::to_string(::getpid()) + ", folder " + stateDirectory_ +
                               ", activations " + outcomeText()});
    // Programs that are being stopped have left programs_ and do not show up here.
    for (const auto& [identifier, program] : programs_) {
      session->send({"line", printable(identifier) + ": " + printable(program->status())});
    }
    session->send({"ok"});
  } else if (kind == "outcome" && m.size() == 2 &&
             (m[1] == "complete" || m[1] == "reboot" || m[1].rfind("fail:", 0) == 0)) {
    // Kept in memory only. activate() reads "fail:" at the beginning and swapIn() reads "reboot"
    // at the end, so a change also reaches an installation already under way.
    outcome_ = m[1];
    session->send({"ok"});
  } else if (kind == "shutdown" && m.size() == 1) {
    session->send({"ok"});
    // Runs on queue_, after the answer was handed to the session. The handler must not call
    // shutdown() directly, which would wait for this very queue.
    if (shutdownRequested_) shutdownRequested_();
  } else {
    session->send(
        {"error", "unknown request \"" + printable(kind) + "\" with " + std::to_string(m.size() - 1) + " arguments"});
  }
}

std::string SystemExtensionService::outcomeText() const {
  if (outcome_ == "reboot") return "complete after a restart (1)";
  if (outcome_.rfind("fail:", 0) == 0) return "fail with error " + outcome_.substr(5);
  return "complete (0)";
}

std::string SystemExtensionService::installedFolder(const std::string& identifier) const {
  return stateDirectory_ + "/installed/" + identifier;
}

// Takes the first folder inside the identifier's own folder, where stage() puts a single bundle;
// plain files are passed over. An identifier that breaks the rule gives nothing, before a path is
// made of it.
std::optional<std::string> SystemExtensionService::installedBundle(const std::string& identifier) const {
  if (!validIdentifier(identifier)) return std::nullopt;
  std::error_code error;
  for (fs::directory_iterator entry(installedFolder(identifier), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_directory()) return entry->path().string();
  }
  return std::nullopt;
}

// A folder without a bundle in it does not count. The set gives listing and start a sorted order.
std::set<std::string> SystemExtensionService::installedIdentifiers() const {
  std::set<std::string> identifiers;
  std::error_code error;
  for (fs::directory_iterator entry(stateDirectory_ + "/installed", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (entry->is_directory() && installedBundle(name)) identifiers.insert(name);
  }
  return identifiers;
}

// Reads the file anew at each call, so callers change the map they get and hand the whole of it to
// saveApproved(). No file is the normal state before the first approval; one that cannot be read
// is logged and approves nothing.
std::map<std::string, SystemExtensionService::Approval> SystemExtensionService::approved() const {
  std::map<std::string, Approval> approvals;
  std::string error;
  bool missing = false;
  const auto text = state::read(stateDirectory_ + "/approved", kLongestApprovals, &error, &missing);
  if (!text) {
    if (!missing) say("nothing counts as approved: " + error);
    return approvals;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // An approval of an identifier alone, as earlier services kept them,
    // holds for no particular bundle: it is asked for again.
    const auto fields = decodeMessage(line);
    // The fields are identifier, source bundle and digest. Of two lines for one identifier the
    // later wins.
    if (fields && fields->size() == 3) approvals[(*fields)[0]] = Approval{(*fields)[1], (*fields)[2]};
  }
  return approvals;
}

// Writes the whole map. approved() splits the file at line ends, so encodeMessage() must close
// each record with one and leave none inside.
bool SystemExtensionService::saveApproved(const std::map<std::string, Approval>& approvals, std::string* error) const {
  const std::string path = stateDirectory_ + "/approved";
  std::string text;
  for (const auto& [identifier, approval] : approvals)
    text += encodeMessage({identifier, approval.sourceBundle, approval.digest});
  std::string why;
  if (state::replace(path, text, &why)) return true;
  say("cannot keep the approvals in " + path + ": " + why);
  // A caller that passes no `error` relies on the log line.
  if (error) *error = why;
  return false;
}

// The one place that fills programs_. No program may be running for the identifier, as the entry
// would be overwritten: swapIn() is reached after the old one has ended, and startApproved() looks
// before it calls.
void SystemExtensionService::startProgram(const std::string& identifier) {
  const auto bundlePath = installedBundle(identifier);
  if (!bundlePath) return;
  // The copy and its approval are on the disk already, so startApproved() of the next service
  // takes it from there.
  if (shuttingDown_) {
    say(identifier + " starts when the service next starts");
    return;
  }
  std::string error;
  const auto executable = BundleContents::executable(*bundlePath, &error);
  if (!executable) {
    say(identifier + " is not started: " + error);
    return;
  }
  auto program = ExtensionProgram::create(identifier, *executable, stateDirectory_ + "/logs/" + identifier + ".log",
                                          queue_, reaper_, records_);
  programs_[identifier] = program;
  program->start();
}

}  // namespace systemextensions
