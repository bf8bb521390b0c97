// The packet record's derivations and the session: bounds, completeness, H.264 byte-stream
// writing with aggregation packets, and what making a frame decodable drops.
#include "modules/video_coding/main/source/session_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "h264_packets_testing.h"

namespace TavroRTC {
namespace test {
namespace {

const FrameData kSessionNoLoss = {0, 0.0f};

TEST(VCMPacket, DerivesCodecCompletenessAndStartCodeFromTheVideoHeader) {
  struct Case {
    RtpVideoCodecTypes codec;
    uint8_t version;
    bool first;
    bool marker;
    uint8_t whole_unit;
    VideoCodecType want_codec;
    VCMNaluCompleteness want_completeness;
    bool want_start_code;
  };
  const Case cases[] = {
      {kRtpVideoVp8, 0, true, true, 0, kVideoCodecVP8, kNaluComplete, false},
      {kRtpVideoVp8, 0, true, false, 0, kVideoCodecVP8, kNaluStart, false},
      {kRtpVideoVp8, 0, false, true, 0, kVideoCodecVP8, kNaluEnd, false},
      {kRtpVideoVp8, 0, false, false, 0, kVideoCodecVP8, kNaluIncomplete, false},
      {kRtpVideoGeneric, 0, true, false, 0, kVideoCodecUnknown, kNaluComplete, false},
      {kRtpVideoH264, 10, true, false, 0, kVideoCodecH264, kNaluStart, true},
      {kRtpVideoH264, 10, true, true, 0, kVideoCodecH264, kNaluComplete, true},
      {kRtpVideoH264, 10, false, true, 0, kVideoCodecH264, kNaluEnd, false},
      {kRtpVideoH264, 10, false, false, 0, kVideoCodecH264, kNaluIncomplete, false},
      {kRtpVideoH264, 9, false, false, 1, kVideoCodecH264, kNaluComplete, false},
      {kRtpVideoH264, 9, true, false, 0, kVideoCodecH264, kNaluStart, false},
      {kRtpVideoH264, 9, false, true, 0, kVideoCodecH264, kNaluEnd, false},
  };
  for (const Case& c : cases) {
    TavroRtcRTPHeader header;
    header.type.Video.codec = c.codec;
    header.type.Video.isFirstPacket = c.first;
    header.header.markerBit = c.marker;
    header.formatVersion = c.version;
    header.type.Video.codecHeader.H264.wholeUnit = c.whole_unit;
    header.header.extension.videoRotation = 1;
    const uint8_t payload[4] = {1, 2, 3, 4};
    const VCMPacket packet(payload, 4, header, 1);
    SCOPED_TRACE(testing::Message() << c.codec << " v" << int(c.version) << " first " << c.first
                                    << " marker " << c.marker);
    EXPECT_EQ(c.want_codec, packet.codec);
    EXPECT_EQ(c.want_completeness, packet.completeNALU);
    EXPECT_EQ(c.want_start_code, packet.insertStartCode);
    EXPECT_EQ(1, packet.streamId);
    EXPECT_EQ(1, packet.videoRotation);
  }
}

class VCMSessionInfoTest : public ::testing::Test {
 protected:
  VCMSessionInfoTest() : buffer_(4096, 0xEE) {}

  int32_t Insert(const TestPacket& packet, VCMDecodeErrorMode mode = kNoErrors,
                 FrameData data = kSessionNoLoss) {
    return session_.InsertPacket(packet.ToVcmPacket(), buffer_.data(), mode, data);
  }

  // A legacy (format 9) packet of one frame.
  static TestPacket Legacy(uint16_t seq, bool first, bool marker, int engine_flag = 1) {
    TestPacket packet = SingleUnitPacket(seq, 3000, kVideoFrameDelta, 0, 10, first, marker);
    packet.header.formatVersion = 9;
    packet.header.engineFlag = engine_flag;
    return packet;
  }

