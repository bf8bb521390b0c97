// Bit-level reading and writing over caller-owned bytes, with the exp-Golomb codes of
// H.264. Running out of data is ordinary (reads return false); only a misuse by the
// caller ends in a fatal check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

// Reads bits most significant first. Does not own its bytes, which must outlive it.
class BitBuffer {
 public:
  // byte_count must fit in 32 bits.
  BitBuffer(const uint8_t* bytes, size_t byte_count);

  uint64_t RemainingBits() const;

  // The next bit_count (at most 32) bits, right-aligned; the position does not move.
  // False for a null value, more than 32 bits or too few bits left.
  bool PeekBits(uint32_t* value, size_t bit_count);
  // PeekBits, then advances by bit_count.
  bool TakeBits(uint32_t* value, size_t bit_count);

  bool ReadUInt8(uint8_t* value);
  bool ReadUInt16(uint16_t* value);
  bool ReadUInt32(uint32_t* value);

  // Advance by whole bytes (the bit offset stays) or by bits; false when too few remain.
  bool ConsumeBytes(size_t byte_count);
  bool ConsumeBits(size_t bit_count);

  // ue(v) and se(v). On failure (more than 31 leading zeros, or too few bits) the
  // position is where it was before the call.
  bool ReadExponentialGolomb(uint32_t* value);
  bool ReadSignedExponentialGolomb(int32_t* value);

  // Both pointers are required.
  void CurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset);
  // False when the position lies beyond the data; the position then stays.
  bool Seek(size_t byte_offset, size_t bit_offset);

 protected:
  const uint8_t* const bytes_;
  const size_t byte_count_;
  size_t byte_offset_;
  size_t bit_offset_;  // 0..7, counted from the most significant bit of a byte
};

// Writes bits most significant first over caller-owned writable bytes; bits of a partly
// written byte that lie outside a write keep their value.
class BitWriter : public BitBuffer {
 public:
  BitWriter(uint8_t* bytes, size_t byte_count);

  // Writes the low bit_count bits of value; false (nothing written) when they do not fit.
  bool PutBits(uint64_t value, size_t bit_count);
  bool PutUInt8(uint8_t value) { return PutBits(value, 8); }
  bool PutUInt16(uint16_t value) { return PutBits(value, 16); }
  bool PutUInt32(uint32_t value) { return PutBits(value, 32); }

  // ue(v); 0xFFFFFFFF has no 32-bit code and is refused.
  bool PutExponentialGolomb(uint32_t value);

 private:
  uint8_t* const writable_bytes_;
};

}  // namespace TavroRTC
