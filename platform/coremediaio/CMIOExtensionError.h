#pragma once
// Errors the camera-extension framework itself reports (NSError domain and
// codes); sources report their own.

inline constexpr const char* CMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

enum CMIOExtensionErrorCode : long {
  CMIOExtensionErrorInvalidArgument = 1,  // a missing object, or one that belongs elsewhere already
  CMIOExtensionErrorAlreadyAdded = 2,     // the object was added before
  CMIOExtensionErrorServiceFailed = 4,    // the camera service could not be started
};
