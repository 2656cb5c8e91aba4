#include "platform/corefoundation/CFNumber.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

struct __CFNumber final : cf::Object {
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFNumber");
    return id;
  }
  CFTypeID typeID() const override { return type(); }

  std::string description() const override {
    // to_chars writes the shortest text that reads back as the same value, whatever the locale:
    // 5.0 gives "5". It adds no terminator, so the string is built from the end pointer.
    char text[64];
    auto end = isFloat ? std::to_chars(text, text + sizeof text, real).ptr
                       : std::to_chars(text, text + sizeof text, integer).ptr;
    return std::string(text, end);
  }

  bool equals(const cf::Object& other) const override {
    const auto& o = static_cast<const __CFNumber&>(other);
    if (!isFloat && !o.isFloat) return integer == o.integer;
    // NaN is not equal to another NaN object, though CFEqual still reports an object equal to
    // itself.
    if (isFloat && o.isFloat) return real == o.real;
    // Mixed: equal only when the double is exactly that integer.
    const __CFNumber& f = isFloat ? *this : o;
    const __CFNumber& i = isFloat ? o : *this;
    // Compared in plain double, the integer 9007199254740993 would round to 9007199254740992 and
    // match a real it does not equal.
    return integral(f.real) && static_cast<long double>(f.real) == static_cast<long double>(i.integer);
  }

  CFHashCode hash() const override {
    // Equal numbers hash alike whatever their storage.
    if (!isFloat) return std::hash<SInt64>{}(integer);
    // So 3.0 hashes like the integer 3. The bound keeps the cast inside SInt64, whose range ends
    // near 9.22e18.
    if (integral(real) && std::fabs(real) < 9.2e18) return std::hash<SInt64>{}(static_cast<SInt64>(real));
    return std::hash<double>{}(real);
  }

  static bool integral(double v) { return std::isfinite(v) && std::trunc(v) == v; }

  CFNumberType canonical = kCFNumberSInt64Type;
  bool isFloat = false;
  SInt64 integer = 0;
  double real = 0;
};

namespace {

// The sized type that each C-named type stands for on LP64.
CFNumberType canonicalType(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
  }
  // Zero is not a valid type; CFNumberCreate and CFNumberGetValue test for it to refuse unknown
  // input.
  return static_cast<CFNumberType>(0);
}

template <class T>
T load(const void* p) {
  T v;
  // memcpy places no alignment demand on the caller's pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
bool storeInteger(void* out, SInt64 v) {
  // Stores the low bits even when v does not fit: 300 as SInt8 writes 44 and returns false.
  store<T>(out, static_cast<T>(v));
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

template <class T>
bool storeIntegerFromReal(void* out, double v) {
  // Out-of-range or NaN values would be undefined to convert; clamp them.
  // long double holds every 64-bit integer exactly, so the bounds are exact.
  constexpr long double lo = static_cast<long double>(std::numeric_limits<T>::min());
  constexpr long double hi = static_cast<long double>(std::numeric_limits<T>::max());
  // Tested first because NaN compares false with both bounds and would otherwise reach the cast.
  if (std::isnan(v)) {
    store<T>(out, 0);
    return false;
  }
  if (static_cast<long double>(v) < lo) {
    store<T>(out, std::numeric_limits<T>::min());
    return false;
  }
  // The bound is the integer limit itself, so for SInt8 both 127.5 and 1000 store 127 and return
  // false.
  if (static_cast<long double>(v) > hi) {
    store<T>(out, std::numeric_limits<T>::max());
    return false;
  }
  // The cast drops the fraction toward zero: 2.7 stores 2 and returns false, -3.0 stores -3 and
  // returns true.
  store<T>(out, static_cast<T>(v));
  return std::trunc(v) == v;
}

}  // namespace

CFTypeID CFNumberGetTypeID() { return __CFNumber::type(); }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  const CFNumberType canonical = canonicalType(type);
  if (!valuePtr || canonical == 0) return nullptr;
  auto* number = new __CFNumber();
  // The width it was created with survives only here, since the value itself is widened.
  number->canonical = canonical;
  switch (canonical) {
    case kCFNumberSInt8Type:
      number->integer = load<SInt8>(valuePtr);
      break;
    case kCFNumberSInt16Type:
      number->integer = load<SInt16>(valuePtr);
      break;
    case kCFNumberSInt32Type:
      number->integer = load<SInt32>(valuePtr);
      break;
    case kCFNumberFloat32Type:
      number->isFloat = true;
      number->real = load<Float32>(valuePtr);
      break;
    case kCFNumberFloat64Type:
      number->isFloat = true;
      number->real = load<Float64>(valuePtr);
      break;
    // Only SInt64 is left: canonicalType yields six types or 0, and 0 was refused above.
    default:
      number->integer = load<SInt64>(valuePtr);
      break;
  }
  return number;
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number ? number->canonical : static_cast<CFNumberType>(0); }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const CFNumberType wanted = canonicalType(type);
  if (!number || !valuePtr || wanted == 0) return false;
  switch (wanted) {
    case kCFNumberSInt8Type:
      return number->isFloat ? storeIntegerFromReal<SInt8>(valuePtr, number->real)
                             : storeInteger<SInt8>(valuePtr, number->integer);
    case kCFNumberSInt16Type:
      return number->isFloat ? storeIntegerFromReal<SInt16>(valuePtr, number->real)
                             : storeInteger<SInt16>(valuePtr, number->integer);
    case kCFNumberSInt32Type:
      return number->isFloat ? storeIntegerFromReal<SInt32>(valuePtr, number->real)
                             : storeInteger<SInt32>(valuePtr, number->integer);
    case kCFNumberFloat32Type: {
      const double v = number->isFloat ? number->real : static_cast<double>(number->integer);
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<Float32>::max()) {
        store<Float32>(valuePtr,
                       std::copysign(std::numeric_limits<Float32>::infinity(), static_cast<Float32>(v > 0 ? 1 : -1)));
        return false;
      }
      const auto f = static_cast<Float32>(v);
      store<Float32>(valuePtr, f);
      return number->isFloat ? std::isnan(v) || static_cast<double>(f) == v
                             : static_cast<long double>(f) == static_cast<long double>(number->integer);
    }
    case kCFNumberFloat64Type: {
      const double v = number->isFloat ? number->real : static_cast<double>(number->integer);
      store<Float64>(valuePtr, v);
      return number->isFloat || static_cast<long double>(v) == static_cast<long double>(number->integer);
    }
    default:
      if (number->isFloat) return storeIntegerFromReal<SInt64>(valuePtr, number->real);
      store<SInt64>(valuePtr, number->integer);
      return true;
  }
}

namespace cf {
// The overload picks the type that matches its parameter, so the size read fits the variable.
// CFNumberCreate returns an owned reference, which adopt takes over.
Ref<CFNumberRef> makeNumber(SInt32 value) { return adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value)); }
Ref<CFNumberRef> makeNumber(SInt64 value) { return adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value)); }
Ref<CFNumberRef> makeNumber(Float64 value) { return adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value)); }
}  // namespace cf
