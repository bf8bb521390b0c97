#include "modules/audio_coding/neteq/delay_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/delay_peak_detector.h"
#include "modules/audio_coding/neteq/long_period_predictor.h"
#include "modules/audio_coding/neteq/receive_rtcp_stats.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

const int kFs = 16000;
const int kPacketMs = 20;

// Replays an arrival trace of 20 ms packets through a delay manager on a 10 ms tick, as NetEq
// drives it: UpdateCounters every tick, Update for each packet that arrived.
class ArrivalTrace {
 public:
  explicit ArrivalTrace(bool spikes) : clock_(0), dm_(300, &peak_, &clock_), spikes_(spikes) {
    dm_.SetPacketAudioLength(kPacketMs);
  }

  // Packets sent at a spike instant (every 20 s) wait 300 ms; those sent during the wait
  // arrive with them.
  int64_t ArrivalMs(int64_t send_ms) const {
    if (!spikes_) return send_ms;
    const int64_t spike = send_ms / 20000 * 20000;
    if (spike > 0 && send_ms < spike + 300) return spike + 300;
    return send_ms;
  }

  // Runs until now_ms reaches until_ms; returns the target level then.
  int RunUntil(int64_t until_ms) {
    while (now_ms_ < until_ms) {
      now_ms_ += 10;
      clock_.AdvanceMs(10);
      dm_.UpdateCounters(10);
      while (ArrivalMs(next_seq_ * kPacketMs) <= now_ms_) {
        dm_.Update(static_cast<uint16_t>(next_seq_), static_cast<uint32_t>(next_seq_ * 320), kFs,
                   false);
        ++next_seq_;
      }
    }
    return dm_.TargetLevel();
  }

  DelayPeakDetector peak_;
  ManualClock clock_;
  DelayManager dm_;
  bool spikes_;
  int64_t now_ms_ = 0;
  int64_t next_seq_ = 0;
};

TEST(DelayManager, RecurringSpikesOpenALongPeriodWindow) {
  ArrivalTrace spiky(true), calm(false);
  // Before the window (76.3 s: 4 s before the fourth spike at 80.3 s) both agree.
  EXPECT_EQ(spiky.RunUntil(75900), calm.RunUntil(75900));
  const int calm_target = calm.RunUntil(76700);
  const int spiky_target = spiky.RunUntil(76700);
  // Spikes of 320 ms inter-arrival: 320 * 5 / 4 / 20 = 20 packets held in the window.
  EXPECT_EQ(spiky_target, 20 << 8);
  EXPECT_GT(spiky_target, calm_target);
  // Through the spike and its end (window closes 81.3 s).
  EXPECT_EQ(spiky.RunUntil(81000), 20 << 8);
  EXPECT_LT(spiky.RunUntil(82000), 20 << 8);
  EXPECT_FALSE(spiky.dm_.PeakFound());  // 20 s apart: beyond the short-term detector's reach
  spiky.RunUntil(100000);
}

TEST(DelayManager, ResetHistogramAndTargetLevel) {
  DelayPeakDetector peak;
  ManualClock clock(0);
  DelayManager dm(300, &peak, &clock);
  const auto& iat = dm.iat_vector();
  ASSERT_EQ(iat.size(), 65u);
  EXPECT_EQ(iat[0], 8193 << 16);
  EXPECT_EQ(iat[1], 4096 << 16);
  EXPECT_EQ(iat[2], 2048 << 16);
  EXPECT_EQ(iat[14], 0);
  EXPECT_EQ(dm.TargetLevel(), 1024);
  EXPECT_EQ(dm.CalculateTargetLevel(0, true), 4 << 8);
  EXPECT_EQ(dm.base_target_level(), 4);
}

TEST(DelayManager, InterArrivalCountsGapsAndReordering) {
  struct Case {
    const char* name;
    uint16_t second_seq;
    int elapsed_ms;
    int bin;
  };
  const Case cases[] = {
      {"three late after two lost", 3, 60, 1},
      {"on time", 1, 20, 1},
      {"very late", 1, 1400, 64},
      {"reordered", 0, 20, 2},
  };
  for (const Case& c : cases) {
    DelayPeakDetector peak;
    ManualClock clock(0);
    DelayManager dm(300, &peak, &clock);
    dm.SetPacketAudioLength(20);
    ASSERT_EQ(dm.Update(0, 0, kFs, false), 0);
    const std::vector<int> before = dm.iat_vector();
    dm.UpdateCounters(c.elapsed_ms);
    ASSERT_EQ(dm.Update(c.second_seq, 320u * c.second_seq, kFs, false), 0);
    // The new probability mass lands in one bin: the only one that grew.
    int grown = -1;
    for (int i = 0; i < 65; ++i)
      if (dm.iat_vector()[i] > before[i]) grown = i;
    EXPECT_EQ(grown, c.bin) << c.name;
    long long sum = 0;
    for (int v : dm.iat_vector()) sum += v;
    EXPECT_EQ(sum, 1LL << 30) << c.name;
  }
}

