/*
 * Reads, replaces and guards files and folders with plain POSIX calls, handing failures back as a
 * sentence in *error. read() goes through openRegular(), so what it collects comes from a
 * descriptor already checked, and stops at the caller's limit. replace() works through a scratch
 * file and ends in syncFolder(); the order of its steps is what makes it durable. The two folder
 * makers walk the path level by level and then inspect what is really there. Calls share no state
 * except errno, which has to be read or saved before another system call overwrites it.
 */
#include "platform/systemextensions/service/StateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace systemextensions::state {
namespace {

// Call it before close() or anything else that may set errno, or the message names the wrong
// cause.
std::string reason() { return std::strerror(errno); }

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  return "no regular file";
}

// A single write may take less than it was given: of 10 bytes it may take 6, and the next round
// offers the 4 from offset 6. An empty text succeeds without a write.
bool writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int openRegular(const std::string& path, int flags, std::string* error) {
  // The mode 0600 counts only when `flags` holds O_CREAT. O_NOFOLLOW guards the last part of the
  // path alone; links in the folders before it are followed.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int why = errno;
    struct stat st {};
    if (why == ELOOP) {
      *error = path + " is a link; refused";
    } else if ((why == ENXIO || why == EWOULDBLOCK) && ::lstat(path.c_str(), &st) == 0) {
      // A FIFO without a reader, opened for writing, or a socket.
      *error = path + " is " + kindOf(st.st_mode) + ", not a regular file; refused";
    } else {
      *error = "cannot open " + path + ": " + std::strerror(why);
    }
    // The lstat above may have changed errno; a caller that looks at it finds the cause of the
    // failed open.
    errno = why;
    return -1;
  }
  // The descriptor is inspected, not the name, so the answer holds for what was opened even if the
  // name has been given to something else since.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is " + kindOf(st.st_mode) + ", not a regular file; refused";
    ::close(fd);
    return -1;
  }
  // Reads and writes of a regular file never wait anyway; the flag only
  // kept the open from waiting on a FIFO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read(const std::string& path, std::size_t limit, std::string* error, bool* missing) {
  struct stat st {};
  // Only ENOENT counts as missing. A link that leads nowhere is still there for lstat, and
  // openRegular() then refuses it. Without `missing` this look is skipped and an absent file is an
  // ordinary open error.
  if (missing) *missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing && *missing) {
    *error = path + " does not exist";
    return std::nullopt;
  }
  const int fd = openRegular(path, O_RDONLY, error);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + reason();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Counted as it is read, so a file that grows meanwhile is bounded too: `text` never exceeds
    // the limit by more than one chunk. A file of exactly `limit` bytes passes.
    if (text.size() > limit) {
      *error = path + " is larger than " + std::to_string(limit) + " bytes; refused";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

bool syncFolder(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    *error = "cannot sync " + path + ": " + reason();
    // When the open failed there is nothing to close; only a failed fsync leaves a descriptor.
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool replace(const std::string& path, const std::string& contents, std::string* error) {
  // In the same folder as the target, so that the rename stays within one file system and takes
  // effect in one step.
  const std::string part = path + ".new";
  // Whatever lies under the scratch name (a FIFO someone put there) goes:
  // the new file is always made afresh.
  ::unlink(part.c_str());
  // O_EXCL makes this fail if something took the name again after the unlink.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + part + ": " + reason();
    return false;
  }
  // Synced before the rename: otherwise the name could reach the disk ahead of the contents, and a
  // power loss would leave a short file.
  const bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
  const std::string why = reason();
  ::close(fd);
  if (!written) {
    *error = "cannot write " + part + ": " + why;
    ::unlink(part.c_str());
    return false;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + part + " to " + path + ": " + reason();
    ::unlink(part.c_str());
    return false;
  }
  // The new contents are already in place here; a failure now means only that the rename may not
  // survive a power loss.
  return syncFolder(fs::path(path).parent_path().string(), error);
}

bool makeFolder(const std::string& path, std::string* error) {
  // Each missing level is made 0700, never what the umask gives.
  fs::path made;
  // "/a/b" gives "/", "/a" and "/a/b" in turn. EEXIST is passed over even for a plain file, which
  // the next mkdir or the check after the loop then refuses.
  for (const auto& part : fs::path(path)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + made.string() + ": " + reason();
      return false;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + " is no folder";
    return false;
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    *error = "cannot make " + path + " private: " + reason();
    return false;
  }
  return true;
}

bool makePrivateFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  // Links are resolved first, so that the walk below inspects the folders really passed through,
  // from the root down.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) {
    *error = "cannot resolve " + path + ": " + ec.message();
    return false;
  }
  const uid_t self = ::geteuid();
  fs::path at;
  for (const auto& part : resolved) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 && errno == ENOENT) {
      // EEXIST means that somebody made it just now; the lstat that follows inspects it like a
      // folder found there.
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + at.string() + ": " + reason();
        return false;
      }
      if (::lstat(at.c_str(), &st) != 0) {
        *error = "cannot inspect " + at.string() + ": " + reason();
        return false;
      }
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string what = at.string() + " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
    if (!S_ISDIR(st.st_mode)) {
      *error = what + " is no folder";
      return false;
    }
    if (st.st_uid != self && st.st_uid != 0) {
      *error = "the folder " + path + " lies in " + what + ", which belongs to another user; refused";
      return false;
    }
    // 022 are the write bits of group and others: 0755 passes, 0775 is refused, and 1777 passes by
    // its sticky bit.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      *error = "the folder " + path + " lies in " + what + ", which others may change; refused";
      return false;
    }
  }
  struct stat st {};
  // The walk accepts folders of root; the last one must be this user's own.
  if (::lstat(resolved.c_str(), &st) != 0 || st.st_uid != self) {
    *error = "the folder " + path + " does not belong to uid " + std::to_string(self) + "; refused";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(resolved.c_str(), 0700) != 0) {
    *error = "cannot make " + path + " private: " + reason();
    return false;
  }
  return true;
}

// Works silently and as far as it can. A link is neither a folder nor a regular file to lstat, so
// it matches no branch.
void makePrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::chmod(path.c_str(), 0600);
}

}  // namespace systemextensions::state
