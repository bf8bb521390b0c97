/*
 * Checks the growable byte containers and the reader that walks over them. Tests append values to
 * a ByteBuffer, compare the raw bytes, then take the values back through a ByteReader, which keeps
 * its own position and leaves the buffer unchanged. Other cases cover refused reads, limits of the
 * varint format, and when capacity grows or is reused.
 */
#include "system_wrappers/interface/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TavroRTC {
namespace {

// Copies the bytes out, so the result stays valid when a later append moves the buffer's storage.
std::vector<uint8_t> Unread(const ByteBuffer& buffer) {
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length());
}

TEST(ByteBuffer, AppendsInEitherByteOrderAndReadsBack) {
  for (ByteBuffer::ByteOrder order : {ByteBuffer::ORDER_NETWORK, ByteBuffer::ORDER_HOST}) {
    ByteBuffer buffer(order);
    buffer.AppendUInt8(0x01);
    buffer.AppendUInt16(0x0203);
    buffer.AppendUInt24(0xFF040506);  // only the low three bytes
    buffer.AppendUInt32(0x0708090A);
    buffer.AppendUInt64(0x0B0C0D0E0F101112ull);
    const std::vector<uint8_t> bytes = Unread(buffer);
    ASSERT_EQ(bytes.size(), 18u);
    if (order == ByteBuffer::ORDER_NETWORK) {
      EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                              16, 17, 18}));
    } else {
      // Each field is reversed on its own while the fields keep their order; the expected bytes
      // are those of a little-endian host.
      EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 3, 2, 6, 5, 4, 10, 9, 8, 7, 18, 17, 16, 15, 14,
                                              13, 12, 11}));
    }

    // No byte order is passed here: the reader has to take it from the buffer, or the host-order
    // round would read back swapped values.
    ByteReader reader(buffer);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u24 = 0, u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(reader.TakeUInt8(&u8));
    ASSERT_TRUE(reader.TakeUInt16(&u16));
    ASSERT_TRUE(reader.TakeUInt24(&u24));
    ASSERT_TRUE(reader.TakeUInt32(&u32));
    ASSERT_TRUE(reader.TakeUInt64(&u64));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(u24, 0x040506u);
    EXPECT_EQ(u32, 0x0708090Au);
    EXPECT_EQ(u64, 0x0B0C0D0E0F101112ull);
    EXPECT_FALSE(reader.TakeUInt8(&u8));
  }
}

