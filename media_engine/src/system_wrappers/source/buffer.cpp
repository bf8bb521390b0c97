/*
 * Builds and parses binary messages in memory. ByteBuffer appends through Reserve, which makes
 * room by compacting or growing the storage, and encodes integers in its byte order. ByteReader
 * walks from start_ to end_ over bytes it does not own, so they must outlive it. Its fixed-width
 * reads check the remaining length first and leave the position unchanged when they fail. Buffer
 * is a plain resizable array that tracks size and capacity separately.
 */
#include "system_wrappers/interface/buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

ByteBuffer::ByteBuffer() { Construct(nullptr, kDefaultCapacity, ORDER_NETWORK); }

ByteBuffer::ByteBuffer(ByteOrder byte_order) { Construct(nullptr, kDefaultCapacity, byte_order); }

ByteBuffer::ByteBuffer(const uint8_t* bytes, size_t count) {
  Construct(bytes, count, ORDER_NETWORK);
}

ByteBuffer::ByteBuffer(const uint8_t* bytes, size_t count, ByteOrder byte_order) {
  Construct(bytes, count, byte_order);
}

ByteBuffer::~ByteBuffer() = default;

void ByteBuffer::Construct(const uint8_t* bytes, size_t count, ByteOrder byte_order) {
  byte_order_ = byte_order;
  size_ = count;
  start_ = 0;
  end_ = 0;
  bytes_.reset(new uint8_t[size_]);
  // Without bytes, count is just the initial capacity and the buffer starts empty; with bytes it
  // is the length too.
  if (bytes != nullptr) {
    end_ = count;
    if (count > 0) memcpy(bytes_.get(), bytes, count);
  }
}

void ByteBuffer::AppendBytes(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  // Reserve may move or free the storage before the copy, so bytes must not point into this
  // buffer.
  memcpy(Reserve(count), bytes, count);
}

void ByteBuffer::AppendOrdered(uint64_t value, size_t byte_count) {
  uint8_t* out = Reserve(byte_count);
  for (size_t i = 0; i < byte_count; ++i) {
    // For the 3-byte value 0x010203 the shifts run 16, 8, 0 in network order, giving 01 02 03;
    // otherwise they run 0, 8, 16, giving 03 02 01.
    const size_t shift = byte_order_ == ORDER_NETWORK ? 8 * (byte_count - 1 - i) : 8 * i;
    out[i] = static_cast<uint8_t>(value >> shift);
  }
}

void ByteBuffer::AppendUInt8(uint8_t value) { AppendOrdered(value, 1); }
void ByteBuffer::AppendUInt16(uint16_t value) { AppendOrdered(value, 2); }
void ByteBuffer::AppendUInt24(uint32_t value) { AppendOrdered(value & 0xFFFFFF, 3); }
void ByteBuffer::AppendUInt32(uint32_t value) { AppendOrdered(value, 4); }
void ByteBuffer::AppendUInt64(uint64_t value) { AppendOrdered(value, 8); }

