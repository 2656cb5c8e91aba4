#pragma once
// Fonts: an installed face at a size in points. Immutable; any thread.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"
#include "platform/graphics/CGGeometry.h"

using CTFontRef = const struct __CTFont*;

using CTFontUIFontType = UInt32;
inline constexpr CTFontUIFontType kCTFontUIFontUser = 0;
inline constexpr CTFontUIFontType kCTFontUIFontUserFixedPitch = 1;
inline constexpr CTFontUIFontType kCTFontUIFontSystem = 2;
inline constexpr CTFontUIFontType kCTFontUIFontEmphasizedSystem = 3;

// A new font the caller owns: the installed face closest to `name` (a
// PostScript or family name; fontconfig resolves "Arial" to Liberation Sans
// or DejaVu Sans, whichever is there). Size 0 (or anything not positive)
// means 12 points; sizes are limited to 2048 points. Text is drawn
// untransformed, so a matrix other than null or the identity is refused.
// nullptr for a null name or when no font is installed.
CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size, const CGAffineTransform* matrix);
// The interface font of a kind: the system font (DejaVu Sans here), its bold
// form, the user font or the user's fixed-pitch font. Size 0 means the
// kind's usual size (13 points for the system fonts, 12 otherwise).
// The language is not used.
CTFontRef CTFontCreateUIFontForLanguage(CTFontUIFontType type, CGFloat size, CFStringRef language);

// 0 or nullptr for a null font. The Copy calls return strings the caller owns.
CGFloat CTFontGetSize(CTFontRef font);
CGFloat CTFontGetAscent(CTFontRef font);
CGFloat CTFontGetDescent(CTFontRef font);
CGFloat CTFontGetLeading(CTFontRef font);
CFStringRef CTFontCopyFamilyName(CTFontRef font);
CFStringRef CTFontCopyPostScriptName(CTFontRef font);
