// The bit packer of the split-band payload.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/halc/interface/halc_bits.h"

namespace {

class HALCBits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HALC_bits_init(&bits_), 0); }
  void TearDown() override { HALC_bits_destroy(&bits_); }
  HALC_bits bits_;
};

TEST_F(HALCBits, ThreeBitsWriteOneTerminatedByte) {
  HALC_bits_pack(&bits_, 5, 3);
  uint8_t out[4] = {0};
  EXPECT_EQ(HALC_bits_write(&bits_, out, 4), 1);
  EXPECT_EQ(out[0], 0xAF);  // 101, a 0 terminator bit, four 1 bits
  EXPECT_EQ(bits_.bit_count, 3);
  EXPECT_EQ(bits_.bit_pos, 3);
}

TEST_F(HALCBits, WholeBytesNeedNoTerminator) {
  HALC_bits_pack(&bits_, 0xABC, 12);
  for (uint32_t v : {1u, 2u, 3u, 4u}) HALC_bits_pack(&bits_, v, 5);
  uint8_t out[8];
  ASSERT_EQ(HALC_bits_write(&bits_, out, 8), 4);
  // 1010 1011 1100 | 00001 00010 00011 00100
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xC0);
  EXPECT_EQ(out[2], 0x88);
  EXPECT_EQ(out[3], 0x64);
  EXPECT_EQ(bits_.bit_pos, 0);
  EXPECT_EQ(HALC_bits_write(&bits_, out, 2), 2);  // the maximum is honoured
}

TEST_F(HALCBits, ReadsBackWhatWasPackedAndOverflowIsSticky) {
  HALC_bits_pack(&bits_, 0xABC, 12);
  HALC_bits_pack(&bits_, 0x1F, 5);
  HALC_bits_pack(&bits_, 0x2, 3);
  bits_.byte_pos = bits_.bit_pos = 0;
  EXPECT_EQ(HALC_bits_unpack_unsigned(&bits_, 12), 0xABCu);
  EXPECT_EQ(HALC_bits_unpack_unsigned(&bits_, 4), 0xFu);  // 4 of 8 bits left
  EXPECT_EQ(HALC_bits_unpack_unsigned(&bits_, 5), 0u);    // 4 bits left: overflow
  EXPECT_EQ(bits_.overflow, 1);
  EXPECT_EQ(HALC_bits_unpack_unsigned(&bits_, 1), 0u);    // and every later read is 0
  EXPECT_EQ(HALC_bits_unpack_unsigned(&bits_, 0), 0u);
}

TEST_F(HALCBits, GrowsByHalfAgainPlusSeven) {
  for (int i = 0; i < 1999; i++) HALC_bits_pack(&bits_, 0x5A, 8);
  EXPECT_EQ(bits_.capacity, 2000);
  HALC_bits_pack(&bits_, 0xA5, 8);
  EXPECT_EQ(bits_.capacity, 3007);
  std::vector<uint8_t> out(2000);
  ASSERT_EQ(HALC_bits_write(&bits_, out.data(), 2000), 2000);
  EXPECT_EQ(out[1998], 0x5A);
  EXPECT_EQ(out[1999], 0xA5);
}

TEST(HALCBitsBorrowed, BufferNotOwnedDropsBitsAndTerminates) {
  uint8_t store[2] = {0, 0};
  HALC_bits bits = {store, 0, 0, 0, 0, 0, 2};
  HALC_bits_pack(&bits, 0xFF, 8);
  HALC_bits_pack(&bits, 0xFF, 8);  // would reach the end of the borrowed buffer: dropped
  EXPECT_EQ(bits.bit_count, 8);
  HALC_bits_pack(&bits, 0x3, 7);   // fits
  EXPECT_EQ(bits.bit_count, 15);
  uint8_t out[2];
  // The terminator bit has no room either: writing stops padding instead of looping.
  EXPECT_EQ(HALC_bits_write(&bits, out, 2), 2);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x06);
}

}  // namespace
