/*
 * Builds an error's one-line log text; an empty description prints as "(null)" and drops the
 * UserInfo part.
 */
#include "platform/foundation/NSError.h"

std::string NSError::description() const {
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code);
  if (!localizedDescription.empty()) {
    text += " \"" + localizedDescription + "\" UserInfo={NSLocalizedDescription=" + localizedDescription + "}";
  } else {
    text += " \"(null)\"";
  }
  return text;
}
