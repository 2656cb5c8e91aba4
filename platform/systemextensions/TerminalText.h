#pragma once
// Text that others wrote (a bundle's identifier or version, a peer's
// message), made safe to print on a terminal: every byte that is not
// printable ASCII, and the backslash, is written as \xHH (\\ for the
// backslash), so no escape sequence, carriage return or line break that
// came from elsewhere reaches the terminal as such. A tab may be kept
// where it separates columns.

#include <string>
#include <string_view>

namespace systemextensions {

std::string printable(std::string_view text, bool keepTabs = false);
// Whether `text` is printable ASCII only (what a version may hold).
bool isPrintableText(std::string_view text);

}  // namespace systemextensions
