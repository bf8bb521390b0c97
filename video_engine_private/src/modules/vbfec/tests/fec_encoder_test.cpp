// The video FEC packet format as the encoder writes it: split, counts, headers, sequence
// numbers, and parity that restores the frame.
#include "modules/vbfec/interface/fec_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/reed_solomon.h"

namespace TavroRTC {
namespace {

// Drives the FEC encoder through its public calls and checks the packets byte by byte. Seeded
// random frames go into EncodeFrame, which returns the packet total and reports the media count
// through a pointer; GetPacket then copies the packets out by index, media first and parity after
// them. Encoding needs an earlier Init, and an encoder holds one frame at a time, so packets must
// be fetched before the next EncodeFrame. Headers are read back with the parser, and parity is
// proved by feeding the payloads to the Reed-Solomon erasure decoder.
std::vector<uint8_t> RandomFrame(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> frame(size);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
  return frame;
}

// Collects packets 0 to total - 1 of the frame the encoder holds now. The length check is an
// EXPECT because a gtest ASSERT can only be used in a function returning void.
std::vector<std::vector<uint8_t>> Packets(const FecEncoder& encoder, int total) {
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < total; ++i) {
    // GetPacket is given no buffer size, so the buffer must have room for the longest packet; it
    // is cut to the returned length afterwards.
    std::vector<uint8_t> p(kFecMaxPacketLength);
    const int length = encoder.GetPacket(p.data(), i);
    EXPECT_GT(length, kFecHeaderLength);
    p.resize(length);
    packets.push_back(p);
  }
  return packets;
}

TEST(FecEncoder, CountsAndSplitFollowTheRedundancyLevel) {
  struct Case {
    size_t size;
    int level;
    int k, n;
  };
  // Media counts are rounded up to whole groups, one parity packet per group. Seven full packets
  // at level 3 become 3 groups, so 9 smaller media packets and 3 parity. This rounding is why 241
  // packets get no parity at level 9: 13 groups of 20 would need 260 media packets.
  const Case cases[] = {
      {1363, 0, 1, 0},          // one full packet
      {1364, 0, 2, 0},          // one byte more needs a second packet
      {1000, 3, 3, 1},          // one group of three
      {1363 * 7, 3, 9, 3},      // ceil(7 / 3) groups
      {1363 * 10, 1, 10, 10},   // one parity per media packet
      {1363 * 100, 9, 100, 5},  // groups of 20
      {1363 * 255, 0, 255, 0},  // the most a frame can have, no parity at any level
      {1363 * 255, 5, 255, 0},
      {1363 * 241, 9, 241, 0},  // no level fits parity within 255 packets
      {1363 * 254, 1, 254, 0},
      {1363 * 204, 4, 204, 51},  // k + n = 255 exactly
      {1363 * 130, 1, 130, 65},  // level 1 does not fit: groups of two do
  };
  for (const Case& c : cases) {
    FecEncoder encoder;
    ASSERT_EQ(encoder.Init(nullptr), 0);
    const std::vector<uint8_t> frame = RandomFrame(c.size, static_cast<uint32_t>(c.size));
    int32_t k = -1;
    const int total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()), 9000,
                                          &k, 77, c.level);
    ASSERT_EQ(k, c.k) << c.size << " at level " << c.level;
    ASSERT_EQ(total, c.k + c.n) << c.size << " at level " << c.level;
    // Integer division plus one leaves between 1 and k bytes of padding. For 1000 bytes in 3
    // packets the payload is 334, so 1002 bytes are sent and the last 2 are zero.
    const int payload = static_cast<int>(c.size / c.k) + 1;
    const std::vector<std::vector<uint8_t>> packets = Packets(encoder, total);
    std::vector<uint8_t> joined;
    for (int i = 0; i < total; ++i) {
      const std::vector<uint8_t>& p = packets[i];
      ASSERT_EQ(static_cast<int>(p.size()), kFecHeaderLength + payload);
      ASSERT_LE(p.size(), static_cast<size_t>(kFecMaxPacketLength));
      FecPacketHeader h;
      ASSERT_TRUE(ParseFecPacketHeader(p.data(), p.size(), &h));
      EXPECT_EQ(p[0], 0x80);
      // The two values differ only in the top bit, which is set on the first packet of a frame
      // alone.
      EXPECT_EQ(p[1], i == 0 ? 0xA4 : 0x24);
      EXPECT_EQ(h.frame_number, 77u);
      EXPECT_EQ(h.timestamp, 9000u);
      EXPECT_EQ(h.ssrc, encoder.ssrc());
      EXPECT_EQ(h.media_count, c.k);
      EXPECT_EQ(h.parity_count, c.n);
      EXPECT_EQ(h.packet_index, i);
      EXPECT_EQ(p[19], 0);
      // Parity payloads stay out, so the joined bytes can be compared with the frame directly.
      if (i < c.k) joined.insert(joined.end(), p.begin() + kFecHeaderLength, p.end());
    }
    // The media payloads are the frame followed by zeros only.
    ASSERT_GE(joined.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin()));
    for (size_t i = frame.size(); i < joined.size(); ++i) ASSERT_EQ(joined[i], 0) << i;
  }
}