// A user who stays silent for weeks (the counters go on at every 10 ms block) and then speaks:
// the gap is the longest inter-arrival time there is, in either mode.
TEST(DelayManager, WeeksOfSilenceCountAsTheLongestInterArrival) {
  for (bool streaming : {false, true}) {
    DelayPeakDetector peak;
    ManualClock clock(0);
    DelayManager dm(300, &peak, &clock);
    dm.SetPacketAudioLength(20);
    dm.set_streaming_mode(streaming);
    ASSERT_EQ(dm.Update(0, 0, kFs, false), 0);
    const std::vector<int> before = dm.iat_vector();
    for (int i = 0; i < 3; ++i) dm.UpdateCounters(1 << 30);  // 37 days
    ASSERT_EQ(dm.Update(1, 320, kFs, false), 0);
    EXPECT_GT(dm.iat_vector()[64], before[64]) << streaming;
    EXPECT_GE(dm.TargetLevel(), 256) << streaming;
    EXPECT_LE(dm.TargetLevel(), 300 * 768 / 4) << streaming;
    EXPECT_GE(dm.least_required_delay_ms(), 20) << streaming;
  }
}

// Streaming mode tracks the drift of arrivals against the sender's clock: packets 1 ms late
// each add 10 (Q8) to the cumulative sum, which then holds the target up.
TEST(DelayManager, StreamingDriftSurvivesReorderingAndSequenceWrap) {
  struct Case {
    const char* name;
    uint16_t first_seq;
    bool reorder_last;
    int target;
  };
  const Case cases[] = {
      // 1000 late packets: 10 Q8 each.
      {"in order", 100, false, 10000},
      // The sum goes on across the wrap of the sequence number.
      {"across a wrap", 65000, false, 10000},
      // A packet one behind, at once: one packet time back minus the drift term.
      {"reordered", 100, true, 10000 + 256 - 2},
  };
  for (const Case& c : cases) {
    DelayPeakDetector peak;
    ManualClock clock(0);
    DelayManager dm(300, &peak, &clock);
    ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
    dm.set_streaming_mode(true);
    uint16_t seq = c.first_seq;
    uint32_t ts = 0;
    ASSERT_EQ(dm.Update(seq, ts, 8000, false), 0);
    for (int i = 0; i < 1000; ++i) {
      dm.UpdateCounters(21);
      ++seq;
      ts += 160;
      ASSERT_EQ(dm.Update(seq, ts, 8000, false), 0);
    }
    if (c.reorder_last) dm.Update(static_cast<uint16_t>(seq - 1), ts - 160, 8000, false);
    EXPECT_EQ(dm.TargetLevel(), c.target) << c.name;
  }
}

TEST(DelayManager, DelayBoundsAndLimits) {
  DelayPeakDetector peak;
  ManualClock clock(0);
  DelayManager dm(300, &peak, &clock);
  EXPECT_EQ(dm.Update(0, 0, 0, false), -1);
  EXPECT_EQ(dm.SetPacketAudioLength(0), -1);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  EXPECT_FALSE(dm.SetMinimumDelay(4600));
  EXPECT_TRUE(dm.SetMinimumDelay(4500));
  EXPECT_TRUE(dm.SetMinimumDelay(200));
  EXPECT_FALSE(dm.SetMaximumDelay(100));
  EXPECT_TRUE(dm.SetMaximumDelay(0));
  EXPECT_TRUE(dm.SetMaximumDelay(300));
  EXPECT_FALSE(dm.SetMinimumDelay(400));  // above the maximum
  EXPECT_FALSE(dm.SetExternalMinimumDelay(400));
  EXPECT_TRUE(dm.SetExternalMinimumDelay(250));

  int lower = 0, higher = 0;
  dm.BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 1024);
  EXPECT_EQ(higher, 1280);

  // The bounds apply at the next update: 250 ms external minimum over 20 ms packets.
  dm.Update(0, 0, kFs, false);
  dm.UpdateCounters(20);
  dm.Update(1, 320, kFs, false);
  EXPECT_EQ(dm.TargetLevel(), (250 << 8) / 20);
  EXPECT_TRUE(dm.SetMaximumDelay(200 + 0));  // equal to the minimum: allowed
  dm.UpdateCounters(20);
  dm.Update(2, 640, kFs, false);
  EXPECT_EQ(dm.TargetLevel(), (200 << 8) / 20);
}