  VCMSessionInfo session_;
  std::vector<uint8_t> buffer_;
};

TEST_F(VCMSessionInfoTest, PacketsAcrossTheWrapAreCompleteOnlyWithTheEngineFlag) {
  for (int flag : {1, 0}) {
    session_.Reset();
    EXPECT_EQ(10, Insert(Legacy(0, false, false)));
    EXPECT_EQ(10, Insert(Legacy(65534, true, false, flag)));
    EXPECT_EQ(10, Insert(Legacy(1, false, true)));
    EXPECT_FALSE(session_.complete());
    EXPECT_EQ(10, Insert(Legacy(65535, false, false)));
    EXPECT_EQ(flag != 0, session_.complete()) << flag;
    EXPECT_EQ(65534, session_.LowSequenceNumber());
    EXPECT_EQ(1, session_.HighSequenceNumber());
  }
}

TEST_F(VCMSessionInfoTest, RefusesPacketsOutsideTheFrameAndDuplicates) {
  EXPECT_EQ(10, Insert(Legacy(3, true, false)));
  EXPECT_EQ(10, Insert(Legacy(4, false, true)));
  EXPECT_EQ(-3, Insert(Legacy(5, false, false)));
  EXPECT_EQ(-3, Insert(Legacy(2, false, false)));
  EXPECT_EQ(-2, Insert(Legacy(4, false, true)));
  EXPECT_EQ(2, session_.NumPackets());
  EXPECT_EQ(20, session_.SessionLength());
}

// A first packet beyond the known last one is refused and leaves no bound behind: the frame's
// real first packet still completes it.
TEST_F(VCMSessionInfoTest, ARefusedFirstPacketLeavesTheBoundsAsTheyWere) {
  EXPECT_EQ(10, Insert(Legacy(4, false, true)));
  EXPECT_EQ(-3, Insert(Legacy(10, true, false)));
  EXPECT_FALSE(session_.HaveFirstPacket());
  EXPECT_EQ(10, Insert(Legacy(3, true, false)));
  EXPECT_TRUE(session_.HaveFirstPacket());
  EXPECT_TRUE(session_.complete());
  EXPECT_EQ(3, session_.LowSequenceNumber());
}

TEST_F(VCMSessionInfoTest, ReorderedPacketsLandInSequenceOrderInTheBuffer) {
  TestPacket a = SingleUnitPacket(7, 3000, kVideoFrameDelta, 0, 3, true, false);
  TestPacket b = SingleUnitPacket(8, 3000, kVideoFrameDelta, 0, 2, false, false);
  TestPacket c = SingleUnitPacket(9, 3000, kVideoFrameDelta, 0, 2, false, true);
  a.payload = {0x41, 0xA1, 0xA2};
  b.payload = {0xB1, 0xB2};
  c.payload = {0xC1, 0xC2};
  EXPECT_EQ(2, Insert(c));
  EXPECT_EQ(7, Insert(a));  // a start code goes ahead of a unit's first packet
  EXPECT_EQ(2, Insert(b));
  EXPECT_TRUE(session_.complete());
  const std::vector<uint8_t> want = {0, 0, 0, 1, 0x41, 0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2};
  EXPECT_EQ(want, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + want.size()));
}

// An H.264 frame (format above 9) takes a first packet further back than the one it had: a
// complete frame with a gap behind that packet is complete no more, and making it decodable
// drops what follows the gap within its unit.
TEST_F(VCMSessionInfoTest, AnEarlierFirstPacketOpensAGapInACompleteFrame) {
  TestPacket p10 = SingleUnitPacket(10, 3000, kVideoFrameDelta, 0, 5, true, false);
  TestPacket p11 = SingleUnitPacket(11, 3000, kVideoFrameDelta, 0, 5, false, true);
  TestPacket p7 = SingleUnitPacket(7, 3000, kVideoFrameDelta, 0, 5, true, false);
  TestPacket p9 = SingleUnitPacket(9, 3000, kVideoFrameDelta, 0, 5, false, false);
  EXPECT_EQ(9, Insert(p10));
  EXPECT_EQ(5, Insert(p11));
  ASSERT_TRUE(session_.complete());
  EXPECT_EQ(9, Insert(p7));
  EXPECT_FALSE(session_.complete()) << "8 is missing";
  EXPECT_EQ(5, Insert(p9));
  EXPECT_FALSE(session_.complete());
  EXPECT_EQ(7, session_.LowSequenceNumber());
  // 9 continues the unit that 7 starts, after the loss of 8: it goes.
  EXPECT_EQ(5, session_.MakeDecodable());
  EXPECT_EQ(28 - 5, session_.SessionLength());
}

TEST_F(VCMSessionInfoTest, AggregationPacketExpandsToItsUnitsWithStartCodes) {
  TestPacket packet = SingleUnitPacket(1, 3000, kVideoFrameKey, 0);
  packet.header.type.Video.codecHeader.H264.packetizationKind = kH264StapA;
  packet.payload = {0x18, 0x00, 0x05, 0x67, 1, 2, 3, 4, 0x00, 0x07, 0x68, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(20, VCMSessionInfo::PayloadBytesNeeded(packet.ToVcmPacket()));
  EXPECT_EQ(20, Insert(packet));
  const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 1, 2, 3, 4,
                                     0, 0, 0, 1, 0x68, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(want, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 20));
  EXPECT_EQ(0xEE, buffer_[20]) << "nothing written past the expanded units";
}

TEST_F(VCMSessionInfoTest, MakeDecodableDropsAFirstUnitWithoutItsStartAndUnitsAfterALoss) {
  // Unit A: 10 (middle, start lost), 11 (end). Unit B: 12 (start), 14 (end, 13 lost). Unit C: 15.
  TestPacket p10 = SingleUnitPacket(10, 3000, kVideoFrameDelta, 0, 5, false, false);
  TestPacket p11 = SingleUnitPacket(11, 3000, kVideoFrameDelta, 0, 5, false, false);
  TestPacket p12 = SingleUnitPacket(12, 3000, kVideoFrameDelta, 0, 5, true, false);
  TestPacket p14 = SingleUnitPacket(14, 3000, kVideoFrameDelta, 0, 5, false, false);
  TestPacket p15 = SingleUnitPacket(15, 3000, kVideoFrameDelta, 0, 6, true, true);
  for (TestPacket* p : {&p10, &p11, &p12, &p14, &p15}) p->header.formatVersion = 9;
  p11.header.type.Video.codecHeader.H264.wholeUnit = 0;
  // Legacy packets: the end of a unit is marked by the next unit's start here.
  EXPECT_GT(Insert(p10), 0);
  EXPECT_GT(Insert(p11), 0);
  EXPECT_GT(Insert(p12), 0);
  EXPECT_GT(Insert(p14), 0);
  EXPECT_GT(Insert(p15), 0);
  const int before = session_.SessionLength();
  EXPECT_EQ(26, before);
  // 10 and 11 (no start), then 14 (after the loss of 13, not a start).
  EXPECT_EQ(15, session_.MakeDecodable());
  EXPECT_EQ(11, session_.SessionLength());
  // What stays lies at the start of the buffer: unit B's start, then unit C.
  EXPECT_EQ(0x41, buffer_[0]);
  EXPECT_EQ(0x41, buffer_[5]);
}

TEST_F(VCMSessionInfoTest, SelectiveModeMakesAFrameDecodableByItsShare) {
  struct Case {
    int packets;
    bool decodable;
  };
  // RTT 150 ms, 10 packets per frame on average: a share in (0.2, 0.8] waits.
  for (const Case& c : {Case{9, true}, Case{5, false}, Case{1, true}}) {
    session_.Reset();
    // The first packet arrives last: until then nothing is judged.
    for (int i = c.packets - 1; i >= 0; --i) {
      Insert(SingleUnitPacket(static_cast<uint16_t>(100 + i), 3000, kVideoFrameDelta, 0, 10, i == 0,
                              false),
             kSelectiveErrors, FrameData{150, 10.0f});
      if (i > 0) EXPECT_FALSE(session_.decodable());
    }
    EXPECT_EQ(c.decodable, session_.decodable()) << c.packets;
  }
  session_.Reset();
  Insert(SingleUnitPacket(100, 3000, kVideoFrameDelta, 0, 10, true, false), kSelectiveErrors,
         FrameData{50, 10.0f});
  EXPECT_FALSE(session_.decodable()) << "low RTT: retransmissions will come";
}

TEST_F(VCMSessionInfoTest, EmptyPacketsSetTheBoundsOfAFrameWithoutMedia) {
  TestPacket empty = SingleUnitPacket(10, 3000, kFrameEmpty, 0, 0);
  EXPECT_EQ(0, Insert(empty));
  empty.header.header.sequenceNumber = 12;
  EXPECT_EQ(0, Insert(empty));
  EXPECT_EQ(10, session_.LowSequenceNumber());
  EXPECT_EQ(12, session_.HighSequenceNumber());
  EXPECT_EQ(0, session_.NumPackets());
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
