#pragma once
// Finds installed fonts for the names the system asks for, through
// fontconfig, and opens each font file face once with FreeType.
// One per process, never destroyed, so font objects released late in the
// process's exit still find their faces.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/Mutex.h"
#include "platform/graphics/impl/FontFace.h"

struct FT_LibraryRec_;
struct _FcConfig;

namespace cg {

class FontLibrary {
 public:
  static FontLibrary& shared();

  // The face for a PostScript name ("DejaVuSans-Bold") or a family name
  // ("Arial"), else the installed face fontconfig finds closest; nullptr
  // only when no font is installed at all.
  std::shared_ptr<FontFace> faceNamed(const std::string& name);
  // The face that serves as the system's interface font.
  std::shared_ptr<FontFace> systemFace(bool bold);

 private:
  FontLibrary();
  // Callers hold lock_. `key` names the cache entry.
  std::shared_ptr<FontFace> find(const std::string& key, const std::string& name, bool bold, bool postScript)
      REQUIRES(lock_);
  std::shared_ptr<FontFace> open(const std::string& path, int index) REQUIRES(lock_);

  // FreeType's library and fontconfig are not safe for concurrent use:
  // everything here is guarded by lock_.
  velmo::Mutex lock_;
  FT_LibraryRec_* library_ GUARDED_BY(lock_) = nullptr;
  _FcConfig* config_ GUARDED_BY(lock_) = nullptr;
  std::map<std::string, std::shared_ptr<FontFace>> byName_ GUARDED_BY(lock_);
  std::map<std::pair<std::string, int>, std::shared_ptr<FontFace>> byFile_ GUARDED_BY(lock_);
};

}  // namespace cg
