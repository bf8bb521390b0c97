#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/decision_logic.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "modules/audio_coding/neteq/delay_peak_detector.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/random_vector.h"
#include "modules/audio_coding/neteq/recap.h"
#include "modules/audio_coding/neteq/statistics_calculator.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/tests/neteq_test_util.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

class OpenDecisionLogic : public DecisionLogicNormal {
 public:
  using DecisionLogicNormal::DecisionLogicNormal;
  using DecisionLogicNormal::ExpectedPacketAvailable;
};

struct DecisionFixture {
  explicit DecisionFixture(NetEqPlayoutMode mode = kPlayoutOn)
      : clock(0),
        packet_buffer(300),
        delay_manager(300, &detector, &clock),
        sync(1, 11580),
        background_noise(1) {
    db.RegisterPayload(94, kDecoderPCM16Bwb);
    db.RegisterPayload(98, kDecoderCNG16kHz);
    expand.reset(ExpandFactory().Create(&background_noise, &sync, &random, 16000, 1));
    sync.set_next_index(sync.Size() - expand->overlap_length());
    sync.set_end_timestamp(16000);
    logic.reset(DecisionLogic::Create(16000, 160, mode, &db, &packet_buffer, &delay_manager,
                                      &filter));
    logic->packet_length_samples = 320;
  }
  Operations Decide(const RTPHeader* header, Modes prev, bool* reset = nullptr) {
    bool r = false;
    const Operations op = logic->GetDecision(sync, *expand, 320, header, prev, false, &r);
    if (reset) *reset = r;
    return op;
  }
  ManualClock clock;
  DecoderDatabase db;
  PacketBuffer packet_buffer;
  DelayPeakDetector detector;
  DelayManager delay_manager;
  BufferLevelFilter filter;
  SyncBuffer sync;
  BackgroundNoise background_noise;
  RandomVector random;
  std::unique_ptr<Expand> expand;
  std::unique_ptr<DecisionLogic> logic;
};

RTPHeader Header(uint8_t pt, uint32_t ts) {
  RTPHeader h;
  h.payloadType = pt;
  h.timestamp = ts;
  return h;
}

TEST(DecisionLogic, DecisionExamples) {
  {
    // After 101 consecutive expands any packet plays normally with a decoder reset.
    DecisionFixture f;
    f.logic->set_num_consecutive_expands(101);
    const RTPHeader h = Header(94, 16000 + 5000);
    bool reset = false;
    EXPECT_EQ(kNormal, f.Decide(&h, kModeExpand, &reset));
    EXPECT_TRUE(reset);
  }
  {
    // A comfort-noise packet 800 ahead after one block of expand: keep expanding; once the
    // generated noise reaches its timestamp, decode it.
    DecisionFixture f;
    const RTPHeader h = Header(98, 16000 + 800);
    EXPECT_EQ(kExpand, f.Decide(&h, kModeExpand));
    EXPECT_EQ(160, f.logic->generated_noise_samples);
    f.logic->generated_noise_samples = 640;
    EXPECT_EQ(kRfc3389Cng, f.Decide(&h, kModeExpand));
  }
  {
    // During an expand, a packet 3 x 160 ahead after 2 expands waits while the level is at or
    // under the target, and merges once it is above.
    DecisionFixture f;
    f.logic->set_num_consecutive_expands(2);
    const RTPHeader h = Header(94, 16000 + 480);
    EXPECT_EQ(kExpand, f.Decide(&h, kModeExpand));
    DecisionFixture g;
    g.logic->set_num_consecutive_expands(2);
    for (int i = 0; i < 10; ++i) {
      g.packet_buffer.InsertPacket(test::MakePacket(94, static_cast<uint16_t>(i),
                                                    16000 + 480 + 320 * i, 640));
    }
    g.filter.SetTargetBufferLevel(1);
    for (int i = 0; i < 50; ++i) g.filter.Update(20, 0, 320);
    EXPECT_EQ(kMerge, g.Decide(&h, kModeExpand));
  }
  {
    DecisionFixture f(kPlayoutFax);
    EXPECT_EQ(kRepeatAudio, f.Decide(nullptr, kModeNormal));
    DecisionFixture g(kPlayoutOff);
    EXPECT_EQ(kDecoderPlc, g.Decide(nullptr, kModeNormal));
    const RTPHeader ahead = Header(94, 16000 + 960);
    EXPECT_EQ(kDecoderPlcAdvance, g.Decide(&ahead, kModeNormal));
  }
}