TEST(FecEncoder, ExactMultipleOfTheMediaCountStillGetsPadding) {
  // L = size / k + 1: the frame fills the packets in order and k zero bytes end the last one.
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // The fill is nonzero so that frame bytes can be told from the padding.
  const std::vector<uint8_t> frame(900, 0xEE);
  int32_t k = 0;
  ASSERT_EQ(encoder.EncodeFrame(frame.data(), 900, 0, &k, 1, 3), 4);
  ASSERT_EQ(k, 3);
  std::vector<uint8_t> last(kFecMaxPacketLength);
  // The payload is 900 / 3 + 1 = 301, so packet 2 starts at frame byte 602 and holds the remaining
  // 298 bytes, at 0 to 297, then three zeros.
  ASSERT_EQ(encoder.GetPacket(last.data(), 2), kFecHeaderLength + 301);
  EXPECT_EQ(last[kFecHeaderLength + 297], 0xEE);
  for (int i = 298; i < 301; ++i) EXPECT_EQ(last[kFecHeaderLength + i], 0) << i;
}

TEST(FecEncoder, RefusesWhatCannotBeSent) {
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // One byte more than 255 full packets can carry. The buffer also serves as the source for the
  // short frames below.
  const std::vector<uint8_t> huge(static_cast<size_t>(1363) * 255 + 1, 1);
  // Starts nonzero so that the refusal is seen to write 0.
  int32_t k = 5;
  EXPECT_EQ(encoder.EncodeFrame(huge.data(), static_cast<uint32_t>(huge.size()), 0, &k, 1, 0), 0);
  EXPECT_EQ(k, 0);
  std::vector<uint8_t> out(kFecMaxPacketLength);
  EXPECT_EQ(encoder.GetPacket(out.data(), 0), -1) << "nothing to send";
  EXPECT_EQ(encoder.EncodeFrame(huge.data(), 0, 0, &k, 1, 0), 0) << "empty frame";
  const uint16_t before = encoder.next_sequence_number();
  EXPECT_EQ(encoder.EncodeFrame(huge.data(), 10, 0, &k, 1, 0), 1);
  EXPECT_EQ(encoder.GetPacket(out.data(), 1), -1);
  EXPECT_EQ(encoder.GetPacket(out.data(), -1), -1);
  // No packet has been fetched successfully since the encode, so the number is used up by
  // EncodeFrame and not by GetPacket. The cast keeps the difference right across a wrap: 0 - 65535
  // becomes 1.
  EXPECT_EQ(static_cast<uint16_t>(encoder.next_sequence_number() - before), 1);
  encoder.Release();
  EXPECT_EQ(encoder.EncodeFrame(huge.data(), 10, 0, &k, 1, 0), 0) << "released";
}

