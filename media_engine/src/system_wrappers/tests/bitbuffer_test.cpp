/*
 * Checks reading and writing of values that are not aligned to bytes, most significant bit first.
 * Tests spell their input as text of zeros and ones, which Bits packs for a BitBuffer, and BitText
 * turns written bytes back into such text. Many cases then look at the offset or the remaining
 * bits, because a refused read or write must leave the position where it was. The last test joins
 * both sides by reading back what a BitWriter produced.
 */
#include "system_wrappers/interface/bitbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TavroRTC {
namespace {

// Packs a text of '0' and '1' into bytes, padding the last byte with padding_bit.
std::vector<uint8_t> Bits(const std::string& text, int padding_bit = 0) {
  // The size rounds up to whole bytes, and the fill sets the padding. The loop writes zeros as
  // well as ones, so the fill survives only behind the text: "1100010" with padding 0 becomes the
  // single byte 0xC4.
  std::vector<uint8_t> bytes((text.size() + 7) / 8, padding_bit ? 0xFF : 0x00);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if (text[i] == '1') {
      bytes[i / 8] |= mask;
    } else {
      bytes[i / 8] &= static_cast<uint8_t>(~mask);
    }
  }
  return bytes;
}

// The first bit_count bits of bytes as '0' and '1'.
std::string BitText(const std::vector<uint8_t>& bytes, size_t bit_count) {
  std::string text;
  for (size_t i = 0; i < bit_count; ++i) text += (bytes[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return text;
}

// A code is n zeros, a marker 1 and n info bits; marker and info bits read as one number, less 1,
// give the value. "00100" is 4 - 1 = 3. Nine zeros followed by ten ones give 1023 - 1 = 1022 and
// use 19 of 24 bits, leaving 5.
TEST(BitBuffer, ExponentialGolombCodes) {
  struct Case {
    const char* bits;
    uint32_t value;
    uint64_t bits_left_after;
  };
  // Each code is followed by padding up to the byte end.
  const Case cases[] = {
      {"1", 0, 7},   {"010", 1, 5},       {"011", 2, 5},
      {"00100", 3, 3}, {"0001000", 7, 1}, {"0000000001111111111", 1022, 5},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Bits(c.bits);
    BitBuffer reader(bytes.data(), bytes.size());
    // No case expects 99, so a read that reports success without storing a value is noticed.
    uint32_t value = 99;
    ASSERT_TRUE(reader.ReadExponentialGolomb(&value)) << c.bits;
    EXPECT_EQ(value, c.value) << c.bits;
    EXPECT_EQ(reader.RemainingBits(), c.bits_left_after) << c.bits;
  }
}

TEST(BitBuffer, LargestExponentialGolombAndTooLongCodes) {
  // 31 zeros, the marker and 31 ones: 2^32 - 2.
  const std::vector<uint8_t> largest = Bits(std::string(31, '0') + "1" + std::string(31, '1'));
  BitBuffer reader(largest.data(), largest.size());
  uint32_t value = 0;
  ASSERT_TRUE(reader.ReadExponentialGolomb(&value));
  EXPECT_EQ(value, 0xFFFFFFFEu);

  // 32 zeros have no 32-bit code: the read fails and the position stays.
  const std::vector<uint8_t> zeros = Bits(std::string(32, '0') + "1" + std::string(32, '0'));
  BitBuffer too_long(zeros.data(), zeros.size());
  ASSERT_TRUE(too_long.ConsumeBits(0));
  EXPECT_FALSE(too_long.ReadExponentialGolomb(&value));
  // Offsets of 9 cannot be mistaken for the expected 0, so CurrentOffset must really have stored
  // both.
  size_t byte_offset = 9, bit_offset = 9;
  too_long.CurrentOffset(&byte_offset, &bit_offset);
  EXPECT_EQ(byte_offset, 0u);
  EXPECT_EQ(bit_offset, 0u);

  // A code whose info bits are cut off fails from the middle of a byte just as well.
  // Two bits skipped, then 0001 with its three info bits missing.
  const std::vector<uint8_t> cut = Bits("1100010");
  BitBuffer truncated(cut.data(), cut.size());
  ASSERT_TRUE(truncated.ConsumeBits(2));
  // Behind the two skipped bits lies 000100, padding included: three zeros ask for three info
  // bits, but only two follow the marker. The position must return to bit 2, not to the start of
  // the byte.
  EXPECT_FALSE(truncated.ReadExponentialGolomb(&value));
  truncated.CurrentOffset(&byte_offset, &bit_offset);
  EXPECT_EQ(bit_offset, 2u);
  EXPECT_EQ(truncated.RemainingBits(), 6u);
}

// The signed form maps the unsigned values 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd ones become
// positive, even ones negative or zero. "00101" is unsigned 4 and therefore -2.
TEST(BitBuffer, SignedExponentialGolomb) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = Bits(c.first);
    BitBuffer reader(bytes.data(), bytes.size());
    int32_t value = 99;
    ASSERT_TRUE(reader.ReadSignedExponentialGolomb(&value)) << c.first;
    EXPECT_EQ(value, c.second) << c.first;
  }
}

