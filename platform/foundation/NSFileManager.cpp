/*
 * Checks for, writes, creates and lists files and folders through POSIX calls and std::filesystem.
 * Failures come back as false or an empty optional, and the two folder calls also fill in an
 * NSError when the caller passes one. Listing errors are worded from errno, so it must be read
 * before another call can change it.
 */
#include "platform/foundation/NSFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// The platform's wording for a folder that cannot be listed.
NSError listingError(int errnum, const NSURL& url) {
  const std::string name = "\u201C" + url.lastPathComponent() + "\u201D";
  NSError error;
  error.domain = NSCocoaErrorDomain;
  switch (errnum) {
    case ENOENT:
      error.code = NSFileNoSuchFileError;
      error.localizedDescription = "The folder " + name + " doesn\u2019t exist.";
      break;
    case EACCES:
    case EPERM:
      error.code = NSFileReadNoPermissionError;
      error.localizedDescription =
          "The folder " + name + " couldn\u2019t be opened because you don\u2019t have permission to see its contents.";
      break;
    case ENOTDIR:
      // Shares its code with the default case; only the text tells them apart.
      error.code = NSFileReadUnknownError;
      error.localizedDescription = "The file " + name + " couldn\u2019t be opened because it is not a folder.";
      break;
    default:
      error.code = NSFileReadUnknownError;
      error.localizedDescription = "The folder " + name + " couldn\u2019t be opened. (" + std::strerror(errnum) + ")";
      break;
  }
  return error;
}

}  // namespace

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing, and a folder counts as
  // existing.
  return ::stat(path.c_str(), &st) == 0;
}

bool NSFileManager::createFileAtPath(const std::string& path, const std::string& contents) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the data: if 6 of 10 bytes go out, the next round sends 4 from
  // offset 6. Empty contents skip the loop and leave an empty file.
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is closed even after a failed write; its own failure
  // also counts.
  return ::close(fd) == 0 && ok;
}

bool NSFileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                          NSError* error) const {
  std::error_code code;
  bool made = withIntermediateDirectories ? std::filesystem::create_directories(path, code)
                                          : std::filesystem::create_directory(path, code);
  // For a folder that already exists, creation returns false without an error code; the second
  // check turns that into success.
  if (!code && (made || std::filesystem::is_directory(path, code))) return true;
  if (error != nullptr) {
    error->domain = NSCocoaErrorDomain;
    error->code = NSFileWriteUnknownError;
    error->localizedDescription = "The folder " + path + " couldn\u2019t be created. (" +
                                  (code ? code.message() : std::string("a file is in the way")) + ")";
  }
  return false;
}

std::optional<std::vector<NSURL>> NSFileManager::contentsOfDirectoryAtURL(const NSURL& url,
                                                                          NSDirectoryEnumerationOptions options,
                                                                          NSError* error) const {
  // Closes the folder on every return path; a null handle is never passed to closedir.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(url.path().c_str()), &::closedir);
  if (!folder) {
    if (error != nullptr) *error = listingError(errno, url);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure and sets errno only on failure, so it must
  // be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((options & NSDirectoryEnumerationSkipsHiddenFiles) != 0 && name.front() == '.') continue;
    names.push_back(name);
  }
  if (errno != 0) {
    if (error != nullptr) *error = listingError(errno, url);
    return std::nullopt;
  }
  // readdir gives no fixed order; sorting by bytes makes the result repeatable, with "B" before
  // "a".
  std::sort(names.begin(), names.end());
  std::vector<NSURL> entries;
  entries.reserve(names.size());
  for (const auto& name : names) entries.push_back(url.URLByAppendingPathComponent(name));
  return entries;
}
