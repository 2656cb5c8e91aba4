/*
 * Reads an XML property list into platform values and refuses a file that passes a limit.
 * readPropertyListDictionary takes the bytes from readBounded, lets pugixml parse them in place,
 * and has a Converter turn the top dict into a dictionary. In the Converter, value() hands
 * containers to dictionary() and array(), which call it back one level deeper for their items. The
 * first limit passed is kept as a failure text that stops those loops, and the half-built result
 * is then dropped.
 */
#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFString.h"

namespace foundation {
namespace {

using Limits = PropertyListLimits;

// The whole file, read without blocking on what is no regular file (a FIFO
// would wait for a writer for ever) and never more than the limit.
std::optional<std::vector<char>> readBounded(const std::string& path, std::string* why) {
  // O_CLOEXEC keeps the descriptor out of programs the host process executes meanwhile, and
  // O_NOCTTY keeps a terminal at this path from becoming its controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::vector<char>> bytes;
  // Asking the open descriptor, not the path, means the kind and size checked belong to the file
  // that is read, even if the path is replaced meanwhile. Each branch runs on to the close below.
  if (::fstat(fd, &info) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *why = path + " is no regular file";
  } else if (static_cast<unsigned long long>(info.st_size) > Limits::kMaxFileBytes) {
    *why = path + " holds " + std::to_string(info.st_size) + " bytes, more than the " +
           std::to_string(Limits::kMaxFileBytes) + " a property list may";
  } else {
    // One byte more than the limit tells a file that grew since fstat.
    std::vector<char> buffer(Limits::kMaxFileBytes + 1);
    std::size_t have = 0;
    bool failed = false;
    // A read may return less than asked, so this repeats until end of file or a full buffer.
    while (have < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        *why = "cannot read " + path + ": " + std::strerror(errno);
        failed = true;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    // Exactly 1048576 bytes pass; one more, which only the spare byte of the buffer lets in,
    // refuses the file.
    if (!failed && have > Limits::kMaxFileBytes) {
      *why = path + " holds more than the " + std::to_string(Limits::kMaxFileBytes) + " bytes a property list may";
    } else if (!failed) {
      buffer.resize(have);
      bytes = std::move(buffer);
    }
  }
  ::close(fd);
  return bytes;
}

cf::Ref<CFStringRef> makeString(const char* text) {
  return cf::adopt(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

// Turns the parsed document into platform values; `failure` is set, and
// nothing more is read, once a limit is passed.
class Converter {
 public:
  explicit Converter(const std::string& path) : path_(path) {}

  // One value at `depth` (its container's level plus one); nullptr for a kind not read here.
  cf::Ref<CFTypeRef> value(const pugi::xml_node& node, int depth) {
    const std::string kind = node.name();
    if (kind == "string") return cf::Ref<CFTypeRef>::adopt(makeString(node.text().get()).release());
    if (kind == "true" || kind == "false") {
      return cf::Ref<CFTypeRef>::retain(kind == "true" ? kCFBooleanTrue : kCFBooleanFalse);
    }
    if (kind == "integer") {
      const long long number = node.text().as_llong();
      return cf::Ref<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &number));
    }
    if (kind == "real") {
      const double number = node.text().as_double();
      return cf::Ref<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &number));
    }
    if (kind != "dict" && kind != "array") return nullptr;
    // Checked after the plain kinds, so a string inside a level 64 container (depth 65) is still
    // read, while a container there fails the document.
    if (depth > Limits::kMaxDepth) {
      fail(path_ + " nests dictionaries and arrays more than " + std::to_string(Limits::kMaxDepth) + " levels deep");
      return nullptr;
    }
    return kind == "dict" ? dictionary(node, depth) : array(node, depth);
  }

  cf::Ref<CFTypeRef> dictionary(const pugi::xml_node& node, int depth) {
    auto made = cf::adopt(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    std::size_t keys = 0;
    for (pugi::xml_node key = node.child("key"); key && failure_.empty(); key = key.next_sibling("key")) {
      // Counts keys as they appear, repeated ones and those without a usable value included: the
      // 4096th passes, the 4097th ends the reading.
      if (++keys > Limits::kMaxDictionaryKeys) {
        fail(path_ + " has a dictionary of more than " + std::to_string(Limits::kMaxDictionaryKeys) + " keys");
        break;
      }
      // A key's value is the node right after it. If that is another key, value() gives nullptr
      // and the first key is left out; for a repeated key the last usable value stays.
      cf::Ref<CFTypeRef> item = value(key.next_sibling(), depth + 1);
      if (item) CFDictionarySetValue(made.get(), makeString(key.text().get()).get(), item.get());
    }
    return cf::Ref<CFTypeRef>::adopt(made.release());
  }

  cf::Ref<CFTypeRef> array(const pugi::xml_node& node, int depth) {
    auto made = cf::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // Elements of a kind not read here are skipped, so later ones move up: string, date, string
    // gives two elements.
    for (pugi::xml_node item = node.first_child(); item && failure_.empty(); item = item.next_sibling()) {
      cf::Ref<CFTypeRef> element = value(item, depth + 1);
      if (element) CFArrayAppendValue(made.get(), element.get());
    }
    return cf::Ref<CFTypeRef>::adopt(made.release());
  }

  const std::string& failure() const { return failure_; }

 private:
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  // A reference, so the string given to the constructor must outlive the Converter.
  const std::string& path_;
  std::string failure_;
};

}  // namespace

cf::Ref<CFDictionaryRef> readPropertyListDictionary(const std::string& path, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  auto bytes = readBounded(path, why);
  if (!bytes) return nullptr;
  // pugixml parses, walks and frees its tree without recursion, so a deep
  // document costs it memory (bounded by the file's size), not stack.
  pugi::xml_document document;
  // The tree points into bytes, which parsing also modifies; bytes is declared before document and
  // so outlives it.
  const pugi::xml_parse_result parsed = document.load_buffer_inplace(bytes->data(), bytes->size());
  if (!parsed) {
    *why =
        path + " is no XML property list (" + parsed.description() + " at byte " + std::to_string(parsed.offset) + ")";
    return nullptr;
  }
  const pugi::xml_node top = document.child("plist").child("dict");
  if (!top) {
    *why = path + " holds no <plist> with a <dict>";
    return nullptr;
  }
  Converter converter(path);
  // top is a dict at level 1, within the depth limit, so the result is a dictionary, as the cast
  // below needs.
  cf::Ref<CFTypeRef> dictionary = converter.value(top, 1);
  if (!converter.failure().empty()) {
    *why = converter.failure();
    return nullptr;
  }
  return cf::Ref<CFDictionaryRef>::adopt(static_cast<CFDictionaryRef>(dictionary.release()));
}

}  // namespace foundation