TEST(BitBuffer, PeekTakeAndConsumeStayWithinTheData) {
  const uint8_t bytes[] = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
  BitBuffer reader(bytes, sizeof(bytes));
  uint32_t value = 0;
  // 33 bits do not fit the 32-bit result, so this is refused although 40 bits are there.
  EXPECT_FALSE(reader.PeekBits(&value, 33));
  EXPECT_FALSE(reader.PeekBits(nullptr, 3));
  ASSERT_TRUE(reader.PeekBits(&value, 12));
  EXPECT_EQ(value, 0xA53u);
  EXPECT_EQ(reader.RemainingBits(), 40u);  // peek does not move

  ASSERT_TRUE(reader.TakeBits(&value, 3));
  EXPECT_EQ(value, 0x5u);  // 101
  ASSERT_TRUE(reader.TakeBits(&value, 9));
  EXPECT_EQ(value, 0x053u);  // 0 0101 0011
  uint8_t byte = 0;
  // Twelve bits are gone, so the byte joins the low half of 0x3C (1100) with the high half of 0xFF
  // (1111).
  ASSERT_TRUE(reader.ReadUInt8(&byte));
  EXPECT_EQ(byte, 0xCF);  // crosses a byte boundary
  ASSERT_TRUE(reader.ConsumeBytes(1));
  // The position is now bit 28 of 40; two bytes need 16 bits and only 12 remain.
  EXPECT_FALSE(reader.ConsumeBytes(2));
  // Exactly the remaining bits can be taken, and nothing is left afterwards.
  ASSERT_TRUE(reader.PeekBits(&value, 12));
  ASSERT_TRUE(reader.TakeBits(&value, 12));
  EXPECT_EQ(value, 0x180u);
  EXPECT_EQ(reader.RemainingBits(), 0u);
  EXPECT_FALSE(reader.ConsumeBits(1));
  EXPECT_FALSE(reader.TakeBits(&value, 1));

  const uint8_t four[] = {0x12, 0x34, 0x56, 0x78};
  BitBuffer words(four, sizeof(four));
  uint16_t half = 0;
  ASSERT_TRUE(words.ReadUInt16(&half));
  EXPECT_EQ(half, 0x1234);
  uint32_t word = 0;
  // Only 16 bits are left after the first half, hence the rewind before the whole word is read.
  EXPECT_FALSE(words.ReadUInt32(&word));
  ASSERT_TRUE(words.Seek(0, 0));
  ASSERT_TRUE(words.ReadUInt32(&word));
  EXPECT_EQ(word, 0x12345678u);
}

// The end itself, byte 2 bit 0, is a valid position with nothing left to read, while one bit
// further is refused. A bit offset must stay within 0 to 7: (0, 8) fails even though that bit
// would lie inside the data.
TEST(BitBuffer, SeekWithinAndPastTheEnd) {
  const uint8_t bytes[] = {0xF0, 0x0F};
  BitBuffer reader(bytes, sizeof(bytes));
  EXPECT_TRUE(reader.Seek(1, 4));
  uint32_t value = 0;
  ASSERT_TRUE(reader.TakeBits(&value, 4));
  EXPECT_EQ(value, 0xFu);
  EXPECT_FALSE(reader.Seek(2, 1));
  EXPECT_FALSE(reader.Seek(3, 0));
  EXPECT_FALSE(reader.Seek(0, 8));
  EXPECT_TRUE(reader.Seek(2, 0));
  EXPECT_EQ(reader.RemainingBits(), 0u);
}

