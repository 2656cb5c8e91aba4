#pragma once
// The sockets this process would hand to a program it starts: those without
// close-on-exec. A child that holds a copy of a connection keeps it open
// after its owner closes it, so the peer never sees the close.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace velmo::test {

inline std::vector<int> socketsInheritedByChildren() {
  std::vector<int> inherited;
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return inherited;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat status {};
    if (fd == own || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.push_back(fd);
  }
  ::closedir(folder);
  return inherited;
}

}  // namespace velmo::test