// A sender's packets can measure as 0 ms long on every insertion: refused each time, written
// once per burst.
TEST(DelayManager, RefusedPacketLengthsAreLoggedOncePerBurst) {
  test::TraceLines trace;
  DelayPeakDetector peak;
  ManualClock clock(0);
  DelayManager dm(300, &peak, &clock);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(-1, dm.SetPacketAudioLength(0));
    clock.AdvanceMs(20);
  }
  EXPECT_EQ(1, trace.Count("SetPacketAudioLength: length_ms = 0"));
  clock.AdvanceMs(DropCounter::kLineMs);
  EXPECT_EQ(-1, dm.SetPacketAudioLength(-3));
  EXPECT_EQ(1, trace.Count("SetPacketAudioLength: length_ms = -3"));
}

TEST(DelayManager, LastDecoderTypeTracksComfortNoise) {
  DelayPeakDetector peak;
  ManualClock clock(0);
  DelayManager dm(300, &peak, &clock);
  EXPECT_EQ(dm.last_pack_cng_or_dtmf(), 1);
  dm.LastDecoderType(kDecoderPCMu);
  EXPECT_EQ(dm.last_pack_cng_or_dtmf(), -1);
  dm.set_last_pack_cng_or_dtmf(0);
  dm.LastDecoderType(kDecoderPCMu);
  EXPECT_EQ(dm.last_pack_cng_or_dtmf(), 0);
  dm.LastDecoderType(kDecoderCNG48kHz);
  EXPECT_EQ(dm.last_pack_cng_or_dtmf(), 1);
}

TEST(DelayPeakDetector, TwoPeaksTwoSecondsApartHoldForTwicePeriod) {
  DelayPeakDetector peak;
  peak.SetPacketAudioLength(20);  // threshold 3
  EXPECT_EQ(peak.MaxPeakHeight(), -1);
  EXPECT_FALSE(peak.Update(6, 3));  // 6 is not above 6 nor above 3 + 3
  EXPECT_FALSE(peak.Update(7, 3));  // first peak starts the counter
  peak.IncrementCounter(2000);
  EXPECT_FALSE(peak.Update(7, 3));  // one recorded peak
  peak.IncrementCounter(2000);
  EXPECT_TRUE(peak.Update(7, 3));
  EXPECT_EQ(peak.MaxPeakHeight(), 7);
  EXPECT_EQ(peak.MaxPeakPeriod(), 2000);
  peak.IncrementCounter(4000);
  EXPECT_TRUE(peak.Update(1, 3));
  peak.IncrementCounter(10);
  EXPECT_FALSE(peak.Update(1, 3));
  peak.IncrementCounter(20000);
  peak.Update(9, 3);  // more than 20 s since the last peak: everything forgotten
  EXPECT_EQ(peak.MaxPeakHeight(), -1);
  peak.Update(9, 3);  // the counter starts again
  for (int i = 0; i < 3; ++i) peak.IncrementCounter(1 << 30);  // weeks without a peak
  peak.Update(9, 3);
  EXPECT_EQ(peak.MaxPeakHeight(), -1);
}

TEST(BufferLevelFilter, SmoothingAndStretchCorrection) {
  BufferLevelFilter filter;
  filter.Update(5, 0, 320);
  EXPECT_EQ(filter.filtered_current_level(), 15);
  struct Case {
    int target;
    int level_after_one_update_of_10;
  };
  const Case cases[] = {{1, 50}, {3, 40}, {7, 30}, {8, 20}};
  for (const Case& c : cases) {
    filter.Reset();
    filter.SetTargetBufferLevel(c.target);
    filter.Update(10, 0, 320);
    EXPECT_EQ(filter.filtered_current_level(), c.level_after_one_update_of_10) << c.target;
  }
  filter.Reset();
  for (int i = 0; i < 2000; ++i) filter.Update(4, 0, 320);
  const int settled = filter.filtered_current_level();  // below 4 << 8 by the truncation
  EXPECT_NEAR(settled, 4 << 8, 100);
  filter.Update(4, 160, 320);  // half a packet stretched away
  EXPECT_EQ(filter.filtered_current_level(), ((253 * settled) >> 8) + 3 * 4 - 128);
  filter.Update(0, 1 << 20, 320);
  EXPECT_EQ(filter.filtered_current_level(), 0);
  filter.AdjustFilteredLevel(-5);
  EXPECT_EQ(filter.filtered_current_level(), -5);
}

// ---- long-period predictor

class PredictorFixture : public ::testing::Test {
 protected:
  PredictorFixture() : clock_(0), predictor_(&clock_) { predictor_.SetPacketAudioLength(20); }