void ByteBuffer::AppendVarint(uint64_t value) {
  // Seven bits go out per byte, lowest group first whatever the byte order, and a set top bit
  // means more follow: 300 becomes AC 02.
  while (value >= 0x80) {
    AppendUInt8(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  AppendUInt8(static_cast<uint8_t>(value));
}

void ByteBuffer::AppendString(const std::string& text) {
  AppendBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

uint8_t* ByteBuffer::Reserve(size_t count) {
  // As end_ is at most size_, this also keeps end_ + count below from wrapping.
  TAVRO_CHECK(count <= std::numeric_limits<size_t>::max() - size_);
  if (end_ + count > size_) Compact(Length() + count);
  uint8_t* out = bytes_.get() + end_;
  end_ += count;
  return out;
}

void ByteBuffer::Compact(size_t size) {
  const size_t kept = std::min(Length(), size);
  if (size > size_) {
    // Growing by half spares repeated appends a copy each time: capacity 100 holding 90 bytes,
    // asked for 20 more, goes to 150 and not 110.
    const size_t grown = std::max(size, size_ * 3 / 2);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
    if (kept > 0) memcpy(bigger.get(), bytes_.get() + start_, kept);
    bytes_ = std::move(bigger);
    size_ = grown;
  } else if (kept > 0) {
    // The storage is large enough once the gap before start_ is closed. Source and target may
    // overlap, hence memmove.
    memmove(bytes_.get(), bytes_.get() + start_, kept);
  }
  start_ = 0;
  end_ = kept;
}

void ByteBuffer::Clear() {
  if (size_ > 0) memset(bytes_.get(), 0, size_);
  start_ = 0;
  end_ = 0;
}

ByteReader::ByteReader(const uint8_t* bytes, size_t count)
    : byte_order_(ByteBuffer::ORDER_NETWORK), bytes_(bytes), start_(0), end_(count) {}

ByteReader::ByteReader(const uint8_t* bytes, size_t count, ByteBuffer::ByteOrder byte_order)
    : byte_order_(byte_order), bytes_(bytes), start_(0), end_(count) {}

ByteReader::ByteReader(const char* text)
    : ByteReader(reinterpret_cast<const uint8_t*>(text), text == nullptr ? 0 : strlen(text)) {}

// Views the buffer's storage without copying, so a later append that grows the buffer invalidates
// the reader.
ByteReader::ByteReader(const ByteBuffer& buffer)
    : ByteReader(buffer.Data(), buffer.Length(), buffer.Order()) {}

ByteReader::ByteReader(const Buffer& buffer) : ByteReader(buffer.data(), buffer.size()) {}

bool ByteReader::TakeBytes(uint8_t* destination, size_t count) {
  if (destination == nullptr || count > Length()) return false;
  if (count > 0) memcpy(destination, bytes_ + start_, count);
  start_ += count;
  return true;
}

bool ByteReader::TakeString(std::string* text, size_t count) {
  if (text == nullptr || count > Length()) return false;
  // Adds to what text already holds.
  text->append(reinterpret_cast<const char*>(bytes_ + start_), count);
  start_ += count;
  return true;
}

bool ByteReader::TakeOrdered(uint64_t* value, size_t byte_count) {
  if (value == nullptr || byte_count > Length()) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < byte_count; ++i) {
    const size_t shift = byte_order_ == ByteBuffer::ORDER_NETWORK ? 8 * (byte_count - 1 - i) : 8 * i;
    result |= static_cast<uint64_t>(bytes_[start_ + i]) << shift;
  }
  start_ += byte_count;
  *value = result;
  return true;
}

bool ByteReader::TakeUInt8(uint8_t* value) {
  uint64_t v;
  // value is tested first because TakeOrdered sees just the local v and would advance even with
  // nowhere to store the result.
  if (value == nullptr || !TakeOrdered(&v, 1)) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

bool ByteReader::TakeUInt16(uint16_t* value) {
  uint64_t v;
  if (value == nullptr || !TakeOrdered(&v, 2)) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool ByteReader::TakeUInt24(uint32_t* value) {
  uint64_t v;
  if (value == nullptr || !TakeOrdered(&v, 3)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::TakeUInt32(uint32_t* value) {
  uint64_t v;
  if (value == nullptr || !TakeOrdered(&v, 4)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::TakeUInt64(uint64_t* value) { return TakeOrdered(value, 8); }

bool ByteReader::TakeVarint(uint64_t* value) {
  if (value == nullptr) return false;
  const size_t kMaxBytes = 10;
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    if (start_ >= end_) return false;
    const uint8_t byte = bytes_[start_++];
    // AC 02 decodes as 0x2C + (2 << 7) = 300. The tenth byte is shifted by 63, so just its lowest
    // bit counts.
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  // Reached when ten bytes in a row had the top bit set; start_ stays after the bytes examined.
  return false;
}

bool ByteReader::Skip(size_t count) {
  if (count > Length()) return false;
  start_ += count;
  return true;
}

Buffer::Buffer() : size_(0), capacity_(0) {}

Buffer::Buffer(size_t size) : size_(size), capacity_(size), data_(new uint8_t[size]) {}

Buffer::Buffer(const uint8_t* data, size_t size) : Buffer(size) {
  if (size > 0) memcpy(data_.get(), data, size);
}

Buffer::~Buffer() = default;

const uint8_t* Buffer::data() const {
  TAVRO_CHECK(IsConsistent());
  return data_.get();
}

uint8_t* Buffer::data() {
  TAVRO_CHECK(IsConsistent());
  return data_.get();
}

size_t Buffer::size() const {
  TAVRO_CHECK(IsConsistent());
  return size_;
}

size_t Buffer::capacity() const {
  TAVRO_CHECK(IsConsistent());
  return capacity_;
}

void Buffer::SetData(const uint8_t* data, size_t size) {
  // With size_ at 0, growing has no old contents to copy. The capacity is kept.
  size_ = 0;
  AppendData(data, size);
}

void Buffer::AppendData(const uint8_t* data, size_t size) {
  TAVRO_CHECK(IsConsistent());
  if (size == 0) return;
  // Taken before SetSize changes size_, as the new bytes go here. SetSize may also free the old
  // storage, so data must not point into it.
  const size_t old_size = size_;
  SetSize(old_size + size);
  memcpy(data_.get() + old_size, data, size);
}

// Shrinking keeps the capacity; bytes gained by growing are not initialised.
void Buffer::SetSize(size_t size) {
  EnsureCapacity(size);
  size_ = size;
}

void Buffer::EnsureCapacity(size_t capacity) {
  TAVRO_CHECK(IsConsistent());
  if (capacity <= capacity_) return;
  // Allocates exactly the requested capacity, without the headroom ByteBuffer adds, so reserving
  // the total up front saves copies when appending in pieces.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
  if (size_ > 0) memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

}  // namespace TavroRTC
