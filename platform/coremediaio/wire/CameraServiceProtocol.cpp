#include "platform/coremediaio/wire/CameraServiceProtocol.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace cmio::protocol {
namespace {

// Property value tags on the wire.
enum class ValueTag : std::uint8_t { none = 0, integer = 1, number = 2, text = 3, time = 4 };

// Appends fields to a growing buffer. Writes report no errors of their own: a count that is too
// large sets a lasting flag, and encode asks overflowed once at the end.
class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { little(v); }
  void u32(std::uint32_t v) { little(v); }
  void u64(std::uint64_t v) { little(v); }
  // Signed values travel as the unsigned value with the same bits, so -1 becomes four bytes of
  // 0xFF.
  void i32(std::int32_t v) { little(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { little(static_cast<std::uint64_t>(v)); }
  // The bits of the double are sent, not a rounded or printed form, so the reader gets exactly the
  // same value.
  void f64(double v) { little(std::bit_cast<std::uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void raw(const std::uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  // Counts are 32-bit on the wire; anything larger could never fit a packet
  // anyway, and the size check after encoding refuses it.
  bool count(std::size_t n) {
    // Compared before the cast to 32 bits, which would turn a count of 4294967297 into 1.
    if (n > kMaxMessageSize) {
      overflow_ = true;
      return false;
    }
    u32(static_cast<std::uint32_t>(n));
    return true;
  }
  void text(const std::string& s) {
    // After a refused count nothing is copied; the packet is incomplete by then, but the flag
    // makes encode discard it.
    if (count(s.size())) raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // Covers both ways of being too large: one refused count, or many acceptable fields that add up
  // to more than a packet may hold. The header is part of the sum.
  bool overflowed() const { return overflow_ || bytes_.size() > kMaxMessageSize; }

 private:
  template <class U>
  void little(U v) {
    // Lowest byte first, whatever the machine's own order: 0x1234 as a u16 becomes 34 12.
    for (std::size_t i = 0; i < sizeof(U); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
  bool overflow_ = false;
};

// Reads fields from a body; the first failure is kept and every later read
// fails too, so decoders can read all fields and check once.
class Reader {
 public:
  // Keeps a view of the bytes, not a copy, so the packet must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& v) { return little(v); }
  bool u16(std::uint16_t& v) { return little(v); }
  bool u32(std::uint32_t& v) { return little(v); }
  bool u64(std::uint64_t& v) { return little(v); }
  bool i32(std::int32_t& v) {
    std::uint32_t u = 0;
    // Reads into a local first, so the caller's variable is unchanged when the field is missing.
    if (!little(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool i64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!little(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool f64(double& v) {
    std::uint64_t u = 0;
    if (!little(u)) return false;
    v = std::bit_cast<double>(u);
    return true;
  }
  bool boolean(bool& v) {
    std::uint8_t b = 0;
    if (!u8(b)) return false;
    // Accepting any non-zero byte as true would give one value many encodings, so 2 is an error.
    if (b > 1) return fail("boolean field holds " + std::to_string(b));
    v = b == 1;
    return true;
  }
  // A count of elements that each take at least `minElementSize` bytes, so
  // a huge count in a short body is refused before anything is allocated.
  bool count(std::size_t& n, std::size_t minElementSize, const char* what) {
    std::uint32_t c = 0;
    if (!u32(c)) return false;
    // Multiplied in 64 bits so that a large count cannot wrap round to a small product. With 60
    // bytes left, two devices of at least 28 bytes pass (56) and three do not (84).
    if (static_cast<std::uint64_t>(c) * minElementSize > remaining()) {
      return fail(std::string(what) + " count " + std::to_string(c) + " exceeds the message");
    }
    n = c;
    return true;
  }
  bool text(std::string& s) {
    std::size_t n = 0;
    if (!count(n, 1, "text length")) return false;
    // Needs no bounds check of its own: count has just shown that n bytes remain. The length is
    // explicit, so zero bytes inside the text are kept.
    s.assign(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
    return true;
  }
  bool raw(std::uint8_t* out, std::size_t n) {
    if (!ok_) return false;
    if (remaining() < n) return fail("message ends inside a field");
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }

  bool fail(std::string why) {
    if (ok_) {
      ok_ = false;
      error_ = std::move(why);
    }
    return false;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Cannot go below zero, because at_ moves forward only after a read has been checked against
  // this value.
  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  template <class U>
  bool little(U& v) {
    if (!ok_) return false;
    if (remaining() < sizeof(U)) return fail("message ends inside a field");
    U r = 0;
    // The byte is widened to U before the shift: as a plain int, a top byte of 0x80 or more would
    // be shifted into the sign bit. The bytes 34 12 give 0x1234 again.
    for (std::size_t i = 0; i < sizeof(U); ++i) r |= static_cast<U>(static_cast<U>(bytes_[at_ + i]) << (8 * i));
    at_ += sizeof(U);
    v = r;
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
  std::string error_;
};

// Smallest encoding of each list element, for Reader::count.
constexpr std::size_t kTimeSize = 24;
constexpr std::size_t kMinKeySize = 4;
constexpr std::size_t kMinPropertySize = 4 + 1;
constexpr std::size_t kMinDeviceSize = 16 + 4 + 4 + 4;
constexpr std::size_t kMinFormatSize = 4 + 4 + 4 + kTimeSize * 2 + 4;
constexpr std::size_t kMinStreamSize = 16 + 4 + 1 + 1 + 4;
constexpr std::size_t kReleaseSize = 16 + 8;

// ---- field encoders -------------------------------------------------------

void put(Writer& w, const Uuid& id) { w.raw(id.data(), id.size()); }
// Takes 8 + 4 + 4 + 8 = 24 bytes, which kTimeSize has to match.
void put(Writer& w, const Time& t) {
  w.i64(t.value);
  w.i32(t.timescale);
  w.u32(t.flags);
  w.i64(t.epoch);
}
void put(Writer& w, const KeyList& keys) {
  if (!w.count(keys.size())) return;
  for (const auto& k : keys) w.text(k);
}
// A tag byte, then the payload that the tag implies. The integer 5 takes nine bytes, 01 05 and
// seven zeros; an empty value is its tag alone.
void put(Writer& w, const PropertyValue& v) {
  struct Visitor {
    Writer& w;
    void operator()(std::monostate) const { w.u8(static_cast<std::uint8_t>(ValueTag::none)); }
    void operator()(std::int64_t i) const {
      w.u8(static_cast<std::uint8_t>(ValueTag::integer));
      w.i64(i);
    }
    void operator()(double d) const {
      w.u8(static_cast<std::uint8_t>(ValueTag::number));
      w.f64(d);
    }
    void operator()(const std::string& s) const {
      w.u8(static_cast<std::uint8_t>(ValueTag::text));
      w.text(s);
    }
    void operator()(const Time& t) const {
      w.u8(static_cast<std::uint8_t>(ValueTag::time));
      put(w, t);
    }
  };
  std::visit(Visitor{w}, v);
}
// Walks the map from its smallest key up, the order the decoder insists on.
void put(Writer& w, const PropertyMap& map) {
  if (!w.count(map.size())) return;
  for (const auto& [key, value] : map) {
    w.text(key);
    put(w, value);
  }
}
void putTimes(Writer& w, const std::vector<Time>& times) {
  if (!w.count(times.size())) return;
  for (const auto& t : times) put(w, t);
}

void body(Writer& w, const Hello& m) {
  w.u32(m.requestID);
  w.i32(m.pid);
  w.text(m.clientName);
}
void body(Writer& w, const HelloReply& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
  w.i32(m.servicePid);
}
void body(Writer& w, const ListDevices& m) {
  w.u32(m.requestID);
  put(w, m.keys);
}
void body(Writer& w, const DeviceList& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
  if (!w.count(m.devices.size())) return;
  for (const auto& d : m.devices) {
    put(w, d.deviceID);
    w.text(d.name);
    w.text(d.legacyDeviceID);
    put(w, d.properties);
  }
}
void body(Writer& w, const ListStreams& m) {
  w.u32(m.requestID);
  put(w, m.deviceID);
}
void body(Writer& w, const StreamList& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
  if (!w.count(m.streams.size())) return;
  for (const auto& s : m.streams) {
    put(w, s.streamID);
    w.text(s.name);
    w.u8(static_cast<std::uint8_t>(s.direction));
    w.u8(static_cast<std::uint8_t>(s.clockType));
    if (!w.count(s.formats.size())) return;
    for (const auto& f : s.formats) {
      w.u32(f.mediaSubtype);
      w.i32(f.width);
      w.i32(f.height);
      put(w, f.minFrameDuration);
      put(w, f.maxFrameDuration);
      putTimes(w, f.validFrameDurations);
    }
  }
}
void body(Writer& w, const ListAvailableProperties& m) {
  w.u32(m.requestID);
  w.u8(static_cast<std::uint8_t>(m.target));
  put(w, m.objectID);
}
void body(Writer& w, const AvailableProperties& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
  put(w, m.keys);
}
void body(Writer& w, const GetProperties& m) {
  w.u32(m.requestID);
  w.u8(static_cast<std::uint8_t>(m.target));
  put(w, m.objectID);
  put(w, m.keys);
}
void body(Writer& w, const Properties& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
  put(w, m.properties);
}
void body(Writer& w, const SetProperties& m) {
  w.u32(m.requestID);
  w.u8(static_cast<std::uint8_t>(m.target));
  put(w, m.objectID);
  put(w, m.properties);
}
void body(Writer& w, const StartStream& m) {
  w.u32(m.requestID);
  put(w, m.streamID);
}
void body(Writer& w, const StopStream& m) {
  w.u32(m.requestID);
  put(w, m.streamID);
}
void body(Writer& w, const Result& m) {
  w.u32(m.requestID);
  w.boolean(m.ok);
  w.text(m.error);
}
void body(Writer&, const Bye&) {}
void body(Writer& w, const ReleaseSample& m) {
  put(w, m.streamID);
  w.u64(m.sequenceNumber);
}
void body(Writer& w, const WantStreamSurfaces& m) {
  if (m.surfaceCount != 0) w.u32(m.surfaceCount);
}
void body(Writer& w, const StreamSurfaces& m) {
  put(w, m.streamID);
  w.u32(m.surfaceCount);
  w.u64(m.surfaceSize);
}
void body(Writer&, const KeepSurfaces&) {}
void body(Writer& w, const Sample& m);
void body(Writer& w, const SlotSample& m) {
  body(w, m.sample);
  w.u32(m.slot);
}
void body(Writer& w, const ReleaseSamples& m) {
  if (!w.count(m.releases.size())) return;
  for (const auto& r : m.releases) body(w, r);
  w.u64(m.samplesRead);
}
void body(Writer& w, const Sample& m) {
  put(w, m.streamID);
  w.u64(m.sequenceNumber);
  w.u32(m.mediaSubtype);
  w.i32(m.width);
  w.i32(m.height);
  w.u64(m.bytesPerRow);
  w.u64(m.dataSize);
  put(w, m.presentationTimeStamp);
  put(w, m.duration);
  w.u64(m.hostTimeInNanoseconds);
  w.u32(m.discontinuityFlags);
  w.u64(m.droppedSamples);
}

// ---- field decoders -------------------------------------------------------

bool get(Reader& r, Uuid& id) { return r.raw(id.data(), id.size()); }
// && evaluates from left to right and stops at the first failure, so chains like this one both fix
// the reading order and end early.
bool get(Reader& r, Time& t) { return r.i64(t.value) && r.i32(t.timescale) && r.u32(t.flags) && r.i64(t.epoch); }
bool get(Reader& r, KeyList& keys) {
  std::size_t n = 0;
  if (!r.count(n, kMinKeySize, "key")) return false;
  // The allocation is bounded by the check above: with 100 bytes left, at most 25 keys are made.
  keys.resize(n);
  for (auto& k : keys) {
    if (!r.text(k)) return false;
  }
  return true;
}
bool get(Reader& r, PropertyValue& v) {
  std::uint8_t tag = 0;
  if (!r.u8(tag)) return false;
  // A byte outside the enumerators matches no case and reaches the failure after the switch.
  // Without a default label, compilers can warn when a new tag is not handled here.
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::none:
      v = std::monostate{};
      return true;
    case ValueTag::integer: {
      std::int64_t i = 0;
      if (!r.i64(i)) return false;
      v = i;
      return true;
    }
    case ValueTag::number: {
      double d = 0;
      if (!r.f64(d)) return false;
      v = d;
      return true;
    }
    case ValueTag::text: {
      std::string s;
      if (!r.text(s)) return false;
      v = std::move(s);
      return true;
    }
    case ValueTag::time: {
      Time t;
      if (!get(r, t)) return false;
      v = t;
      return true;
    }
  }
  return r.fail("unknown property value tag " + std::to_string(tag));
}
bool get(Reader& r, PropertyMap& map) {
  std::size_t n = 0;
  // Bounds the loop before it starts: each round consumes at least five bytes or fails.
  if (!r.count(n, kMinPropertySize, "property")) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key;
    PropertyValue value;
    if (!r.text(key) || !get(r, value)) return false;
    // Increasing order keeps the encoding canonical and rules out duplicates.
    if (!map.empty() && !(map.rbegin()->first < key)) {
      return r.fail("property keys out of order or repeated at \"" + key + "\"");
    }
    // The key was just shown to be greater than those already held, so the end is the right hint
    // and insertion needs no search. Moving it has to wait until here, since the check and its
    // error text still use it.
    map.emplace_hint(map.end(), std::move(key), std::move(value));
  }
  return true;
}
bool getTimes(Reader& r, std::vector<Time>& times) {
  std::size_t n = 0;
  if (!r.count(n, kTimeSize, "frame duration")) return false;
  times.resize(n);
  for (auto& t : times) {
    if (!get(r, t)) return false;
  }
  return true;
}
// Accepts 0 up to last, so the enumerators have to run without gaps from 0. Callers pass their
// highest enumerator; adding one after it means changing the call too, or the new value is refused
// as unknown.
template <class E>
bool getEnum(Reader& r, E& e, std::uint8_t last, const char* what) {
  std::uint8_t v = 0;
  if (!r.u8(v)) return false;
  if (v > last) return r.fail(std::string("unknown ") + what + " " + std::to_string(v));
  e = static_cast<E>(v);
  return true;
}
bool get(Reader& r, Target& t) { return getEnum(r, t, static_cast<std::uint8_t>(Target::stream), "target"); }

bool body(Reader& r, Hello& m) { return r.u32(m.requestID) && r.i32(m.pid) && r.text(m.clientName); }
bool body(Reader& r, HelloReply& m) {
  return r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error) && r.i32(m.servicePid);
}
bool body(Reader& r, ListDevices& m) { return r.u32(m.requestID) && get(r, m.keys); }
bool body(Reader& r, DeviceList& m) {
  std::size_t n = 0;
  if (!(r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error) && r.count(n, kMinDeviceSize, "device"))) {
    return false;
  }
  m.devices.resize(n);
  for (auto& d : m.devices) {
    if (!(get(r, d.deviceID) && r.text(d.name) && r.text(d.legacyDeviceID) && get(r, d.properties))) return false;
  }
  return true;
}
bool body(Reader& r, ListStreams& m) { return r.u32(m.requestID) && get(r, m.deviceID); }
bool body(Reader& r, StreamList& m) {
  std::size_t n = 0;
  if (!(r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error) && r.count(n, kMinStreamSize, "stream"))) {
    return false;
  }
  m.streams.resize(n);
  for (auto& s : m.streams) {
    std::size_t formats = 0;
    if (!(get(r, s.streamID) && r.text(s.name) &&
          getEnum(r, s.direction, static_cast<std::uint8_t>(Direction::sink), "direction") &&
          getEnum(r, s.clockType, static_cast<std::uint8_t>(ClockType::custom), "clock type") &&
          r.count(formats, kMinFormatSize, "format"))) {
      return false;
    }
    s.formats.resize(formats);
    for (auto& f : s.formats) {
      if (!(r.u32(f.mediaSubtype) && r.i32(f.width) && r.i32(f.height) && get(r, f.minFrameDuration) &&
            get(r, f.maxFrameDuration) && getTimes(r, f.validFrameDurations))) {
        return false;
      }
    }
  }
  return true;
}
bool body(Reader& r, ListAvailableProperties& m) {
  return r.u32(m.requestID) && get(r, m.target) && get(r, m.objectID);
}
bool body(Reader& r, AvailableProperties& m) {
  return r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error) && get(r, m.keys);
}
bool body(Reader& r, GetProperties& m) {
  return r.u32(m.requestID) && get(r, m.target) && get(r, m.objectID) && get(r, m.keys);
}
bool body(Reader& r, Properties& m) {
  return r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error) && get(r, m.properties);
}
bool body(Reader& r, SetProperties& m) {
  return r.u32(m.requestID) && get(r, m.target) && get(r, m.objectID) && get(r, m.properties);
}
bool body(Reader& r, StartStream& m) { return r.u32(m.requestID) && get(r, m.streamID); }
bool body(Reader& r, StopStream& m) { return r.u32(m.requestID) && get(r, m.streamID); }
bool body(Reader& r, Result& m) { return r.u32(m.requestID) && r.boolean(m.ok) && r.text(m.error); }
bool body(Reader&, Bye&) { return true; }
bool body(Reader& r, ReleaseSample& m) { return get(r, m.streamID) && r.u64(m.sequenceNumber); }
bool body(Reader& r, WantStreamSurfaces& m) {
  // No count: the service's own. Fewer bytes than a count are left over.
  if (r.remaining() < sizeof m.surfaceCount) return true;
  if (!r.u32(m.surfaceCount)) return false;
  if (m.surfaceCount < 1 || m.surfaceCount > kMaxStreamSurfaces) {
    return r.fail(std::to_string(m.surfaceCount) + " surfaces, not 1 to " + std::to_string(kMaxStreamSurfaces));
  }
  return true;
}
bool body(Reader& r, StreamSurfaces& m) {
  if (!get(r, m.streamID) || !r.u32(m.surfaceCount)) return false;
  if (m.surfaceCount < 1 || m.surfaceCount > kMaxStreamSurfaces) {
    return r.fail(std::to_string(m.surfaceCount) + " surfaces, not 1 to " + std::to_string(kMaxStreamSurfaces));
  }
  return r.u64(m.surfaceSize);
}
bool body(Reader& r, Sample& m) {
  return get(r, m.streamID) && r.u64(m.sequenceNumber) && r.u32(m.mediaSubtype) && r.i32(m.width) && r.i32(m.height) &&
         r.u64(m.bytesPerRow) && r.u64(m.dataSize) && get(r, m.presentationTimeStamp) && get(r, m.duration) &&
         r.u64(m.hostTimeInNanoseconds) && r.u32(m.discontinuityFlags) && r.u64(m.droppedSamples);
}
bool body(Reader&, KeepSurfaces&) { return true; }
bool body(Reader& r, SlotSample& m) {
  if (!body(r, m.sample) || !r.u32(m.slot)) return false;
  if (m.slot >= kSurfaceSlots) {
    return r.fail("surface slot " + std::to_string(m.slot) + ", not below " + std::to_string(kSurfaceSlots));
  }
  return true;
}
bool body(Reader& r, ReleaseSamples& m) {
  std::size_t n = 0;
  if (!r.count(n, kReleaseSize, "release")) return false;
  if (n < 1 || n > kMaxReleasesPerMessage) {
    return r.fail(std::to_string(n) + " releases, not 1 to " + std::to_string(kMaxReleasesPerMessage));
  }
  m.releases.resize(n);
  for (auto& release : m.releases) {
    if (!body(r, release)) return false;
  }
  return r.u64(m.samplesRead);
}

// The variant's alternatives are declared in MessageType order from 1.
static_assert(std::variant_size_v<Message> == static_cast<std::size_t>(MessageType::releaseSamples));

template <std::size_t I = 0>
Decoded decodeBody(std::size_t index, Reader& r) {
  if constexpr (I < std::variant_size_v<Message>) {
    if (index != I) return decodeBody<I + 1>(index, r);
    std::variant_alternative_t<I, Message> m;
    if (!body(r, m))
      return {std::nullopt, std::string(typeName(static_cast<MessageType>(I + 1))) + " message: " + r.error()};
    if (r.remaining() != 0) {
      return {std::nullopt, std::to_string(r.remaining()) + " bytes after the end of the " +
                                typeName(static_cast<MessageType>(I + 1)) + " message"};
    }
    return {Message(std::move(m)), {}};
  } else {
    return {std::nullopt, "unknown message type"};
  }
}

}  // namespace

// Alternatives count from 0 and types from 1, so the first alternative has type 1. Reordering the
// variant would change the numbers on the wire.
MessageType typeOf(const Message& message) { return static_cast<MessageType>(message.index() + 1); }

const char* typeName(MessageType type) {
  switch (type) {
    case MessageType::hello:
      return "hello";
    case MessageType::helloReply:
      return "hello reply";
    case MessageType::listDevices:
      return "list devices";
    case MessageType::deviceList:
      return "device list";
    case MessageType::listStreams:
      return "list streams";
    case MessageType::streamList:
      return "stream list";
    case MessageType::listAvailableProperties:
      return "list available properties";
    case MessageType::availableProperties:
      return "available properties";
    case MessageType::getProperties:
      return "get properties";
    case MessageType::properties:
      return "properties";
    case MessageType::setProperties:
      return "set properties";
    case MessageType::startStream:
      return "start stream";
    case MessageType::stopStream:
      return "stop stream";
    case MessageType::result:
      return "result";
    case MessageType::bye:
      return "bye";
    case MessageType::sample:
      return "sample";
    case MessageType::releaseSample:
      return "release sample";
    case MessageType::streamSurfaces:
      return "stream surfaces";
    case MessageType::wantStreamSurfaces:
      return "want stream surfaces";
    case MessageType::keepSurfaces:
      return "keep surfaces";
    case MessageType::slotSample:
      return "slot sample";
    case MessageType::releaseSamples:
      return "release samples";
  }
  return "unknown";
}

std::optional<std::vector<std::uint8_t>> encode(const Message& message) {
  Writer w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.u16(static_cast<std::uint16_t>(typeOf(message)));
  w.u32(0);  // body length, filled in below
  std::visit([&](const auto& m) { body(w, m); }, message);
  // Has to come before the length is narrowed to 32 bits below. Header and body are both in the
  // buffer by now, so this checks the whole packet.
  if (w.overflowed()) return std::nullopt;
  auto& bytes = w.bytes();
  const auto length = static_cast<std::uint32_t>(bytes.size() - kHeaderSize);
  // Offset 8 is where the placeholder went, after 4 bytes of magic, 2 of version and 2 of type. A
  // length of 300 is stored as 2C 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  // bytes refers to the writer's own vector, so without the move the packet would be copied.
  return std::move(bytes);
}

// Judges a header by itself, without needing the body to be there. The type is left to decode, so
// a header with an unknown type passes here.
std::optional<Header> decodeHeader(std::span<const std::uint8_t> packet, std::string* error) {
  auto failed = [&](std::string why) -> std::optional<Header> {
    // The caller may pass null when it does not want the reason.
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (packet.size() < kHeaderSize) {
    return failed("message of " + std::to_string(packet.size()) + " bytes is shorter than its header");
  }
  Reader r(packet.first(kHeaderSize));
  Header h;
  // The results of these reads can be ignored because the size check above guarantees a full
  // header.
  r.u32(h.magic);
  r.u16(h.version);
  r.u16(h.type);
  r.u32(h.bodyLength);
  // Checked first, so that data of another kind is reported as such and not as an unsupported
  // version.
  if (h.magic != kMagic) return failed("bad magic number");
  if (h.version != kVersion) return failed("unsupported protocol version " + std::to_string(h.version));
  if (h.bodyLength > kMaxBodySize) {
    return failed("body length " + std::to_string(h.bodyLength) + " exceeds the maximum of " +
                  std::to_string(kMaxBodySize));
  }
  return h;
}

Decoded decode(std::span<const std::uint8_t> packet) {
  std::string error;
  const auto header = decodeHeader(packet, &error);
  if (!header) return {std::nullopt, error};
  const std::size_t bodySize = packet.size() - kHeaderSize;
  if (header->bodyLength != bodySize) {
    return {std::nullopt, "body length " + std::to_string(header->bodyLength) + " does not match the " +
                              std::to_string(bodySize) + " bytes received"};
  }
  if (header->type < 1 || header->type > static_cast<std::uint16_t>(MessageType::releaseSamples)) {
    return {std::nullopt, "unknown message type " + std::to_string(header->type)};
  }
  Reader r(packet.subspan(kHeaderSize));
  return decodeBody(header->type - 1u, r);
}

}  // namespace cmio::protocol
