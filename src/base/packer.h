// Little-endian packer/unpacker of the pipe packets and the packet base.
// A message is: u32 total length (counting itself), u16 uri, then the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tavro {
namespace base {

// Fields are pushed first and the length is filled in last by pack(), so length(), body() and
// take_buffer() reflect a message only after that call.
class packer {
 public:
  static constexpr size_t kInitialSize = 1024;
  static constexpr size_t kMaxSize = 0x4000000;  // 64 MiB

  // Writing starts at 4 to leave room for the length word that pack() stores at offset 0.
  packer() : buffer_(kInitialSize, 0), length_(0), position_(4) {}
  ~packer() = default;
  packer(const packer&) = delete;
  packer& operator=(const packer&) = delete;

  void push(uint8_t v) { push_int(v); }
  void push(int8_t v) { push_int(static_cast<uint8_t>(v)); }
  void push(uint16_t v) { push_int(v); }
  void push(int16_t v) { push_int(static_cast<uint16_t>(v)); }
  void push(uint32_t v) { push_int(v); }
  void push(int32_t v) { push_int(static_cast<uint32_t>(v)); }
  void push(uint64_t v) { push_int(v); }
  void push(int64_t v) { push_int(static_cast<uint64_t>(v)); }
  void push(const std::string& v) {
    push_int(static_cast<uint32_t>(v.size()));
    // Besides saving work, this avoids indexing buffer_ at its end: a zero-byte request never
    // grows the buffer, so position_ may equal its size here.
    if (v.empty()) return;
    check_size(v.size(), position_);
    std::memcpy(&buffer_[position_], v.data(), v.size());
    position_ += static_cast<uint32_t>(v.size());
  }

  // Stores a value at pos without moving position_ or length_.
  void write(uint16_t value, uint32_t pos) { store(value, pos); }
  void write(uint32_t value, uint32_t pos) { store(value, pos); }

  // Growth from the current size: max(2*size, size+n), capped at 64 MiB.
  void check_size(size_t n, uint32_t pos) {
    // With 1024 bytes and pos 1000, n = 100 does not fit in the remaining 24 and the buffer
    // doubles to 2048; n = 3000 gives 1024 + 3000 = 4024 instead.
    size_t size = buffer_.size();
    if (pos <= size && size - pos >= n) return;
    size_t grown = size * 2;
    if (size + n > grown) grown = size + n;
    // Only a caller breaking the pos <= size rule can need more; never write past the end.
    if (static_cast<size_t>(pos) + n > grown) grown = static_cast<size_t>(pos) + n;
    // Thrown before the resize, so the existing contents stay intact.
    if (grown > kMaxSize) throw std::overflow_error("packer buffer overflow!");
    buffer_.resize(grown, 0);
  }

  // Returns the whole storage, which is usually larger than the message; only the first length()
  // bytes count. A message with just a uri ends at position 6 and starts with the bytes 06 00 00
  // 00. position_ is put back, so more fields can be pushed and pack() called again.
  std::vector<char>& pack() {
    length_ = position_;
    position_ = 0;
    check_size(4, 0);
    store(length_, 0);
    position_ = length_;
    return buffer_;
  }

  size_t length() const { return length_; }
  const char* buffer() const { return buffer_.data(); }
  // The message without its length word, thus uri and fields; empty before pack().
  std::string body() const {
    if (length_ < 4) return std::string();
    return std::string(buffer_.data() + 4, length_ - 4);
  }
  // Copies exactly length_ bytes and readies the packer for the next message. Without a preceding
  // pack() the result is empty and the pushed fields are dropped.
  std::vector<char> take_buffer() {
    std::vector<char> out(buffer_.begin(), buffer_.begin() + length_);
    length_ = 0;
    position_ = 4;
    return out;
  }
  // Keeps the grown storage and its old bytes, which the next message overwrites.
  void reset() {
    length_ = 0;
    position_ = 4;
  }

