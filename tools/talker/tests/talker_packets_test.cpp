#include "talker_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/vbfec/interface/fec_packet.h"

namespace tavro {
namespace talker {
namespace {

TEST(MakeAudioPacket, OneFrameBehindTheThreeByteHeader) {
  const uint8_t frame[40] = {0xFC, 1, 2};
  rtc::audio_packet_t p = MakeAudioPacket(frame, sizeof(frame), 96000, 7);
  ASSERT_EQ(p.payload.size(), 43u);
  EXPECT_EQ(p.payloadLength, 43);
  EXPECT_EQ(static_cast<uint8_t>(p.payload[2]), 0x10);
  EXPECT_EQ(p.payload.substr(3), std::string(reinterpret_cast<const char*>(frame), sizeof(frame)));
  EXPECT_EQ(p.codec, 122);
  EXPECT_EQ(p.media, 1);
  EXPECT_EQ(p.timestamp, 96000u);
  EXPECT_EQ(p.seq, 7u);
}

// Descriptor and wire framing of each road, for a frame of three full packets.
TEST(VideoPacketizer, DescriptorsAndFramingFollowTheRoad) {
  struct Case {
    VideoCodec codec;
    bool custom;
    bool webInterop;
    uint8_t codecByte;
    uint8_t flags;
    uint8_t version;
    uint8_t payloadType;  // low seven bits of the packet's second byte
  };
  const Case cases[] = {
      {VideoCodec::kH264, true, false, 4, 1, 1, 40},
      {VideoCodec::kVp8, true, false, 3, 1, 1, 36},
      {VideoCodec::kH264, false, false, 2, 9, 1, 127},
      {VideoCodec::kH264, false, true, 2, 9, 10, 107},
      {VideoCodec::kVp8, false, false, 1, 9, 1, 100},
  };
  // An Annex-B-looking frame: SPS, PPS and one large slice.
  std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65};
  frame.resize(3500, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codecByte) * 100 + c.payloadType);
    VideoPacketizerConfig config;
    config.codec = c.codec;
    config.customRoad = c.custom;
    config.webInterop = c.webInterop;
    config.fecLevel = 0;
    config.rotation = 1;
    VideoPacketizer packetizer(config);
    std::vector<rtc::video_packet_t> out;
    ASSERT_EQ(packetizer.Packetize(frame.data(), frame.size(), true, 3000, &out), 0);
    ASSERT_EQ(packetizer.Packetize(frame.data(), frame.size(), false, 6000, &out), 0);
    ASSERT_GE(out.size(), 6u);
    const size_t first = out.size() / 2;
    uint16_t previousRtpSeq = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const rtc::video_packet_t& p = out[i];
      const bool secondFrame = i >= first;
      const size_t index = secondFrame ? i - first : i;
      EXPECT_EQ(p.seq, i);  // the main stream's count runs over frames
      EXPECT_EQ(p.frameNumber, secondFrame ? 1u : 0u);
      EXPECT_EQ(p.frameType, secondFrame ? 1 : 0);
      EXPECT_EQ(p.codec, c.codecByte);
      EXPECT_EQ(p.desc1, first);
      EXPECT_EQ(p.desc2, index);
      EXPECT_EQ(p.desc4, c.flags);
      EXPECT_EQ(p.desc5, c.version);
      EXPECT_EQ(p.streamType, rtc::video_packet_t::VIDEO_STREAM_HIGH);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(p.payload.data());
      EXPECT_EQ(b[1] & 0x7F, c.payloadType);
      const uint16_t rtpSeq = static_cast<uint16_t>((b[2] << 8) | b[3]);
      if (i > 0) EXPECT_EQ(rtpSeq, static_cast<uint16_t>(previousRtpSeq + 1));
      previousRtpSeq = rtpSeq;
      const uint32_t ssrc = (static_cast<uint32_t>(b[8]) << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
      EXPECT_EQ(ssrc, packetizer.ssrc());
      if (c.custom) {
        // Marker on the first packet; the FEC header behind the fixed header is intact.
        EXPECT_EQ(b[0], 0x80);
        EXPECT_EQ((b[1] & 0x80) != 0, index == 0);
        TavroRTC::FecPacketHeader header;
        ASSERT_TRUE(TavroRTC::ParseFecPacketHeader(b, p.payload.size(), &header));
        EXPECT_EQ(header.frame_number, secondFrame ? 1u : 0u);
        EXPECT_EQ(header.media_count, static_cast<int>(first));
        EXPECT_EQ(header.packet_index, static_cast<int>(index));
        EXPECT_EQ(TavroRTC::FecPayloadType(b[1] & 0x7F), c.codec == VideoCodec::kH264 ? 107 : 100);
      } else {
        // Marker on the last packet; the orientation extension with id 4 and one quarter turn.
        EXPECT_EQ(b[0], 0x90);
        EXPECT_EQ((b[1] & 0x80) != 0, index + 1 == first);
        EXPECT_EQ(std::string(p.payload, 12, 8), std::string("\xBE\xDE\x00\x01\x40\x01\x00\x00", 8));
        EXPECT_LE(p.payload.size(), config.maxPayloadLength);
      }
    }
  }
}

TEST(VideoPacketizer, RefusesEmptyAndOversizedFrames) {
  VideoPacketizerConfig config;
  VideoPacketizer packetizer(config);
  std::vector<rtc::video_packet_t> out;
  EXPECT_EQ(packetizer.Packetize(nullptr, 0, true, 0, &out), -1);
  std::vector<uint8_t> huge(256 * 1363, 1);  // more than 255 FEC packets
  EXPECT_EQ(packetizer.Packetize(huge.data(), huge.size(), true, 0, &out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(packetizer.frameNumber(), 0u);
}

TEST(FindNalUnits, SplitsAtThreeAndFourByteStartCodes) {
  const uint8_t bytes[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
  std::vector<NalSpan> units = FindNalUnits(bytes, sizeof(bytes));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].offset, 4u);
  EXPECT_EQ(units[0].length, 3u);
  EXPECT_EQ(units[1].offset, 10u);
  EXPECT_EQ(units[1].length, 2u);
  EXPECT_EQ(units[2].offset, 16u);
  EXPECT_EQ(units[2].length, 4u);
  EXPECT_TRUE(FindNalUnits(bytes, 2).empty());
}

}  // namespace
}  // namespace talker
}  // namespace tavro
