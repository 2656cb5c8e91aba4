/*
 * Walks an extension bundle on disk to fingerprint it, copy it and find its program. digest and
 * copy both begin with linksStayInside and then list the bundle again through entriesOf, which
 * applies the limits and sorts the paths; they take the entries in that order and stop at the
 * first one they cannot accept. executable walks nothing and resolves a single path. Failures come
 * back as an empty or false result with the reason in *error, which is written without a null
 * check.
 */
#include "platform/systemextensions/service/BundleContents.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/foundation/NSBundle.h"

namespace fs = std::filesystem;

namespace systemextensions {
namespace {

// Compares component by component, so /x/ab is not inside /x/a, while the root counts as inside
// itself. Nothing is resolved here: callers pass canonical paths, as a ".." would be taken for a
// plain name.
bool inside(const fs::path& path, const fs::path& root) {
  const auto [end, ignored] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

std::string gib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

// The entries below `root`, by relative path, in a fixed order; nothing,
// with the reason, past the bundle limits. The walk stops at the first
// entry over the count, so what it holds is bounded whatever the folder
// holds.
std::optional<std::vector<fs::path>> entriesOf(const fs::path& root, std::string* error) {
  std::vector<fs::path> entries;
  std::uint64_t bytes = 0;
  std::error_code ec;
  // Links to folders are listed but not entered, so the walk cannot leave the root or run in
  // circles through them.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (entries.size() == BundleContents::kMaxEntries) {
      *error = root.string() + " holds more than " + std::to_string(BundleContents::kMaxEntries) +
               " files and folders, the most an extension bundle may hold; refused";
      return std::nullopt;
    }
    struct stat st {};
    if (fs::is_regular_file(it->symlink_status(ec)) && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The size it claims, holes included: that is what a copy writes.
      bytes += static_cast<std::uint64_t>(st.st_size);
      if (bytes > BundleContents::kMaxBytes) {
        *error = root.string() + " holds more than " + gib(BundleContents::kMaxBytes) +
                 ", the most an extension bundle may hold (" + it->path().lexically_relative(root).string() +
                 " alone is " + gib(static_cast<std::uint64_t>(st.st_size)) + "); refused";
        return std::nullopt;
      }
    }
    // A failed look at one entry does not end the walk: only the iterator's own errors, from its
    // construction or increment, reach the loop's test and the check after it.
    ec.clear();
    entries.push_back(it->path().lexically_relative(root));  // the entry itself, not where a link leads
  }
  if (ec) {
    *error = "cannot read " + root.string() + ": " + ec.message();
    return std::nullopt;
  }
  // The file system promises no order. digest needs a fixed one, and copy needs a folder before
  // what it holds, which sorting gives because a path sorts before the longer ones that begin with
  // it.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A plain read and write loop: the library's copy reports a full disk as
// "Input/output error", and the reason is what the user needs to hear.
bool copyFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // Opened once, without following a link or waiting on a FIFO put in the
  // file's place since it was looked at, and checked for what it is.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // copy() tells this code from the others to report that the entry is no regular file any more.
    ec = std::make_error_code(std::errc::invalid_argument);
    ::close(in);
    return false;
  }
  // O_EXCL refuses a target that exists, a link included. The file is open to its owner only until
  // copy() sets the source's permissions, after the contents are written.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ec.assign(errno, std::generic_category());
    ::close(in);
    return false;
  }
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec.assign(errno, std::generic_category());
    if (n <= 0) break;
    // write may take only part of the chunk: if it takes 4,096 of 65,536 bytes, the next call
    // starts at 4,096 with 61,440 left.
    for (ssize_t done = 0; done < n && !ec;) {
      const ssize_t w = ::write(out, chunk.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ec.assign(errno, std::generic_category());
      if (w > 0) done += w;
    }
    if (ec) break;
  }
  // Some file systems report a failed write only at close; an earlier error is kept.
  if (::close(out) != 0 && !ec) ec.assign(errno, std::generic_category());
  ::close(in);
  return !ec;
}

}  // namespace

bool BundleContents::linksStayInside(const std::string& bundle, std::string* error) {
  std::error_code ec;
  const fs::path root = fs::canonical(bundle, ec);
  if (ec) {
    *error = "cannot read " + bundle + ": " + ec.message();
    return false;
  }
  const auto entries = entriesOf(root, error);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    const fs::path path = root / entry;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) continue;
    // A relative target counts from the link's folder: in /x/Cam, Contents/lib pointing to
    // ../../other resolves to /x/other and is refused, while ../Resources resolves to
    // /x/Cam/Resources and passes.
    const fs::path target = fs::read_symlink(path, ec);
    // Where it leads, also when that does not exist (yet).
    const fs::path resolved = fs::weakly_canonical(path.parent_path() / target, ec);
    // An absolute link leaves the copy even when it names the original.
    if (ec || target.is_absolute() || !inside(resolved, root)) {
      *error = "the bundle's link " + entry.string() + " leads outside the bundle (to " + target.string() + ")";
      return false;
    }
  }
  return true;
}