TEST(DecisionLogic, LatePacketWaitLimitsFollowTheReceiveMode) {
  // A packet 8000 samples ahead during an expand (level under the target).
  const RTPHeader h = Header(94, 16000 + 8000);
  {
    // Counted expands: waited for through 9, merged at 10.
    DecisionFixture f;
    f.logic->set_num_consecutive_expands(9);
    EXPECT_EQ(kExpand, f.Decide(&h, kModeExpand));
    f.logic->set_num_consecutive_expands(10);
    EXPECT_EQ(kMerge, f.Decide(&h, kModeExpand));
  }
  {
    // Timestamp-driven mode: the decisions themselves count; 41 earlier ones still wait.
    DecisionFixture f;
    f.logic->timestamp_mode_ = 2;
    for (int i = 0; i < 41; ++i) ASSERT_EQ(kExpand, f.Decide(nullptr, kModeExpand));
    EXPECT_EQ(kExpand, f.Decide(&h, kModeExpand));
    EXPECT_EQ(kMerge, f.Decide(&h, kModeExpand));
  }
}

TEST(DecisionLogic, BufferLevelFrozenWhileComfortNoiseIsTheNewestPacket) {
  DecisionFixture f;
  for (int i = 0; i < 10; ++i) {
    f.packet_buffer.InsertPacket(
        test::MakePacket(94, static_cast<uint16_t>(i), 16000 + 320 * i, 640));
  }
  f.logic->newest_packet_speech_ = false;
  f.Decide(nullptr, kModeRfc3389Cng);
  EXPECT_EQ(0, f.filter.filtered_current_level());
  f.logic->newest_packet_speech_ = true;
  f.Decide(nullptr, kModeRfc3389Cng);
  EXPECT_GT(f.filter.filtered_current_level(), 0);
}

TEST(DecisionLogic, ExpectedPacketAcceleratesAboveTheLimitsAndHoldOff) {
  ManualClock clock(0);
  DecoderDatabase db;
  PacketBuffer pb(300);
  DelayPeakDetector det;
  DelayManager dm(300, &det, &clock);
  BufferLevelFilter filter;
  OpenDecisionLogic logic(16000, 160, kPlayoutOn, &db, &pb, &dm, &filter);
  int low = 0, high = 0;
  dm.BufferLimits(&low, &high);
  ASSERT_GT(high, 0);
  struct Case {
    int level;
    int hold_off;
    Modes prev;
    Operations expected;
  } cases[] = {
      {high + 20, 2, kModeNormal, kNormal},      {high + 20, 0, kModeNormal, kAccelerate},
      {4 * high, 2, kModeNormal, kAccelerate},   {low - 1, 0, kModeNormal, kPreemptiveExpand},
      {low - 1, 3, kModeNormal, kNormal},        {4 * high, 0, kModeExpand, kNormal},
  };
  for (const Case& c : cases) {
    filter.Reset();
    filter.AdjustFilteredLevel(c.level);
    logic.set_timescale_hold_off(c.hold_off);
    EXPECT_EQ(c.expected, logic.ExpectedPacketAvailable(c.prev, false))
        << "level " << c.level << " hold-off " << c.hold_off;
  }
}

TEST(StatisticsCalculator, Q14RatiosAndWaitingTimes) {
  struct {
    uint32_t n, d;
    uint16_t q14;
  } ratios[] = {{0, 7, 0}, {5, 5, 16384}, {1, 4, 4096}, {300000, 400000, 12288}};
  for (const auto& r : ratios)
    EXPECT_EQ(r.q14, StatisticsCalculator::CalculateQ14Ratio(r.n, r.d)) << r.n << "/" << r.d;
  StatisticsCalculator s;
  for (int i = 0; i < 101; ++i) s.StoreWaitingTime(i + 1);
  std::vector<int> w;
  s.WaitingTimes(&w);
  ASSERT_EQ(100u, w.size());
  EXPECT_EQ(101, w[0]);
  EXPECT_EQ(2, w[1]);
  s.WaitingTimes(&w);
  EXPECT_TRUE(w.empty());
}