// A varint stores seven bits per byte, lowest group first, with the top bit set while more bytes
// follow. 300 is 10 0101100 in binary, giving 0xAC and 0x02. All 64 bits set need ten bytes, the
// last holding the single remaining bit. The string adds its three characters with no length or
// zero byte.
TEST(ByteBuffer, VarintsAndStrings) {
  ByteBuffer buffer;
  buffer.AppendVarint(0);
  buffer.AppendVarint(300);
  buffer.AppendVarint(~0ull);
  buffer.AppendString("abc");
  const std::vector<uint8_t> bytes = Unread(buffer);
  ASSERT_EQ(bytes.size(), 1u + 2u + 10u + 3u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xAC);
  EXPECT_EQ(bytes[2], 0x02);
  EXPECT_EQ(bytes[12], 0x01);

  ByteReader reader(buffer);
  uint64_t value = 7;
  ASSERT_TRUE(reader.TakeVarint(&value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(reader.TakeVarint(&value));
  EXPECT_EQ(value, 300u);
  ASSERT_TRUE(reader.TakeVarint(&value));
  EXPECT_EQ(value, ~0ull);
  std::string text = ">";
  // The refused read must leave the ">" alone; the next one appends to it rather than replacing
  // it.
  EXPECT_FALSE(reader.TakeString(&text, 4));
  ASSERT_TRUE(reader.TakeString(&text, 3));
  EXPECT_EQ(text, ">abc");
}

TEST(ByteReader, VarintLimits) {
  // Nine bytes carry empty groups, so the 1 in the tenth is shifted by 9 * 7 = 63 bits, the
  // highest a 64-bit value has.
  const uint8_t ten[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  ByteReader reader(ten, sizeof(ten));
  uint64_t value = 0;
  ASSERT_TRUE(reader.TakeVarint(&value));
  EXPECT_EQ(value, 1ull << 63);

  // The tenth byte still announces another one, more than 64 bits can need.
  const uint8_t endless[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  ByteReader too_long(endless, sizeof(endless));
  EXPECT_FALSE(too_long.TakeVarint(&value));

  // Both bytes have the top bit set, so the data ends in the middle of the number.
  const uint8_t cut[] = {0xFF, 0xFF};
  ByteReader short_reader(cut, sizeof(cut));
  EXPECT_FALSE(short_reader.TakeVarint(&value));
  EXPECT_FALSE(ByteReader(cut, sizeof(cut)).TakeVarint(nullptr));
}

TEST(ByteReader, ShortReadsFailWithoutMoving) {
  const uint8_t bytes[] = {1, 2, 3};
  ByteReader reader(bytes, sizeof(bytes));
  uint32_t u32 = 0;
  EXPECT_FALSE(reader.TakeUInt32(&u32));
  EXPECT_FALSE(reader.TakeUInt16(nullptr));
  uint8_t out[4] = {};
  EXPECT_FALSE(reader.TakeBytes(nullptr, 1));
  EXPECT_FALSE(reader.TakeBytes(out, 4));
  EXPECT_FALSE(reader.Skip(4));
  // Skipping one byte and then taking exactly two works only if none of the refused calls above
  // moved the position.
  ASSERT_TRUE(reader.Skip(1));
  ASSERT_TRUE(reader.TakeBytes(out, 2));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(reader.Length(), 0u);

  ByteReader text("hi!");
  EXPECT_EQ(text.Length(), 3u);
  Buffer raw(bytes, sizeof(bytes));
  ByteReader over_raw(raw);
  uint16_t u16 = 0;
  ASSERT_TRUE(over_raw.TakeUInt16(&u16));
  EXPECT_EQ(u16, 0x0102);  // network order
}

// 4000 + 200 bytes exceed the initial 4096, so capacity becomes 4096 * 1.5 = 6144. The bytes on
// both sides of the seam, 0x9F and 0xEE, show that the old content survived and the new one
// follows directly.
TEST(ByteBuffer, GrowsByHalfWhenAppendsDoNotFit) {
  ByteBuffer buffer;
  ASSERT_EQ(buffer.Capacity(), 4096u);
  std::vector<uint8_t> block(4000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  buffer.AppendBytes(block.data(), block.size());
  std::vector<uint8_t> more(200, 0xEE);
  buffer.AppendBytes(more.data(), more.size());
  EXPECT_EQ(buffer.Capacity(), 6144u);
  ASSERT_EQ(buffer.Length(), 4200u);
  EXPECT_EQ(buffer.Data()[3999], static_cast<uint8_t>(3999));
  EXPECT_EQ(buffer.Data()[4000], 0xEE);
}

TEST(ByteBuffer, ReadBytesAreReclaimedBeforeGrowing) {
  std::vector<uint8_t> initial(100, 0x11);
  ByteBuffer buffer(initial.data(), initial.size());
  ASSERT_EQ(buffer.Capacity(), 100u);
  {
    ByteReader reader(buffer);
    ASSERT_TRUE(reader.Skip(90));
  }
  // Reading through a ByteReader leaves the buffer's own read position; compact by hand.
  buffer.Compact(10);
  EXPECT_EQ(buffer.Length(), 10u);
  EXPECT_EQ(buffer.Capacity(), 100u);
  std::vector<uint8_t> more(90, 0x22);
  // Ten bytes are left after compacting, so 90 more fill the capacity of 100 exactly and no growth
  // is due.
  buffer.AppendBytes(more.data(), more.size());
  EXPECT_EQ(buffer.Capacity(), 100u);
  EXPECT_EQ(buffer.Length(), 100u);

  buffer.Clear();
  EXPECT_EQ(buffer.Length(), 0u);
  // Null data with a size only reserves room: capacity 16, but nothing to read.
  ByteBuffer empty(nullptr, 16);
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.Capacity(), 16u);
}

TEST(Buffer, AccessorsSeeTheContent) {
  Buffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  const uint8_t bytes[] = {9, 8, 7};
  buffer.SetData(bytes, 2);
  buffer.AppendData(bytes + 2, 1);
  ASSERT_EQ(buffer.size(), 3u);
  // Only a lower bound is checked, as a buffer may reserve more than it holds.
  EXPECT_GE(buffer.capacity(), 3u);
  EXPECT_EQ(buffer.data()[2], 7);
  buffer.SetSize(1);
  EXPECT_EQ(buffer.size(), 1u);
}

}  // namespace
}  // namespace TavroRTC
