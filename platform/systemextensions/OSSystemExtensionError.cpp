/*
 * Builds the NSError for a failed system-extension request: the code picks a fixed sentence, and
 * the caller's detail, if there is one, follows in brackets.
 */
#include "platform/systemextensions/OSSystemExtensionError.h"

namespace {

const char* text(long code) {
  switch (code) {
    case OSSystemExtensionErrorMissingEntitlement:
      return "The application is missing a required entitlement.";
    case OSSystemExtensionErrorUnsupportedParentBundleLocation:
      return "The application is not in a location that may activate extensions.";
    case OSSystemExtensionErrorExtensionNotFound:
      return "Extension not found in App bundle.";
    case OSSystemExtensionErrorExtensionMissingIdentifier:
      return "The extension has no bundle identifier.";
    case OSSystemExtensionErrorDuplicateExtensionIdentifer:
      return "More than one extension has this identifier.";
    case OSSystemExtensionErrorUnknownExtensionCategory:
      return "The extension's category is not known.";
    case OSSystemExtensionErrorCodeSignatureInvalid:
      return "The extension's code signature is not valid.";
    case OSSystemExtensionErrorValidationFailed:
      return "The extension failed validation.";
    case OSSystemExtensionErrorForbiddenBySystemPolicy:
      return "The system policy forbids this extension.";
    case OSSystemExtensionErrorRequestCanceled:
      return "The request was canceled.";
    case OSSystemExtensionErrorRequestSuperseded:
      return "A newer request for this extension superseded the request.";
    case OSSystemExtensionErrorAuthorizationRequired:
      return "The request needs authorization.";
    default:
      // Reached by OSSystemExtensionErrorUnknown and by numbers outside the enum, so the result is
      // never null and can be assigned to a string directly.
      return "The system-extension request failed.";
  }
}

}  // namespace

NSError OSSystemExtensionErrorWithCode(long code, const std::string& detail) {
  NSError error;
  error.domain = OSSystemExtensionErrorDomain;
  error.code = code;
  error.localizedDescription = text(code);
  // Code 4 with the detail "camera" reads "Extension not found in App bundle. (camera)"; with an
  // empty detail the sentence stands alone, without empty brackets. The code itself is kept as
  // given, even when it has no sentence of its own.
  if (!detail.empty()) error.localizedDescription += " (" + detail + ")";
  return error;
}
