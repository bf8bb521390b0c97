// The VP8 packetiser (one partition, near-equal packets) and the descriptor parse.
#include <gtest/gtest.h>

#include <vector>

#include "modules/rtp_rtcp/source/rtp_format_vp8.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

RTPVideoHeaderVP8 NoFields() {
  RTPVideoHeaderVP8 vp8;
  vp8.InitRTPVideoHeaderVP8();
  return vp8;
}

std::vector<Bytes> Packetize(size_t frame_size, const RTPVideoHeaderVP8& vp8, size_t max_payload) {
  Bytes frame(frame_size);
  for (size_t i = 0; i < frame_size; ++i) frame[i] = static_cast<uint8_t>(i);
  RtpFormatVp8 packetizer(frame.data(), frame.size(), vp8, max_payload);
  std::vector<Bytes> packets;
  Bytes buffer(max_payload);
  size_t bytes = 0;
  bool last = false;
  int remaining = -1;
  while (packetizer.NextPacket(buffer.data(), &bytes, &last, &remaining) >= 0) {
    packets.emplace_back(buffer.begin(), buffer.begin() + bytes);
    EXPECT_EQ(last, remaining == 0);
    if (last) break;
  }
  // Payloads concatenate to the frame.
  Bytes joined;
  const size_t descriptor = packetizer.PayloadDescriptorExtraLength() + 1;
  for (const Bytes& packet : packets) joined.insert(joined.end(), packet.begin() + descriptor, packet.end());
  EXPECT_EQ(frame, joined);
  return packets;
}

TEST(RtpFormatVp8, NearEqualPacketSizes) {
  const struct {
    size_t frame;
    std::vector<size_t> sizes;
  } cases[] = {
      {2500, {833, 834, 833}}, {2000, {667, 667, 666}}, {1000, {500, 500}}, {999, {999}}, {10, {10}}};
  for (const auto& c : cases) {
    // Room 1000: the one-byte descriptor plus 1000 payload bytes.
    const std::vector<Bytes> packets = Packetize(c.frame, NoFields(), 1001);
    ASSERT_EQ(c.sizes.size(), packets.size()) << c.frame;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(c.sizes[i] + 1, packets[i].size()) << c.frame << " packet " << i;
      EXPECT_EQ(i == 0 ? 0x10 : 0x00, packets[i][0]) << "S bit only on the first";
    }
  }
}

TEST(RtpFormatVp8, DescriptorFields) {
  RTPVideoHeaderVP8 vp8 = NoFields();
  vp8.pictureId = 127;
  std::vector<Bytes> packets = Packetize(100, vp8, 1200);
  EXPECT_EQ((Bytes{0x90, 0x80, 0x7F}), Bytes(packets[0].begin(), packets[0].begin() + 3));
  vp8.pictureId = 128;
  packets = Packetize(100, vp8, 1200);
  EXPECT_EQ((Bytes{0x90, 0x80, 0x80, 0x80}), Bytes(packets[0].begin(), packets[0].begin() + 4));

  vp8 = NoFields();
  vp8.keyIdx = 5;
  vp8.nonReference = true;
  packets = Packetize(100, vp8, 1200);
  EXPECT_EQ((Bytes{0xB0, 0x10, 0x05}), Bytes(packets[0].begin(), packets[0].begin() + 3));

  vp8 = NoFields();
  vp8.pictureId = 5000;
  vp8.tl0PicIdx = 0x122;
  vp8.temporalIdx = 2;
  vp8.layerSync = true;
  packets = Packetize(100, vp8, 1200);
  EXPECT_EQ((Bytes{0x90, 0xE0, 0x80 | (5000 >> 8), 5000 & 0xFF, 0x22, 0xA0}),
            Bytes(packets[0].begin(), packets[0].begin() + 6));

  // No room for payload behind the descriptor.
  Bytes frame(10);
  vp8 = NoFields();
  vp8.pictureId = 1;
  RtpFormatVp8 packetizer(frame.data(), frame.size(), vp8, 3);
  Bytes buffer(3);
  size_t bytes = 0;
  bool last = false;
  EXPECT_EQ(-1, packetizer.NextPacket(buffer.data(), &bytes, &last));
}

TEST(ParseVp8PayloadDescriptor, Fields) {
  const Bytes packet = {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60, 0x01, 0x02};
  RtpDepacketizer::ParsedPayload parsed;
  ASSERT_TRUE(ParseVp8PayloadDescriptor(packet.data(), packet.size(), &parsed));
  const RTPVideoHeaderVP8& vp8 = parsed.type.Video.codecHeader.VP8;
  EXPECT_EQ(5, vp8.pictureId);
  EXPECT_EQ(0x22, vp8.tl0PicIdx);
  EXPECT_EQ(1, vp8.temporalIdx);
  EXPECT_TRUE(vp8.layerSync);
  EXPECT_EQ(-1, vp8.keyIdx);
  EXPECT_EQ(2u, parsed.payload_length);
  EXPECT_EQ(kVideoFrameDelta, parsed.frame_type);  // frame tag bit 0 set

  const std::vector<Bytes> refused = {
      {0x19, 0x00},                  // partition id 9
      {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60},  // nothing behind the descriptor
      {0x80, 0x80, 0x85},           // 15-bit picture id cut short
      {0x90, 0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0},  // key frame header shorter than 10 bytes
  };
  for (const Bytes& bad : refused) {
    EXPECT_FALSE(ParseVp8PayloadDescriptor(bad.data(), bad.size(), &parsed)) << bad.size();
  }
  const Bytes key = {0x10, 0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01};
  ASSERT_TRUE(ParseVp8PayloadDescriptor(key.data(), key.size(), &parsed));
  EXPECT_EQ(kVideoFrameKey, parsed.frame_type);
  EXPECT_TRUE(parsed.type.Video.isFirstPacket);
  EXPECT_EQ(640, parsed.type.Video.width);
  EXPECT_EQ(480, parsed.type.Video.height);
}

}  // namespace
}  // namespace TavroRTC
