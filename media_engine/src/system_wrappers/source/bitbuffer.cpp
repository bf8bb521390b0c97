/*
 * Reads bit fields of up to 32 bits and writes fields of up to 64 in a byte array, most
 * significant bit first, along with Exp-Golomb codes. The position is a byte offset plus a bit
 * offset of 0 to 7. Reads go through PeekBits, which leaves the position alone, and then
 * ConsumeBits. The writer shares that position, so reading back what it wrote needs a Seek first.
 * A call that returns false leaves the position where it was.
 */
#include "system_wrappers/interface/bitbuffer.h"

#include <limits>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

// The lowest bit_count bits of byte.
uint8_t LowestBits(uint8_t byte, size_t bit_count) {
  TAVRO_CHECK(bit_count <= 8u);
  return static_cast<uint8_t>(byte & ((1u << bit_count) - 1));
}

// The highest bit_count bits of byte, shifted down so that they are its lowest bits.
uint8_t HighestBits(uint8_t byte, size_t bit_count) {
  TAVRO_CHECK(bit_count <= 8u);
  const size_t shift = 8 - bit_count;
  const uint8_t mask = static_cast<uint8_t>(0xFFu << shift);
  return static_cast<uint8_t>((byte & mask) >> shift);
}

// Replaces source_bit_count bits of target from target_bit_offset on (counted from the
// most significant bit) by the highest source_bit_count bits of source.
uint8_t WritePartialByte(uint8_t source, size_t source_bit_count, uint8_t target,
                         size_t target_bit_offset) {
  TAVRO_CHECK(target_bit_offset < 8);
  TAVRO_CHECK(source_bit_count < 9);
  TAVRO_CHECK(source_bit_count <= (8 - target_bit_offset));
  // Putting the three bits 101 at offset 2 of 11111111 gives a bit_shift of 3, mask 00111000 and
  // value 00101000, so the result is 11101111.
  const size_t bit_shift = 8 - source_bit_count - target_bit_offset;
  const uint8_t mask =
      static_cast<uint8_t>(((0xFFu << (8 - source_bit_count)) & 0xFFu) >> target_bit_offset);
  const uint8_t value = static_cast<uint8_t>(HighestBits(source, source_bit_count) << bit_shift);
  return static_cast<uint8_t>((target & ~mask) | value);
}

// Bits needed to write value (0 needs 0 bits).
size_t CountBits(uint64_t value) {
  size_t bit_count = 0;
  while (value != 0) {
    ++bit_count;
    value >>= 1;
  }
  return bit_count;
}

}  // namespace

