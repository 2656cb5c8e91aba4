#include "platform/graphics/impl/TextLayout.h"

namespace cg {
namespace {

void breakParagraph(const Font& font, std::string_view paragraph, CGFloat width, std::vector<GlyphRun>& lines) {
  const auto shape = [&](std::size_t from, std::size_t to) {
    return font.face().shape(paragraph.substr(from, to - from), font.size());
  };
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = 0;    // first byte of the line being filled
  std::size_t fit = kNone;  // end of the longest run of whole words from `start` that fits
  std::size_t pos = 0;      // first byte of the word being tried
  while (true) {
    std::size_t end = paragraph.find(' ', pos);
    if (end == kNone) end = paragraph.size();
    if (shape(start, end).width <= width + 1e-6) {
      fit = end;
    } else if (fit != kNone) {
      lines.push_back(shape(start, fit));
      start = fit + 1;
      fit = kNone;
      continue;  // the same word again, now first on its line
    } else {
      lines.push_back(shape(start, end));
      start = end + 1;
    }
    if (end == paragraph.size()) break;
    pos = end + 1;
  }
  if (fit != kNone) lines.push_back(shape(start, fit));
}

}  // namespace

std::vector<GlyphRun> breakLines(const Font& font, std::string_view utf8, CGFloat width, NSLineBreakMode mode) {
  std::vector<GlyphRun> lines;
  const bool wrap = width > 0 && mode != NSLineBreakByClipping;
  std::size_t from = 0;
  while (true) {
    std::size_t to = utf8.find('\n', from);
    std::string_view paragraph = utf8.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
    if (wrap) {
      breakParagraph(font, paragraph, width, lines);
    } else {
      lines.push_back(font.face().shape(paragraph, font.size()));
    }
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  return lines;
}

}  // namespace cg
