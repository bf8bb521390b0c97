#include "modules/audio_coding/main/acm2/initial_delay_manager.h"

#include <gtest/gtest.h>

#include "modules/audio_coding/main/acm2/call_statistics.h"

namespace TavroRTC {
namespace acm2 {
namespace {

const uint8_t kAudioPt = 103;
const int kRate = 16000;
const uint32_t kStep = 320;  // 20 ms at 16 kHz

TavroRtcRTPHeader Header(uint16_t seq, uint32_t ts, uint8_t pt = kAudioPt) {
  TavroRtcRTPHeader h;
  h.header.sequenceNumber = seq;
  h.header.timestamp = ts;
  h.header.payloadType = pt;
  return h;
}

struct Packet {
  uint16_t seq;
  uint32_t ts;
  int sync_packets;       // expected num_sync_packets
  uint16_t first_seq;     // and, when any, the first sync packet
  uint32_t first_ts;
  bool buffering;         // expected afterwards
  uint32_t playout_ts;    // expected while buffering
};

TEST(InitialDelayManager, BuffersTheDelayAndFillsGapsWithSyncPackets) {
  // 200 ms of initial delay at 16 kHz lags the playout timestamp by 3200.
  const Packet packets[] = {
      {100, 16000, 0, 0, 0, true, 12800},
      {101, 16320, 0, 0, 0, true, 13120},
      {101, 16320, 0, 0, 0, true, 13120},   // repeat: nothing
      {99, 15680, 0, 0, 0, true, 13120},    // older: nothing
      {106, 17920, 2, 103, 16960, true, 14720},  // 102 and 105 are left to concealment
      {107, 18240, 0, 0, 0, true, 15040},
      {111, 19520, 1, 109, 18880, false, 0},     // 220 ms buffered: buffering ends
  };
  InitialDelayManager manager(200, 5);
  for (const Packet& p : packets) {
    SCOPED_TRACE(p.seq);
    InitialDelayManager::SyncStream sync;
    sync.num_sync_packets = 99;
    const uint32_t receive_ts = p.ts + 7;
    manager.UpdateLastReceivedPacket(Header(p.seq, p.ts), receive_ts,
                                     InitialDelayManager::kAudioPacket, p.seq == 100, kRate,
                                     &sync);
    EXPECT_EQ(sync.num_sync_packets, p.sync_packets);
    if (p.sync_packets > 0) {
      EXPECT_EQ(sync.rtp_info.header.sequenceNumber, p.first_seq);
      EXPECT_EQ(sync.rtp_info.header.timestamp, p.first_ts);
      EXPECT_EQ(sync.rtp_info.header.payloadType, kAudioPt);
      EXPECT_EQ(sync.timestamp_step, kStep);
      EXPECT_EQ(sync.receive_timestamp, receive_ts - (p.seq - p.first_seq) * kStep);
    }
    EXPECT_EQ(manager.buffering(), p.buffering);
    uint32_t playout = 0;
    EXPECT_EQ(manager.GetPlayoutTimestamp(&playout), p.buffering);
    if (p.buffering) {
      EXPECT_EQ(playout, p.playout_ts);
    }
  }
}

TEST(InitialDelayManager, LatePacketsAndTheSequenceWrap) {
  InitialDelayManager manager(100, 5);
  InitialDelayManager::SyncStream sync;
  manager.UpdateLastReceivedPacket(Header(65534, 1000), 5000, InitialDelayManager::kAudioPacket,
                                   true, kRate, &sync);
  manager.UpdateLastReceivedPacket(Header(65535, 1000 + kStep), 5000 + kStep,
                                   InitialDelayManager::kAudioPacket, false, kRate, &sync);
  // 0 after 65535 is not "previous + 1" as a plain number: the gap path, with a gap of 0, no
  // sync packets and the step left as it was.
  manager.UpdateLastReceivedPacket(Header(0, 1000 + 2 * kStep + 100), 5000 + 2 * kStep,
                                   InitialDelayManager::kAudioPacket, false, kRate, &sync);
  EXPECT_EQ(sync.num_sync_packets, 0);

  // Four steps overdue: below the threshold of 5.
  manager.LatePackets(5000 + 6 * kStep, &sync);
  EXPECT_EQ(sync.num_sync_packets, 0);
  // Seven steps after the last audio packet: six sync packets from its number + 2.
  manager.LatePackets(5000 + 9 * kStep, &sync);
  ASSERT_EQ(sync.num_sync_packets, 6);
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 2);
  EXPECT_EQ(sync.rtp_info.header.timestamp, 1000 + 4 * kStep + 100);
  EXPECT_EQ(sync.receive_timestamp, 5000 + 4 * kStep);
  EXPECT_EQ(sync.timestamp_step, kStep) << "the wrap must not have changed the step";
  // Those count as received: the next call only covers what is newer, from last sync + 1.
  manager.LatePackets(5000 + 14 * kStep, &sync);
  ASSERT_EQ(sync.num_sync_packets, 5);
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 8);
  // A real packet after sync packets (the last was 12): 13 and 14 are synthesised, the one just
  // before the real packet is left to concealment.
  manager.UpdateLastReceivedPacket(Header(16, 1000 + 18 * kStep + 100), 5000 + 18 * kStep,
                                   InitialDelayManager::kAudioPacket, false, kRate, &sync);
  ASSERT_EQ(sync.num_sync_packets, 2);
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 13);

