// The delay-based estimator on RTP headers as the receive road parses them, on a manual clock:
// start-up, increase, over-use, stale streams, the minimum, and the detector's own rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/remote_bitrate_estimator/source/overuse_detector.h"
#include "modules/remote_bitrate_estimator/source/remote_bitrate_estimator_single_stream.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {

class OveruseDetectorPeer {
 public:
  static double (&Covariance(OveruseDetector* d))[2][2] { return d->E_; }
};

class RemoteBitrateEstimatorPeer {
 public:
  static OveruseDetector* Detector(RemoteBitrateEstimator* e, unsigned int ssrc) {
    auto* impl = static_cast<RemoteBitrateEstimatorSingleStream*>(e);
    auto it = impl->detectors_.find(ssrc);
    return it == impl->detectors_.end() ? nullptr : &it->second;
  }
};

namespace {

const uint8_t kToffsetId = 5;

// An RTP packet with a transmission time offset element (one-byte header form).
std::vector<uint8_t> RtpWithToffset(uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                                    int32_t toffset, size_t payload) {
  std::vector<uint8_t> p = {0x90, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(timestamp >> 24),
                            static_cast<uint8_t>(timestamp >> 16),
                            static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc),
                            0xBE, 0xDE, 0x00, 0x01,
                            static_cast<uint8_t>(kToffsetId << 4 | 2),
                            static_cast<uint8_t>(toffset >> 16), static_cast<uint8_t>(toffset >> 8),
                            static_cast<uint8_t>(toffset)};
  p.resize(p.size() + payload, 0xAB);
  return p;
}

struct Notification {
  int64_t time_ms;
  std::vector<unsigned int> ssrcs;
  unsigned int bitrate;
  bool in_packet;  // inside IncomingPacket rather than Process
};

class RecordingObserver : public RemoteBitrateObserver {
 public:
  explicit RecordingObserver(Clock* clock) : clock_(clock) {}
  void OnReceiveBitrateChanged(const std::vector<unsigned int>& ssrcs,
                               unsigned int bitrate) override {
    calls.push_back(Notification{clock_->NowMs(), ssrcs, bitrate, in_packet});
  }
  std::vector<Notification> calls;
  bool in_packet = false;

 private:
  Clock* clock_;
};

// A sender of one or more video streams at 30 fps through the parser into an estimator; the
// clock is the receiver's, and every packet of a frame arrives at once after the path's delay.
class RbeStreamRig {
 public:
  explicit RbeStreamRig(bool overload = false, uint32_t min_bps = 0)
      : clock_(10000 * 1000), observer_(&clock_), parser_(RtpHeaderParser::Create()) {
    EXPECT_TRUE(parser_->RegisterExtension(kRtpExtensionTransmissionTimeOffset, kToffsetId));
    estimator_.reset(overload ? RemoteBitrateEstimatorFactory::Create(&observer_, &clock_,
                                                                      kMimdControl, min_bps)
                              : RemoteBitrateEstimatorFactory::Create(&observer_, &clock_));
  }

  // One frame of frame_bytes in 1000-byte packets per SSRC, arriving at now + extra_delay_ms;
  // then the clock moves to the next frame and the process runs when due.
  void Frame(const std::vector<uint32_t>& ssrcs, size_t frame_bytes, int64_t extra_delay_ms) {
    const int64_t arrival = clock_.NowMs() + extra_delay_ms;
    for (uint32_t ssrc : ssrcs) {
      size_t left = frame_bytes;
      while (left > 0) {
        const size_t chunk = left > 1000 ? 1000 : left;
        left -= chunk;
        Packet(ssrc, timestamp_, chunk, arrival);
      }
    }
    timestamp_ += 3000;
    ++frames_;
    // 33.33 ms per frame on whole milliseconds: 33, 33, 34.
    clock_.AdvanceMs(frames_ % 3 == 0 ? 34 : 33);
    RunProcessIfDue();
  }

  void Packet(uint32_t ssrc, uint32_t timestamp, size_t payload, int64_t arrival) {
    const std::vector<uint8_t> bytes = RtpWithToffset(ssrc, seq_++, timestamp, 0, payload);
    RTPHeader header;
    ASSERT_TRUE(parser_->Parse(bytes.data(), static_cast<int>(bytes.size()), &header));
    ASSERT_TRUE(header.extension.hasTransmissionTimeOffset);
    observer_.in_packet = true;
    estimator_->IncomingPacket(arrival, static_cast<int>(bytes.size() - header.headerLength),
                               header);
    observer_.in_packet = false;
    arrivals_.push_back({arrival, payload});
  }

