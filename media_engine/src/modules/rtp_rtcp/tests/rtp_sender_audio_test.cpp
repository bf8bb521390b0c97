// The audio halves of the RTP sender and receiver: telephone events with their timing, comfort
// noise and the marker bit, and the receiver's reading of event payloads.
#include "modules/rtp_rtcp/source/rtp_sender_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtp_receiver_audio.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "rtp_sender_testing.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

// Sends audio frames and telephone events through an RTPSender with a recording transport, then
// checks the captured packets byte by byte. Several tests also pass those packets, or a payload
// built by hand, to an RTPReceiverAudio and check what it reports and forwards. Events are only
// queued by the audio sender; they go out as later audio frames are sent, so the timestamps given
// to SendFrame decide how an event grows and ends. The receiver has to be told of a special
// payload type before it is given packets of that type.
const int8_t kAudioTestPcmuType = 0;
const int8_t kAudioTestCnType = 13;
const int8_t kAudioTestEventType = 106;

class AudioFeedbackRecorder : public RtpAudioFeedback {
 public:
  void OnTelephoneEvent(int32_t /*id*/, uint8_t key, uint16_t duration_ms,
                        uint8_t level) override {
    events.push_back({key, duration_ms, level});
  }
  struct Told {
    uint8_t key;
    uint16_t duration_ms;
    uint8_t level;
  };
  std::vector<Told> events;
};

// Keeps one entry per delivery in three parallel lists, so the same index in each describes the
// same payload. The payload bytes are not kept.
class AudioPayloadCounter : public RtpData {
 public:
  int32_t OnPayloadData(const uint8_t* /*payload*/, uint16_t payload_length,
                        const TavroRtcRTPHeader* header) override {
    lengths.push_back(payload_length);
    frame_types.push_back(header->frameType);
    payload_types.push_back(header->header.payloadType);
    return 0;
  }
  bool OnRecovered(const uint8_t*, int) override { return false; }
  std::vector<uint16_t> lengths;
  std::vector<FrameType> frame_types;
  std::vector<uint8_t> payload_types;
};

class RtpSenderAudioTest : public ::testing::Test {
 protected:
  // The sender is given the addresses of the clock, the transport and the feedback object, so
  // these are declared, and thus built, before it.
  RtpSenderAudioTest()
      : clock_(77000000000LL),
        sender_(0, true, &clock_, &transport_, &feedback_, nullptr, nullptr) {
    EXPECT_EQ(0, sender_.RegisterPayload("PCMU", kAudioTestPcmuType, 8000, 1, 64000));
    EXPECT_EQ(0, sender_.RegisterPayload("CN", kAudioTestCnType, 8000, 1, 0));
    EXPECT_EQ(0, sender_.RegisterPayload("telephone-event", kAudioTestEventType, 8000, 1, 0));
  }
  // The default of 80 bytes is 10 ms of PCMU: one byte per sample at 8000 samples a second.
  // Callers therefore step the timestamp by 80 for each frame.
  int32_t SendFrame(FrameType type, int8_t payload_type, uint32_t timestamp, size_t size = 80) {
    std::vector<uint8_t> data(size, 0x55);
    return sender_.SendOutgoingData(type, payload_type, timestamp, clock_.NowMs(), data.data(),
                                    static_cast<uint32_t>(size), nullptr, nullptr, nullptr, 0, 0);
  }
  static RTPHeader ParseAudio(const std::vector<uint8_t>& packet) {
    std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
    RTPHeader header;
    EXPECT_TRUE(parser->Parse(packet.data(), static_cast<int>(packet.size()), &header));
    return header;
  }

  ManualClock clock_;
  test::CapturingTransport transport_;
  AudioFeedbackRecorder feedback_;
  RTPSender sender_;
};

