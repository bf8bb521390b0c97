// Byte-oriented buffers: a growable owning buffer that is written at its end and read
// at its front, a non-owning bounds-checked reader, and a raw owning buffer whose
// accessors check its own consistency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace TavroRTC {

class Buffer;

class ByteBuffer {
 public:
  enum ByteOrder {
    ORDER_NETWORK = 0,  // big-endian
    ORDER_HOST = 1,     // little-endian
  };
  static const size_t kDefaultCapacity = 4096;

  ByteBuffer();
  explicit ByteBuffer(ByteOrder byte_order);
  // Capacity count; the bytes are copied and become the data to read. A null pointer
  // gives an empty buffer of that capacity.
  ByteBuffer(const uint8_t* bytes, size_t count);
  ByteBuffer(const uint8_t* bytes, size_t count, ByteOrder byte_order);
  ~ByteBuffer();

  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // The bytes not yet read.
  const uint8_t* Data() const { return bytes_.get() + start_; }
  size_t Length() const { return end_ - start_; }
  size_t Capacity() const { return size_; }
  ByteOrder Order() const { return byte_order_; }

  void AppendBytes(const uint8_t* bytes, size_t count);
  void AppendUInt8(uint8_t value);
  void AppendUInt16(uint16_t value);
  void AppendUInt24(uint32_t value);  // the low three bytes
  void AppendUInt32(uint32_t value);
  void AppendUInt64(uint64_t value);
  // 7 bits per byte, least significant group first, 0x80 on every byte but the last.
  void AppendVarint(uint64_t value);
  // The text's bytes: no terminator, no length.
  void AppendString(const std::string& text);

  // Room for count bytes at the end: returns where to write them and counts them as
  // written. Compacts or grows the storage first when they do not fit.
  uint8_t* Reserve(size_t count);
  // Keeps at most size bytes of the data not yet read, moved to the front; grows the
  // storage to max(size, capacity * 3 / 2) when size exceeds the capacity.
  void Compact(size_t size);
  // Zeroes the storage and empties the buffer.
  void Clear();

 private:
  void Construct(const uint8_t* bytes, size_t count, ByteOrder byte_order);
  void AppendOrdered(uint64_t value, size_t byte_count);

  ByteOrder byte_order_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;   // capacity
  size_t start_;  // read position
  size_t end_;    // write position
};

// Reads bytes from memory that someone else owns; every read checks the bytes left.
class ByteReader {
 public:
  ByteReader(const uint8_t* bytes, size_t count);
  ByteReader(const uint8_t* bytes, size_t count, ByteBuffer::ByteOrder byte_order);
  // Over a zero-terminated text, without its terminator.
  explicit ByteReader(const char* text);
  // Over the bytes of buffer not yet read, in its byte order.
  explicit ByteReader(const ByteBuffer& buffer);
  // Over the bytes of buffer, in network order.
  explicit ByteReader(const Buffer& buffer);

  size_t Length() const { return end_ - start_; }

  bool TakeBytes(uint8_t* destination, size_t count);
  // Appends count bytes to text.
  bool TakeString(std::string* text, size_t count);
  bool TakeUInt8(uint8_t* value);
  bool TakeUInt16(uint16_t* value);
  bool TakeUInt24(uint32_t* value);
  bool TakeUInt32(uint32_t* value);
  bool TakeUInt64(uint64_t* value);
  // At most 10 bytes; false when the bytes run out or the tenth still continues.
  bool TakeVarint(uint64_t* value);
  bool Skip(size_t count);

 private:
  bool TakeOrdered(uint64_t* value, size_t byte_count);

  ByteBuffer::ByteOrder byte_order_;
  const uint8_t* bytes_;
  size_t start_;
  size_t end_;
};

// An owning raw buffer. Every accessor first checks that the buffer is consistent:
// storage present unless the capacity is 0, and the size within the capacity.
class Buffer {
 public:
  Buffer();
  explicit Buffer(size_t size);
  Buffer(const uint8_t* data, size_t size);
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const uint8_t* data() const;
  uint8_t* data();
  size_t size() const;
  size_t capacity() const;

  // Replaces the content by a copy of size bytes.
  void SetData(const uint8_t* data, size_t size);
  void AppendData(const uint8_t* data, size_t size);
  // Grows the storage when needed; new bytes are not initialised.
  void SetSize(size_t size);
  void EnsureCapacity(size_t capacity);

 private:
  bool IsConsistent() const { return (data_ != nullptr || capacity_ == 0) && capacity_ >= size_; }

  size_t size_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace TavroRTC
