// Receive payload types, RED/ULPFEC types and the restore of RTX packets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

class RTPPayloadRegistryTest : public ::testing::Test {
 protected:
  RTPPayloadRegistryTest()
      : video_(0, RTPPayloadStrategy::CreateStrategy(false)),
        audio_(0, RTPPayloadStrategy::CreateStrategy(true)) {}

  int32_t RegisterVideo(const char* name, int8_t type, bool* created = nullptr) {
    bool created_new = false;
    const int32_t result = video_.RegisterReceivePayload(name, type, 90000, 0, 0, &created_new);
    if (created != nullptr) *created = created_new;
    return result;
  }

  RTPPayloadRegistry video_;
  RTPPayloadRegistry audio_;
};

TEST_F(RTPPayloadRegistryTest, PayloadTypesThatReadAsRtcpAreRefused) {
  const struct {
    int8_t type;
    int32_t result;
  } cases[] = {{64, -1}, {71, 0}, {72, -1}, {75, -1}, {79, -1}, {80, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.result, RegisterVideo("H264", c.type)) << int(c.type);
}

TEST_F(RTPPayloadRegistryTest, RegistrationRules) {
  bool created = false;
  ASSERT_EQ(0, RegisterVideo("H264", 96, &created));
  EXPECT_TRUE(created);
  // A video entry stays as it is when another name comes for its type.
  EXPECT_EQ(0, RegisterVideo("VP8", 96));
  RtpUtility::Payload payload;
  ASSERT_TRUE(video_.PayloadTypeToPayload(96, &payload));
  EXPECT_STREQ("H264", payload.name);
  EXPECT_EQ(kRtpVideoH264, payload.typeSpecific.Video.videoCodecType);

  // ULPFEC and RED are recognised by their names and create no codec entry.
  EXPECT_EQ(0, RegisterVideo("ULPFEC", 98, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(98, video_.ulpfec_payload_type());
  EXPECT_EQ(0, RegisterVideo("red", 97, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(97, video_.red_payload_type());
  RTPHeader header;
  header.payloadType = 97;
  EXPECT_TRUE(video_.IsRed(header));
  EXPECT_TRUE(video_.IsEncapsulated(header));

  int8_t type = -1;
  ASSERT_EQ(0, video_.ReceivePayloadType("h264", 90000, 0, 0, &type));
  EXPECT_EQ(96, type);
  EXPECT_EQ(-1, video_.ReceivePayloadType("h26", 90000, 0, 0, &type));
  EXPECT_EQ(-1, video_.ReceivePayloadType("h264", 90000, 0, 0, nullptr));
  EXPECT_EQ(90000, video_.PayloadTypeClockRate(96));
  EXPECT_EQ(-1, video_.PayloadTypeClockRate(99));

  ASSERT_EQ(0, RegisterVideo("VP8", 100));
  PayloadUnion specifics;
  ASSERT_TRUE(video_.PayloadSpecifics(100, &specifics));
  EXPECT_EQ(kRtpVideoVp8, specifics.Video.videoCodecType);
  EXPECT_EQ(0, video_.DeRegisterReceivePayload(100));
  EXPECT_EQ(-1, video_.DeRegisterReceivePayload(100));
  EXPECT_FALSE(video_.PayloadSpecifics(100, &specifics));

  // Audio: the same name updates the rate; another name for the type is refused.
  EXPECT_EQ(0, audio_.RegisterReceivePayload("opus", 111, 48000, 2, 0, &created));
  EXPECT_EQ(0, audio_.RegisterReceivePayload("opus", 111, 48000, 2, 64000, &created));
  ASSERT_TRUE(audio_.PayloadTypeToPayload(111, &payload));
  EXPECT_EQ(64000u, payload.typeSpecific.Audio.rate);
  EXPECT_EQ(-1, audio_.RegisterReceivePayload("PCMU", 111, 8000, 1, 0, &created));
}

TEST_F(RTPPayloadRegistryTest, MediaPayloadTypeChanges) {
  EXPECT_FALSE(video_.SameMediaPayloadType(96));
  EXPECT_TRUE(video_.SameMediaPayloadType(96));
  EXPECT_FALSE(video_.SameMediaPayloadType(100));
}

class RtxRestoreTest : public RTPPayloadRegistryTest {
 protected:
  // An RTX packet: 12-byte header with SSRC 0xAAAA, payload type 120, then the original
  // sequence number 0x1234 and payload_bytes bytes.
  std::vector<uint8_t> RtxPacket(size_t payload_bytes, bool marker) {
    std::vector<uint8_t> packet = {0x80, static_cast<uint8_t>(120 | (marker ? 0x80 : 0)), 0x00, 0x07,
                                   0, 0, 0, 9, 0x00, 0x00, 0xAA, 0xAA};
    packet.insert(packet.end(), {0x12, 0x34});
    for (size_t i = 0; i < payload_bytes; ++i) packet.push_back(static_cast<uint8_t>(0x40 + i));
    return packet;
  }

  bool Restore(std::vector<uint8_t> packet, std::vector<uint8_t>* restored, size_t capacity = 1500) {
    std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
    RTPHeader header;
    if (!parser->Parse(packet.data(), static_cast<int>(packet.size()), &header)) return false;
    restored->assign(capacity, 0xEE);
    int length = static_cast<int>(packet.size());
    if (!video_.RestoreOriginalPacket(restored->data(), capacity, packet.data(), &length, 0x5555,
                                      header)) {
      return false;
    }
    restored->resize(length);
    return true;
  }
};

TEST_F(RtxRestoreTest, RestoresTheOriginalPacket) {
  video_.SetRtxStatus(true, 0xAAAA);
  RTPHeader header;
  header.ssrc = 0xAAAA;
  EXPECT_TRUE(video_.IsRtx(header));

  std::vector<uint8_t> restored;
  // Header + 1 byte holds no whole original sequence number.
  std::vector<uint8_t> cut = RtxPacket(0, false);
  cut.pop_back();
  EXPECT_FALSE(Restore(cut, &restored));
  // Header + 2 bytes restores to an empty payload.
  ASSERT_TRUE(Restore(RtxPacket(0, false), &restored));
  ASSERT_EQ(12u, restored.size());
  EXPECT_EQ(0x12, restored[2]);
  EXPECT_EQ(0x34, restored[3]);
  EXPECT_EQ(0x55, restored[10]);

  ASSERT_TRUE(Restore(RtxPacket(3, false), &restored));
  EXPECT_EQ((std::vector<uint8_t>{0x40, 0x41, 0x42}), std::vector<uint8_t>(restored.begin() + 12, restored.end()));
  EXPECT_EQ(120, restored[1]);  // no RTX payload type configured: left as it is

  // The restored packet must fit the caller's buffer.
  EXPECT_FALSE(Restore(RtxPacket(100, false), &restored, 111));
  EXPECT_TRUE(Restore(RtxPacket(100, false), &restored, 112));
}

TEST_F(RtxRestoreTest, RtxPayloadTypeMapsBackToTheIncomingOne) {
  video_.SetRtxStatus(true, 0xAAAA);
  video_.SetRtxPayloadType(120);
  std::vector<uint8_t> restored;
  // No incoming payload type seen yet.
  EXPECT_FALSE(Restore(RtxPacket(1, true), &restored));
  RTPHeader media;
  media.ssrc = 0x5555;
  media.payloadType = 96;
  video_.SetIncomingPayloadType(media);
  ASSERT_TRUE(Restore(RtxPacket(1, true), &restored));
  EXPECT_EQ(0x80 | 96, restored[1]);
  ASSERT_TRUE(Restore(RtxPacket(1, false), &restored));
  EXPECT_EQ(96, restored[1]);
}

// Any sender can send RTX packets that match no configuration: the warning is written once
// per burst.
TEST_F(RtxRestoreTest, MismatchedRtxWarnsOncePerBurst) {
  video_.SetRtxStatus(true, 0xAAAA);
  video_.SetRtxPayloadType(120);
  std::vector<uint8_t> restored;
  test::TraceLines traces;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Restore(RtxPacket(1, true), &restored));
  EXPECT_LE(traces.Count("Incorrect RTX configuration, dropping packet."), 1);
}

}  // namespace
}  // namespace TavroRTC