 private:
  template <typename U>
  void push_int(U v) {
    // store may throw, so position_ moves only after it has succeeded.
    store(v, position_);
    position_ += sizeof(U);
  }
  template <typename U>
  void store(U v, uint32_t pos) {
    check_size(sizeof(U), pos);
    unsigned char bytes[sizeof(U)];
    // Shifting makes the layout independent of the host's byte order: 0x01020304 is stored as 04
    // 03 02 01.
    for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    std::memcpy(&buffer_[pos], bytes, sizeof(U));
  }

  std::vector<char> buffer_;
  uint32_t length_;
  uint32_t position_;
};

// Reads in the order the packer wrote. Position starts at 0, on the length word; callers either
// pop it or call rewind() to skip it. Without copy the caller's buffer must outlive this object.
class unpacker {
 public:
  unpacker(const char* buf, size_t len, bool copy)
      : buffer_(buf), length_(static_cast<uint32_t>(len)), position_(0), copy_(copy) {
    if (copy_) {
      char* own = new char[length_ ? length_ : 1];
      // Empty input skips the copy, so buf may be null when len is 0.
      if (length_) std::memcpy(own, buf, length_);
      buffer_ = own;
    }
  }
  // Takes ownership over instead of duplicating, so a private copy is freed once. The source is
  // left with length 0, and any pop on it throws.
  unpacker(unpacker& other)
      : buffer_(other.buffer_),
        length_(other.length_),
        position_(other.position_),
        copy_(other.copy_) {
    other.buffer_ = nullptr;
    other.length_ = 0;
    other.position_ = 0;
    other.copy_ = false;
  }
  // Swaps, so the buffer held here before is released when other is destroyed.
  unpacker& operator=(unpacker& other) {
    if (this != &other) {
      std::swap(buffer_, other.buffer_);
      std::swap(length_, other.length_);
      std::swap(position_, other.position_);
      std::swap(copy_, other.copy_);
    }
    return *this;
  }
  ~unpacker() {
    if (copy_) delete[] buffer_;
  }

  const char* buffer() const { return buffer_; }
  size_t length() const { return length_; }
  // Bytes not yet read; 0 when the position lies beyond the end.
  size_t remaining() const { return position_ < length_ ? length_ - position_ : 0; }

  // On a buffer shorter than 4 bytes every later read fails as an overflow.
  void rewind() { position_ = 4; }

  uint64_t pop_uint64() { return pop_int<uint64_t>(); }
  uint32_t pop_uint32() { return pop_int<uint32_t>(); }
  uint16_t pop_uint16() { return pop_int<uint16_t>(); }
  uint8_t pop_uint8() { return pop_int<uint8_t>(); }
  std::string pop_string() {
    std::string s;
    pop_string_into(s);
    return s;
  }
  // Replaces the contents of out; reuses its capacity.
  void pop_string_into(std::string& out) {
    uint32_t n = pop_uint32();
    // Checked before assign, so an excessive length throws without allocating for it or touching
    // out; the four length bytes are consumed by then.
    check_size(n, position_);
    out.assign(buffer_ + position_, n);
    position_ += n;
  }

  void check_size(size_t n, uint32_t pos) const {
    // Testing pos first keeps the unsigned subtraction from wrapping. With length 10 and pos 8, n
    // = 4 throws as only 2 bytes remain; n = 0 at the very end passes, which an empty string
    // needs.
    if (pos > length_ || length_ - pos < n) throw std::overflow_error("unpacker buffer overflow!");
  }

 private:
  template <typename U>
  U pop_int() {
    check_size(sizeof(U), position_);
    // Read as unsigned, because a signed char of 0xFF would widen to all ones and spoil the higher
    // bytes.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer_ + position_);
    U v = 0;
    // The inner cast widens the byte first, since a 64-bit value needs shifts beyond the width of
    // int.
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    position_ += sizeof(U);
    return v;
  }