BitBuffer::BitBuffer(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(byte_count), byte_offset_(0), bit_offset_(0) {
  // The cap keeps the total number of bits, byte_count * 8, well inside 64 bits.
  TAVRO_CHECK(static_cast<uint64_t>(byte_count_) <= std::numeric_limits<uint32_t>::max());
}

uint64_t BitBuffer::RemainingBits() const {
  // Cannot wrap, because ConsumeBits and Seek allow the end of the array only with bit offset 0.
  return static_cast<uint64_t>(byte_count_ - byte_offset_) * 8 - bit_offset_;
}

bool BitBuffer::PeekBits(uint32_t* value, size_t bit_count) {
  if (value == nullptr || bit_count > 32 || bit_count > RemainingBits()) return false;
  // Has to return before the load below: at the end of the array there is no byte to read.
  if (bit_count == 0) {
    *value = 0;
    return true;
  }
  const uint8_t* bytes = bytes_ + byte_offset_;
  const size_t remaining_in_byte = 8 - bit_offset_;
  uint32_t bits = LowestBits(*bytes++, remaining_in_byte);
  // The field ends inside this byte. At bit offset 3 of 10110101, asking for 3 bits leaves 10101;
  // shifting back to 10101000 puts the wanted 101 on top.
  if (bit_count < remaining_in_byte) {
    *value = HighestBits(static_cast<uint8_t>(bits << bit_offset_), bit_count);
    return true;
  }
  size_t left = bit_count - remaining_in_byte;
  // A 32-bit read at bit offset 3 takes 5 bits, three whole bytes and 3 more bits: five bytes are
  // touched, yet bits does not overflow.
  while (left >= 8) {
    bits = (bits << 8) | *bytes++;
    left -= 8;
  }
  if (left > 0) {
    bits <<= left;
    bits |= HighestBits(*bytes, left);
  }
  *value = bits;
  return true;
}

bool BitBuffer::TakeBits(uint32_t* value, size_t bit_count) {
  return PeekBits(value, bit_count) && ConsumeBits(bit_count);
}

bool BitBuffer::ReadUInt8(uint8_t* value) {
  uint32_t bit_val;
  if (!TakeBits(&bit_val, 8)) return false;
  TAVRO_CHECK(bit_val <= std::numeric_limits<uint8_t>::max());
  *value = static_cast<uint8_t>(bit_val);
  return true;
}

bool BitBuffer::ReadUInt16(uint16_t* value) {
  uint32_t bit_val;
  if (!TakeBits(&bit_val, 16)) return false;
  TAVRO_CHECK(bit_val <= std::numeric_limits<uint16_t>::max());
  *value = static_cast<uint16_t>(bit_val);
  return true;
}

bool BitBuffer::ReadUInt32(uint32_t* value) { return TakeBits(value, 32); }

bool BitBuffer::ConsumeBytes(size_t byte_count) {
  // Dividing avoids the overflow that byte_count * 8 could have. With 13 bits left, one byte can
  // be skipped but not two; the bit offset stays as it is.
  if (byte_count > RemainingBits() / 8) return false;
  byte_offset_ += byte_count;
  return true;
}

bool BitBuffer::ConsumeBits(size_t bit_count) {
  if (bit_count > RemainingBits()) return false;
  // From bit offset 5, consuming 6 bits gives 11: one byte on, bit offset 3. This line needs the
  // old bit offset, so it comes first.
  byte_offset_ += (bit_offset_ + bit_count) / 8;
  bit_offset_ = (bit_offset_ + bit_count) % 8;
  return true;
}

bool BitBuffer::ReadExponentialGolomb(uint32_t* value) {
  const size_t original_byte_offset = byte_offset_;
  const size_t original_bit_offset = bit_offset_;

  // Step over the leading zeros; the code is then the marker 1 and as many info bits,
  // read together as one number that is the value + 1.
  size_t zero_bit_count = 0;
  uint32_t peeked_bit;
  while (PeekBits(&peeked_bit, 1) && peeked_bit == 0) {
    ++zero_bit_count;
    ConsumeBits(1);
  }
  TAVRO_CHECK(!PeekBits(&peeked_bit, 1) || peeked_bit == 1);

  const size_t value_bit_count = zero_bit_count + 1;
  // For 00101 there are two leading zeros, so the three bits 101 are read as 5 and the value is 4.
  // With 32 or more zeros the number would not fit in 32 bits. On failure the position returns to
  // the start of the code and value is left unwritten.
  if (value_bit_count > 32 || !TakeBits(value, value_bit_count)) {
    TAVRO_CHECK(Seek(original_byte_offset, original_bit_offset));
    return false;
  }
  *value -= 1;
  return true;
}

bool BitBuffer::ReadSignedExponentialGolomb(int32_t* value) {
  uint32_t unsigned_val;
  if (!ReadExponentialGolomb(&unsigned_val)) return false;
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2. The largest code, 4294967294, becomes -2147483647, so
  // both branches fit int32_t.
  if ((unsigned_val & 1) == 0) {
    *value = -static_cast<int32_t>(unsigned_val / 2);
  } else {
    *value = static_cast<int32_t>((static_cast<uint64_t>(unsigned_val) + 1) / 2);
  }
  return true;
}

void BitBuffer::CurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) {
  TAVRO_CHECK(out_byte_offset != NULL);
  TAVRO_CHECK(out_bit_offset != NULL);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

bool BitBuffer::Seek(size_t byte_offset, size_t bit_offset) {
  if (byte_offset > byte_count_ || bit_offset > 7 ||
      (byte_offset == byte_count_ && bit_offset > 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

BitWriter::BitWriter(uint8_t* bytes, size_t byte_count)
    : BitBuffer(bytes, byte_count), writable_bytes_(bytes) {}

bool BitWriter::PutBits(uint64_t value, size_t bit_count) {
  if (bit_count > 64 || bit_count > RemainingBits()) return false;
  // Must precede the alignment below, since shifting a 64-bit value by 64 is undefined.
  if (bit_count == 0) return true;
  const size_t total_bits = bit_count;

  // Left-align the bits to write so that the next one is always the top bit.
  value <<= (64 - bit_count);
  uint8_t* bytes = writable_bytes_ + byte_offset_;

  // The rest of the current byte first, then whole bytes, then the head of the last one.
  const size_t remaining_bits_in_current_byte = 8 - bit_offset_;
  size_t bits_in_first_byte =
      bit_count < remaining_bits_in_current_byte ? bit_count : remaining_bits_in_current_byte;
  *bytes = WritePartialByte(static_cast<uint8_t>(value >> 56), bits_in_first_byte, *bytes,
                            bit_offset_);
  // Returns before touching the next byte, which may lie past the end of the array.
  if (bit_count <= remaining_bits_in_current_byte) return ConsumeBits(total_bits);

  value <<= bits_in_first_byte;
  ++bytes;
  bit_count -= bits_in_first_byte;
  while (bit_count >= 8) {
    *bytes++ = static_cast<uint8_t>(value >> 56);
    value <<= 8;
    bit_count -= 8;
  }
  if (bit_count > 0) {
    *bytes = WritePartialByte(static_cast<uint8_t>(value >> 56), bit_count, *bytes, 0);
  }
  return ConsumeBits(total_bits);
}

bool BitWriter::PutExponentialGolomb(uint32_t value) {
  // This value plus 1 needs 33 bits and so a 65-bit code, more than PutBits takes; the next
  // smaller value needs 63.
  if (value == std::numeric_limits<uint32_t>::max()) return false;
  const uint64_t value_to_write = static_cast<uint64_t>(value) + 1;
  // For value 4 the number is 5 (101), 3 bits long, and goes out as the 5-bit field 00101.
  const size_t bit_count = CountBits(value_to_write);
  // bit_count - 1 leading zeros, then the value itself, whose top bit is the marker.
  return PutBits(value_to_write, bit_count * 2 - 1);
}

}  // namespace TavroRTC