// What a statistics report reads besides the calculator: a delay manager and a decision logic
// over empty stores.
struct StatisticsRig {
  StatisticsRig(int fs_hz, int output_size_samples)
      : dm(300, &det, &clock),
        logic(DecisionLogic::Create(fs_hz, output_size_samples, kPlayoutOn, &db, &pb, &dm,
                                    &filter)) {}
  ManualClock clock{0};
  DecoderDatabase db;
  PacketBuffer pb{300};
  DelayPeakDetector det;
  DelayManager dm;
  BufferLevelFilter filter;
  std::unique_ptr<DecisionLogic> logic;
};

TEST(StatisticsCalculator, ConcealmentRunsOfTheReportPeriod) {
  StatisticsRig rig(16000, 160);
  StatisticsCalculator s;
  for (int slot = 10; slot <= 39; ++slot) s.SetSlotFlagForTest(slot, true);
  NetEqNetworkStatistics st;
  s.GetNetworkStatistics(16000, 0, 320, rig.dm, *rig.logic, &st);
  EXPECT_EQ(15, st.concealed_slots);
  EXPECT_EQ(15, st.longest_concealment);
  EXPECT_EQ(1, st.long_concealments);
  EXPECT_EQ(300, st.long_concealment_ms);
  EXPECT_EQ(0, st.in_time_percent);

  // 60 s of samples clear the loss counters but not the stretch counters.
  s.AddLostSamples(100);
  s.AddAcceleratedSamples(50);
  for (int i = 0; i < 6001; ++i) s.IncreaseCounter(160, 16000);
  EXPECT_EQ(0u, s.lost_timestamps());
  EXPECT_EQ(50u, s.accelerate_samples());
}