TEST_F(RtpSenderAudioTest, TheTwentyFirstQueuedEventIsRefused) {
  // No audio frame is sent in between, so nothing leaves the queue, and the 20 entries fill it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, sender_.audio_sender()->SendTelephoneEvent(1, 100, 10));
  EXPECT_EQ(-1, sender_.audio_sender()->SendTelephoneEvent(1, 100, 10));
}

// 10 ms packets (80 samples at 8 kHz) and a 100 ms event: packets with growing durations, then
// three end packets of 800 samples; the receiver reports the key while it lasts.
TEST_F(RtpSenderAudioTest, EventGrowsThenEndsWithThreePacketsAndTheReceiverTracksIt) {
  sender_.audio_sender()->SetAudioPacketSize(80);
  ASSERT_EQ(0, sender_.audio_sender()->SendTelephoneEvent(5, 100, 10));
  // The frame at 1000 starts the event and sends nothing. The next nine carry durations of 80 to
  // 720 samples, and the one at 1800 reaches 800 samples, or 100 ms, and brings the three end
  // packets.
  for (uint32_t i = 0; i <= 10; ++i) {
    ASSERT_EQ(0, SendFrame(kAudioFrameSpeech, kAudioTestPcmuType, 1000 + 80 * i));
    clock_.AdvanceMs(10);
  }
  ASSERT_EQ(1u, feedback_.events.size());
  EXPECT_EQ(5, feedback_.events[0].key);
  EXPECT_EQ(100, feedback_.events[0].duration_ms);

  AudioPayloadCounter data;
  RTPReceiverAudio receiver(0, &data, nullptr);
  receiver.OnNewPayloadTypeCreated("telephone-event", kAudioTestEventType, 8000);
  receiver.SetTelephoneEventForwardToDecoder(true);
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(9u + 3u, sent.size());  // no packet at the event's first timestamp, no audio
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::vector<uint8_t>& p = sent[i].bytes;
    const RTPHeader header = ParseAudio(p);
    // 12 bytes of RTP header and 4 bytes of event.
    ASSERT_EQ(16u, p.size());
    EXPECT_EQ(kAudioTestEventType, header.payloadType);
    // Every packet of an event repeats the timestamp of its start; progress shows only in the
    // duration field.
    EXPECT_EQ(sender_.StartTimestamp() + 1000, header.timestamp);
    EXPECT_FALSE(header.markerBit);
    EXPECT_EQ(5, p[12]);
    const bool end = i >= 9;
    // The top bit marks the end of the event and the low bits hold the level, so the byte changes
    // from 10 to 138.
    EXPECT_EQ(end ? 0x80 | 10 : 10, p[13]) << i;
    EXPECT_EQ(end ? 800 : 80 * (i + 1), p[14] << 8 | p[15]) << i;
    TavroRtcRTPHeader rtp;
    rtp.header = header;
    PayloadUnion specific;
    specific.Audio = {8000, 1, 0};
    EXPECT_EQ(0, receiver.ParseRtp(&rtp, specific, false, p.data() + 12, 4, 0, false));
    // The first end packet already clears the key. The two repeats find nothing to clear and leave
    // it so.
    EXPECT_EQ(!end, receiver.TelephoneEventReported(5)) << i;
  }
  EXPECT_EQ(9u, data.lengths.size());  // forwarded while the tone (15 or less) is reported
  int8_t key = 0;
  EXPECT_TRUE(sender_.audio_sender()->SendTelephoneEventActive(&key));  // ended < 100 ms ago
  EXPECT_EQ(5, key);
  // The end was sent 10 ms before the check above, because the loop steps the clock after its last
  // frame. Another 200 ms take it well past the 100 ms limit.
  clock_.AdvanceMs(200);
  EXPECT_FALSE(sender_.audio_sender()->SendTelephoneEventActive(&key));
  EXPECT_EQ(-1, key);
}

