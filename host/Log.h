#pragma once
// The host's file log "VelmoQuillLogs" in the application's home folder: one
// record per line, no line feed after the last, no header. A record is
//   <yyyy-MM-dd HH:mm:ss.SSS > <level>[<source file>] <function> -> <message>
// (the time stamp's own trailing blank and the separator make two blanks).

#include <sstream>
#include <string>
#include <type_traits>

#include "platform/foundation/NSDateFormatter.h"

inline constexpr const char* logFileName = "VelmoQuillLogs";

class Log {
 public:
  Log() = delete;

  static constexpr const char* dateFormat = "yyyy-MM-dd HH:mm:ss.SSS ";
  // A new formatter at every read: the current locale and time zone.
  static NSDateFormatter dateFormatter();

  // Adds one record for `message` (its textual form; a text unchanged). The
  // file is made when missing (reported on standard output) and its former
  // contents are printed. The record is appended, after one line feed when
  // the file is not empty, under an exclusive lock, so earlier records
  // survive a crash or a full disk and two writers keep each other's
  // records. A file that cannot be read or is no UTF-8 text is left as it is;
  // that, and a failed write, are reported on standard error.
  // `line` and `column` do not appear in the record.
  template <class Message>
  static void writeLogToFile(const Message& message, const std::string& logType, const std::string& filename, int line,
                             int column, const std::string& funcName) {
    (void)line;
    (void)column;
    if constexpr (std::is_convertible_v<const Message&, std::string>) {
      writeRecord(std::string(message), logType, filename, funcName);
    } else {
      std::ostringstream text;
      text << message;
      writeRecord(text.str(), logType, filename, funcName);
    }
  }

  // The path of the log file: home folder + "/" + logFileName.
  static std::string logFilePath();

 private:
  // The text after the last "/": the whole path without one, empty when it
  // ends in one.
  static std::string sourceFileName(const std::string& filePath);
  static void writeRecord(const std::string& message, const std::string& logType, const std::string& filename,
                          const std::string& funcName);
};
