/*
 * Drives an RTP sender directly and checks the packets it hands to a capturing transport, along
 * with its settings, counters, packet history, NACK answers and padding. The fixture owns a
 * hand-moved clock, the transport and the sender; a test sends frames, copies what was captured,
 * then parses it back or compares it byte for byte with earlier packets. Without a pacer, packets
 * reach the transport inside the send call. With one, the test binds a callback to the sender and
 * steps fake time so that the pacer asks for its packets. Clearing the transport between phases
 * separates first sends from resends.
 */
#include "modules/rtp_rtcp/source/rtp_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/source/rtp_packet_history.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "rtp_sender_testing.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

// Registered by MakeSender under the name "I420"; 96 is the first number of RTP's dynamic payload
// type range.
const int8_t kSenderTestGenericType = 96;

class RtpSenderTest : public ::testing::Test {
 protected:
  // The setup sits in MakeSender because ASSERT_EQ returns from its function and so cannot be used
  // in a constructor. Tests call MakeSender again when they need a pacer or a sender with no past.
  RtpSenderTest() : clock_(123456789000LL) { MakeSender(nullptr); }

  void MakeSender(PacedSender* pacer) {
    // The old sender is destroyed before the new one is built. With the second reset alone, both
    // would exist for a moment on the same clock and transport.
    sender_.reset();
    sender_.reset(new RTPSender(0, false, &clock_, &transport_, nullptr, pacer, nullptr));
    // With the custom codec mode off, a small frame becomes one ordinary RTP packet: 12 header
    // bytes, 1 generic header byte, then the payload.
    sender_->video_sender()->SetCustomCodecMode(false);
    ASSERT_EQ(0, sender_->RegisterPayload("I420", kSenderTestGenericType, 90000, 0, 0));
  }

  // One generic frame of one packet: payload bytes are a pattern of the frame number.
  void SendGenericFrame(uint32_t frame_number, size_t size) {
    std::vector<uint8_t> frame(size);
    // The cast wraps at 256. Frame 3 of 4 bytes is 21, 22, 23, 24, so neighbouring frames differ
    // and a wrong packet shows up in a byte comparison.
    for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(frame_number * 7 + i);
    // 3000 ticks per frame at 90000 Hz is 30 frames a second, close to the 33 ms the clock moves
    // afterwards.
    ASSERT_EQ(0, sender_->SendOutgoingData(kVideoFrameDelta, kSenderTestGenericType,
                                           frame_number * 3000, clock_.NowMs(), frame.data(),
                                           static_cast<uint32_t>(size), nullptr, nullptr, nullptr,
                                           frame_number, 0));
    clock_.AdvanceMs(33);
  }

  // A parser passed in may have header extensions registered; the temporary one made otherwise has
  // none. A failed parse is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, so the caller still gets a header back.
  static RTPHeader Parse(const std::vector<uint8_t>& packet, RtpHeaderParser* parser = nullptr) {
    std::unique_ptr<RtpHeaderParser> own;
    if (parser == nullptr) {
      own.reset(RtpHeaderParser::Create());
      parser = own.get();
    }
    RTPHeader header;
    EXPECT_TRUE(parser->Parse(packet.data(), static_cast<int>(packet.size()), &header));
    return header;
  }

  // The order matters: members are destroyed in reverse, so the sender goes before the clock and
  // transport whose addresses it was given.
  ManualClock clock_;
  test::CapturingTransport transport_;
  std::unique_ptr<RTPSender> sender_;
};

TEST_F(RtpSenderTest, MaxPayloadLengthBounds) {
  const struct {
    uint16_t length;
    int32_t result;
  } cases[] = {{99, -1}, {100, 0}, {1400, 0}, {1401, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, sender_->SetMaxPayloadLength(c.length, 28)) << c.length;
  }
  // Lengths 100 to 1400 are accepted, both ends included. The refused 1401 came last, so reading
  // 1400 here shows that a refused call leaves the earlier value in place.
  EXPECT_EQ(1400, sender_->MaxPayloadLength());
}