  // Nothing is synthesised for a comfort-noise stream.
  InitialDelayManager cng(100, 5);
  cng.UpdateLastReceivedPacket(Header(1, 0, 13), 0, InitialDelayManager::kCngPacket, true, kRate,
                               &sync);
  cng.LatePackets(100000, &sync);
  EXPECT_EQ(sync.num_sync_packets, 0);
}

TEST(InitialDelayManager, AsksForAtMostTheNewestSyncPacketsAfterAJumpOrALongPause) {
  const uint32_t kMax = InitialDelayManager::kMaxSyncPackets;
  InitialDelayManager manager(100, 5);
  InitialDelayManager::SyncStream sync;
  manager.UpdateLastReceivedPacket(Header(10, 0), 0, InitialDelayManager::kAudioPacket, true,
                                   kRate, &sync);
  manager.UpdateLastReceivedPacket(Header(11, kStep), kStep, InitialDelayManager::kAudioPacket,
                                   false, kRate, &sync);
  // 999 numbers missing before 1011: the newest kMax of the 997 due, ending before the last gap.
  const uint32_t ts = kStep + 1000 * kStep;
  manager.UpdateLastReceivedPacket(Header(1011, ts), ts, InitialDelayManager::kAudioPacket, false,
                                   kRate, &sync);
  ASSERT_EQ(sync.num_sync_packets, static_cast<int32_t>(kMax));
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 1011 - kMax - 1);
  EXPECT_EQ(sync.rtp_info.header.timestamp, ts - (kMax + 1) * kStep);
  EXPECT_EQ(sync.receive_timestamp, ts - (kMax + 1) * kStep);

  // A pause of 10001 steps: 10000 late packets due, the newest kMax asked for.
  manager.LatePackets(ts + 10001 * kStep, &sync);
  ASSERT_EQ(sync.num_sync_packets, static_cast<int32_t>(kMax));
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 1011 + 2 + 10000 - kMax);
  EXPECT_EQ(sync.rtp_info.header.timestamp, ts + (2 + 10000 - kMax) * kStep);
  // All 10000 count as received: the stream goes on from 1011 + 10001 (11012), so a real packet
  // 11015 gets one sync packet, 11013.
  manager.LatePackets(ts + 10001 * kStep, &sync);
  EXPECT_EQ(sync.num_sync_packets, 0);
  manager.UpdateLastReceivedPacket(Header(11015, ts + 10004 * kStep), ts + 10004 * kStep,
                                   InitialDelayManager::kAudioPacket, false, kRate, &sync);
  ASSERT_EQ(sync.num_sync_packets, 1);
  EXPECT_EQ(sync.rtp_info.header.sequenceNumber, 11013);
}

TEST(CallStatistics, CountsEachWayAFrameWasMade) {
  struct Case {
    AudioFrame::SpeechType type;
    int32_t AudioDecodingCallStats::*counter;
  };
  const Case cases[] = {{AudioFrame::kNormalSpeech, &AudioDecodingCallStats::decoded_normal},
                        {AudioFrame::kPLC, &AudioDecodingCallStats::decoded_plc},
                        {AudioFrame::kCNG, &AudioDecodingCallStats::decoded_cng},
                        {AudioFrame::kPLCCNG, &AudioDecodingCallStats::decoded_plc_cng}};
  CallStatistics stats;
  int calls = 0;
  for (const Case& c : cases) {
    const AudioDecodingCallStats before = stats.GetDecodingStatistics();
    stats.DecodedByNetEq(c.type);
    ++calls;
    const AudioDecodingCallStats after = stats.GetDecodingStatistics();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
    EXPECT_EQ(after.calls_to_neteq, calls);
  }
  stats.DecodedBySilenceGenerator();
  const AudioDecodingCallStats s = stats.GetDecodingStatistics();
  EXPECT_EQ(s.calls_to_silence_generator, 1);
  EXPECT_EQ(s.calls_to_neteq, 4);
  EXPECT_EQ(s.decoded_normal + s.decoded_plc + s.decoded_cng + s.decoded_plc_cng, 4);
  EXPECT_DEATH(stats.DecodedByNetEq(AudioFrame::kUndefined), "false");
}

}  // namespace
}  // namespace acm2
}  // namespace TavroRTC
