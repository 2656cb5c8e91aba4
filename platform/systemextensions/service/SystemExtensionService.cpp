#include "platform/systemextensions/service/SystemExtensionService.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "platform/foundation/NSBundle.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/os/stdio.h"
#include "platform/systemextensions/OSSystemExtensionError.h"
#include "platform/systemextensions/service/BundleContents.h"

namespace fs = std::filesystem;

namespace systemextensions {
namespace {

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

OSSystemExtensionProperties propertiesOf(const NSBundle& bundle) {
  OSSystemExtensionProperties p;
  p.URL = bundle.bundlePath();
  p.bundleIdentifier = bundle.bundleIdentifier().value_or("");
  p.bundleVersion = bundle.objectForInfoDictionaryKey("CFBundleVersion").value_or("");
  p.bundleShortVersion = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").value_or("");
  return p;
}

bool plainName(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find_first_of("/\t\n") == std::string::npos;
}

}  // namespace

std::shared_ptr<SystemExtensionService> SystemExtensionService::create(std::string stateDirectory,
                                                                       std::string outcome) {
  return std::shared_ptr<SystemExtensionService>(new SystemExtensionService(std::move(stateDirectory), std::move(outcome)));
}

SystemExtensionService::SystemExtensionService(std::string stateDirectory, std::string outcome)
    : stateDirectory_(std::move(stateDirectory)),
      queue_(dispatch_queue_create("velmo.systemextensions.service", DISPATCH_QUEUE_SERIAL)),
      reaper_(std::make_shared<ProcessReaper>()),
      records_(std::make_shared<ProgramRecords>(stateDirectory_ + "/programs")),
      outcome_(std::move(outcome)) {}

void SystemExtensionService::start() {
  dispatch_sync(queue_, [this] {
    std::error_code ignored;
    fs::create_directories(stateDirectory_ + "/installed", ignored);
    fs::create_directories(stateDirectory_ + "/logs", ignored);
    // Before anything starts: a program an earlier service left running
    // would serve the camera beside the one started now.
    records_->endLeftovers();
    recoverSwaps();
    for (const auto& identifier : installedIdentifiers()) startProgram(identifier);
  });
}

void SystemExtensionService::setShutdownRequestHandler(std::function<void()> handler) {
  dispatch_sync(queue_, [&] { shutdownRequested_ = std::move(handler); });
}

void SystemExtensionService::setApprovalPrompt(std::shared_ptr<ApprovalPrompt> prompt) {
  dispatch_sync(queue_, [&] { prompt_ = std::move(prompt); });
}

void SystemExtensionService::decide(const std::string& identifier, std::uint64_t ticket, bool allow) {
  dispatch_async(queue_, [self = shared_from_this(), identifier, ticket, allow] {
    const auto request = self->pending_.find(identifier);
    if (request == self->pending_.end() || request->second.ticket != ticket || !request->second.awaitingApproval) {
      say("an answer to a request for " + identifier + " that no longer waits; nothing done");
      return;
    }
    std::string ignored;
    say(std::string("the user ") + (allow ? "allowed " : "did not allow ") + identifier);
    if (allow) {
      self->approve(identifier, &ignored);
    } else {
      self->deny(identifier, &ignored);
    }
  });
}

void SystemExtensionService::stopWaiting(Pending& request) {
  if (!request.awaitingApproval) return;
  request.awaitingApproval = false;
  if (prompt_) prompt_->withdraw(request.ticket);
}

void SystemExtensionService::shutdown() {
  auto done = std::make_shared<std::promise<void>>();
  dispatch_async(queue_, [this, done] {
    shuttingDown_ = true;
    // The requests stay as they are, unanswered, but nobody is asked any more.
    for (auto& [identifier, request] : pending_) stopWaiting(request);
    // Programs on their way out for a replacement or an uninstall are
    // waited for too; a replacement does not start any more.
    std::vector<std::shared_ptr<ExtensionProgram>> all = retiring_;
    for (auto& [identifier, program] : programs_) all.push_back(program);
    auto left = std::make_shared<std::size_t>(all.size());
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
  dispatch_sync(queue_, [this] { programs_.clear(); });
}

void SystemExtensionService::received(const std::shared_ptr<ServiceSession>& session, Message message) {
  dispatch_async(queue_, [self = shared_from_this(), session, message = std::move(message)] {
    self->handle(session, message);
  });
}

void SystemExtensionService::sessionClosed(const std::shared_ptr<ServiceSession>& session) {
  dispatch_async(queue_, [self = shared_from_this(), session] {
    for (auto it = self->pending_.begin(); it != self->pending_.end();) {
      if (it->second.session == session && it->second.awaitingAnswer) {
        say("the application went away before it answered; the request for " + it->first + " is canceled");
        it = self->pending_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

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

void SystemExtensionService::fail(const std::shared_ptr<ServiceSession>& session, long code, const std::string& detail) {
  const NSError error = OSSystemExtensionErrorWithCode(code, detail);
  say("request failed: " + error.localizedDescription);
  session->send({"failed", std::to_string(code), error.localizedDescription});
}

void SystemExtensionService::activate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier,
                                      const std::string& application) {
  if (outcome_.rfind("fail:", 0) == 0) {
    long code = OSSystemExtensionErrorUnknown;
    try {
      code = std::stol(outcome_.substr(5));
    } catch (...) {
    }
    fail(session, code, "the service was told to fail activations");
    return;
  }
  if (!plainName(identifier)) {
    fail(session, OSSystemExtensionErrorExtensionMissingIdentifier, "\"" + identifier + "\" is no bundle identifier");
    return;
  }
  // The application's own extensions folder is the only place looked in.
  const NSURL folder = NSURL::fileURLWithPath(application).URLByAppendingPathComponent("Contents/Library/SystemExtensions");
  std::optional<NSBundle> source;
  if (auto entries = NSFileManager::defaultManager().contentsOfDirectoryAtURL(
          folder, NSDirectoryEnumerationSkipsHiddenFiles, nullptr)) {
    for (const auto& entry : *entries) {
      auto bundle = NSBundle::bundleWithPath(entry.path());
      if (bundle && bundle->bundleIdentifier() == identifier) {
        source = std::move(bundle);
        break;
      }
    }
  }
  if (!source) {
    fail(session, OSSystemExtensionErrorExtensionNotFound, "no " + identifier + " in " + folder.path());
    return;
  }
  std::string invalid;
  std::error_code ec;
  const std::string sourcePath = fs::canonical(source->bundlePath(), ec).string();
  const auto digest = ec ? std::nullopt : BundleContents::digest(sourcePath, &invalid);
  if (ec) invalid = "cannot read " + source->bundlePath() + ": " + ec.message();
  if (!digest || !BundleContents::executable(sourcePath, &invalid)) {
    fail(session, OSSystemExtensionErrorValidationFailed, invalid);
    return;
  }
  if (auto old = pending_.find(identifier); old != pending_.end()) {
    fail(old->second.session, OSSystemExtensionErrorRequestSuperseded, "a newer request for " + identifier + " came");
    stopWaiting(old->second);
    pending_.erase(old);
  }
  Pending& request = pending_[identifier];
  request.ticket = ++lastTicket_;
  fs::path applicationPath = fs::path(application).lexically_normal();
  if (applicationPath.filename().empty()) applicationPath = applicationPath.parent_path();
  request.application = applicationPath.stem().string();
  request.session = session;
  request.sourceBundle = sourcePath;
  request.digest = *digest;
  request.shipped = propertiesOf(*source);
  if (auto installed = installedBundle(identifier)) {
    if (auto current = NSBundle::bundleWithPath(*installed)) {
      OSSystemExtensionProperties existing = propertiesOf(*current);
      existing.isEnabled = true;
      request.awaitingAnswer = true;
      Message question{"replace"};
      appendProperties(question, existing);
      appendProperties(question, request.shipped);
      session->send(question);
      return;
    }
  }
  proceed(identifier);
}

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

void SystemExtensionService::proceed(std::string identifier) {
  Pending& request = pending_.at(identifier);
  // What was approved is this bundle with these contents, nothing else.
  const auto approvals = approved();
  if (const auto it = approvals.find(identifier);
      it != approvals.end() && it->second.sourceBundle == request.sourceBundle && it->second.digest == request.digest) {
    install(identifier);
    return;
  }
  request.awaitingApproval = true;
  say(identifier + " waits for the user's approval (velmo-sysext approve " + identifier + ")");
  request.session->send({"approval"});
  if (prompt_) prompt_->ask({request.ticket, identifier, request.shipped.bundleShortVersion, request.application});
}

void SystemExtensionService::install(std::string identifier) {
  // One replacement at a time: this request stays pending (a newer one may
  // still supersede it) until the one under way has finished.
  if (auto underWay = afterReplacement_.find(identifier); underWay != afterReplacement_.end()) {
    Pending& waiting = pending_.at(identifier);
    stopWaiting(waiting);
    waiting.awaitingReplacement = true;
    underWay->second.push_back([self = shared_from_this(), identifier] {
      const auto request = self->pending_.find(identifier);
      if (request != self->pending_.end() && request->second.awaitingReplacement) self->install(identifier);
    });
    return;
  }
  stopWaiting(pending_.at(identifier));
  const Pending request = pending_.at(identifier);
  pending_.erase(identifier);
  afterReplacement_[identifier];
  // The copy is made while the old program still serves: a copy that fails
  // (a full disk) leaves it serving.
  std::string error;
  if (!stage(identifier, request, &error)) {
    std::error_code ignored;
    fs::remove_all(stateDirectory_ + "/staging/" + identifier, ignored);
    fail(request.session, OSSystemExtensionErrorUnknown, error);
    replacementFinished(identifier);
    return;
  }
  auto swap = [self = shared_from_this(), identifier, request] {
    self->swapIn(identifier, request);
    self->replacementFinished(identifier);
  };
  // A replaced program ends before its successor starts: both would serve
  // the same camera socket.
  if (auto running = programs_.find(identifier); running != programs_.end()) {
    auto program = running->second;
    programs_.erase(running);
    retiring_.push_back(program);
    // The program object lives until its exit has been seen.
    program->stop([self = shared_from_this(), swap, program] {
      std::erase(self->retiring_, program);
      swap();
    });
  } else {
    swap();
  }
}

void SystemExtensionService::replacementFinished(const std::string& identifier) {
  const auto underWay = afterReplacement_.find(identifier);
  if (underWay == afterReplacement_.end()) return;
  const auto next = std::move(underWay->second);
  afterReplacement_.erase(underWay);
  for (const auto& step : next) step();
}

bool SystemExtensionService::stage(const std::string& identifier, const Pending& request, std::string* error) {
  const std::string staging = stateDirectory_ + "/staging/" + identifier;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directories(staging, ec);
  if (ec) {
    *error = "cannot make " + staging + ": " + ec.message();
    return false;
  }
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

void SystemExtensionService::swapIn(const std::string& identifier, const Pending& request) {
  const std::string installed = installedFolder(identifier);
  const std::string staging = stateDirectory_ + "/staging/" + identifier;
  const std::string retired = stateDirectory_ + "/retired/" + identifier;
  std::error_code ec;
  fs::remove_all(retired, ec);
  fs::create_directories(stateDirectory_ + "/retired", ec);
  const bool hadOld = fs::exists(installed);
  if (!ec && hadOld) fs::rename(installed, retired, ec);
  if (!ec) {
    fs::rename(staging, installed, ec);
    if (ec && hadOld) {
      std::error_code undo;
      fs::rename(retired, installed, undo);
    }
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fail(request.session, OSSystemExtensionErrorUnknown, "cannot install into " + installed + ": " + ec.message());
    if (hadOld) startProgram(identifier);
    return;
  }
  fs::remove_all(retired, ec);
  if (ec) say("cannot remove the replaced copy " + retired + ": " + ec.message());
  auto approvals = approved();
  approvals[identifier] = Approval{request.sourceBundle, request.digest};
  saveApproved(approvals);
  const bool afterReboot = outcome_ == "reboot";
  say(identifier + " " + request.shipped.bundleShortVersion + " installed" + (afterReboot ? "; it starts after a restart of the service" : ""));
  request.session->send({"finished", afterReboot ? "1" : "0"});
  if (!afterReboot) startProgram(identifier);
}

void SystemExtensionService::recoverSwaps() {
  std::error_code error;
  for (fs::directory_iterator it(stateDirectory_ + "/retired", error), end; !error && it != end; it.increment(error)) {
    const std::string identifier = it->path().filename().string();
    std::error_code ec;
    std::string why;
    const auto bundle = installedBundle(identifier);
    if (bundle && BundleContents::executable(*bundle, &why)) {
      // The new copy was in place: the swap only had to remove the old one.
      fs::remove_all(it->path(), ec);
      say("finished the replacement of " + identifier + " that an earlier service left half done");
    } else {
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

bool SystemExtensionService::uninstall(const std::string& identifier, std::string* error) {
  // After a replacement under way, which would otherwise install it again.
  if (auto underWay = afterReplacement_.find(identifier); underWay != afterReplacement_.end()) {
    underWay->second.push_back([self = shared_from_this(), identifier] {
      std::string ignored;
      self->uninstall(identifier, &ignored);
    });
    return true;
  }
  if (!installedBundle(identifier)) {
    *error = identifier + " is not installed";
    return false;
  }
  auto remove = [self = shared_from_this(), identifier] {
    std::error_code ignored;
    fs::remove_all(self->installedFolder(identifier), ignored);
    auto approvals = self->approved();
    approvals.erase(identifier);
    self->saveApproved(approvals);
    say(identifier + " uninstalled");
  };
  if (auto running = programs_.find(identifier); running != programs_.end()) {
    auto program = running->second;
    programs_.erase(running);
    retiring_.push_back(program);
    program->stop([self = shared_from_this(), remove, program] {
      std::erase(self->retiring_, program);
      remove();
    });
  } else {
    remove();
  }
  return true;
}

bool SystemExtensionService::approve(const std::string& identifier, std::string* error) {
  const auto request = pending_.find(identifier);
  if (request == pending_.end() || !request->second.awaitingApproval) {
    *error = "nothing waits for approval under " + identifier;
    return false;
  }
  install(identifier);
  return true;
}

bool SystemExtensionService::deny(const std::string& identifier, std::string* error) {
  const auto request = pending_.find(identifier);
  if (request == pending_.end() || !request->second.awaitingApproval) {
    *error = "nothing waits for approval under " + identifier;
    return false;
  }
  stopWaiting(request->second);
  fail(request->second.session, OSSystemExtensionErrorRequestCanceled, "the user did not allow " + identifier);
  pending_.erase(request);
  return true;
}

void SystemExtensionService::deactivate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier) {
  std::string error;
  if (!uninstall(identifier, &error)) {
    fail(session, OSSystemExtensionErrorExtensionNotFound, error);
    return;
  }
  session->send({"finished", "0"});
}

void SystemExtensionService::control(const std::shared_ptr<ServiceSession>& session, const Message& m) {
  const std::string& kind = m[0];
  if (kind == "list" && m.size() == 1) {
    for (const auto& identifier : installedIdentifiers()) {
      std::string version;
      if (auto bundle = installedBundle(identifier); bundle && NSBundle::bundleWithPath(*bundle)) {
        version = propertiesOf(*NSBundle::bundleWithPath(*bundle)).bundleShortVersion;
      }
      session->send({"line", identifier + "\t" + version + "\t[activated enabled]"});
    }
    for (const auto& [identifier, request] : pending_) {
      session->send({"line", identifier + "\t" + request.shipped.bundleShortVersion + "\t" +
                                 (request.awaitingApproval ? "[activated waiting for user]" : "[activating]")});
    }
    session->send({"ok"});
  } else if ((kind == "approve" || kind == "deny") && m.size() == 2) {
    std::string error;
    if (kind == "approve" ? approve(m[1], &error) : deny(m[1], &error)) {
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
    for (const auto& [identifier, program] : programs_) session->send({"line", identifier + ": " + program->status()});
    session->send({"ok"});
  } else if (kind == "outcome" && m.size() == 2 &&
             (m[1] == "complete" || m[1] == "reboot" || m[1].rfind("fail:", 0) == 0)) {
    outcome_ = m[1];
    session->send({"ok"});
  } else if (kind == "shutdown" && m.size() == 1) {
    session->send({"ok"});
    if (shutdownRequested_) shutdownRequested_();
  } else {
    session->send({"error", "unknown request \"" + kind + "\" with " + std::to_string(m.size() - 1) + " arguments"});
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

std::optional<std::string> SystemExtensionService::installedBundle(const std::string& identifier) const {
  if (!plainName(identifier)) return std::nullopt;
  std::error_code error;
  for (fs::directory_iterator entry(installedFolder(identifier), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_directory()) return entry->path().string();
  }
  return std::nullopt;
}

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

std::map<std::string, SystemExtensionService::Approval> SystemExtensionService::approved() const {
  std::map<std::string, Approval> approvals;
  std::ifstream in(stateDirectory_ + "/approved");
  for (std::string line; std::getline(in, line);) {
    // An approval of an identifier alone, as earlier services kept them,
    // holds for no particular bundle: it is asked for again.
    const auto fields = decodeMessage(line);
    if (fields && fields->size() == 3) approvals[(*fields)[0]] = Approval{(*fields)[1], (*fields)[2]};
  }
  return approvals;
}

void SystemExtensionService::saveApproved(const std::map<std::string, Approval>& approvals) const {
  const std::string path = stateDirectory_ + "/approved";
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    for (const auto& [identifier, approval] : approvals) out << encodeMessage({identifier, approval.sourceBundle, approval.digest});
  }
  std::error_code error;
  fs::rename(path + ".new", path, error);
  if (error) say("cannot keep the approvals in " + path + ": " + error.message());
}

void SystemExtensionService::startProgram(const std::string& identifier) {
  const auto bundlePath = installedBundle(identifier);
  if (!bundlePath) return;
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