TEST_F(RtpSenderTest, HeaderCarriesCsrcsAndExtensionsThatParseBack) {
  const uint32_t csrcs[2] = {0x11111111, 0x22222222};
  sender_->SetCSRCs(csrcs, 2);
  ASSERT_EQ(0, sender_->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1));
  ASSERT_EQ(0, sender_->RegisterExtension(kRtpExtensionVideoRotation, 4));
  ASSERT_EQ(0, sender_->SetRotation(3));
  // The 8 bytes are two CSRCs of 4 each. The last 12 are the extension block: its 4-byte head plus
  // both elements, filled up to a multiple of 4.
  EXPECT_EQ(32, sender_->HeaderLength());  // 12 + 8 + 12
  std::vector<uint8_t> packet(64);
  ASSERT_EQ(32, sender_->BuildRTPheader(packet.data(), 96, true, 900, 0, true, true, 0));
  // Keeps the 32 header bytes and 8 zero bytes behind them as payload.
  packet.resize(40);
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  // A packet carries just the extension numbers, so the parser must be told the same
  // number-to-type pairs as the sender, here 1 and 4.
  parser->RegisterExtension(kRtpExtensionTransmissionTimeOffset, 1);
  parser->RegisterExtension(kRtpExtensionVideoRotation, 4);
  const RTPHeader header = Parse(packet, parser.get());
  EXPECT_EQ(2, header.numCSRCs);
  EXPECT_EQ(0x22222222u, header.arrOfCSRCs[1]);
  EXPECT_EQ(32, header.headerLength);
  EXPECT_TRUE(header.extension.hasTransmissionTimeOffset);
  EXPECT_TRUE(header.extension.hasVideoRotation);
  EXPECT_EQ(3, header.extension.videoRotation);
  EXPECT_TRUE(header.markerBit);
  EXPECT_EQ(sender_->SSRC(), header.ssrc);

  // Only the audio level registered: no block, no X bit.
  sender_->SetCSRCs(csrcs, 0);
  // The CSRC count was just set to 0, so with both extensions gone the header has to shrink from
  // 32 bytes to the fixed 12.
  sender_->DeregisterExtension(kRtpExtensionTransmissionTimeOffset);
  sender_->DeregisterExtension(kRtpExtensionVideoRotation);
  ASSERT_EQ(0, sender_->RegisterExtension(kRtpExtensionAudioLevel, 2));
  ASSERT_EQ(12, sender_->BuildRTPheader(packet.data(), 96, false, 900, 0, true, true, 0));
  // 0x10 is the X bit. The buffer still held the earlier header, which had it set, so this also
  // shows that the first byte is written anew.
  EXPECT_EQ(0, packet[0] & 0x10);
}

TEST_F(RtpSenderTest, TimestampsAndTheTwoSequenceCounters) {
  // Start 1000 plus the frame's 90 gives 1090. The second build says that no timestamp is
  // provided, so its 0 is ignored and the last timestamp moves on by one to 1091.
  sender_->SetStartTimestamp(1000, true);
  sender_->SetSequenceNumber(500);
  uint8_t packet[64];
  sender_->BuildRTPheader(packet, 96, false, 90, 0, true, true, 0);
  EXPECT_EQ(1090u, sender_->Timestamp());
  sender_->BuildRTPheader(packet, 96, false, 0, 0, false, true, 0);
  EXPECT_EQ(1091u, sender_->Timestamp());
  // The sequence number is in bytes 2 and 3, high byte first. The first build used 500 and this
  // one 501, which leaves counter 0 at 502.
  EXPECT_EQ(501, packet[3] + 256 * packet[2]);
  sender_->BuildRTPheader(packet, 96, false, 90, 0, true, true, 1);
  EXPECT_EQ(500, packet[3] + 256 * packet[2]);  // counter 1 started where counter 0 did
  EXPECT_EQ(502, sender_->SequenceNumber());     // counter 0 untouched
  // The call returns the first number of the reserved run and moves that stream's counter past it.
  // Counter 1 gives 501 and goes to 504; counter 0 gives 502 for two numbers and also ends at 504.
  EXPECT_EQ(501, sender_->AllocateSequenceNumbers(3, 1));
  EXPECT_EQ(502, sender_->AllocateSequenceNumbers(2, 0));
  EXPECT_EQ(504, sender_->SequenceNumber());
}

