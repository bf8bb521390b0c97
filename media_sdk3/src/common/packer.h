// RTC wire format: every frame is u16 total length | u16 server_type | u16 uri | body,
// little-endian, with 16-bit counts in front of strings and containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/drop_counter.h"

namespace tavro {
namespace commons {

namespace ip {
struct sockaddr_t;
}

// The fixed start of every frame, read in place from bytes known to hold all of it.
struct frame_header {
  static constexpr size_t kSize = 6;
  uint16_t length;
  uint16_t server_type;
  uint16_t uri;

  static frame_header read(const char* p) {
    auto u16 = [p](size_t at) {
      return static_cast<uint16_t>(static_cast<unsigned char>(p[at]) | (static_cast<unsigned char>(p[at + 1]) << 8));
    };
    return frame_header{u16(0), u16(2), u16(4)};
  }
};

class packer {
 public:
  static constexpr size_t kInitialSize = 1024;
  static constexpr size_t kMaxFrame = 65535;

  packer() : buffer_(kInitialSize, 0) {}

  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  packer& push(T value) {
    using U = typename std::make_unsigned<typename std::conditional<std::is_same<T, bool>::value, uint8_t, T>::type>::type;
    U v = static_cast<U>(value);
    unsigned char bytes[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    write(bytes, sizeof(U));
    return *this;
  }

  // Count first (with its own growth check), then the bytes. Longer than a frame can carry: refused.
  packer& push(const std::string& s);
  packer& push(const char* data, size_t n);  // raw bytes, no count

  // Frame bytes are buffer()[0 .. length()).
  const char* buffer() const { return buffer_.data(); }
  size_t capacity() const { return buffer_.size(); }
  uint16_t length() const { return length_; }
  uint16_t position() const { return position_; }
  // Set when a write would have passed 65,535 bytes; such a packer packs to length 0 (nothing to send).
  bool overflow() const { return overflow_; }

  // Ends the frame: total = position, stored as length and written at offset 0.
  void finish();

 private:
  void write(const void* data, size_t n);

  std::vector<char> buffer_;
  uint16_t length_ = 0;
  uint16_t position_ = 2;
  bool overflow_ = false;
};

// Reader over received bytes. It never reads past its length: a read that does not fit marks
// the unpacker failed, yields zeros / empty values and leaves it at its end.
class unpacker {
 public:
  unpacker() = default;
  unpacker(const char* data, uint16_t length, uint16_t position = 0, bool owns = false)
      : data_(data), length_(length), position_(position > length ? length : position), owns_(owns) {}
  ~unpacker() {
    if (owns_) delete[] data_;
  }
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;

  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  T pop() {
    using U = typename std::make_unsigned<typename std::conditional<std::is_same<T, bool>::value, uint8_t, T>::type>::type;
    if (!take(sizeof(U))) return T();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data_) + position_ - sizeof(U);
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | (static_cast<U>(p[i]) << (8 * i)));
    return static_cast<T>(v);
  }
  uint8_t pop_uint8() { return pop<uint8_t>(); }
  uint16_t pop_uint16() { return pop<uint16_t>(); }
  uint32_t pop_uint32() { return pop<uint32_t>(); }
  uint64_t pop_uint64() { return pop<uint64_t>(); }
  std::string pop_string();

  // A container count from the wire, checked against what the remaining bytes can hold when each
  // item takes at least min_item_bytes. A count that cannot fit marks the unpacker failed.
  uint16_t pop_count(size_t min_item_bytes);

  const char* data() const { return data_; }
  uint16_t length() const { return length_; }
  uint16_t position() const { return position_; }
  void set_position(uint16_t pos) { position_ = pos > length_ ? length_ : pos; }
  size_t remaining() const { return static_cast<size_t>(length_ - position_); }
  bool failed() const { return failed_; }

 private:
  bool take(size_t n) {
    if (failed_ || remaining() < n) {
      fail();
      return false;
    }
    position_ = static_cast<uint16_t>(position_ + n);
    return true;
  }
  void fail() {
    failed_ = true;
    position_ = length_;
  }

