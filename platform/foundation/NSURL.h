#pragma once
// File URLs: a path with the operations the system uses to walk bundles.

#include <string>

class NSURL {
 public:
  static NSURL fileURLWithPath(std::string path);

  const std::string& path() const { return path_; }
  // The text after the last "/" (trailing slashes ignored); "/" for the root.
  std::string lastPathComponent() const;
  // A relative path below this URL: "a/b" + "c/d" is "a/b/c/d".
  NSURL URLByAppendingPathComponent(const std::string& component) const;

  bool operator==(const NSURL&) const = default;

 private:
  explicit NSURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};