TEST_F(RtpSenderAudioTest, ReceiverRefusesBrokenEventPayloadsAndReadsAtMostTenEvents) {
  AudioPayloadCounter data;
  RTPReceiverAudio receiver(0, &data, nullptr);
  receiver.OnNewPayloadTypeCreated("telephone-event", kAudioTestEventType, 8000);
  TavroRtcRTPHeader rtp;
  rtp.header.payloadType = kAudioTestEventType;
  PayloadUnion specific;
  specific.Audio = {8000, 1, 0};
  std::vector<uint8_t> payload(48, 0);
  // The end bit in each event's second byte stays 0, so every event that is read counts as a key
  // going down.
  for (int e = 0; e < 12; ++e) payload[4 * e] = static_cast<uint8_t>(20 + e);
  // Events are 4 bytes each, so a length of 6 is refused outright.
  EXPECT_EQ(-1, receiver.ParseRtp(&rtp, specific, false, payload.data(), 6, 0, false));
  EXPECT_EQ(0, receiver.ParseRtp(&rtp, specific, false, payload.data(), 48, 0, false));
  // Of keys 20 to 31 only 20 to 29 are reported. The last two events are passed over without
  // turning the result into an error.
  for (int e = 0; e < 12; ++e) EXPECT_EQ(e < 10, receiver.TelephoneEventReported(20 + e)) << e;
  EXPECT_TRUE(data.lengths.empty());  // not forwarded
}

TEST_F(RtpSenderAudioTest, ComfortNoiseNeverSetsTheMarkerAndTheNextSpeechDoes) {
  const struct {
    FrameType type;
    int8_t payload_type;
    bool marker;
  } frames[] = {{kAudioFrameSpeech, kAudioTestPcmuType, true},
                {kAudioFrameSpeech, kAudioTestPcmuType, false},
                {kAudioFrameCN, kAudioTestCnType, false},
                {kAudioFrameCN, kAudioTestCnType, false},
                {kAudioFrameSpeech, kAudioTestPcmuType, true},
                {kAudioFrameSpeech, kAudioTestPcmuType, false}};
  uint32_t timestamp = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(0, SendFrame(f.type, f.payload_type, timestamp, f.type == kAudioFrameCN ? 9 : 80));
    timestamp += 80;
  }
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(6u, sent.size());
  AudioPayloadCounter data;
  RTPReceiverAudio receiver(0, &data, nullptr);
  receiver.OnNewPayloadTypeCreated("cn", kAudioTestCnType, 8000);
  for (size_t i = 0; i < sent.size(); ++i) {
    const RTPHeader header = ParseAudio(sent[i].bytes);
    EXPECT_EQ(frames[i].marker, header.markerBit) << i;
    EXPECT_EQ(frames[i].payload_type, header.payloadType) << i;
    TavroRtcRTPHeader rtp;
    rtp.header = header;
    PayloadUnion specific;
    specific.Audio = {8000, 1, 0};
    // The payload starts at byte 12 because these packets carry no header extension.
    receiver.ParseRtp(&rtp, specific, false, sent[i].bytes.data() + 12,
                      static_cast<uint16_t>(sent[i].bytes.size() - 12), 0, false);
    // The frame type is not filled in before parsing, so the value seen here is the receiver's own
    // finding from the payload type.
    EXPECT_EQ(frames[i].type, data.frame_types.back()) << i;
    EXPECT_EQ(frames[i].type == kAudioFrameCN ? 1 : 0, receiver.AliveState()) << i;
  }
}

TEST_F(RtpSenderAudioTest, InBandComfortNoiseUnderANewPayloadTypeSetsNoMarker) {
  const int8_t kG729Type = 18;
  ASSERT_EQ(0, sender_.RegisterPayload("G729", kG729Type, 8000, 1, 8000));
  const struct {
    FrameType type;
    int8_t payload_type;
    bool marker;
  } frames[] = {{kAudioFrameSpeech, kAudioTestPcmuType, true},
                {kAudioFrameCN, kG729Type, false},
                {kAudioFrameSpeech, kG729Type, true},
                {kAudioFrameSpeech, kG729Type, false}};
  uint32_t timestamp = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(0, SendFrame(f.type, f.payload_type, timestamp));
    timestamp += 80;
  }
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(4u, sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].marker, ParseAudio(sent[i].bytes).markerBit) << i;
  }
}