TEST_F(RtpSenderTest, HistoryRefusesOversizePacketsAndGivesAPacketOnce) {
  RTPPacketHistory history(&clock_);
  history.SetStorePacketsStatus(true, 10);
  std::vector<uint8_t> packet(1373, 0);
  packet[0] = 0x80;
  // The history finds the number in the packet itself: it is never passed as an argument, yet the
  // packet is later looked up as 7.
  packet[3] = 7;  // sequence number 7
  // 1373 bytes against a limit of 1372 is refused, and the same buffer cut to exactly 1372 is
  // stored, so the limit itself is allowed.
  EXPECT_EQ(-1, history.PutRTPPacket(packet.data(), 1373, 1372, -1, kAllowRetransmission,
                                     RtpPacketMetadata()));
  EXPECT_EQ(0, history.PutRTPPacket(packet.data(), 1372, 1372, -1, kAllowRetransmission,
                                    RtpPacketMetadata()));
  EXPECT_TRUE(history.HasPacket(7));
  uint8_t out[1400];
  // The length goes in as the room in the buffer and comes out as the packet's size. It is set
  // again before the second call because the first one left 1372 in it.
  uint16_t length = sizeof(out);
  int64_t time_ms;
  StorageType type;
  RtpPacketMetadata metadata;
  EXPECT_TRUE(history.TakePacket(7, 0, out, &length, &time_ms, &type, &metadata));
  EXPECT_EQ(1372, length);
  // The packet was stored with capture time -1, and the clock's current time comes back in its
  // place.
  EXPECT_EQ(clock_.NowMs(), time_ms);
  length = sizeof(out);
  // The first call took the packet out, so a second request for 7 finds nothing.
  EXPECT_FALSE(history.TakePacket(7, 0, out, &length, &time_ms, &type, &metadata));
}

// Storing on and pacing off: nothing takes packets out, so the history itself must hold its size.
TEST_F(RtpSenderTest, HistoryWithoutPacingNeverHoldsMoreThanItsSize) {
  sender_->SetStorePacketsStatus(true, 10);
  // Each 500-byte frame fits one packet, so 25 are sent and the 15 oldest have to make room in a
  // history of 10.
  for (uint32_t f = 0; f < 25; ++f) SendGenericFrame(f, 500);
  EXPECT_EQ(25u, transport_.PacketCount());
  EXPECT_EQ(10u, sender_->packet_history()->StoredCount());
  // The newest ones are kept.
  const RTPHeader last = Parse(transport_.Packets().back().bytes);
  EXPECT_TRUE(sender_->packet_history()->HasPacket(last.sequenceNumber));
}

// 5 % of the packets are NACKed; the answer stops once one RTT of the target went out:
// The two video streams share the SSRC and their counters start at one number: the second
// stream's packet still reaches the wire beside the first's, and a NACK of the number resends the
// first stream's packet, never the other's.
TEST_F(RtpSenderTest, TwoStreamsSharingANumberNeverStandInForEachOther) {
  // The pacer is given no clock object; it runs on the process-wide TickTime, which drain moves.
  // The sender reads clock_, which moves separately.
  TickTime::UseFakeClock(5252000);
  test::PacerToSender callback;
  PacedSender pacer(&callback, 2000, 1.0f);
  MakeSender(&pacer);
  // Binding comes after MakeSender, which destroys the fixture's first sender; the callback keeps
  // a raw pointer.
  callback.Bind(sender_.get());
  sender_->SetStorePacketsStatus(true, 600);
  ASSERT_EQ(0, sender_->SetPacingStatus(true));
  auto drain = [&] {
    // 200 steps of 5 ms make one second of pacer time, ample at 2000 kbit/s for two packets of
    // about 300 bytes.
    for (int i = 0; i < 200; ++i) {
      TickTime::AdvanceFakeClock(5);
      pacer.Process();
    }
  };
  // The fill byte ends up as the packet's last byte, which tells the two streams apart although
  // their sequence numbers are equal.
  auto send = [&](uint32_t stream, uint8_t fill) {
    std::vector<uint8_t> frame(300, fill);
    ASSERT_EQ(0, sender_->SendOutgoingData(kVideoFrameDelta, kSenderTestGenericType, 3000, clock_.NowMs(),
                                           frame.data(), static_cast<uint32_t>(frame.size()), nullptr,
                                           nullptr, nullptr, 1, stream));
  };
  send(0, 0xA0);
  send(1, 0xB1);
  drain();
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(2u, sent.size());
  // The streams are told apart by metadata, not position, so the test does not depend on which
  // packet the pacer lets out first.
  const test::CapturedPacket* first = sent[0].metadata.stream_index == 0 ? &sent[0] : &sent[1];
  const test::CapturedPacket* second = first == &sent[0] ? &sent[1] : &sent[0];
  EXPECT_EQ(1, second->metadata.stream_index);
  const uint16_t number = Parse(first->bytes).sequenceNumber;
  EXPECT_EQ(number, Parse(second->bytes).sequenceNumber);
  EXPECT_EQ(0xA0, first->bytes.back());
  EXPECT_EQ(0xB1, second->bytes.back());

  // Kept for NACKs (pacing off: a paced packet leaves the history when it is sent): every
  // answer to the shared number is the first stream's packet.
  ASSERT_EQ(0, sender_->SetPacingStatus(false));
  callback.Bind(nullptr);
  transport_.Clear();
  send(0, 0xA2);
  send(1, 0xB3);
  const std::vector<test::CapturedPacket> direct = transport_.Packets();
  ASSERT_EQ(2u, direct.size());
  const uint16_t shared = Parse(direct[0].bytes).sequenceNumber;
  EXPECT_EQ(shared, Parse(direct[1].bytes).sequenceNumber);
  transport_.Clear();
  // The clock moves 1000 ms before each NACK, far beyond the 10 ms round trip passed in. Asking
  // twice checks that the second stream's packet does not take over once the first has been
  // answered.
  for (int i = 0; i < 2; ++i) {
    clock_.AdvanceMs(1000);
    sender_->OnReceivedNACK(&shared, 1, 10);
  }
  const std::vector<test::CapturedPacket> resent = transport_.Packets();
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(resent.empty());
  for (const test::CapturedPacket& p : resent) {
    EXPECT_EQ(0xA2, p.bytes.back());
    EXPECT_EQ(shared, Parse(p.bytes).sequenceNumber);
  }
}

