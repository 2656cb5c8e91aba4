/*
 * Builds file URLs and takes their paths apart purely as text, without looking at the disk.
 */
#include "platform/foundation/NSURL.h"

NSURL NSURL::fileURLWithPath(std::string path) { return NSURL(std::move(path)); }

std::string NSURL::lastPathComponent() const {
  std::string trimmed = path_;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return trimmed;
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

NSURL NSURL::URLByAppendingPathComponent(const std::string& component) const {
  if (component.empty()) return *this;
  std::string joined = path_;
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  // Leading slashes are skipped so the join has one separator: "a/" with "/b" gives "a/b", and "a"
  // with "/" gives "a/".
  std::size_t from = 0;
  while (from < component.size() && component[from] == '/') ++from;
  joined.append(component, from, std::string::npos);
  return NSURL(std::move(joined));
}
