/*
 * Appends one record to the log file in steps that depend on their order: create if missing, open,
 * lock, read, check, print, append. Reading and appending share one descriptor and one hold of the
 * lock, which closing the descriptor releases. A failure costs the record and is told on standard
 * error; the caller gets no sign of it.
 */
#include "host/Log.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/os/stdio.h"

namespace {

// Converts UTF-8 to UTF-8 and throws the output away, as only the errors matter. Empty text is
// valid; if no converter can be opened the answer is false, and the caller then refuses to append.
bool isUtf8(const std::string& text) {
  iconv_t converter = ::iconv_open("UTF-8", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  bool valid = true;
  char out[4096];
  while (inLeft > 0) {
    char* outAt = out;
    std::size_t outLeft = sizeof out;
    // E2BIG only means that the output buffer is full. iconv has moved the input on, so the next
    // round continues there: 10000 ASCII bytes take three rounds of 4096, 4096 and 1808.
    if (::iconv(converter, &in, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) && errno != E2BIG) {
      valid = false;  // EILSEQ: a bad sequence; EINVAL: one cut off at the end
      break;
    }
  }
  ::iconv_close(converter);
  return valid;
}

void report(const std::string& text) { os::write(os::standardError(), "VelmoQuill Log: " + text + "\n"); }

std::optional<std::string> readAll(int fd) {
  std::string text;
  char chunk[8192];
  off_t at = 0;
  for (;;) {
    // Reads at an explicit offset, so the descriptor's own position plays no part. An empty file
    // gives an empty string, a read error gives nullopt.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

NSDateFormatter Log::dateFormatter() {
  NSDateFormatter formatter;  // current locale and time zone
  formatter.setDateFormat(dateFormat);
  return formatter;
}

std::string Log::logFilePath() { return NSHomeDirectory() + "/" + logFileName; }

std::string Log::sourceFileName(const std::string& filePath) {
  const auto slash = filePath.rfind('/');
  return slash == std::string::npos ? filePath : filePath.substr(slash + 1);
}

void Log::writeRecord(const std::string& message, const std::string& logType, const std::string& filename,
                      const std::string& funcName) {
  const std::string path = logFilePath();
  const std::string record = dateFormatter().stringFromDate(NSDate::date()) + " " + logType + "[" +
                             sourceFileName(filename) + "] " + funcName + " -> " + message;
  NSFileManager& files = NSFileManager::defaultManager();
  if (!files.fileExistsAtPath(path)) {
    if (files.createFileAtPath(path, "")) {
      os::print("File created successfully.");
      os::print(path);
    } else {
      os::print("File not created.");
    }
  }
  // Without O_CREAT, a file that could not be created above ends in the report below. O_APPEND
  // puts each write at the current end of the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    report("cannot open " + path + " (" + std::strerror(errno) + "); the record is lost: " + record);
    return;
  }
  // Another writer's read-and-append waits, so both records keep their line feed.
  ::flock(fd, LOCK_EX);
  const auto former = readAll(fd);
  if (!former || !isUtf8(*former)) {
    report(std::string(former ? "the file is not UTF-8 text: " : "cannot read ") + path +
           "; it is left as it is and the record is lost: " + record);
    ::close(fd);
    return;
  }
  os::print(*former);
  if (!writeAll(fd, former->empty() ? record : "\n" + record)) {
    report("cannot write to " + path + " (" + std::strerror(errno) + "); the record is lost: " + record);
  }
  ::close(fd);
}
