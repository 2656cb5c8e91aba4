/*
 * Shells out to dpkg-deb to unpack a package below a fresh temporary folder, then walks the result
 * for ELF files. unpack() has to succeed before elfFiles(), because it creates the root that is
 * walked. The destructor removes the whole folder.
 */
#include "tests/package/UnpackedPackage.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace velmo::test {

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code: a shell ending with exit 3 yields 3, one killed
  // by a signal yields -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool UnpackedPackage::unpack(std::string* why) {
  char pattern[] = "/tmp/velmo-package-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *why = "cannot make a temporary folder";
    return false;
  }
  // Set before the later checks, so the destructor also removes the folder when one of them fails.
  work_ = pattern;
  root_ = work_ + "/root";
  const char* given = std::getenv("VELMO_PACKAGE");
  deb_ = given != nullptr && *given != '\0' ? given : VELMO_TEST_PACKAGE;
  if (!fs::is_regular_file(deb_)) {
    *why = "no package at " + deb_ + " (the velmo_package_build test makes it; scripts/package makes one too)";
    return false;
  }
  const auto unpacked = runCommand("dpkg-deb -x " + deb_ + " " + root_);
  if (unpacked.status != 0) {
    *why = "dpkg-deb -x " + deb_ + " failed:\n" + unpacked.output;
    return false;
  }
  return true;
}

UnpackedPackage::~UnpackedPackage() {
  std::error_code ignored;
  if (!work_.empty()) fs::remove_all(work_, ignored);
}

std::vector<std::string> UnpackedPackage::elfFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // is_regular_file() follows links, so without the second check a library would be listed once
    // per link name.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[4] = {};
    // A file shorter than four bytes fails the read and is skipped.
    if (in.read(magic, 4) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

}  // namespace velmo::test
