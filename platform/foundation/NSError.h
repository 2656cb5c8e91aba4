#pragma once
// An error as the platform reports it: a domain, a number within it and a
// text for people. Callers decide by domain and code; the text is for logs.

#include <string>

inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The asynchronous socket's own errors (time-outs, closed by the peer, bad
// arguments).
inline constexpr const char* GCDAsyncSocketErrorDomain = "GCDAsyncSocketErrorDomain";

struct NSError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  // What "%@" prints:
  // Error Domain=D Code=N "text" UserInfo={NSLocalizedDescription=text}
  std::string description() const;
};