  const char* data_ = nullptr;
  uint16_t length_ = 0;
  uint16_t position_ = 0;
  bool owns_ = false;
  bool failed_ = false;
};

// Smallest wire size of one item, used to bound container counts before reading items.
template <typename T, typename Enable = void>
struct wire_min_size {
  static constexpr size_t value = 1;
};
template <typename T>
struct wire_min_size<T, typename std::enable_if<std::is_integral<T>::value>::type> {
  static constexpr size_t value = std::is_same<T, bool>::value ? 1 : sizeof(T);
};
template <>
struct wire_min_size<std::string> {
  static constexpr size_t value = 2;
};

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
inline packer& operator<<(packer& p, T v) {
  return p.push(v);
}
inline packer& operator<<(packer& p, const std::string& s) { return p.push(s); }

template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
inline unpacker& operator>>(unpacker& u, T& v) {
  v = u.pop<T>();
  return u;
}
inline unpacker& operator>>(unpacker& u, std::string& s) {
  s = u.pop_string();
  return u;
}

// The count is taken modulo 65,536 and exactly that many items follow.
template <typename T>
packer& operator<<(packer& p, const std::vector<T>& v) {
  uint16_t n = static_cast<uint16_t>(v.size());
  p.push(n);
  for (uint16_t i = 0; i < n; ++i) p << v[i];
  return p;
}

template <typename K, typename V>
packer& operator<<(packer& p, const std::map<K, V>& m) {
  uint16_t n = static_cast<uint16_t>(m.size());
  p.push(n);
  auto it = m.begin();
  for (uint16_t i = 0; i < n; ++i, ++it) p << it->first << it->second;
  return p;
}

template <typename T>
packer& operator<<(packer& p, const std::set<T>& s) {
  uint16_t n = static_cast<uint16_t>(s.size());
  p.push(n);
  auto it = s.begin();
  for (uint16_t i = 0; i < n; ++i, ++it) p << *it;
  return p;
}

template <typename T>
unpacker& operator>>(unpacker& u, std::vector<T>& v) {
  uint16_t n = u.pop_count(wire_min_size<T>::value);
  for (uint16_t i = 0; i < n && !u.failed(); ++i) {
    T item{};
    u >> item;
    if (u.failed()) break;
    v.push_back(std::move(item));
  }
  return u;
}

// A key met twice keeps its first value.
template <typename K, typename V>
unpacker& operator>>(unpacker& u, std::map<K, V>& m) {
  uint16_t n = u.pop_count(wire_min_size<K>::value + wire_min_size<V>::value);
  for (uint16_t i = 0; i < n && !u.failed(); ++i) {
    K key{};
    V value{};
    u >> key >> value;
    if (u.failed()) break;
    m.emplace(std::move(key), std::move(value));
  }
  return u;
}

template <typename T>
unpacker& operator>>(unpacker& u, std::set<T>& s) {
  uint16_t n = u.pop_count(wire_min_size<T>::value);
  for (uint16_t i = 0; i < n && !u.failed(); ++i) {
    T item{};
    u >> item;
    if (u.failed()) break;
    s.insert(std::move(item));
  }
  return u;
}

// Base of every wire message. A message class sets its server_type and uri in its constructor,
// calls the base marshall/unmarshall first and then writes/reads its body.
class packet {
 public:
  packet() = default;
  packet(uint16_t server_type, uint16_t uri) : server_type(server_type), uri(uri) {}
  virtual ~packet() = default;

  virtual void unmarshall(unpacker& u) { u >> server_type >> uri; }
  virtual void marshall(packer& p) const { p << server_type << uri; }
  virtual void pack(packer& p) const {
    marshall(p);
    p.finish();
  }

  uint16_t server_type = 0;
  uint16_t uri = 0;
};

// Counts a message dropped because its body ran past the received bytes, and logs it when drops
// says a line is due (once per burst), with the counts.
void log_dropped_packet(uint16_t server_type, uint16_t uri, size_t length, drop_counter& drops);

// Adapts a handler of message class P to a uri table entry: decodes a P from the unpacker and
// hands it on with the sender and the flag. A body that runs past the received bytes is dropped
// and counted by the entry's own counter: an entry runs on the one thread of the table that
// holds it, which owns the counter.

template <typename P>
class bind_handler {
 public:
  using handler_type = std::function<void(P&, const ip::sockaddr_t*, bool)>;
  explicit bind_handler(handler_type&& h) : handler_(std::move(h)) {}

  void operator()(unpacker& u, const ip::sockaddr_t* from, bool flag) const {
    P p;
    p.unmarshall(u);
    if (u.failed()) {
      log_dropped_packet(p.server_type, p.uri, u.length(), drops_);
      return;
    }
    handler_(p, from, flag);
  }

  uint64_t dropped() const { return drops_.total(); }

 private:
  handler_type handler_;
  mutable drop_counter drops_;
};

}  // namespace commons
}  // namespace tavro
