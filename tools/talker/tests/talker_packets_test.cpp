#include "talker_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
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

// The receive side's ULPFEC receiver: keeps every packet it hands on, by sequence number.
class RecoveredPackets : public TavroRTC::RtpData {
 public:
  int32_t OnPayloadData(const uint8_t*, uint16_t, const TavroRTC::TavroRtcRTPHeader*) override { return 0; }
  bool OnRecovered(const uint8_t* packet, int length) override {
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    ++handedOn[seq];
    packets[seq].assign(packet, packet + length);
    return true;
  }
  std::map<uint16_t, std::vector<uint8_t>> packets;
  std::map<uint16_t, int> handedOn;
};

// With RED/ULPFEC on the standard road every frame is one FEC group, its media first: whichever
// one packet of it is lost, the receiver's ULPFEC decoder hands on every media packet of the
// frame, each once and equal to what was sent inside the RED wrapping.
TEST(VideoPacketizer, UlpfecGroupRepairsAnyOneLostPacketOfItsFrame) {
  struct Case {
    VideoCodec codec;
    bool webInterop;
    uint8_t mediaPayloadType;
  };
  const Case cases[] = {{VideoCodec::kH264, false, 127}, {VideoCodec::kH264, true, 107}, {VideoCodec::kVp8, false, 100}};
  // One packet, a few, and the 48 media packets a group protects at most.
  const size_t sizes[] = {200, 3500, 63000};
  const size_t kMaxMedia = TavroRTC::ForwardErrorCorrection::kMaxMediaPackets;
  std::unique_ptr<TavroRTC::RtpHeaderParser> parser(TavroRTC::RtpHeaderParser::Create());
  for (const Case& c : cases) {
    VideoPacketizerConfig config;
    config.codec = c.codec;
    config.customRoad = false;
    config.webInterop = c.webInterop;
    config.redUlpfec = true;
    VideoPacketizer packetizer(config);
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(c.mediaPayloadType) + " size " + std::to_string(size));
      std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65};
      frame.resize(size);
      for (size_t i = 5; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<rtc::video_packet_t> out;
      ASSERT_EQ(packetizer.Packetize(frame.data(), frame.size(), size != 200, 3000, &out), 0);
      // The descriptor counts media and FEC packets and names the FEC ones.
      const int fec = out[0].desc3;
      ASSERT_GE(fec, 1);
      const size_t media = out.size() - static_cast<size_t>(fec);
      ASSERT_LE(media, kMaxMedia);
      if (size == 63000) {
        EXPECT_EQ(media, kMaxMedia);
      }
      size_t mediaSeen = 0;
      std::vector<TavroRTC::RTPHeader> headers(out.size());
      std::map<uint16_t, std::vector<uint8_t>> sent;  // media packets without their RED wrapping
      for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        const rtc::video_packet_t& p = out[i];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(p.payload.data());
        EXPECT_LE(p.payload.size(), config.maxPayloadLength);
        EXPECT_EQ(p.desc1, out.size());
        EXPECT_EQ(p.desc2, i);
        EXPECT_EQ(p.desc3, fec);
        ASSERT_TRUE(parser->Parse(b, static_cast<int>(p.payload.size()), &headers[i]));
        EXPECT_EQ(headers[i].payloadType, kRedPayloadType);
        const size_t red = headers[i].headerLength;
        const bool isMedia = b[red] != kUlpfecPayloadType;
        mediaSeen += isMedia ? 1 : 0;
        EXPECT_EQ(isMedia, i < media);
        EXPECT_EQ(headers[i].markerBit, isMedia && mediaSeen == media);
        EXPECT_EQ(headers[i].ssrc, packetizer.ssrc());
        if (i > 0) {
          EXPECT_EQ(headers[i].sequenceNumber, static_cast<uint16_t>(headers[i - 1].sequenceNumber + 1));
        }
        if (isMedia) {
          EXPECT_EQ(b[red], c.mediaPayloadType);  // one block, F bit clear
          std::vector<uint8_t> plain(b, b + red);
          plain[1] = static_cast<uint8_t>((plain[1] & 0x80) | b[red]);
          plain.insert(plain.end(), b + red + 1, b + p.payload.size());
          sent[headers[i].sequenceNumber] = plain;
        }
      }
      EXPECT_EQ(mediaSeen, media);
      for (size_t lost = 0; lost < out.size(); ++lost) {
        SCOPED_TRACE("lost " + std::to_string(lost));
        RecoveredPackets recovered;
        std::unique_ptr<TavroRTC::FecReceiver> receiver(TavroRTC::FecReceiver::Create(0, &recovered));
        for (size_t i = 0; i < out.size(); ++i) {
          if (i == lost) continue;
          const rtc::video_packet_t& p = out[i];
          ASSERT_EQ(0, receiver->AddReceivedRedPacket(headers[i], reinterpret_cast<const uint8_t*>(p.payload.data()),
                                                      static_cast<int>(p.payload.size()), kUlpfecPayloadType));
          ASSERT_EQ(0, receiver->ProcessReceivedFec());
        }
        ASSERT_EQ(recovered.packets.size(), sent.size());
        for (const auto& packet : sent) {
          EXPECT_TRUE(recovered.packets[packet.first] == packet.second) << packet.first;
          EXPECT_EQ(recovered.handedOn[packet.first], 1) << packet.first;
        }
      }
    }
  }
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
