#pragma once
// The plug-in's debug log: with the switch file "~/Velmo/logenable.txt"
// present, a stream start sends standard error (and with it every log line
// of the process) to "~/Velmo/VelmoVirtualDriverFile<date>.log".

#include <string>

class LogDeubgFile {
 public:
  // True when anything (file or folder) exists at the switch file's path.
  static bool switchFileExists();
  // Opens the dated log file for appending and only then moves it onto
  // standard error; a file that cannot be opened, or a home path that is not
  // plain ASCII, leaves standard error where it was. False then.
  static bool redirectNSLogToFile();
  // The current UTC time as "y-MM-dd H:m:ss".
  static std::string getCurrentDateString();

  // "<home>/Velmo".
  static std::string productFolder();
};