// 500 kbit/s x 100 ms / 8 = 6250 bytes. What is resent equals the original.
TEST_F(RtpSenderTest, NackIsAnsweredWithinOneRttOfTheTargetAndResendsTheOriginals) {
  sender_->SetStorePacketsStatus(true, 600);
  sender_->SetTargetSendBitrate(500000);
  for (uint32_t f = 0; f < 400; ++f) SendGenericFrame(f, 1000);
  const std::vector<test::CapturedPacket> originals = transport_.Packets();
  ASSERT_EQ(400u, originals.size());
  std::vector<uint16_t> nacked;
  // Every 20th of the 400 packets gives 20 requests. They are answered in list order, so resent
  // packet i must equal original i * 20.
  for (size_t i = 0; i < originals.size(); i += 20) {
    nacked.push_back(Parse(originals[i].bytes).sequenceNumber);
  }
  transport_.Clear();
  sender_->OnReceivedNACK(nacked.data(), static_cast<int>(nacked.size()), 100);
  const std::vector<test::CapturedPacket> resent = transport_.Packets();
  size_t bytes = 0;
  for (size_t i = 0; i < resent.size(); ++i) {
    EXPECT_EQ(originals[i * 20].bytes, resent[i].bytes) << i;
    bytes += resent[i].bytes.size();
  }
  ASSERT_FALSE(resent.empty());
  // The answer stops after the packet that crosses the limit. With packets of 1013 bytes, six make
  // 6078, still within 6250, and the seventh makes 7091, so 7 of the 20 go out.
  EXPECT_GT(bytes, 6250u);
  EXPECT_LE(bytes - resent.back().bytes.size(), 6250u);
  EXPECT_LT(resent.size(), nacked.size());
}

// The NACK budget over the last 60 answers: 60 answers of 168 bytes in 600 ms are 80640 bits,
// not below 100 kbit/s x 600 ms, so the next NACK is not answered; with no target it is.
TEST_F(RtpSenderTest, NackBudgetCoversTheLastSixtyAnswers) {
  for (uint32_t target : {100000u, 0u}) {
    SCOPED_TRACE(target);
    // A new sender for each target keeps the first round's answers out of the second round's
    // budget.
    MakeSender(nullptr);
    sender_->SetStorePacketsStatus(true, 600);
    sender_->SetTargetSendBitrate(target);
    for (uint32_t f = 0; f < 61; ++f) SendGenericFrame(f, 155);  // 12 + 1 + 155 bytes each
    std::vector<uint16_t> seqs;
    for (const test::CapturedPacket& p : transport_.Packets()) {
      ASSERT_EQ(168u, p.bytes.size());
      seqs.push_back(Parse(p.bytes).sequenceNumber);
    }
    transport_.Clear();
    for (int i = 0; i < 60; ++i) {
      sender_->OnReceivedNACK(&seqs[i], 1, 0);
      clock_.AdvanceMs(10);
    }
    // 1344 bits every 10 ms is 134.4 kbit/s, above the 100 kbit/s target from the start, yet the
    // first sixty must all go out. The limit shows with the sixty-first.
    ASSERT_EQ(60u, transport_.PacketCount());
    sender_->OnReceivedNACK(&seqs[60], 1, 0);
    EXPECT_EQ(target == 0 ? 61u : 60u, transport_.PacketCount());
    transport_.Clear();
  }
}

