#include "platform/corefoundation/CFString.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/Mutex.h"

namespace {

class String final : public cf::Object {
 public:
  explicit String(std::string text) : text_(std::move(text)) {}
  // The local static registers the type once, on the first call, even when several threads arrive
  // together.
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFString");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return text_; }
  // The cast checks nothing, so other must already be known to be a String.
  bool equals(const cf::Object& other) const override { return static_cast<const String&>(other).text_ == text_; }
  // Hashes the same text that equals() compares, so equal strings get equal hashes.
  CFHashCode hash() const override { return std::hash<std::string>{}(text_); }
  const std::string& text() const { return text_; }

 private:
  // Being const, the text can be handed out by reference from text() and read from several threads
  // without a lock.
  const std::string text_;
};

// ref() stores the address of the cf::Object base, so this cast relies on that base sitting at the
// start of String.
const String* impl(CFStringRef string) { return reinterpret_cast<const String*>(string); }
// Goes through cf::Object first because describe() and CFCopyDescription cast a bare CFTypeRef
// back to exactly that base.
CFStringRef ref(const String* string) { return reinterpret_cast<CFStringRef>(static_cast<const cf::Object*>(string)); }

}  // namespace

CFTypeID CFStringGetTypeID() { return String::type(); }

// The allocator and encoding are ignored: the bytes up to the terminator are stored as they are.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  return text ? ref(new String(text)) : nullptr;
}

CFIndex CFStringGetLength(CFStringRef string) { return string ? static_cast<CFIndex>(impl(string)->text().size()) : 0; }

CFStringRef __CFStringMakeConstantString(const char* text) {
  // Constant strings are made once per text and never released. The table
  // is never destroyed either: constants stay reachable (no leak reports)
  // and usable by code running during static destruction.
  struct Table {
    velmo::Mutex lock;
    // std::less<> lets find() take a string_view, so a lookup that hits builds no temporary
    // std::string.
    std::map<std::string, CFStringRef, std::less<>> constants GUARDED_BY(lock);
  };
  static Table* const table = new Table();
  // Held across both lookup and insertion; otherwise two threads could each make an object for the
  // same text.
  velmo::MutexLock guard(table->lock);
  auto found = table->constants.find(std::string_view(text));
  if (found != table->constants.end()) return found->second;
  CFStringRef made = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  // Marked before the pointer is stored and returned, because callers share it without owning a
  // reference.
  cf::markImmortal(made);
  table->constants.emplace(text, made);
  return made;
}