TEST_F(RtpSenderAudioTest, RedCarriesTwoBlocksAndTheAudioLevel) {
  ASSERT_EQ(0, sender_.audio_sender()->SetRED(127));
  ASSERT_EQ(0, sender_.audio_sender()->SetAudioLevelIndicationStatus(true, 3));
  // The level has 7 bits, so 127 is the highest value and 128 is refused.
  ASSERT_EQ(-1, sender_.audio_sender()->SetAudioLevel(128));
  ASSERT_EQ(0, sender_.audio_sender()->SetAudioLevel(40));
  std::vector<uint8_t> data(30);
  // Each byte equals its own offset, so the first byte of a block in the packet shows which part
  // of the input it came from.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(2);
  // Block 0 is the first 20 bytes and block 1 the 10 bytes after it. In the RED packet block 1
  // travels as the redundant block and block 0 as the primary one.
  fragmentation.fragmentationOffset[0] = 0;
  fragmentation.fragmentationLength[0] = 20;
  fragmentation.fragmentationPlType[0] = kAudioTestPcmuType;
  fragmentation.fragmentationOffset[1] = 20;
  fragmentation.fragmentationLength[1] = 10;
  fragmentation.fragmentationPlType[1] = kAudioTestPcmuType;
  // The first packet carries the marker and so only block 0.
  ASSERT_EQ(0, sender_.SendOutgoingData(kAudioFrameSpeech, kAudioTestPcmuType, 160, 0, data.data(),
                                        30, &fragmentation, nullptr, nullptr, 0, 0));
  ASSERT_EQ(0, sender_.SendOutgoingData(kAudioFrameSpeech, kAudioTestPcmuType, 320, 0, data.data(),
                                        30, &fragmentation, nullptr, nullptr, 0, 0));
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(2u, sent.size());
  const std::vector<uint8_t>& first = sent[0].bytes;
  // RTP header, header extension, one RED header byte and block 0: 41 bytes in all.
  ASSERT_EQ(12u + 8u + 1u + 20u, first.size());
  EXPECT_EQ(0x90, first[0]);  // X bit
  // 0xBEDE marks one-byte extension headers and is followed by a length of one 32-bit word. The
  // element byte holds ID 3 and a length code of 0, meaning one data byte. That byte is the level
  // 40 with the voice bit set, and two zero bytes pad the word.
  EXPECT_EQ((std::vector<uint8_t>{0xBE, 0xDE, 0, 1, 3 << 4, 0x80 | 40, 0, 0}),
            std::vector<uint8_t>(first.begin() + 12, first.begin() + 20));
  const std::vector<uint8_t>& red = sent[1].bytes;
  // The 5 bytes are a 4-byte header for the redundant block and a 1-byte header for the primary
  // one, giving 55 bytes in all.
  ASSERT_EQ(12u + 8u + 5u + 30u, red.size());
  EXPECT_EQ(127, red[1] & 0x7F);
  // The top bit says that another block header follows. The primary header at byte 24 has it
  // clear.
  EXPECT_EQ(0x80 | kAudioTestPcmuType, red[20]);
  // A 14-bit timestamp offset sits above a 10-bit block length. The offset is 320 - 160 = 160, the
  // step from the previous packet, and the length is the 10 bytes of block 1.
  EXPECT_EQ((160u << 10) | 10u, static_cast<uint32_t>(red[21] << 16 | red[22] << 8 | red[23]));
  EXPECT_EQ(kAudioTestPcmuType, red[24]);
  // The data starts at 12 + 8 + 5 = 25, and the 10 bytes of block 1 put block 0 at 35.
  EXPECT_EQ(20, red[25]);  // block 1 first
  EXPECT_EQ(0, red[35]);   // then block 0
}

}  // namespace
}  // namespace TavroRTC