TEST_F(RtpSenderTest, RtxCopiesRestoreToTheOriginals) {
  sender_->SetStorePacketsStatus(true, 600);
  sender_->SetRtxStatus(1, true, 0xABCDEF01);
  sender_->SetRtxPayloadType(97);
  for (uint32_t f = 0; f < 20; ++f) SendGenericFrame(f, 700);
  const std::vector<test::CapturedPacket> originals = transport_.Packets();
  std::vector<uint16_t> nacked = {Parse(originals[3].bytes).sequenceNumber,
                                  Parse(originals[11].bytes).sequenceNumber};
  transport_.Clear();
  sender_->OnReceivedNACK(nacked.data(), 2, 0);
  const std::vector<test::CapturedPacket> rtx = transport_.Packets();
  ASSERT_EQ(2u, rtx.size());

  RTPPayloadRegistry registry(0, RTPPayloadStrategy::CreateStrategy(false));
  bool created = false;
  ASSERT_EQ(0, registry.RegisterReceivePayload("I420", kSenderTestGenericType, 90000, 0, 0,
                                               &created));
  registry.SetRtxStatus(true, 0xABCDEF01);
  registry.SetRtxPayloadType(97);
  // The RTX packets carry type 97, so the 96 needed to rebuild the originals has to come from what
  // the registry learned here.
  registry.SetIncomingPayloadType(Parse(originals[0].bytes));  // the media stream came first
  for (size_t i = 0; i < rtx.size(); ++i) {
    const RTPHeader header = Parse(rtx[i].bytes);
    EXPECT_EQ(97, header.payloadType);
    EXPECT_EQ(0xABCDEF01u, header.ssrc);
    // The captured metadata of a resend does not describe the original: frames 3 and 11 were delta
    // frames, but both copies are marked as key frames with an all-ones frame number.
    EXPECT_EQ(kVideoFrameKey, rtx[i].metadata.frame_type);
    EXPECT_EQ(0xFFFFFFFFu, rtx[i].metadata.frame_number);
    ASSERT_TRUE(registry.IsRtx(header));
    uint8_t restored[1500];
    int length = static_cast<int>(rtx[i].bytes.size());
    // The length goes in as the RTX packet's size and comes out as that of the restored packet,
    // which is then compared with the original including its header.
    ASSERT_TRUE(registry.RestoreOriginalPacket(restored, sizeof(restored), rtx[i].bytes.data(),
                                               &length, sender_->SSRC(), header));
    const std::vector<uint8_t>& original = originals[i == 0 ? 3 : 11].bytes;
    EXPECT_EQ(original, std::vector<uint8_t>(restored, restored + length));
  }
}

TEST_F(RtpSenderTest, PaddingOnlyAfterAMarkerAndParsesBack) {
  uint8_t packet[64];
  // This header is built without a marker and never sent. Padding asked for after it is refused
  // with 0, as it would fall inside an unfinished frame.
  sender_->BuildRTPheader(packet, kSenderTestGenericType, false, 0, 0, true, true, 0);
  EXPECT_EQ(0, sender_->TimeToSendPadding(100));
  EXPECT_EQ(0u, transport_.PacketCount());
  SendGenericFrame(1, 100);  // one packet, marker set
  transport_.Clear();
  // Padding goes out in whole packets: a request for 100 bytes sends 224 and returns 224, not
  // counting the 12 header bytes.
  EXPECT_EQ(224, sender_->TimeToSendPadding(100));
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(12u + 224u, sent[0].bytes.size());
  const RTPHeader header = Parse(sent[0].bytes);
  EXPECT_EQ(224, header.paddingLength);
  EXPECT_FALSE(header.markerBit);
  EXPECT_EQ(sender_->SSRC(), header.ssrc);
}