TEST(FecEncoder, RefusesRedundancyLevelsOutsideTheTable) {
  // Levels exist from 0 to 9 only: any other is refused with -1 and packs nothing, rather than
  // being read as some other level's protection.
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  const std::vector<uint8_t> frame = RandomFrame(1200, 5);
  int32_t k = 0;
  // Level 9 works in groups of 20, so even this small frame is split into 20 media packets plus 1
  // parity. It also leaves a frame in the encoder for the first refusal below to discard.
  ASSERT_EQ(encoder.EncodeFrame(frame.data(), 1200, 0, &k, 1, 9), 21) << "the last level";
  std::vector<uint8_t> out(kFecMaxPacketLength);
  for (const int32_t level : {10, 12, 255, INT32_MAX, -1, INT32_MIN}) {
    const uint16_t before = encoder.next_sequence_number();
    // Set again on each pass, since the previous refusal left it at 0.
    k = 7;
    EXPECT_EQ(encoder.EncodeFrame(frame.data(), 1200, 0, &k, 2, level), -1) << level;
    EXPECT_EQ(k, 0) << level;
    EXPECT_EQ(encoder.GetPacket(out.data(), 0), -1) << "the previous frame is gone, " << level;
    EXPECT_EQ(encoder.next_sequence_number(), before) << level;
  }
  EXPECT_EQ(encoder.EncodeFrame(frame.data(), 1200, 0, &k, 3, 0), 1) << "a valid level again";
}

TEST(FecEncoder, ConsecutiveFramesCarryConsecutiveSequenceNumbers) {
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // Being 16 bits wide, the expected value wraps from 65535 to 0 just as the header field does.
  uint16_t expected = encoder.next_sequence_number();
  // Sizes grow from 500 to 35600 bytes while the levels cycle through 0 to 9, so the numbering is
  // followed across frames with and without parity.
  for (int f = 0; f < 40; ++f) {
    const std::vector<uint8_t> frame = RandomFrame(500 + f * 900, f);
    int32_t k = 0;
    const int total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                          f * 3000, &k, f, f % 10);
    for (const std::vector<uint8_t>& p : Packets(encoder, total)) {
      FecPacketHeader h;
      ASSERT_TRUE(ParseFecPacketHeader(p.data(), p.size(), &h));
      ASSERT_EQ(h.sequence_number, expected);
      ++expected;
    }
  }
}

TEST(FecEncoder, EncodersMadeTogetherDrawTheirOwnStreamIdentity) {
  FecEncoder a, b;
  ASSERT_EQ(a.Init(nullptr), 0);
  ASSERT_EQ(b.Init(nullptr), 0);
  // Fails only if both values coincide; a match in one of them is tolerated.
  EXPECT_FALSE(a.ssrc() == b.ssrc() && a.next_sequence_number() == b.next_sequence_number());
  EXPECT_NE(a.ssrc(), 0xFFFFFFFFu);
}

TEST(FecEncoder, ParityRestoresAnyLostPacketsUpToTheParityCount) {
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // 12367 bytes need 10 media packets, and level 2 makes groups of two, hence 5 parity packets.
  const std::vector<uint8_t> frame = RandomFrame(1363 * 9 + 100, 5);
  int32_t k = 0;
  const int total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0, &k,
                                        3, 2);
  const int n = total - k;
  ASSERT_EQ(n, 5);
  const std::vector<std::vector<uint8_t>> packets = Packets(encoder, total);
  const int payload = static_cast<int>(packets[0].size()) - kFecHeaderLength;
  // Lose the first n media packets and restore them column by column.
  std::vector<int> erasures;
  for (int i = 0; i < n; ++i) erasures.push_back(i);
  for (int col = 0; col < payload; ++col) {
    // Each column is one codeword: media bytes at the front, parity in the last n places, zeros
    // between. The lost positions also stay zero, and the erasure list tells the decoder which
    // ones to solve for.
    std::vector<uint8_t> codeword(kRsCodewordLength, 0);
    for (int i = n; i < k; ++i) codeword[i] = packets[i][kFecHeaderLength + col];
    for (int j = 0; j < n; ++j) codeword[kRsCodewordLength - n + j] = packets[k + j][kFecHeaderLength + col];
    // With n erasures for n parity bytes the code is at its limit. The decoder repairs the
    // codeword in place, so the restored bytes are read from the same array.
    ASSERT_GE(rs_decode_erasures(codeword.data(), erasures.data(), n, n), 0);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(codeword[i], packets[i][kFecHeaderLength + col]) << "packet " << i << " column " << col;
    }
  }
}

}  // namespace
}  // namespace TavroRTC
