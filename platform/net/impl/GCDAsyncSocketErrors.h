#pragma once
// The errors a socket reports, with the home platform's numbers and texts:
// clients compare codes by number, so a refused connection must read 61
// whatever errno Linux reported.

#include "platform/foundation/NSError.h"
#include "platform/net/GCDAsyncSocket.h"

namespace net {

// NSPOSIXErrorDomain error for a Linux errno value.
NSError posixError(int linuxErrno);
// GCDAsyncSocketErrorDomain error with its text.
NSError socketError(GCDAsyncSocketError code);

}  // namespace net
