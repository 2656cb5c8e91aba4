#include "platform/net/impl/GCDAsyncSocketErrors.h"

#include <cerrno>
#include <cstring>

namespace net {
namespace {

struct HomeErrno {
  int linuxErrno;
  long code;
  const char* text;
};

// The errors a TCP client meets, with the home platform's numbers and
// strerror texts. Numbers shared by both systems (EPIPE, EACCES, ...) need no
// entry.
constexpr HomeErrno kHomeErrnos[] = {
    {ECONNREFUSED, 61, "Connection refused"},
    {ECONNRESET, 54, "Connection reset by peer"},
    {ETIMEDOUT, 60, "Operation timed out"},
    {EHOSTUNREACH, 65, "No route to host"},
    {ENETUNREACH, 51, "Network is unreachable"},
    {ECONNABORTED, 53, "Software caused connection abort"},
    {EPIPE, 32, "Broken pipe"},
    {ENETDOWN, 50, "Network is down"},
    {EHOSTDOWN, 64, "Host is down"},
    {EADDRINUSE, 48, "Address already in use"},
    {EADDRNOTAVAIL, 49, "Can't assign requested address"},
    {ENOTCONN, 57, "Socket is not connected"},
    {ENOBUFS, 55, "No buffer space available"},
    {EINPROGRESS, 36, "Operation now in progress"},
    {EALREADY, 37, "Operation already in progress"},
};

const HomeErrno* find(int linuxErrno) {
  for (const auto& entry : kHomeErrnos) {
    if (entry.linuxErrno == linuxErrno) return &entry;
  }
  return nullptr;
}

}  // namespace

NSError posixError(int linuxErrno) {
  const HomeErrno* entry = find(linuxErrno);
  if (entry) return NSError{NSPOSIXErrorDomain, entry->code, entry->text};
  // Anything else keeps its Linux number and text: the low numbers (EPERM to
  // ERANGE) agree between the systems, and no client tells the rest apart.
  return NSError{NSPOSIXErrorDomain, linuxErrno, std::strerror(linuxErrno)};
}

NSError socketError(GCDAsyncSocketError code) {
  const char* text = "Unknown error";
  switch (code) {
    case GCDAsyncSocketNoError:
      text = "No error";
      break;
    case GCDAsyncSocketBadConfigError:
      text = "Attempting to connect while connected or connecting. Disconnect first.";
      break;
    case GCDAsyncSocketBadParamError:
      text = "Invalid host parameter: expected an IPv4 or IPv6 address or \"localhost\".";
      break;
    case GCDAsyncSocketConnectTimeoutError:
      text = "Attempt to connect to host timed out";
      break;
    case GCDAsyncSocketReadTimeoutError:
      text = "Read operation timed out";
      break;
    case GCDAsyncSocketWriteTimeoutError:
      text = "Write operation timed out";
      break;
    case GCDAsyncSocketReadMaxedOutError:
      text = "Read operation reached set maximum length";
      break;
    case GCDAsyncSocketClosedError:
      text = "Socket closed by remote peer";
      break;
    case GCDAsyncSocketOtherError:
      text = "Socket error";
      break;
  }
  return NSError{GCDAsyncSocketErrorDomain, code, text};
}

}  // namespace net
