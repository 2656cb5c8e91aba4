#pragma once
// Which memory a shared-memory surface is: its file's device and inode,
// the same in every process that holds a descriptor of it.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace cmio {

struct SurfaceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SurfaceIdentity&) const = default;
};

// Nothing for a descriptor that is not open.
inline std::optional<SurfaceIdentity> identityOf(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return SurfaceIdentity{status.st_dev, status.st_ino};
}

}  // namespace cmio