  // A spike (iat 16 against a level of 1) at now; quiet packets until the group closes.
  void SpikeAt(int64_t ms) {
    AdvanceTo(ms);
    predictor_.Update(16, 1);
  }
  void AdvanceTo(int64_t ms) {
    while (clock_.NowMs() + 20 <= ms) {
      clock_.AdvanceMs(20);
      predictor_.Update(1, 1);
    }
    clock_.AdvanceMs(ms - clock_.NowMs());
  }

  ManualClock clock_;
  LongPeriodPredictor predictor_;
};

TEST_F(PredictorFixture, ThirdSpikeConfirmsAndOpensAWindowBeforeTheFourth) {
  EXPECT_EQ(predictor_.SetPacketAudioLength(0), -1);
  SpikeAt(20000);
  SpikeAt(40000);
  SpikeAt(60000);
  AdvanceTo(62000);  // closes the third group
  AdvanceTo(75990);
  EXPECT_EQ(predictor_.Predict(), 0);
  AdvanceTo(76000);
  EXPECT_EQ(predictor_.Predict(), 320 * 5 / 4 / 20);
  AdvanceTo(80999);
  EXPECT_EQ(predictor_.Predict(), 20);
  AdvanceTo(81000);
  EXPECT_EQ(predictor_.Predict(), 0);
}

TEST_F(PredictorFixture, ElevenSecondSpikesNeverFormAPeriod) {
  for (int i = 1; i <= 3; ++i) SpikeAt(11000 * i);
  for (int64_t t = 34000; t < 140000; t += 500) {
    AdvanceTo(t);
    ASSERT_EQ(predictor_.Predict(), 0) << t;
  }
}

TEST_F(PredictorFixture, CloseSpikesFormOneGroupAndHeightsAreCapped) {
  // Each event: two spikes 1 s apart of 50 packets (1000 ms): one group at their middle,
  // height capped to 700 * 5 / 4 = 875 ms.
  for (int64_t t : {20000, 40000, 60000}) {
    SpikeAt(t);
    AdvanceTo(t + 1000);
    predictor_.Update(50, 1);
  }
  AdvanceTo(63000);
  // Group times 20500, 40500, 60500: window from 76500.
  AdvanceTo(76480);
  EXPECT_EQ(predictor_.Predict(), 0);
  AdvanceTo(76500);
  EXPECT_EQ(predictor_.Predict(), 875 / 20);
}

// ---- RTCP statistics

TEST(ReceiveRtcpStats, JitterMatchesRfc3550) {
  ReceiveRtcpStats stats;
  stats.Init(100);
  std::mt19937 rng(3550);
  double jitter = 0;
  int64_t prev_transit = 0;
  for (int i = 0; i < 500; ++i) {
    const uint32_t rtp = 1000 + 160u * i;
    const uint32_t arrival = 50000 + 160u * i + rng() % 400;
    stats.Update(static_cast<uint16_t>(100 + i), rtp, arrival);
    const int64_t transit = static_cast<int64_t>(arrival) - rtp;
    if (i > 0) jitter += (std::fabs(static_cast<double>(transit - prev_transit)) - jitter) / 16;
    prev_transit = transit;
  }
  RtcpReceiveReport report;
  stats.GetStatistics(true, &report);
  EXPECT_NEAR(report.jitter, jitter, 1.0);
  EXPECT_GT(report.jitter, 50u);
  EXPECT_EQ(report.total_lost, 0u);
  EXPECT_EQ(report.highest_sequence, 599u);
}

TEST(ReceiveRtcpStats, WrapLossAndFraction) {
  ReceiveRtcpStats stats;
  stats.Init(65534);
  stats.Update(65534, 0, 0);
  stats.Update(65535, 160, 160);
  stats.Update(0, 320, 320);       // wrap
  stats.Update(65533, 0, 0);       // late: no cycle, no new maximum
  stats.Update(4, 960, 960);       // 1, 2, 3 lost
  RtcpReceiveReport report;
  stats.GetStatistics(false, &report);
  EXPECT_EQ(report.highest_sequence, (1u << 16) + 4);
  EXPECT_EQ(report.total_lost, 7u - 5u);
  // Interval: expected 7, received 5: 2 * 256 / 7.
  EXPECT_EQ(report.loss_fraction, 2 * 256 / 7);
  stats.Update(5, 1120, 1120);
  stats.GetStatistics(false, &report);
  EXPECT_EQ(report.loss_fraction, 0);  // the new interval lost nothing

  ReceiveRtcpStats empty;
  empty.Init(10);
  empty.GetStatistics(false, &report);
  EXPECT_EQ(report.total_lost, 0u);
  EXPECT_EQ(report.loss_fraction, 0);
}

}  // namespace
}  // namespace TavroRTC
