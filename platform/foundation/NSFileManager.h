#pragma once
// The file operations the system uses: existence, creating a file, and
// listing a folder. Listings come in one stable order, by name (bytewise), as
// the home platform's file system returns them; Linux's own order is arbitrary.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NSError.h"
#include "platform/foundation/NSURL.h"

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
// The codes the file manager reports in NSCocoaErrorDomain.
enum : long {
  NSFileNoSuchFileError = 4,
  NSFileReadNoPermissionError = 257,
  NSFileReadUnknownError = 256,
  NSFileWriteUnknownError = 512,
};

using NSDirectoryEnumerationOptions = unsigned long;
inline constexpr NSDirectoryEnumerationOptions NSDirectoryEnumerationSkipsHiddenFiles = 1ul << 2;

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  bool fileExistsAtPath(const std::string& path) const;
  // Creates (or truncates) a file holding `contents`; false when it cannot.
  bool createFileAtPath(const std::string& path, const std::string& contents) const;
  // Creates the folder, with its parents when `withIntermediateDirectories`.
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, NSError* error) const;
  // The entries of a folder (no resource keys are fetched in advance, so
  // there is no keys argument). Hidden files are names starting with ".".
  // Nothing, with `error` filled when given, when the folder cannot be read.
  std::optional<std::vector<NSURL>> contentsOfDirectoryAtURL(const NSURL& url, NSDirectoryEnumerationOptions options,
                                                             NSError* error) const;

 private:
  NSFileManager() = default;
};