  const char* buffer_;
  uint32_t length_;
  uint32_t position_;
  bool copy_;
};

// The argument's static type selects the overload and so the width on the wire: changing a field's
// type changes the message format.
inline packer& operator<<(packer& p, uint8_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, int8_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, uint16_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, int16_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, uint32_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, int32_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, uint64_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, int64_t v) {
  p.push(v);
  return p;
}
inline packer& operator<<(packer& p, const std::string& v) {
  p.push(v);
  return p;
}

template <typename T>
packer& operator<<(packer& p, const std::vector<T>& v) {
  // Count first, then the elements without padding: the uint16_t values {1, 2} become 02 00 00 00
  // 01 00 02 00.
  p << static_cast<uint32_t>(v.size());
  for (const T& e : v) p << e;
  return p;
}

inline unpacker& operator>>(unpacker& u, uint8_t& v) {
  v = u.pop_uint8();
  return u;
}
inline unpacker& operator>>(unpacker& u, int8_t& v) {
  v = static_cast<int8_t>(u.pop_uint8());
  return u;
}
inline unpacker& operator>>(unpacker& u, uint16_t& v) {
  v = u.pop_uint16();
  return u;
}
inline unpacker& operator>>(unpacker& u, int16_t& v) {
  v = static_cast<int16_t>(u.pop_uint16());
  return u;
}
inline unpacker& operator>>(unpacker& u, uint32_t& v) {
  v = u.pop_uint32();
  return u;
}
inline unpacker& operator>>(unpacker& u, int32_t& v) {
  v = static_cast<int32_t>(u.pop_uint32());
  return u;
}
inline unpacker& operator>>(unpacker& u, uint64_t& v) {
  v = u.pop_uint64();
  return u;
}
inline unpacker& operator>>(unpacker& u, int64_t& v) {
  v = static_cast<int64_t>(u.pop_uint64());
  return u;
}
inline unpacker& operator>>(unpacker& u, std::string& v) {
  u.pop_string_into(v);
  return u;
}

// Smallest number of wire bytes one element can take; bounds what a count read
// from the wire may reserve.
template <typename T>
struct wire_min_size {
  // Strings and nested vectors take at least their four-byte count. The value only limits a
  // reservation, so a poor estimate costs reallocations, not correctness.
  static constexpr size_t value = std::is_integral<T>::value ? sizeof(T) : 4;
};

template <typename T>
unpacker& operator>>(unpacker& u, std::vector<T>& v) {
  uint32_t count = u.pop_uint32();
  // The count is not yet backed by data. If it claims four billion uint32_t elements but 8 bytes
  // remain, room for 2 is reserved and the third pop throws.
  size_t fits = u.remaining() / wire_min_size<T>::value;
  v.reserve(v.size() + (count < fits ? count : fits));
  // Elements are appended to what v already holds, unlike the string reader, which replaces. After
  // a throw the elements read so far stay in v.
  for (uint32_t i = 0; i < count; ++i) {
    T e{};
    u >> e;
    v.push_back(std::move(e));
  }
  return u;
}

// Derived packets extend marshall and unmarshall; both sides must handle uri first and then the
// fields in the same order.
class packet {
 public:
  explicit packet(uint16_t u = 0) : server_type(0), uri(u) {}
  packet(uint16_t st, uint16_t u) : server_type(st), uri(u) {}
  packet(const packet&) = default;
  packet& operator=(const packet&) = default;
  virtual ~packet() = default;

  // The reader must already stand behind the length word, or the low half of the length would be
  // taken for the uri.
  virtual void unmarshall(unpacker& p) { p >> uri; }
  virtual void marshall(packer& p) const { p << uri; }
  // The virtual marshall writes the fields, then the length is filled in. p should be new or
  // reset, otherwise earlier contents become part of this message.
  virtual void pack(packer& p) const {
    marshall(p);
    p.pack();
  }

  // Not written by the base marshall, so it does not travel with the uri.
  uint16_t server_type;
  uint16_t uri;
};

}  // namespace base
}  // namespace tavro