// An empty frame without a pacer pads to the target: with nothing sent yet one 33 ms batch,
// 300 kbit/s / 240 = 1250 bytes (224-byte packets, the rest rounded to 32).
TEST_F(RtpSenderTest, EmptyFramePadsToTheTargetBitrate) {
  sender_->SetTargetSendBitrate(300000);
  ASSERT_EQ(0, sender_->SendOutgoingData(kFrameEmpty, kSenderTestGenericType, 0, clock_.NowMs(),
                                         nullptr, 0, nullptr, nullptr, nullptr, 0, 0));
  int padding = 0;
  for (const test::CapturedPacket& p : transport_.Packets()) padding += Parse(p.bytes).paddingLength;
  // Five packets use 1120 of the 1250 bytes and the remaining 130 become 128, so 1248 in all. The
  // last check allows the rounding to overshoot by at most 30 bytes.
  EXPECT_EQ(5 * 224 + 128, padding);
  EXPECT_GT(1250 - padding, -31);
}

TEST_F(RtpSenderTest, RestartDrawsANewSsrcUnlessForced) {
  const uint32_t first = sender_->SSRC();
  // Stopping already draws the new SSRC, without a restart. Once SetSSRC has forced a value,
  // stopping and starting keep it, and NewSSRC reports 0 instead of drawing one.
  sender_->SetSendingStatus(false);
  const uint32_t second = sender_->SSRC();
  EXPECT_NE(first, second);
  sender_->SetSSRC(0x12345678);
  sender_->SetSendingStatus(false);
  sender_->SetSendingStatus(true);
  EXPECT_EQ(0x12345678u, sender_->SSRC());
  EXPECT_EQ(0u, sender_->NewSSRC());
}

// With pacing on, what the pacer is to send must still be in the history when it calls back:
// every packet of a sender that stores none, and a NACKed packet queued for resending.
TEST_F(RtpSenderTest, PacedResendsAndUnstoredPacketsReachTheWire) {
  TickTime::UseFakeClock(4242000);
  test::PacerToSender callback;
  PacedSender pacer(&callback, 2000, 1.0f);
  MakeSender(&pacer);
  callback.Bind(sender_.get());
  auto drain = [&] {
    for (int i = 0; i < 200; ++i) {
      TickTime::AdvanceFakeClock(5);
      pacer.Process();
    }
  };
  ASSERT_EQ(0, sender_->SetPacingStatus(true));
  for (uint32_t f = 0; f < 5; ++f) SendGenericFrame(f, 800);
  drain();
  EXPECT_EQ(5u, transport_.PacketCount());

  // Stored while pacing is off, then NACKed with pacing on: queued at high priority.
  sender_->SetStorePacketsStatus(true, 100);
  // With pacing off, these two packets go straight out and stay in the history, which gives the
  // NACK something to find.
  ASSERT_EQ(0, sender_->SetPacingStatus(false));
  transport_.Clear();
  for (uint32_t f = 5; f < 7; ++f) SendGenericFrame(f, 800);
  const std::vector<test::CapturedPacket> stored = transport_.Packets();
  ASSERT_EQ(2u, stored.size());
  ASSERT_EQ(0, sender_->SetPacingStatus(true));
  transport_.Clear();
  const uint16_t list[2] = {Parse(stored[0].bytes).sequenceNumber,
                            Parse(stored[1].bytes).sequenceNumber};
  sender_->OnReceivedNACK(list, 2, 10);
  // With pacing on, a NACK just queues the packets; nothing is sent until drain lets the pacer
  // call back.
  EXPECT_EQ(0u, transport_.PacketCount());
  drain();
  const std::vector<test::CapturedPacket> resent = transport_.Packets();
  ASSERT_EQ(2u, resent.size());
  EXPECT_EQ(stored[0].bytes, resent[0].bytes);
  EXPECT_EQ(stored[1].bytes, resent[1].bytes);
  ASSERT_EQ(0, sender_->SetPacingStatus(false));
  callback.Bind(nullptr);
  // The fixture's sender would outlive this test's pacer and callback, so it is destroyed here
  // while they still exist.
  sender_.reset();
}