std::optional<std::string> BundleContents::digest(const std::string& bundle, std::string* error) {
  if (!linksStayInside(bundle, error)) return std::nullopt;
  const auto entries = entriesOf(bundle, error);
  if (!entries) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *error = "cannot compute a SHA-256 digest";
    return std::nullopt;
  }
  // Every field ends in a NUL, so no two different bundles feed the same bytes.
  auto field = [&](const std::string& text) { EVP_DigestUpdate(context.get(), text.c_str(), text.size() + 1); };
  for (const auto& entry : *entries) {
    const fs::path path = fs::path(bundle) / entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      *error = "cannot read " + path.string() + ": " + std::error_code(errno, std::generic_category()).message();
      return std::nullopt;
    }
    field(entry.string());
    // Set-id and sticky bits count too. The number is fed in decimal, so mode 0755 gives "493".
    field(std::to_string(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      field("folder");
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      field("link");
      field(fs::read_symlink(path, ec).string());
    } else if (S_ISREG(st.st_mode)) {
      // The size goes in before the contents, which may hold any byte and have no end mark of
      // their own.
      field("file " + std::to_string(st.st_size));
      // Opened once, without following a link or waiting on a FIFO that
      // took the file's place since the lstat, and checked again.
      const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat opened {};
      // Inode and device must match the lstat, or the permissions and size already fed would
      // belong to another file.
      if (in < 0 || ::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
          opened.st_dev != st.st_dev) {
        if (in >= 0) ::close(in);
        *error = "the bundle's " + entry.string() + " changed while it was read (it is no regular file now); refused";
        return std::nullopt;
      }
      std::array<char, 65536> chunk;
      off_t total = 0;
      for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
        total += n;
      }
      ::close(in);
      // Also catches a read error, which only ends the loop above, and a file that grew or shrank.
      if (total != st.st_size) {
        *error = "cannot read " + path.string() + " whole";
        return std::nullopt;
      }
    } else {
      *error = "the bundle holds " + entry.string() + ", which is no file, folder or link";
      return std::nullopt;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned size = 0;
  EVP_DigestFinal_ex(context.get(), sum.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first, so 0xa7 becomes a7; the 32 bytes of SHA-256 make 64 characters.
  for (unsigned i = 0; i < size; ++i) {
    hex.push_back(kHex[sum[i] >> 4]);
    hex.push_back(kHex[sum[i] & 15]);
  }
  return hex;
}

bool BundleContents::copy(const std::string& from, const std::string& to, std::string* error) {
  if (!linksStayInside(from, error)) return false;
  const auto entries = entriesOf(from, error);
  if (!entries) return false;
  std::error_code ec;
  auto failed = [&](const fs::path& path) {
    *error = "cannot copy " + path.string() + ": " + ec.message();
    return false;
  };
  // An existing folder is refused, never merged into. A later failure returns with the part copied
  // so far still in place; nothing here removes it.
  if (!fs::create_directory(to, ec)) return failed(to);
  for (const auto& entry : *entries) {
    const fs::path source = fs::path(from) / entry;
    const fs::path target = fs::path(to) / entry;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec) return failed(source);
    if (fs::is_symlink(status)) {
      // The link's text is copied as it stands, so a relative link leads to the same place within
      // the copy.
      fs::copy_symlink(source, target, ec);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, ec);
    } else if (fs::is_regular_file(status)) {
      if (!copyFile(source, target, ec) && ec == std::errc::invalid_argument) {
        *error = "the bundle's " + entry.string() + " is no regular file any more; refused";
        return false;
      }
    } else {
      *error = "the bundle holds " + entry.string() + ", which is no file, folder or link";
      return false;
    }
    // Setting permissions follows links, so for a link it would change the target instead.
    if (!ec && !fs::is_symlink(status)) fs::permissions(target, status.permissions(), ec);
    if (ec) return failed(source);
  }
  // The links once more where they now are: none may lead out of the copy.
  return linksStayInside(to, error);
}

std::optional<std::string> BundleContents::executable(const std::string& bundlePath, std::string* error) {
  const auto bundle = NSBundle::bundleWithPath(bundlePath);
  if (!bundle) {
    *error = "no bundle at " + bundlePath;
    return std::nullopt;
  }
  // With neither a program name nor an identifier the name is empty, which the next test refuses.
  // That test also keeps the name to a single path component.
  const std::string name =
      bundle->objectForInfoDictionaryKey("CFBundleExecutable").value_or(bundle->bundleIdentifier().value_or(""));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *error = "CFBundleExecutable \"" + name + "\" of " + bundlePath + " is no file name in Contents/MacOS";
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(bundlePath, ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error.
  const fs::path folder = ec ? fs::path() : fs::canonical(root / "Contents/MacOS", ec);
  const fs::path program = ec ? fs::path() : fs::canonical(folder / name, ec);
  if (ec) {
    *error = "no program " + name + " in " + bundlePath + "/Contents/MacOS: " + ec.message();
    return std::nullopt;
  }
  // The folder may itself be a link, hence its own test against the bundle. inside() accepts
  // equality, so a name that links back to the folder needs the last test.
  if (!inside(folder, root) || !inside(program, folder) || program == folder) {
    *error =
        "the program " + name + " of " + bundlePath + " leads outside its Contents/MacOS (to " + program.string() + ")";
    return std::nullopt;
  }
  if (!fs::is_regular_file(fs::status(program, ec))) {
    *error = "the program " + name + " of " + bundlePath + " is no regular file";
    return std::nullopt;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    *error = "the program " + name + " of " + bundlePath + " may not be run";
    return std::nullopt;
  }
  return program.string();
}

}  // namespace systemextensions
