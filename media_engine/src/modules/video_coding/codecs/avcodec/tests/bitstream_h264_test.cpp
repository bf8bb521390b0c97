/*
 * Checks the bit-level layer beneath the H.264 parser: reading and writing of fixed-width and
 * Exp-Golomb fields, removal of emulation prevention bytes, and the splitting of a buffer at start
 * codes. FromBits and ToBits translate between a BitstreamH264 and a string of 0 and 1, so that
 * expected codes can be written as text. Reads and writes share one bit_position, which a round
 * trip has to set back to 0 before reading. Convert runs a payload through unit splitting, the
 * search for removable bytes and the copy, in that order. The last tests feed whole buffers to
 * ParserH264 to check which ones it accepts and where it finds units.
 */
#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "h264_builder.h"
#include "modules/video_coding/codecs/avcodec/src/nal_unit_h264.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::Bytes;

// The last byte is filled up with zero bits, so a reader sees a multiple of eight: "010" becomes
// 0x40 with five readable zeros behind the code.
BitstreamH264 FromBits(const std::string& bits) {
  BitstreamH264 bitstream;
  bitstream.data.assign((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') bitstream.data[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return bitstream;
}

// Takes just the bits before bit_position, so zero padding in the last byte does not enter the
// comparison.
std::string ToBits(const BitstreamH264& bitstream) {
  std::string bits;
  for (int64_t i = 0; i < bitstream.bit_position; ++i) {
    bits += (bitstream.data[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  }
  return bits;
}

TEST(VlcH264, ReadsExponentialGolombCodes) {
  struct Case {
    const char* bits;
    int32_t ue;
    int32_t se;
  };
  const Case cases[] = {
      {"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00101", 4, -2},
      {"0001000", 7, 4}, {"000010001", 16, -8},
  };
  for (const Case& c : cases) {
    // The extra 1 behind the code is data that must stay unread; the check of bit_position shows
    // that the read ended exactly at the code's last bit.
    BitstreamH264 ue = FromBits(std::string(c.bits) + "1");
    EXPECT_EQ(VlcH264::ReadUe(&ue), c.ue) << c.bits;
    EXPECT_EQ(ue.bit_position, static_cast<int64_t>(strlen(c.bits))) << c.bits;
    BitstreamH264 se = FromBits(c.bits);
    // Signed codes alternate in sign: an odd code number k means (k + 1) / 2, an even one means -k
    // / 2. So "00100", number 3, gives 2 and "00101", number 4, gives -2.
    EXPECT_EQ(VlcH264::ReadSe(&se), c.se) << c.bits;
  }
  // 31 leading zeros: the largest code, 2^32 - 2, comes out as a negative int32.
  BitstreamH264 largest = FromBits(std::string(31, '0') + "1" + std::string(31, '1'));
  // Since the largest code gives -2, a valid code of up to 31 leading zeros does not collide with
  // -1, the result of a failed read.
  EXPECT_EQ(VlcH264::ReadUe(&largest), -2);
}

TEST(VlcH264, FailedReadsYieldMinusOneWithoutMoving) {
  BitstreamH264 bitstream = FromBits("00000001");  // a code whose info bits are missing
  EXPECT_EQ(VlcH264::ReadUe(&bitstream), -1);
  EXPECT_EQ(bitstream.bit_position, 0);
  EXPECT_EQ(VlcH264::ReadSe(&bitstream), -1);
  // Asks for nine bits where eight exist. The read fails as a whole instead of returning the bits
  // that are there.
  EXPECT_EQ(VlcH264::ReadBits(&bitstream, 9), -1);
  EXPECT_EQ(bitstream.bit_position, 0);
  BitstreamH264 nothing;
  EXPECT_TRUE(VlcH264::ReadFlag(&nothing));  // -1 reads as set
  // Succeeds with the whole byte, 0x01, because the failed reads above left the position at 0. It
  // uses up the data, so the next read of a single bit fails.
  EXPECT_EQ(VlcH264::ReadBits(&bitstream, 8), 1);
  EXPECT_EQ(VlcH264::ReadBits(&bitstream, 1), -1);

  BitstreamH264 zeros = FromBits(std::string(40, '0') + "1");
  EXPECT_EQ(VlcH264::ReadUe(&zeros), -1);  // no 32-bit code has that many zeros
  EXPECT_EQ(zeros.bit_position, 0);
}

TEST(VlcH264, WritesExponentialGolombCodes) {
  const std::pair<int64_t, const char*> unsigned_cases[] = {
      {0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {7, "0001000"}};
  for (const auto& c : unsigned_cases) {
    BitstreamH264 bitstream;
    VlcH264::WriteVlcSymbol(c.first, &bitstream);
    // Besides the bits this checks the length, since ToBits stops where the writer left
    // bit_position.
    EXPECT_EQ(ToBits(bitstream), c.second) << c.first;
  }
  const std::pair<int64_t, const char*> signed_cases[] = {
      {1, "010"}, {-1, "011"}, {2, "00100"}, {0, "1"}};
  for (const auto& c : signed_cases) {
    BitstreamH264 bitstream;
    VlcH264::WriteSignedVlcSymbol(c.first, &bitstream);
    // A positive v is written as code number 2v - 1, any other as -2v: 2 becomes number 3,
    // "00100", and -1 becomes number 2, "011".
    EXPECT_EQ(ToBits(bitstream), c.second) << c.first;
  }
  // Fields across byte boundaries read back as written.
  BitstreamH264 mixed;
  // Three bits first, so that the 32-bit field starts at bit 3 and spreads over five bytes. The
  // field of width 0 adds nothing, which is why no read below matches it.
  VlcH264::WriteBits(3, 5, &mixed);
  VlcH264::WriteBits(0, 0, &mixed);
  VlcH264::WriteBits(32, 0xDEADBEEF, &mixed);
  // The longest code, 31 zeros and 32 further bits, again starting off a byte boundary.
  VlcH264::WriteVlcSymbol(0xFFFFFFFEll, &mixed);
  VlcH264::WriteSignedVlcSymbol(-300, &mixed);
  // The writer left the position at the end of the data; reading starts from the front again.
  mixed.bit_position = 0;
  EXPECT_EQ(VlcH264::ReadBits(&mixed, 3), 5);
  // The result must be wider than 32 bits signed: 0xDEADBEEF has its top bit set and would
  // otherwise come back negative.
  EXPECT_EQ(VlcH264::ReadBits(&mixed, 32), 0xDEADBEEFll);
  EXPECT_EQ(static_cast<uint32_t>(VlcH264::ReadUe(&mixed)), 0xFFFFFFFEu);
  EXPECT_EQ(VlcH264::ReadSe(&mixed), -300);
}

TEST(VlcH264DeathTest, NegativeValuesAreProgrammingErrors) {
  BitstreamH264 bitstream;
  // The second argument is a pattern searched for in what the dying child process prints to
  // stderr, so the text of the failed check matters here.
  EXPECT_DEATH(VlcH264::WriteBits(4, -1, &bitstream), "value >= 0");
  EXPECT_DEATH(VlcH264::WriteVlcSymbol(-1, &bitstream), "value >= 0");
}

TEST(VlcH264, MoreRbspDataStopsAtTheStopBit) {
  // 1 | 1000 0000: data up to the stop bit of the last byte.
  BitstreamH264 bitstream = FromBits("1010000010000000");
  // The last 1 in the data, at bit 8, is the stop bit. From bit 7 there is still one data bit
  // before it, although that bit is 0.
  bitstream.bit_position = 7;  // before the last byte
  EXPECT_TRUE(VlcH264::MoreRbspData(&bitstream));
  bitstream.bit_position = 8;  // at the stop bit
  EXPECT_FALSE(VlcH264::MoreRbspData(&bitstream));
  BitstreamH264 more = FromBits("1100");  // 1100 0000: a 1 below the position
  more.bit_position = 0;
  EXPECT_TRUE(VlcH264::MoreRbspData(&more));
  more.bit_position = 1;
  EXPECT_FALSE(VlcH264::MoreRbspData(&more));
}

// Emulation prevention of one payload: the converted bytes, or -1.
int Convert(const Bytes& payload, Bytes* converted) {
  // A start code and a header byte of type 6 turn the bare payload into a unit that ReadOneNalu
  // can find. The result -2 marks a failure of that step, to tell it from a refusal by NaluToSodb.
  Bytes unit = {0, 0, 1, 0x06};
  unit.insert(unit.end(), payload.begin(), payload.end());
  NaluSpanH264 span;
  std::vector<ZeroRunH264> runs;
  if (ReadOneNalu(unit.data(), unit.size(), 0, &span, &runs) != 0) return -2;
  std::vector<uint32_t> removed;
  size_t size = 0;
  // This step writes no output: it reports which bytes to drop and how many remain, so the caller
  // can size the buffer before UnescapePayload copies.
  if (NaluToSodb(unit.data() + span.payload, span.end - span.payload, runs, &removed, &size) !=
      0) {
    return -1;
  }
  // Filled with 0xEE so that a byte UnescapePayload fails to write shows up in the comparison.
  converted->assign(size, 0xEE);
  UnescapePayload(unit.data() + span.payload, span.end - span.payload, removed, size,
                  converted->data());
  return 0;
}

TEST(NaluToSodb, EmulationPreventionCases) {
  struct Case {
    Bytes payload;
    int result;
    Bytes converted;
  };
  // Behind two zeros, 03 is dropped if a byte of 00 to 03 follows; 03 before 04, a bare 02 and a
  // third zero before 05 make the payload invalid.
  const Case cases[] = {
      {{0x11, 0x00, 0x00, 0x03, 0x01, 0x80}, 0, {0x11, 0x00, 0x00, 0x01, 0x80}},
      {{0x11, 0x00, 0x00, 0x03, 0x04, 0x80}, -1, {}},
      {{0x11, 0x00, 0x00, 0x02, 0x80}, -1, {}},
      {{0x11, 0x00, 0x00, 0x00, 0x05, 0x80}, -1, {}},
      {{0x11, 0x80, 0x00, 0x00, 0x03}, 0, {0x11, 0x80, 0x00, 0x00, 0x03}},  // final 03 stays
      // The zero count restarts behind a removed 03.
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02, 0x80}, 0, {0x00, 0x00, 0x00, 0x00, 0x02, 0x80}},
      {{0x00, 0x00, 0x03, 0x00, 0x02, 0x80}, 0, {0x00, 0x00, 0x00, 0x02, 0x80}},
      // Trailing zero bytes go, removed 03 or not; the stop bit's byte stays.
      {{0x40, 0x00, 0x00, 0x03, 0x00}, 0, {0x40}},
      // Nothing but zeros: no stop bit to keep.
      {{0x00, 0x00}, -1, {}},
      {{0x00, 0x00, 0x03, 0x00}, -1, {}},
  };
  for (const Case& c : cases) {
    Bytes converted;
    EXPECT_EQ(Convert(c.payload, &converted), c.result)
        << test::HexBytes(c.payload.data(), c.payload.size());
    if (c.result == 0) {
      EXPECT_EQ(converted, c.converted) << test::HexBytes(c.payload.data(), c.payload.size());
    }
  }
}

TEST(ParserH264, StartCodesOfThreeAndFourBytes) {
  const Bytes sps = test::SpsNal(test::SpsFields());  // 00 00 00 01 67 ...
  ParserH264 parser;
  EXPECT_EQ(parser.ParseFrame(sps.data(), static_cast<int>(sps.size())), 0);
  ASSERT_NE(parser.sps(0), nullptr);

  const Bytes three(sps.begin() + 1, sps.end());  // 00 00 01 67 ...
  ParserH264 second;
  EXPECT_EQ(second.ParseFrame(three.data(), static_cast<int>(three.size())), 0);
  EXPECT_NE(second.sps(0), nullptr);

  const Bytes two(sps.begin() + 2, sps.end());  // 00 01 67 ...
  ParserH264 third;
  // One zero before the 01 is no start code, so the buffer has content but no unit, which is an
  // error rather than an empty frame.
  EXPECT_EQ(third.ParseFrame(two.data(), static_cast<int>(two.size())), -1);
  EXPECT_EQ(third.sps(0), nullptr);

  // Trailing zero bytes of the buffer are no NAL unit; a buffer of zeros is empty.
  Bytes padded = sps;
  padded.insert(padded.end(), 5, 0);
  EXPECT_EQ(ParserH264().ParseFrame(padded.data(), static_cast<int>(padded.size())), 0);
  const Bytes zeros(8, 0);
  EXPECT_EQ(ParserH264().ParseFrame(zeros.data(), static_cast<int>(zeros.size())), 0);
  EXPECT_EQ(ParserH264().ParseFrame(sps.data(), 0), 0);

  // A set forbidden bit, and a header without payload, are broken.
  Bytes forbidden = sps;
  // Index 4 is the header byte, right behind the four-byte start code; its top bit is the
  // forbidden bit.
  forbidden[4] |= 0x80;
  EXPECT_EQ(ParserH264().ParseFrame(forbidden.data(), static_cast<int>(forbidden.size())), -1);
  // The header 0x67 is followed at once by the next start code, so this unit has a length of one
  // byte.
  const Bytes empty = {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x01};
  EXPECT_EQ(ParserH264().ParseFrame(empty.data(), static_cast<int>(empty.size())), -1);
}

TEST(ParserH264, SplitNalUnitsRecordsEveryUnit) {
  const Bytes unit = test::Concat({test::SpsNal(test::SpsFields()),
                                   {0, 0, 1, 0x68, 0xCE, 0x38, 0x80},
                                   {0, 0, 0, 0, 1, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01}});
  ParserH264 parser;
  ASSERT_EQ(parser.SplitNalUnits(unit.data(), static_cast<int>(unit.size())), 0);
  ASSERT_EQ(parser.nal_count(), 3u);
  EXPECT_EQ(parser.nal_type(0), 7);
  // Offsets point at the header byte, behind the start code.
  EXPECT_EQ(parser.nal_offset(0), 4u);
  EXPECT_EQ(parser.nal_type(1), 8);
  EXPECT_EQ(parser.nal_size(1), 4u);  // zero bytes before a start code are not part of it
  EXPECT_EQ(parser.nal_type(2), 5);
  // The size covers the header and the emulation prevention byte 03: 65 88 00 00 03 01. Offsets
  // and sizes refer to the buffer as received, not to unescaped data.
  EXPECT_EQ(parser.nal_size(2), 6u);
  EXPECT_EQ(unit[parser.nal_offset(2)], 0x65);
}

}  // namespace
}  // namespace TavroRTC