// Concealment the sender explains by a timestamp jump is left out; concealment of missing
// sequence numbers stays; the older packet's own slot is never cleared.
TEST(StatisticsCalculator, PlayedPacketsLeaveOutTimeTheSenderSkipped) {
  StatisticsRig rig(32000, 320);
  struct {
    const char* name;
    uint16_t seq_step;
    uint32_t ts_step;  // slot 320 samples, frame 640 samples
    uint16_t concealed, longest;
  } cases[] = {
      {"exactly one frame later: nothing cleared", 1, 640, 3, 3},
      {"three slots more: slots 1-3 cleared, slot 0 kept", 1, 640 + 3 * 320, 2, 1},
      {"one number missing: its two slots stay, two more cleared", 2, 1280 + 2 * 320, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsCalculator s;
    // Slot 0 plays the older packet and is concealed; slots 1-5 are concealed; slot 6 plays the
    // newer packet.
    s.IncreaseCounter(320, 32000);
    s.RecordPlayedPacket(100, 5000);
    s.MarkSlotDecision(2);
    for (int slot = 1; slot <= 5; ++slot) {
      s.IncreaseCounter(320, 32000);
      s.MarkSlotDecision(2);
    }
    s.IncreaseCounter(320, 32000);
    s.RecordPlayedPacket(static_cast<uint16_t>(100 + c.seq_step), 5000 + c.ts_step);
    s.MarkSlotDecision(0);
    NetEqNetworkStatistics st;
    s.GetNetworkStatistics(32000, 0, 640, rig.dm, *rig.logic, &st);
    EXPECT_EQ(c.concealed, st.concealed_slots);
    EXPECT_EQ(c.longest, st.longest_concealment);
    EXPECT_EQ(-1, s.current_slot());
  }
}

TEST(StatisticsCalculator, MissingCopiesRestartAfterACopyConfigChange) {
  StatisticsRig rig(32000, 320);
  StatisticsCalculator s;
  s.SetCopyConfig(640, 1);
  NetEqNetworkStatistics st;
  // Each period: ten numbers, one of them comfort noise (not counted), one repeat, four
  // duplicates, eight of eleven packets in time.
  for (int period = 0; period < 2; ++period) {
    for (uint16_t seq = 0; seq < 10; ++seq) {
      s.RecordSequenceNumber(static_cast<uint16_t>(period * 10 + seq), false, seq == 9);
    }
    s.RecordSequenceNumber(static_cast<uint16_t>(period * 10), false, false);  // seen before
    for (int i = 0; i < 4; ++i) s.RecordDuplicate(false);
    s.RecordDuplicate(true);
    for (int i = 0; i < 11; ++i) s.RecordInTimePacket(0, i >= 8);
    s.GetNetworkStatistics(32000, 0, 640, rig.dm, *rig.logic, &st);
    SCOPED_TRACE(period);
    EXPECT_EQ(10, st.distinct_sequence_numbers);
    // 11 counted, 8 in time: (Q14(8, 11) x 100) >> 14.
    EXPECT_EQ(72, st.in_time_percent);
    // The first report after the change claims no missing copies; then (9 - 4) x 2 >> 1.
    EXPECT_EQ(period == 0 ? 0 : 5, st.missing_copies);
  }
  // A report with nothing counted has no in-time share.
  s.GetNetworkStatistics(32000, 0, 640, rig.dm, *rig.logic, &st);
  EXPECT_EQ(0, st.in_time_percent);
  EXPECT_EQ(0, st.missing_copies);
}

TEST(Recap, RedPayloadsKeepThePrimaryBlockAndTruncatedOnesAreNotStored) {
  DecoderDatabase main;
  ASSERT_EQ(0, main.RegisterPayload(94, kDecoderPCM16Bwb));
  ASSERT_EQ(0, main.RegisterPayload(127, kDecoderRED));
  Recap recap(nullptr, 16000, 250, 4, main);
  TavroRtcRTPHeader h;
  h.header.payloadType = 127;
  h.header.timestamp = 200000;
  // One redundant block of 4 bytes 320 samples back, then the primary block of 6 bytes.
  const uint8_t red[] = {0x80 | 94, (320 >> 6) & 0xFF, ((320 & 0x3F) << 2) | 0, 4, 94,
                         1, 2, 3, 4, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(0, recap.InsertPacket(h, red, sizeof(red), 0));
  EXPECT_EQ(1, recap.stored_packets());
  // A block length beyond the payload: nothing is stored.
  const uint8_t truncated[] = {0x80 | 94, 0x05, 0x03, 0xFF, 94, 1, 2};
  h.header.timestamp = 200320;
  EXPECT_EQ(0, recap.InsertPacket(h, truncated, sizeof(truncated), 0));
  EXPECT_EQ(1, recap.stored_packets());
  // Outside the kept window: not stored; a newer timestamp discards what fell out.
  h.header.payloadType = 94;
  const uint8_t pcm[640] = {};
  h.header.timestamp = 200000 - 16000 * 5;
  recap.InsertPacket(h, pcm, sizeof(pcm), 0);
  EXPECT_EQ(1, recap.stored_packets());
  h.header.timestamp = 200000 + 16000 * 5;
  recap.InsertPacket(h, pcm, sizeof(pcm), 0);
  EXPECT_EQ(1, recap.stored_packets());
}

TEST(Recap, CueLengthFollowsTheRate) {
  struct {
    int fs;
    int blocks_until_done;
  } cases[] = {{8000, 20}, {32000, 20}};
  for (const auto& c : cases) {
    DecoderDatabase main;
    NetEqDecoder codec = c.fs == 8000 ? kDecoderPCM16B : kDecoderPCM16Bswb32kHz;
    ASSERT_EQ(0, main.RegisterPayload(94, codec));
    Recap recap(nullptr, c.fs, 250, 4, main);
    recap.SetSampleRateAndChannels(c.fs, 1);
    TavroRtcRTPHeader h;
    h.header.payloadType = 94;
    const int frame = c.fs / 50;
    std::vector<uint8_t> pcm(2 * frame, 0);
    for (size_t k = 0; k < pcm.size(); k += 2) pcm[k] = static_cast<uint8_t>((k * 37) & 0x3F);
    for (int i = 0; i < 100; ++i) {
      h.header.timestamp = static_cast<uint32_t>(i * frame);
      recap.InsertPacket(h, pcm.data(), static_cast<int>(pcm.size()), 0);
    }
    recap.SetPacketDuration(frame);
    ASSERT_EQ(0, recap.StartPlaying());
    recap.SetStopTimestamp(100 * frame);
    std::vector<int16_t> out(c.fs / 100);
    int samples = 0, channels = 0;
    int blocks = 0;
    while (recap.cue_index() < Recap::kCueLength && recap.playing() && blocks < 100) {
      ASSERT_EQ(0, recap.GetAudio(out.size(), c.fs, 1, out.data(), &samples, &channels));
      ++blocks;
    }
    EXPECT_TRUE(recap.playing()) << recap.cue_index() << " " << recap.stored_packets();
    // 8 kHz: 4 entries per sample (1600 samples); 32 kHz: one per sample (6398 samples).
    const int expected_samples = c.fs == 8000 ? 1600 : 6398;
    EXPECT_EQ((expected_samples + c.fs / 100 - 1) / (c.fs / 100), blocks) << c.fs;
  }
}

TEST(Recap, AFrameThatDoesNotFitEndsTheReplay) {
  struct {
    const char* name;
    int fs;
    NetEqDecoder codec;
    int frame;   // samples per packet and channel
    int frames;
    int result;  // of the last GetAudio of the replay
    int channels = 1;
  } cases[] = {
      // Beyond the decode buffer (5760 samples per channel): not decoded at all.
      {"longer than the decode buffer", 16000, kDecoderPCM16Bwb, 12000, 2, -1},
      // 300 ms of five channels: 2400 samples per channel, but 12000 in all, more than the
      // buffer holds for two channels.
      {"five channels beyond the decode buffer", 8000, kDecoderPCM16B_5ch, 2400, 2, -1, 5},
      // 480 ms: the first frame fills the time scaler; the second no longer fits behind what
      // it keeps.
      {"more than the time scaler takes", 8000, kDecoderPCM16B, 3840, 3, -1},
      // 20 ms frames play until the stored audio runs out.
      {"fits", 8000, kDecoderPCM16B, 160, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderDatabase main;
    ASSERT_EQ(0, main.RegisterPayload(94, c.codec));
    Recap recap(nullptr, c.fs, 250, 4, main);
    TavroRtcRTPHeader h;
    h.header.payloadType = 94;
    // A loud tone, so the time scaler keeps its normal scale.
    std::vector<uint8_t> pcm(2 * c.frame * c.channels);
    for (int k = 0; k < c.frame * c.channels; ++k) {
      const int16_t v = static_cast<int16_t>(8000 * std::sin(k / c.channels * 0.3));
      pcm[2 * k] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
      pcm[2 * k + 1] = static_cast<uint8_t>(v & 0xFF);
    }
    for (int i = 0; i < c.frames; ++i) {
      h.header.sequenceNumber = static_cast<uint16_t>(i);
      h.header.timestamp = static_cast<uint32_t>(1000 + i * c.frame);
      recap.InsertPacket(h, pcm.data(), static_cast<int>(pcm.size()), 0);
    }
    ASSERT_EQ(c.frames, recap.stored_packets());
    recap.SetPacketDuration(c.frame);
    ASSERT_EQ(0, recap.StartPlaying());
    recap.SetStopTimestamp(1000000);
    std::vector<int16_t> out(c.fs / 100);
    int samples = 0, channels = 0, r = 0, played = 0;
    while (recap.playing() && played < 1000) {
      r = recap.GetAudio(out.size(), c.fs, 1, out.data(), &samples, &channels);
      if (r == 0 && recap.playing()) ++played;
    }
    EXPECT_EQ(c.result, r);
    EXPECT_FALSE(recap.playing());
    if (c.frame == 3840) EXPECT_GT(played, 20);  // the first frame did play
    if (c.frame == 160) EXPECT_GT(played, 20);
  }
}

}  // namespace
}  // namespace TavroRTC