TEST_F(RtpSenderTest, UnregisteredPayloadTypeIsRefused) {
  uint8_t byte = 1;
  EXPECT_EQ(-1, sender_->SendOutgoingData(kVideoFrameKey, 50, 0, 0, &byte, 1, nullptr, nullptr,
                                          nullptr, 0, 0));
  EXPECT_EQ(-1, sender_->SendOutgoingData(kVideoFrameKey, -3, 0, 0, &byte, 1, nullptr, nullptr,
                                          nullptr, 0, 0));
  // A number in use cannot be registered again under another name. The same name with equal
  // settings is accepted, and case does not count.
  EXPECT_EQ(-1, sender_->RegisterPayload("VP8", kSenderTestGenericType, 90000, 0, 0));
  EXPECT_EQ(0, sender_->RegisterPayload("i420", kSenderTestGenericType, 90000, 0, 0));
}

// Each medium's settings reach that medium's half; the other medium's are refused, and its
// getters report nothing set.
TEST_F(RtpSenderTest, SettingsOfTheOtherMediumAreRefused) {
  // The second argument makes this an audio sender, while the fixture's sender was built with
  // false.
  RTPSender audio(1, true, &clock_, &transport_, nullptr, nullptr, nullptr);
  ASSERT_EQ(0, audio.RegisterPayload("telephone-event", 106, 8000, 1, 0));
  RTPSender& video = *sender_;

  EXPECT_EQ(0, audio.SetRED(127));
  int8_t red = -1;
  EXPECT_EQ(0, audio.RED(&red));
  EXPECT_EQ(127, red);
  EXPECT_EQ(0, audio.SetAudioLevelIndicationStatus(true, 3));
  bool level_on = false;
  uint8_t level_id = 0;
  EXPECT_EQ(0, audio.AudioLevelIndicationStatus(&level_on, &level_id));
  EXPECT_TRUE(level_on);
  EXPECT_EQ(3, level_id);
  EXPECT_EQ(0, audio.SendTelephoneEventOutband(5, 100, 10));
  EXPECT_EQ(0, audio.SetAudioPacketSize(80));
  EXPECT_EQ(0, audio.SetAudioLevel(20));

  EXPECT_EQ(-1, video.SetRED(127));
  EXPECT_EQ(-1, video.RED(&red));
  EXPECT_EQ(-1, video.SetAudioLevelIndicationStatus(true, 3));
  EXPECT_EQ(-1, video.AudioLevelIndicationStatus(&level_on, &level_id));
  EXPECT_EQ(-1, video.SendTelephoneEventOutband(5, 100, 10));
  int8_t event = -1;
  EXPECT_FALSE(video.SendTelephoneEventActive(&event));
  EXPECT_EQ(-1, video.SetAudioPacketSize(80));
  EXPECT_EQ(-1, video.SetAudioLevel(20));

  bool fec_on = false;
  uint8_t red_type = 0;
  uint8_t fec_type = 0;
  EXPECT_EQ(0, video.SetGenericFECStatus(true, 116, 117));
  EXPECT_EQ(0, video.GenericFECStatus(&fec_on, &red_type, &fec_type));
  EXPECT_TRUE(fec_on);
  EXPECT_EQ(116, red_type);
  EXPECT_EQ(117, fec_type);
  EXPECT_EQ(0, video.SetSelectiveRetransmissions(2));
  EXPECT_EQ(2, video.SelectiveRetransmissions());
  EXPECT_EQ(0, video.SetH264WebInterop(true));

  const FecProtectionParams params = {10, false, 1, kFecMaskRandom};
  EXPECT_EQ(-1, audio.SetGenericFECStatus(true, 116, 117));
  // Unlike the setter, this getter succeeds on the audio sender. fec_on was left true by the video
  // sender, so the false that follows was written by this call.
  EXPECT_EQ(0, audio.GenericFECStatus(&fec_on, &red_type, &fec_type));
  EXPECT_FALSE(fec_on);
  EXPECT_EQ(-1, audio.SetFecParameters(&params, &params));
  EXPECT_EQ(-1, audio.SetSelectiveRetransmissions(2));
  EXPECT_EQ(0, audio.SelectiveRetransmissions());
  EXPECT_EQ(-1, audio.SendIntraRequest());
  EXPECT_EQ(0u, audio.MaxConfiguredBitrate());
  EXPECT_EQ(-1, audio.SetH264WebInterop(true));
}

}  // namespace
}  // namespace TavroRTC