  void RunProcessIfDue() {
    if (estimator_->TimeUntilNextProcess() <= 0) {
      process_times_.push_back(clock_.NowMs());
      estimator_->Process();
    }
  }

  // The bits per second that arrived in the 500 ms up to now.
  double IncomingBps(int64_t now) const {
    double bytes = 0;
    for (const auto& a : arrivals_) {
      if (now - a.first <= 500 && a.first <= now) bytes += a.second;
    }
    return bytes * 8 * 2;
  }

  // The index of the first notification made inside a packet from index from on, or -1.
  int FirstInPacket(size_t from) const {
    for (size_t i = from; i < observer_.calls.size(); ++i) {
      if (observer_.calls[i].in_packet) return static_cast<int>(i);
    }
    return -1;
  }

  bool Estimate(unsigned int* bps, std::vector<unsigned int>* ssrcs = nullptr) {
    std::vector<unsigned int> list;
    const bool valid = estimator_->LatestEstimate(&list, bps);
    if (ssrcs) *ssrcs = list;
    return valid;
  }

  ManualClock clock_;
  RecordingObserver observer_;
  std::unique_ptr<RtpHeaderParser> parser_;
  std::unique_ptr<RemoteBitrateEstimator> estimator_;
  uint32_t timestamp_ = 0xFFFF0000u;  // wraps during the stream
  uint16_t seq_ = 0;
  int frames_ = 0;
  std::vector<int64_t> process_times_;
  std::deque<std::pair<int64_t, size_t>> arrivals_;
};

const size_t kFrameBytes1500k = 1500000 / 8 / 30;  // 6250

TEST(RemoteBitrateEstimator, SteadyStreamIsValidOnlyAfterHalfASecondThenIncreases) {
  RbeStreamRig rig;
  unsigned int bps = 0;
  int64_t first_nonzero_update = -1;
  int64_t first_valid = -1;
  for (int i = 0; i < 30 * 12; ++i) {
    const size_t processes = rig.process_times_.size();
    rig.Frame({1234}, kFrameBytes1500k, 0);
    if (rig.process_times_.size() > processes && first_nonzero_update < 0 &&
        !rig.arrivals_.empty()) {
      first_nonzero_update = rig.process_times_.back();
    }
    if (first_valid < 0 && rig.Estimate(&bps)) first_valid = rig.clock_.NowMs();
  }
  ASSERT_GE(first_nonzero_update, 0);
  ASSERT_GE(first_valid, 0);
  EXPECT_GT(first_valid - first_nonzero_update, 500);
  // The first estimate is what arrived; every later one at least as high, and higher at the end.
  ASSERT_GE(rig.observer_.calls.size(), 5u);
  const unsigned int first = rig.observer_.calls.front().bitrate;
  EXPECT_NEAR(1500000.0, first, 1500000.0 * 0.05);
  for (size_t i = 1; i < rig.observer_.calls.size(); ++i) {
    EXPECT_GE(rig.observer_.calls[i].bitrate, rig.observer_.calls[i - 1].bitrate) << i;
    EXPECT_FALSE(rig.observer_.calls[i].in_packet);
    EXPECT_EQ(std::vector<unsigned int>{1234}, rig.observer_.calls[i].ssrcs);
  }
  EXPECT_GT(rig.observer_.calls.back().bitrate, first);
  ASSERT_TRUE(rig.Estimate(&bps));
  EXPECT_EQ(rig.observer_.calls.back().bitrate, bps);
}

TEST(RemoteBitrateEstimator, GrowingDelayTurnsOverusingAndCutsAtOnce) {
  RbeStreamRig rig;
  for (int i = 0; i < 30 * 4; ++i) rig.Frame({7}, kFrameBytes1500k, 0);
  unsigned int bps = 0;
  ASSERT_TRUE(rig.Estimate(&bps));
  const size_t calls_before = rig.observer_.calls.size();
  const int64_t growth_start = rig.clock_.NowMs();
  int64_t delay = 0;
  OveruseDetector* detector = RemoteBitrateEstimatorPeer::Detector(rig.estimator_.get(), 7);
  ASSERT_NE(nullptr, detector);
  // The first over-use is acted on in the packet that shows it, not at the next Process.
  while (detector->State() != kBwOverusing && delay < 3 * 60) {
    delay += 3;
    rig.Frame({7}, kFrameBytes1500k, delay);
  }
  ASSERT_EQ(kBwOverusing, detector->State()) << "no over-use within 2 s";
  const int index = rig.FirstInPacket(calls_before);
  ASSERT_GE(index, 0);
  const Notification& cut = rig.observer_.calls[index];
  EXPECT_EQ(index + 1u, rig.observer_.calls.size());
  const int64_t arrival = rig.arrivals_.back().first;
  EXPECT_GT(arrival - growth_start, 100) << "over-use needs more than 100 ms";
  EXPECT_LE(cut.bitrate, 0.95 * rig.IncomingBps(arrival) + 1);
}