// Broken preconditions end the process instead of returning false. Each death statement runs in a
// child process, so the test itself goes on. The patterns are regular expressions, which is why
// the parentheses of the expected message are escaped.
TEST(BitBufferDeathTest, MisuseIsFatal) {
  const uint8_t byte = 0;
  EXPECT_DEATH(BitBuffer(&byte, static_cast<size_t>(1) << 33),
               "Check failed: static_cast<uint64_t>\\(byte_count_\\) <= "
               "std::numeric_limits<uint32_t>::max\\(\\)");
  BitBuffer reader(&byte, 1);
  size_t offset = 0;
  EXPECT_DEATH(reader.CurrentOffset(&offset, nullptr), "Check failed: out_bit_offset != NULL");
}

TEST(BitWriter, PutBitsKeepsNeighbouringBits) {
  std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF};
  BitWriter writer(bytes.data(), bytes.size());
  ASSERT_TRUE(writer.ConsumeBits(3));
  ASSERT_TRUE(writer.PutBits(0, 2));          // bits 3..4
  ASSERT_TRUE(writer.PutBits(0x2AA, 10));     // bits 5..14: 1010101010
  EXPECT_EQ(BitText(bytes, 24), "111001010101010111111111");
  // 3 + 2 + 10 bits are used, so 9 of 24 remain. The unchanged text afterwards shows that no part
  // of the refused value was written.
  EXPECT_FALSE(writer.PutBits(0, 10));        // 9 bits left
  EXPECT_EQ(BitText(bytes, 24), "111001010101010111111111");
  // 0x1FE is 111111110: its first bit lands in the last bit of the middle byte, the other eight
  // form 0xFE.
  ASSERT_TRUE(writer.PutBits(0x1FE, 9));
  EXPECT_EQ(writer.RemainingBits(), 0u);
  EXPECT_EQ(bytes[2], 0xFE);

  std::vector<uint8_t> wide(9, 0);
  BitWriter wide_writer(wide.data(), wide.size());
  ASSERT_TRUE(wide_writer.PutBits(1, 4));
  // A full 64-bit value behind a 4-bit offset touches nine bytes. Every hex digit moves by half a
  // byte, giving 10 12 34 and so on up to F0, whose low half is not written.
  ASSERT_TRUE(wide_writer.PutBits(0x0123456789ABCDEFull, 64));
  EXPECT_EQ(wide[0], 0x10);
  EXPECT_EQ(wide[1], 0x12);
  EXPECT_EQ(wide[8], 0xF0);
}

TEST(BitWriter, ExponentialGolombRoundTrip) {
  std::vector<uint8_t> bytes(64, 0);
  BitWriter writer(bytes.data(), bytes.size());
  ASSERT_TRUE(writer.PutExponentialGolomb(0));
  ASSERT_TRUE(writer.PutExponentialGolomb(4));
  EXPECT_EQ(BitText(bytes, 6), "100101");
  // The writer encodes value + 1, here 2^32, which needs 33 bits. The refusal must not move the
  // position, or the values read back below would be out of step.
  EXPECT_FALSE(writer.PutExponentialGolomb(0xFFFFFFFFu));

  // 3, 7, 255 and 65535 are each the first value of a longer code, since value + 1 is a power of
  // two; the last one is the largest encodable value.
  const uint32_t values[] = {1, 2, 3, 7, 8, 255, 65535, 0x12345678, 0xFFFFFFFEu};
  for (uint32_t v : values) ASSERT_TRUE(writer.PutExponentialGolomb(v)) << v;
  BitBuffer reader(bytes.data(), bytes.size());
  uint32_t value = 0;
  ASSERT_TRUE(reader.ReadExponentialGolomb(&value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(reader.ReadExponentialGolomb(&value));
  EXPECT_EQ(value, 4u);
  for (uint32_t v : values) {
    ASSERT_TRUE(reader.ReadExponentialGolomb(&value));
    EXPECT_EQ(value, v);
  }

  // A code that does not fit is refused whole.
  uint8_t one = 0;
  BitWriter small(&one, 1);
  // 15 + 1 is 10000 in binary, five bits behind four zeros, one more than the byte holds.
  EXPECT_FALSE(small.PutExponentialGolomb(15));  // 9 bits
  EXPECT_EQ(small.RemainingBits(), 8u);
}

}  // namespace
}  // namespace TavroRTC
