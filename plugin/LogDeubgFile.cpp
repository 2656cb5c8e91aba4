/*
 * Builds a log path from the home folder and the current UTC time and moves the process's standard
 * error onto that file. Redirecting does not look at the switch file, so a caller that wants the
 * switch honoured has to ask for it first.
 */
#include "plugin/LogDeubgFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/foundation/NSDateFormatter.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/foundation/NSTimeZone.h"

std::string LogDeubgFile::productFolder() { return NSHomeDirectory() + "/Velmo"; }

bool LogDeubgFile::switchFileExists() {
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return std::filesystem::exists(productFolder() + "/logenable.txt", error);
}

std::string LogDeubgFile::getCurrentDateString() {
  NSDateFormatter formatter;
  if (auto utc = NSTimeZone::timeZoneWithAbbreviation("UTC")) formatter.setTimeZone(*utc);
  formatter.setDateFormat("y-MM-dd H:m:ss");
  return formatter.stringFromDate(NSDate::date());
}

bool LogDeubgFile::redirectNSLogToFile() {
  const std::string path = productFolder() + "/VelmoVirtualDriverFile" + getCurrentDateString() + ".log";
  for (unsigned char c : path) {
    if (c == 0 || c > 0x7F) return false;  // no ASCII C string for this path
  }
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) return false;
  // Text still buffered for the old target has to go out before the descriptor changes.
  std::fflush(stderr);
  const bool moved = ::dup2(file, STDERR_FILENO) >= 0;
  ::close(file);
  return moved;
}
