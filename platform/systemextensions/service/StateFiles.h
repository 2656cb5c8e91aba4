#pragma once
// The service's own files in its state folder (the approval record, the
// program records, the logs), read and written so that nothing another
// process puts in their place can stall or mislead the service: each is
// opened once, without following a link and without blocking, and what was
// opened is checked to be a regular file before it is used, so a FIFO or a
// device there is refused with the reason instead of waited on. Files are
// made 0600 and folders 0700 whatever the umask; a file rewritten whole is
// written beside its name, synced, renamed over it, and its folder synced,
// so a power loss leaves the old contents or the new, never a mix.
//
// Plain functions of the file system, callable from any thread.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace systemextensions::state {

// Opens `path` (O_RDONLY or O_WRONLY|O_APPEND|O_CREAT, with `flags`
// added) as above; the descriptor, close-on-exec and blocking again, or -1
// with the reason.
int openRegular(const std::string& path, int flags, std::string* error);
// The whole file, when it is a regular file of at most `limit` bytes;
// nothing with the reason otherwise (also when it does not exist:
// *missing is then set).
std::optional<std::string> read(const std::string& path, std::size_t limit, std::string* error,
                                bool* missing = nullptr);
// Replaces `path` by `contents` durably (see above); false with the reason.
bool replace(const std::string& path, const std::string& contents, std::string* error);
// Makes `path` (and missing parents) a folder of mode 0700; an existing one
// owned by this user is set to 0700. False with the reason.
bool makeFolder(const std::string& path, std::string* error);
// As makeFolder, for a folder only this user may reach: every folder on its
// (resolved) path must belong to this user or to root, and one that others
// may write to must be sticky (as /tmp is), so nobody else can put their
// folder (or files) in its place; the folder itself must be this user's.
// False with the reason (which folder, whose, what mode) otherwise.
bool makePrivateFolder(const std::string& path, std::string* error);
// Syncs the folder's entries (a rename or removal in it) to the disk.
bool syncFolder(const std::string& path, std::string* error);
// Sets 0600 on a file and 0700 on a folder this user owns, not following a
// link; nothing else is touched.
void makePrivate(const std::string& path);

}  // namespace systemextensions::state
