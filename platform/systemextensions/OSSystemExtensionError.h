#pragma once
// The results and errors of system-extension requests.

#include <string>

#include "platform/foundation/NSError.h"

inline constexpr const char* OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum OSSystemExtensionErrorCode : long {
  OSSystemExtensionErrorUnknown = 1,
  OSSystemExtensionErrorMissingEntitlement = 2,
  OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
  OSSystemExtensionErrorExtensionNotFound = 4,
  OSSystemExtensionErrorExtensionMissingIdentifier = 5,
  OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
  OSSystemExtensionErrorUnknownExtensionCategory = 7,
  OSSystemExtensionErrorCodeSignatureInvalid = 8,
  OSSystemExtensionErrorValidationFailed = 9,
  OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
  OSSystemExtensionErrorRequestCanceled = 11,
  OSSystemExtensionErrorRequestSuperseded = 12,
  OSSystemExtensionErrorAuthorizationRequired = 13,
};

enum OSSystemExtensionRequestResult : long {
  OSSystemExtensionRequestCompleted = 0,
  OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum OSSystemExtensionReplacementAction : long {
  OSSystemExtensionReplacementActionCancel = 0,
  OSSystemExtensionReplacementActionReplace = 1,
};

// An error of the domain with the system's text for `code`; `detail`, when
// given, is added to say what was meant.
NSError OSSystemExtensionErrorWithCode(long code, const std::string& detail = "");