namespace {

// Formats one conversion `piece` (a complete printf specification without
// '*') with the argument of type T.
template <class T>
void appendOne(std::string& out, const std::string& piece, T value) {
  char small[128];
  // snprintf returns the full length needed, without the terminator: 127 still fits in small,
  // while 128 takes the second pass below.
  const int n = std::snprintf(small, sizeof small, piece.c_str(), value);
  // On an encoding or format error the conversion adds nothing to the output.
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  // One extra byte for the terminator snprintf writes; the append below leaves it out.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), piece.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

void appendPadded(std::string& out, const std::string& text, int width, bool left) {
  const std::size_t pad =
      width > 0 && static_cast<std::size_t>(width) > text.size() ? static_cast<std::size_t>(width) - text.size() : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

// a + b + c, spelled with append: GCC 12 at -O3 misreads the operator+
// forms as overlapping copies (-Wrestrict).
std::string join(const std::string& a, const char* b, const std::string& c = std::string()) {
  std::string out;
  out.reserve(a.size() + std::strlen(b) + c.size());
  out.append(a).append(b).append(c);
  return out;
}

enum class Length { none, hh, h, l, ll, z, t, j, L };

// va_list is passed by pointer so that every conversion consumes from the
// caller's one list, as va_arg requires.
std::string formatList(const char* format, va_list* args) {
  std::string out;
  if (!format) return out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    std::string piece = "%";
    bool left = false;
    while (*p && std::strchr("-+ #0'", *p)) {
      if (*p == '-') left = true;
      if (*p != '\'') piece += *p;  // grouping is locale work; left out
      ++p;
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(*args, int);
      if (width < 0) {
        left = true;
        piece += '-';
        width = -width;
      }
      piece += std::to_string(width);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        width = width * 10 + (*p - '0');
        piece += *p++;
      }
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const int precision = va_arg(*args, int);
        if (precision >= 0) piece.append(".").append(std::to_string(precision));  // negative: as if none given
        ++p;
      } else {
        piece += '.';
        while (*p >= '0' && *p <= '9') piece += *p++;
      }
    }
    Length length = Length::none;
    if (p[0] == 'h' && p[1] == 'h')
      length = Length::hh, p += 2;
    else if (p[0] == 'l' && p[1] == 'l')
      length = Length::ll, p += 2;
    else if (*p == 'h')
      length = Length::h, ++p;
    else if (*p == 'l')
      length = Length::l, ++p;
    else if (*p == 'q')
      length = Length::ll, ++p;  // BSD spelling of ll
    else if (*p == 'z')
      length = Length::z, ++p;
    else if (*p == 't')
      length = Length::t, ++p;
    else if (*p == 'j')
      length = Length::j, ++p;
    else if (*p == 'L')
      length = Length::L, ++p;
    const char conversion = *p;
    if (!conversion) {
      out.append(start);  // a lone '%' at the end stays as written
      break;
    }
    ++p;
    switch (conversion) {
      case '%':
        out += '%';
        break;
      case '@':
        appendPadded(out, cf::describe(va_arg(*args, CFTypeRef)), width, left);
        break;
      case 'd':
      case 'i':
        switch (length) {
          case Length::l:
            appendOne(out, join(piece, "ld"), va_arg(*args, long));
            break;
          case Length::ll:
            appendOne(out, join(piece, "lld"), va_arg(*args, long long));
            break;
          case Length::z:
            appendOne(out, join(piece, "zd"), va_arg(*args, ssize_t));
            break;
          case Length::t:
            appendOne(out, join(piece, "td"), va_arg(*args, std::ptrdiff_t));
            break;
          case Length::j:
            appendOne(out, join(piece, "jd"), va_arg(*args, std::intmax_t));
            break;
          case Length::hh:
            appendOne(out, join(piece, "hhd"), va_arg(*args, int));
            break;
          case Length::h:
            appendOne(out, join(piece, "hd"), va_arg(*args, int));
            break;
          default:
            appendOne(out, join(piece, "d"), va_arg(*args, int));
            break;
        }
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const std::string c(1, conversion);
        switch (length) {
          case Length::l:
            appendOne(out, join(piece, "l", c), va_arg(*args, unsigned long));
            break;
          case Length::ll:
            appendOne(out, join(piece, "ll", c), va_arg(*args, unsigned long long));
            break;
          case Length::z:
            appendOne(out, join(piece, "z", c), va_arg(*args, std::size_t));
            break;
          case Length::t:
            appendOne(out, join(piece, "t", c), va_arg(*args, std::ptrdiff_t));
            break;
          case Length::j:
            appendOne(out, join(piece, "j", c), va_arg(*args, std::uintmax_t));
            break;
          case Length::hh:
            appendOne(out, join(piece, "hh", c), va_arg(*args, unsigned int));
            break;
          case Length::h:
            appendOne(out, join(piece, "h", c), va_arg(*args, unsigned int));
            break;
          default:
            appendOne(out, join(piece, "", c), va_arg(*args, unsigned int));
            break;
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == Length::L) {
          appendOne(out, join(piece, "L", std::string(1, conversion)), va_arg(*args, long double));
        } else {
          appendOne(out, join(piece, "", std::string(1, conversion)), va_arg(*args, double));
        }
        break;
      case 'c':
      case 'C':
        appendOne(out, join(piece, "c"), va_arg(*args, int));
        break;
      case 's': {
        const char* text = va_arg(*args, const char*);
        appendOne(out, join(piece, "s"), text ? text : "(null)");
        break;
      }
      case 'p':
        appendOne(out, join(piece, "p"), va_arg(*args, void*));
        break;
      case 'n':
        (void)va_arg(*args, void*);  // writing through it is never wanted in a log line
        break;
      default:
        // Unknown conversion: kept as written, consuming no argument.
        out.append(start, static_cast<std::size_t>(p - start));
        break;
    }
  }
  return out;
}

}  // namespace

CFStringRef CFCopyDescription(CFTypeRef object) {
  if (!object) return nullptr;
  // release() passes the new string's reference to the caller instead of dropping it with the
  // temporary Ref.
  return cf::makeString(static_cast<const cf::Object*>(object)->description()).release();
}

namespace cf {
std::string describe(CFTypeRef object) {
  return object ? static_cast<const Object*>(object)->description() : std::string("(null)");
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatArguments(format, args);
  va_end(args);
  return text;
}

std::string formatArguments(const char* format, va_list arguments) {
  // A va_list parameter may have decayed from an array to a pointer, so its address need not be a
  // va_list*. The local copy has the right type and leaves the caller's list unread.
  va_list copy;
  va_copy(copy, arguments);
  std::string text = formatList(format, &copy);
  va_end(copy);
  return text;
}

std::string toStdString(CFStringRef string) { return string ? impl(string)->text() : std::string(); }
// adopt() takes over the reference from construction. The text is copied by length, so it needs no
// terminator.
Ref<CFStringRef> makeString(std::string_view text) { return adopt(ref(new String(std::string(text)))); }
}  // namespace cf
