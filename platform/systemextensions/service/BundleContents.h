#pragma once
// What the service checks and copies of an extension bundle: a digest of
// everything in it (so an approval holds for exactly the contents approved),
// a copy that keeps only what lies inside the bundle, and the program the
// bundle names, which must be a regular file in its Contents/MacOS.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace systemextensions {

class BundleContents {
 public:
  // What one bundle may hold, checked by every walk of it before anything
  // is read or copied. A camera extension is a program and a few resources,
  // some megabytes; 2 GiB, counted by the sizes the files claim (a sparse
  // file counts whole, as its copy would be), bounds the disk a copy takes
  // and the time a digest and a copy take (seconds). 10,000 files and
  // folders bound what a walk holds in memory (its sorted list of paths,
  // a few MB) and the time it takes, whatever a folder holds.
  static constexpr std::uint64_t kMaxBytes = 2ull * 1024 * 1024 * 1024;
  static constexpr std::size_t kMaxEntries = 10000;

  // SHA-256, in hex, over every entry's relative path, kind, permissions
  // and contents (a link's target); nothing, with the reason, when the
  // bundle cannot be read or holds anything but folders, files and links
  // that stay inside it.
  static std::optional<std::string> digest(const std::string& bundle, std::string* error);
  // Copies `from` to `to` (which must not exist): folders, regular files
  // with their permissions, and links, which must stay inside the bundle.
  // False with the reason, the file system's own included ("No space left
  // on device"), when it cannot.
  static bool copy(const std::string& from, const std::string& to, std::string* error);
  // The program the bundle's CFBundleExecutable names (its identifier when
  // there is none), resolved: a regular, executable file inside the
  // bundle's Contents/MacOS; nothing, with the reason, otherwise.
  static std::optional<std::string> executable(const std::string& bundle, std::string* error);
  // False, with the reason, when a link in the bundle leads outside it.
  static bool linksStayInside(const std::string& bundle, std::string* error);
};

}  // namespace systemextensions
