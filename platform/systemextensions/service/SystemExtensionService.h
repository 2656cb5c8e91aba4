#pragma once
// The system-extension service: it activates extensions that applications
// carry in Contents/Library/SystemExtensions, after the user has approved
// them (through the control program), by copying the bundle into its
// per-user folder, and then keeps the installed extension's program running.
//
// Its folder holds installed/<identifier>/<bundle>, what the user has
// approved (approved: identifier, source bundle and the digest of its
// contents, one a line), logs/<identifier>.log, each program's output, and
// programs/<identifier>.pid, the programs it runs. A replacement from the
// same bundle with the same contents goes on without asking; one from
// another place or with other contents is approved again; uninstalling
// forgets the approval.
//
// Only what the approval record names runs, and only while the installed
// copy still has the contents approved: a starting service checks each
// before it starts its program. An uninstall is answered once it is
// durable: a removal record in removals/ and the approval forgotten, both
// synced; the copy is then renamed aside into trash/ and deleted there, so
// installed/ never holds a half-deleted copy, and a service that starts
// finishes a removal an earlier one left.
//
// The long work on bundles (finding, checking, hashing, copying, deleting)
// runs on a queue of its own, one piece at a time, so the service answers
// requests and supervises its programs meanwhile; a bundle over
// BundleContents' limits is refused.
//
// Its files are 0600 and its folders 0700 (existing ones are set so at
// start); every file it reads is opened without following links or
// waiting, and refused unless it is a regular file.
//
// A new copy is made in staging/ first; only once it is complete is the old
// program stopped, the old copy renamed aside to retired/, the new one
// renamed into installed/, and the old one removed. Staging and retired
// copies live outside installed/, so no identifier can be taken for one; a
// starting service removes what staging/ holds and finishes or undoes a
// swap it finds half done.
//
// A request that waits for approval is approved or denied by the control
// program, or by the user's answer to the approval prompt, when one is set.
//
// Every member runs on the service's serial queue; the public calls hop onto
// it. The bundle work gets copies of what it needs and reports back there.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/systemextensions/OSSystemExtensionProperties.h"
#include "platform/systemextensions/service/ApprovalPrompt.h"
#include "platform/systemextensions/service/ExtensionProgram.h"
#include "platform/systemextensions/service/ServiceSession.h"

namespace systemextensions {

class SystemExtensionService : public std::enable_shared_from_this<SystemExtensionService> {
 public:
  // `outcome` is what finished activations report: "complete" (0), "reboot"
  // (1: installed, started when the service next starts) or "fail:<code>".
  // The long work on bundles runs on `bundleQueue`, a serial queue of its
  // own when none is given.
  static std::shared_ptr<SystemExtensionService> create(std::string stateDirectory, std::string outcome = "complete",
                                                        dispatch_queue_t bundleQueue = nullptr);

  // Starts the programs of the installed extensions.
  void start();
  // A message from a session.
  void received(const std::shared_ptr<ServiceSession>& session, Message message);
  // The session has gone: a question it left unanswered cancels its request;
  // a request waiting for approval stays and is installed when approved.
  void sessionClosed(const std::shared_ptr<ServiceSession>& session);
  // Stops every program, also those being replaced or uninstalled, and
  // returns once they have exited; no program starts after it.
  void shutdown();
  // What the control program's "shutdown" asks for (the service program ends itself).
  void setShutdownRequestHandler(std::function<void()> handler);
  // Where waiting requests are shown to the user, besides the control program.
  void setApprovalPrompt(std::shared_ptr<ApprovalPrompt> prompt);
  // The user's answer to the prompt for the request of `ticket`: as the
  // control program's approve or deny, for that request only.
  void decide(const std::string& identifier, std::uint64_t ticket, bool allow);

 private:
  struct Pending {
    std::shared_ptr<ServiceSession> session;
    std::uint64_t ticket = 0;  // this request, among all the service has had
    std::string application;   // the asking application's name
    std::string sourceBundle;  // its real path
    std::string digest;        // of its contents when it was asked for
    OSSystemExtensionProperties shipped;
    bool awaitingAnswer = false;
    bool awaitingApproval = false;
    bool awaitingReplacement = false;  // approved; installed once the replacement under way has finished
    // It superseded a waiting request from another place or with other
    // contents: an approval must name it (by its digest).
    bool supersededOther = false;
  };
  // What the bundle work found of an activation's bundle.
  struct Checked {
    std::string error;  // empty when the bundle may be asked for
    long code = 0;
    std::string sourceBundle;
    std::string digest;
    OSSystemExtensionProperties shipped;
  };