TEST(RemoteBitrateEstimator, DecreaseBelowTheMinimumGivesTheMinimum) {
  struct Case {
    const char* name;
    bool overload;
    uint32_t min_bps;
    unsigned int expected;
  };
  const Case cases[] = {
      {"default factory", false, 0, 30000},
      {"overload, engine's minimum", true, 100000, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RbeStreamRig rig(c.overload, c.min_bps);
    // 20 kbit/s: one 83-byte packet a frame.
    for (int i = 0; i < 30 * 4; ++i) rig.Frame({9}, 83, 0);
    unsigned int bps = 0;
    ASSERT_TRUE(rig.Estimate(&bps));
    const size_t calls_before = rig.observer_.calls.size();
    int64_t delay = 0;
    while (rig.FirstInPacket(calls_before) < 0 && delay < 3 * 90) {
      delay += 3;
      rig.Frame({9}, 83, delay);
    }
    const int index = rig.FirstInPacket(calls_before);
    ASSERT_GE(index, 0) << "no over-use within 3 s";
    EXPECT_EQ(c.expected, rig.observer_.calls[index].bitrate);
  }
}

TEST(RemoteBitrateEstimator, SilentStreamIsDroppedAndWithNoneLeftTheEstimateGoes) {
  RbeStreamRig rig;
  for (int i = 0; i < 30 * 3; ++i) rig.Frame({1, 2}, 3000, 0);
  std::vector<unsigned int> ssrcs;
  unsigned int bps = 0;
  ASSERT_TRUE(rig.Estimate(&bps, &ssrcs));
  EXPECT_EQ((std::vector<unsigned int>{1, 2}), ssrcs);
  // Stream 2 goes silent: gone at the first update more than 2000 ms after its last packet.
  const int64_t last_of_2 = rig.arrivals_.back().first;
  while (rig.clock_.NowMs() - last_of_2 <= 2000) rig.Frame({1}, 3000, 0);
  for (int i = 0; i < 40; ++i) rig.Frame({1}, 3000, 0);
  ASSERT_TRUE(rig.Estimate(&bps, &ssrcs));
  EXPECT_EQ(std::vector<unsigned int>{1}, ssrcs);
  EXPECT_EQ(std::vector<unsigned int>{1}, rig.observer_.calls.back().ssrcs);
  // Then all: no stream, no estimate.
  rig.clock_.AdvanceMs(2001);
  rig.RunProcessIfDue();
  rig.clock_.AdvanceMs(1000);
  rig.RunProcessIfDue();
  EXPECT_FALSE(rig.Estimate(&bps, &ssrcs));
}

TEST(RemoteBitrateEstimator, ProcessRunsAtOnceThenEverySecond) {
  RbeStreamRig rig;
  EXPECT_EQ(0, rig.estimator_->TimeUntilNextProcess());
  rig.estimator_->Process();
  EXPECT_EQ(1000, rig.estimator_->TimeUntilNextProcess());
  rig.clock_.AdvanceMs(1300);
  EXPECT_EQ(-300, rig.estimator_->TimeUntilNextProcess());
}

TEST(RemoteBitrateEstimator, SendersCannotMakeItHoldUnboundedStreams) {
  RbeStreamRig rig;
  const int64_t now = rig.clock_.NowMs();
  for (uint32_t ssrc = 0; ssrc < RemoteBitrateEstimatorSingleStream::kMaxStreams + 10; ++ssrc) {
    rig.Packet(ssrc, 0, 500, now);
  }
  auto* impl = static_cast<RemoteBitrateEstimatorSingleStream*>(rig.estimator_.get());
  EXPECT_EQ(10u, impl->dropped_stream_packets());
  EXPECT_EQ(nullptr, RemoteBitrateEstimatorPeer::Detector(rig.estimator_.get(),
                                                          RemoteBitrateEstimatorSingleStream::kMaxStreams));
  // Once a stream goes, a new one gets its place.
  rig.estimator_->RemoveStream(0);
  rig.Packet(1000, 0, 500, now);
  EXPECT_NE(nullptr, RemoteBitrateEstimatorPeer::Detector(rig.estimator_.get(), 1000));
}

TEST(RemoteBitrateEstimator, LostCovarianceResetsOnlyThatStreamsDetector) {
  RbeStreamRig rig;
  for (int i = 0; i < 30 * 2; ++i) rig.Frame({1, 2}, 3000, 0);
  OveruseDetector* spoiled = RemoteBitrateEstimatorPeer::Detector(rig.estimator_.get(), 1);
  ASSERT_NE(nullptr, spoiled);
  OveruseDetectorPeer::Covariance(spoiled)[0][0] = -1.0;
  auto* impl = static_cast<RemoteBitrateEstimatorSingleStream*>(rig.estimator_.get());
  for (int i = 0; i < 3; ++i) rig.Frame({1, 2}, 3000, 0);
  EXPECT_EQ(1, impl->detector_resets(1));
  EXPECT_EQ(0, impl->detector_resets(2));
  EXPECT_EQ(kBwNormal, spoiled->State());
  EXPECT_GE(OveruseDetectorPeer::Covariance(spoiled)[0][0], 0.0);
  // The estimation goes on for both.
  const size_t calls = rig.observer_.calls.size();
  for (int i = 0; i < 30 * 2; ++i) rig.Frame({1, 2}, 3000, 0);
  EXPECT_GT(rig.observer_.calls.size(), calls);
  EXPECT_EQ((std::vector<unsigned int>{1, 2}), rig.observer_.calls.back().ssrcs);
}

TEST(BitRateStats, WindowOfHalfASecondHeldInBoundedSamples) {
  BitRateStats stats;
  // 1000 bytes every millisecond for 2 s: 16 Mbit/s, 501 samples in the window.
  for (int64_t t = 0; t < 2000; ++t) stats.Update(1000, t);
  EXPECT_EQ(501u * 1000 * 16, stats.BitRate(1999));
  EXPECT_LE(stats.samples(), 501u);
  // A flood within one millisecond, and times that step back, add bytes but no samples.
  for (int i = 0; i < 100000; ++i) stats.Update(10, 2000 - (i % 3));
  EXPECT_LE(stats.samples(), 501u);
  EXPECT_EQ((500u * 1000 + 1000000) * 16, stats.BitRate(2000));
  // After a silence the window is empty.
  EXPECT_EQ(0u, stats.BitRate(3000));
  EXPECT_EQ(0u, stats.samples());
}

// Detector alone: frames at 30 fps with a delay that grows from frame 20 on.
void FeedDetector(OveruseDetector* d, int frames, uint32_t* ts, int64_t* t, bool old_packets) {
  for (int i = 0; i < frames; ++i) {
    const int64_t arrival = *t + (i > 20 ? (i - 20) * 2 : 0);
    d->Update(600, -1, *ts, arrival);
    d->Update(600, -1, *ts, arrival);
    if (old_packets) {
      // 2^31 behind the current frame, and one timestamp behind: both older frames.
      d->Update(60000, -1, *ts - 0x80000000u, arrival);
      d->Update(60000, -1, *ts - 1, arrival);
    }
    *ts += 3000;
    *t += 33;
  }
}

TEST(OveruseDetector, PacketsOfOlderFramesLeaveTheSumsAlone) {
  OveruseDetector plain{OverUseDetectorOptions()};
  OveruseDetector mixed{OverUseDetectorOptions()};
  uint32_t ts_a = 0x7FFFF000u, ts_b = 0x7FFFF000u;
  int64_t t_a = 1000, t_b = 1000;
  FeedDetector(&plain, 80, &ts_a, &t_a, false);
  FeedDetector(&mixed, 80, &ts_b, &t_b, true);
  EXPECT_EQ(plain.State(), mixed.State());
  EXPECT_DOUBLE_EQ(plain.NoiseVar(), mixed.NoiseVar());
  EXPECT_EQ(OveruseDetectorPeer::Covariance(&plain)[1][1],
            OveruseDetectorPeer::Covariance(&mixed)[1][1]);
  EXPECT_EQ(kBwOverusing, plain.State());
}

TEST(OveruseDetector, NeedsTwoDeltasAndSustainedOveruse) {
  OveruseDetector d{OverUseDetectorOptions()};
  // A huge delay jump on the first delta: with fewer than two deltas the answer stays normal.
  d.Update(1000, -1, 0, 0);
  d.Update(1000, -1, 3000, 33);
  d.Update(1000, -1, 6000, 500);
  EXPECT_EQ(kBwNormal, d.State());
  // One more late frame: a single over-use sample is not enough.
  d.Update(1000, -1, 9000, 1000);
  EXPECT_NE(kBwOverusing, d.State());
}

}  // namespace
}  // namespace TavroRTC
