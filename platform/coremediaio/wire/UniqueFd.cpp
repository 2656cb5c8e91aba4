/*
 * Closes the held descriptor before taking another, and makes close-on-exec duplicates that have
 * their own owner.
 */
#include "platform/coremediaio/wire/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace cmio {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::duplicate(int fd) {
  if (fd < 0) return UniqueFd();
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace cmio