  SystemExtensionService(std::string stateDirectory, std::string outcome, dispatch_queue_t bundleQueue);
  void handle(const std::shared_ptr<ServiceSession>& session, const Message& message);
  void activate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier,
                const std::string& application);
  // The rest of an activation, once its bundle has been checked.
  void activateChecked(const std::shared_ptr<ServiceSession>& session, const std::string& identifier,
                       const std::string& application, const Checked& checked);
  void deactivate(const std::shared_ptr<ServiceSession>& session, const std::string& identifier);
  void answer(const std::shared_ptr<ServiceSession>& session, const std::string& action);
  void proceed(std::string identifier);
  void install(std::string identifier);
  // Copies the request's bundle to staging/; false with the reason. On the
  // bundle queue.
  static bool stage(const std::string& stateDirectory, const std::string& identifier, const Pending& request,
                    std::string* error);
  // Swaps the staged copy in, records the approval, answers and starts the
  // program; on failure the old copy stays and its program starts again.
  void swapIn(const std::string& identifier, const Pending& request);
  // What an earlier service left half done in staging/ and retired/.
  void recoverSwaps();
  // Runs what waited for the replacement of `identifier` that has just finished.
  void replacementFinished(const std::string& identifier);
  bool uninstall(const std::string& identifier, std::string* error);
  // Renames the stopped extension's copy aside, forgets it and deletes it
  // (on the bundle queue, unless the caller deletes trash/ itself).
  void finishRemoval(const std::string& identifier, bool deleteNow = false);
  // Removals an earlier service recorded and did not finish.
  void recoverRemovals();
  std::string removalRecord(const std::string& identifier) const;
  // Deletes `folder` on the bundle queue.
  void deleteLater(const std::string& folder);
  // Starts the installed extensions that are approved with the contents
  // their copies hold (checked on the bundle queue).
  void startApproved();
  // Folders 0700 and files 0600, for what earlier services made otherwise.
  void makeStatePrivate() const;
  // The user's answers, from the control program or the prompt; false with
  // the reason when nothing waits for approval under `identifier`.
  // An approval that names a digest (its first 16 or more hex digits) holds
  // only for the request with those contents.
  bool approve(const std::string& identifier, std::string* error, const std::string& digest = "");
  bool deny(const std::string& identifier, std::string* error);
  // The request no longer waits for approval: its prompt goes.
  void stopWaiting(Pending& request);
  void control(const std::shared_ptr<ServiceSession>& session, const Message& message);

  std::string installedFolder(const std::string& identifier) const;
  std::optional<std::string> installedBundle(const std::string& identifier) const;
  std::set<std::string> installedIdentifiers() const;
  struct Approval {
    std::string sourceBundle;
    std::string digest;
  };
  std::map<std::string, Approval> approved() const;
  bool saveApproved(const std::map<std::string, Approval>& approvals, std::string* error = nullptr) const;
  void startProgram(const std::string& identifier);
  void fail(const std::shared_ptr<ServiceSession>& session, long code, const std::string& detail);
  std::string outcomeText() const;

  const std::string stateDirectory_;
  const dispatch_queue_t queue_;
  const dispatch_queue_t bundles_;  // the long work on bundles, serially
  const std::shared_ptr<ProcessReaper> reaper_;
  const std::shared_ptr<const ProgramRecords> records_;
  // All on queue_.
  std::string outcome_;
  std::map<std::string, Pending> pending_;  // by identifier
  std::map<std::string, std::shared_ptr<ExtensionProgram>> programs_;
  // Stopped for a replacement or an uninstall, until they have exited.
  std::vector<std::shared_ptr<ExtensionProgram>> retiring_;
  bool shuttingDown_ = false;
  // By identifier, while a replaced program is stopping: the installs and
  // uninstalls that came meanwhile, in order, run once its successor is in.
  std::map<std::string, std::vector<std::function<void()>>> afterReplacement_;
  std::function<void()> shutdownRequested_;
  std::shared_ptr<ApprovalPrompt> prompt_;
  std::uint64_t lastTicket_ = 0;
  std::uint64_t lastTrash_ = 0;
};

}  // namespace systemextensions
