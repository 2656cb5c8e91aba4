/*
 * Resolves a font name to an open face in two cached steps. find() asks fontconfig for a file path
 * and a face index, and open() turns that pair into a FontFace through FreeType. The public calls
 * take lock_ first and hold it through both steps, which also protects the two maps. Since the
 * second map is keyed by file and index, different names that resolve to the same face share one
 * FontFace, and with it one glyph cache.
 */
#include "platform/graphics/impl/FontLibrary.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/os/stdio.h"

namespace cg {
namespace {

// The family that plays the system's interface font; fontconfig substitutes
// the closest installed sans-serif face when it is missing.
constexpr const char* kSystemFamily = "DejaVu Sans";

// Copies the first value of the property, because the string fontconfig returns belongs to the
// pattern and goes away with it. A missing property gives an empty string.
std::string stringOf(FcPattern* pattern, const char* object) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value) return {};
  return reinterpret_cast<const char*>(value);
}

struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

struct FontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetDeleter {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};

}  // namespace

FontLibrary& FontLibrary::shared() {
  static FontLibrary* const library = new FontLibrary;  // never destroyed, see the header
  return *library;
}

FontLibrary::FontLibrary() {
  if (FT_Init_FreeType(&library_) != 0) {
    // A null library_ or config_ makes find() return nullptr before it calls either library.
    library_ = nullptr;
    os::write(os::standardError(), "FontLibrary: FreeType could not start; text is not drawn\n");
  }
  config_ = FcInitLoadConfigAndFonts();
  if (!config_) os::write(os::standardError(), "FontLibrary: fontconfig found no configuration; text is not drawn\n");
}

std::shared_ptr<FontFace> FontLibrary::faceNamed(const std::string& name) {
  velmo::MutexLock guard(lock_);
  return find(name, name, false, true);
}

std::shared_ptr<FontFace> FontLibrary::systemFace(bool bold) {
  velmo::MutexLock guard(lock_);
  // The leading line feed keeps these cache keys apart from ordinary font names given to
  // faceNamed(), so "system" as a name does not hit them.
  return find(bold ? "\n system bold" : "\n system", kSystemFamily, bold, false);
}

std::shared_ptr<FontFace> FontLibrary::find(const std::string& key, const std::string& name, bool bold,
                                            bool postScript) {
  if (auto found = byName_.find(key); found != byName_.end()) return found->second;
  if (!library_ || !config_) return nullptr;

  const auto* text = reinterpret_cast<const FcChar8*>(name.c_str());
  std::string path;
  int index = 0;

  // An exact PostScript name names one face; anything else is a family.
  if (postScript) {
    Pattern exact(FcPatternCreate());
    FcPatternAddString(exact.get(), FC_POSTSCRIPT_NAME, text);
    // Only the listed properties come back in the results, so the two read below must both be
    // named here.
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr));
    std::unique_ptr<FcFontSet, FontSetDeleter> listed(FcFontList(config_, exact.get(), objects.get()));
    if (listed && listed->nfont > 0) {
      path = stringOf(listed->fonts[0], FC_FILE);
      FcPatternGetInteger(listed->fonts[0], FC_INDEX, 0, &index);
    }
  }
  if (path.empty()) {
    Pattern wanted(FcPatternCreate());
    FcPatternAddString(wanted.get(), FC_FAMILY, text);
    if (bold) FcPatternAddInteger(wanted.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
    // Configuration rules such as family aliases, and then the defaults, must be applied to the
    // pattern before FcFontMatch(), which expects a completed request.
    FcConfigSubstitute(config_, wanted.get(), FcMatchPattern);
    FcDefaultSubstitute(wanted.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(config_, wanted.get(), &result));
    if (match) {
      path = stringOf(match.get(), FC_FILE);
      // Clears an index that the exact lookup may have left behind when it gave no path.
      index = 0;
      FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    }
  }
  if (path.empty()) return nullptr;
  std::shared_ptr<FontFace> face = open(path, index);
  // Only successes are remembered, so a name that failed is looked up again on the next call. The
  // key is the requested name, not the family that was matched.
  if (face) byName_.emplace(key, face);
  return face;
}

std::shared_ptr<FontFace> FontLibrary::open(const std::string& path, int index) {
  if (auto found = byFile_.find({path, index}); found != byFile_.end()) return found->second;
  FT_Face face = nullptr;
  if (FT_New_Face(library_, path.c_str(), index, &face) != 0) {
    os::write(os::standardError(), "FontLibrary: cannot open font file " + path + "\n");
    return nullptr;
  }
  // FreeType may report no family or style name, and a null pointer must not reach std::string.
  std::string family = face->family_name ? face->family_name : "";
  std::string style = face->style_name ? face->style_name : "";
  const char* postScript = FT_Get_Postscript_Name(face);
  // Plain styles add nothing to the name: "DejaVu Sans" with "Book" stays "DejaVu Sans", while
  // "Bold" gives "DejaVu Sans Bold".
  std::string fullName = style.empty() || style == "Regular" || style == "Book" ? family : family + " " + style;
  // From here the FontFace owns the FreeType face and will release it.
  auto made = std::make_shared<FontFace>(face, family, fullName, postScript ? postScript : family);
  byFile_.emplace(std::make_pair(path, index), made);
  return made;
}

}  // namespace cg

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the address sanitizer through __has_feature, GCC through the macro tested next;
// either one enables the suppression below.
#define VELMO_GRAPHICS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMO_GRAPHICS_ASAN 1
#endif
#ifdef VELMO_GRAPHICS_ASAN
// fontconfig 2.14 loses a few hundred bytes while parsing its configuration
// files, once per process; the leak checker is told so that it keeps
// reporting our own leaks. (Linked into every program that uses fonts.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
