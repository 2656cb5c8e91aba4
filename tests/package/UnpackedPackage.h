#pragma once
// The velmo-camera Debian package unpacked into a temporary root with
// dpkg-deb -x, as a user would unpack it anywhere: the package VELMO_PACKAGE
// names (scripts/package prints its path), else the one CPack made of this
// build tree for the tests. What runs in the tests comes from this root only.

#include <string>
#include <vector>

namespace velmo::test {

// Runs `command` through sh; its standard output and error together.
struct CommandResult {
  int status = -1;  // the exit status, -1 when it did not end normally
  std::string output;
};
CommandResult runCommand(const std::string& command);

class UnpackedPackage {
 public:
  // Unpacks the package; false with the reason.
  bool unpack(std::string* why);
  // Removes the root.
  ~UnpackedPackage();

  const std::string& debFile() const { return deb_; }
  const std::string& root() const { return root_; }
  // A path inside the installed prefix: usr("bin/velmo-sysextd").
  std::string usr(const std::string& relative) const { return root_ + "/usr/" + relative; }
  // Every ELF file of the package.
  std::vector<std::string> elfFiles() const;

 private:
  std::string work_;  // the temporary folder holding the root
  std::string root_;
  std::string deb_;
};

}  // namespace velmo::test
