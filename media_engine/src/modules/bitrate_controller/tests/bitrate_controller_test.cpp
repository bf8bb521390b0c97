// The send-side estimate fed through the RTCP observer, and its allocation among encoders.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/bitrate_controller/source/bitrate_controller_impl.h"
#include "modules/bitrate_controller/source/send_side_bandwidth_estimation.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {

class BitrateControllerPeer {
 public:
  // The allocation of a bitrate as MaybeTriggerOnNetworkChanged hands it on.
  static void Allocate(BitrateController* controller, uint32_t bitrate) {
    auto* impl = static_cast<BitrateControllerImpl*>(controller);
    CriticalSectionScoped cs(impl->lock_.get());
    impl->OnNetworkChanged(bitrate, 0, 0);
  }
};

namespace {

class RecordingBitrateObserver : public BitrateObserver {
 public:
  void OnNetworkChanged(uint32_t bitrate, uint8_t fraction_loss, uint32_t rtt) override {
    calls.push_back({bitrate, fraction_loss, rtt});
  }
  struct Call {
    uint32_t bitrate;
    uint8_t loss;
    uint32_t rtt;
  };
  std::vector<Call> calls;
  uint32_t last() const { return calls.empty() ? 0 : calls.back().bitrate; }
};

RTCPReportBlock Block(uint32_t source_ssrc, uint32_t ext_high_seq, uint8_t fraction_lost) {
  RTCPReportBlock block;
  block.remoteSSRC = 1;
  block.sourceSSRC = source_ssrc;
  block.extendedHighSeqNum = ext_high_seq;
  block.fractionLost = fraction_lost;
  return block;
}

// A controller with one encoder and its RTCP observer, on a manual clock.
struct BitrateControllerRig {
  explicit BitrateControllerRig(uint32_t start, bool enforce = true, uint32_t min = 0,
                                uint32_t max = 10000000)
      : clock(1000000 * 1000),
        controller(BitrateController::CreateBitrateController(&clock, enforce)),
        rtcp(controller->CreateRtcpBandwidthObserver()) {
    controller->SetBitrateObserver(&encoder, start, min, max);
  }
  // One report block of source 1 with packets more packets than the last, at now + advance.
  void Report(uint32_t packets, uint8_t loss, uint16_t rtt, int64_t advance_ms) {
    clock.AdvanceMs(advance_ms);
    seq += packets;
    rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, seq, loss)}, rtt, clock.NowMs());
  }
  uint32_t Available() {
    uint32_t bw = 0;
    EXPECT_TRUE(controller->AvailableBandwidth(&bw));
    return bw;
  }

  ManualClock clock;
  RecordingBitrateObserver encoder;
  std::unique_ptr<BitrateController> controller;
  std::unique_ptr<RtcpBandwidthObserver> rtcp;
  uint32_t seq = 1000;
};

TEST(BitrateController, FirstReportOfASourceCountsNoPackets) {
  BitrateControllerRig rig(300000);
  // A source seen for the first time: its 255 is no loss yet, the estimate still updates.
  rig.Report(0, 255, 50, 0);
  ASSERT_FALSE(rig.encoder.calls.empty());
  EXPECT_EQ(0, rig.encoder.calls.back().loss);
  EXPECT_EQ(50u, rig.encoder.calls.back().rtt);
  EXPECT_EQ(static_cast<uint32_t>(300000 * 1.08 + 0.5) + 1000, rig.Available());
  // Fewer than 20 packets only accumulate; the 20th brings their weighted loss.
  rig.Report(10, 100, 50, 1000);
  EXPECT_EQ(0, rig.encoder.calls.back().loss);
  rig.Report(10, 50, 50, 1000);
  EXPECT_EQ(75, rig.encoder.calls.back().loss);
}

TEST(BitrateController, LossBandsIncreaseHoldAndDecrease) {
  struct Case {
    uint8_t loss;
    int direction;  // +1 increase, 0 hold, -1 decrease
  };
  const Case cases[] = {{0, 1}, {5, 1}, {6, 0}, {26, 0}, {27, -1}, {128, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loss));
    BitrateControllerRig rig(300000);
    rig.Report(0, 0, 0, 0);
    const uint32_t before = rig.Available();
    rig.Report(100, c.loss, 0, 1000);
    const uint32_t after = rig.Available();
    if (c.direction > 0) EXPECT_GT(after, before);
    if (c.direction == 0) EXPECT_EQ(after, before);
    if (c.direction < 0) EXPECT_EQ(static_cast<uint32_t>(before * (512.0 - c.loss) / 512.0), after);
    EXPECT_EQ(after, rig.encoder.last());
  }
}

// The increase builds on the lowest estimate of the last second, so running every 25 ms does
// not compound it: 8 % per second at most, stepping as the old low leaves the window.
TEST(BitrateController, IncreaseStepsOncePerSecondHoweverOftenItRuns) {
  BitrateControllerRig rig(300000);
  rig.Report(0, 0, 0, 0);
  const uint32_t first = static_cast<uint32_t>(300000 * 1.08 + 0.5) + 1000;
  ASSERT_EQ(first, rig.Available());
  for (int ms = 25; ms < 1000; ms += 25) {
    rig.clock.AdvanceMs(25);
    rig.controller->Process();
    ASSERT_EQ(first, rig.Available()) << ms;
  }
  rig.clock.AdvanceMs(25);
  rig.controller->Process();
  EXPECT_EQ(static_cast<uint32_t>(first * 1.08 + 0.5) + 1000, rig.Available());
  EXPECT_EQ(rig.Available(), rig.encoder.last());
}

TEST(BitrateController, DecreasesAreRttPlus300MsApart) {
  BitrateControllerRig rig(1000000);
  rig.Report(0, 0, 100, 0);
  rig.Report(100, 64, 100, 1000);
  const uint32_t first = rig.Available();
  EXPECT_LT(first, 1080000u * 0.9);
  rig.Report(100, 64, 100, 399);
  EXPECT_EQ(first, rig.Available());
  rig.Report(100, 64, 100, 1);
  EXPECT_EQ(static_cast<uint32_t>(first * (512.0 - 64) / 512.0), rig.Available());
}

TEST(BitrateController, TcpFriendlyFloorOnlyWithAnRtt) {
  for (uint16_t rtt : {uint16_t{0}, uint16_t{20}}) {
    SCOPED_TRACE(rtt);
    BitrateControllerRig rig(300000);
    rig.Report(0, 30, rtt, 0);
    // Neither increase nor hold before the decrease: the first report's 0 packets increased.
    const uint32_t before = rig.Available();
    rig.Report(100, 30, rtt, 1000);
    const uint32_t cut = static_cast<uint32_t>(before * (512.0 - 30) / 512.0);
    const uint32_t tfrc = CalcTfrcBps(20, 30);
    ASSERT_GT(tfrc, cut);  // the floor matters at this rtt and loss
    EXPECT_EQ(rtt == 0 ? cut : tfrc, rig.Available());
  }
}

TEST(BitrateController, ReceiverEstimateOfZeroCapsNothingOtherValuesAtOnce) {
  BitrateControllerRig rig(300000);
  rig.controller->Process();
  ASSERT_EQ(300000u, rig.encoder.last());
  rig.rtcp->OnReceivedEstimatedBitrate(0);
  EXPECT_EQ(300000u, rig.Available());
  rig.rtcp->OnReceivedEstimatedBitrate(200000);
  EXPECT_EQ(200000u, rig.encoder.last());
  EXPECT_EQ(200000u, rig.Available());
  // Increases stay under it.
  rig.Report(0, 0, 0, 0);
  rig.Report(100, 0, 0, 1000);
  EXPECT_EQ(200000u, rig.Available());
}

TEST(BitrateController, FirstProcessRunsAtOnceAndNotifies) {
  BitrateControllerRig rig(300000);
  EXPECT_EQ(0, rig.controller->TimeUntilNextProcess());
  rig.controller->Process();
  ASSERT_EQ(1u, rig.encoder.calls.size());
  EXPECT_EQ(300000u, rig.encoder.calls[0].bitrate);
  EXPECT_EQ(25, rig.controller->TimeUntilNextProcess());
  // Nothing changed: no further notification.
  rig.clock.AdvanceMs(25);
  rig.controller->Process();
  EXPECT_EQ(1u, rig.encoder.calls.size());
}

TEST(BitrateController, SharesByAscendingMaximumCarryingLeftovers) {
  ManualClock clock(1000000);
  std::unique_ptr<BitrateController> controller(
      BitrateController::CreateBitrateController(&clock, true));
  RecordingBitrateObserver big, small, middle;
  controller->SetBitrateObserver(&big, 600000, 0, 1000000);
  controller->SetBitrateObserver(&small, 0, 0, 100000);
  controller->SetBitrateObserver(&middle, 0, 0, 300000);
  controller->Process();
  ASSERT_EQ(1u, small.calls.size());
  EXPECT_EQ(100000u, small.last());
  EXPECT_EQ(250000u, middle.last());
  EXPECT_EQ(250000u, big.last());
  controller->RemoveBitrateObserver(&small);
  controller->RemoveBitrateObserver(&middle);
  controller->RemoveBitrateObserver(&big);
}

// The estimate never falls below the configured minimum (the sum of the minima) through the
// controller's own updates, so a bitrate below the sum is handed to the allocation directly.
TEST(BitrateController, AtOrBelowTheSumOfMinima) {
  struct Case {
    const char* name;
    bool enforce;
    uint32_t bitrate;
    uint32_t expected[3];
    uint32_t estimate_after;
  };
  const Case cases[] = {
      {"enforce", true, 450000, {100000, 200000, 300000}, 600000},
      {"enforce, exactly the sum", true, 600000, {100000, 200000, 300000}, 600000},
      {"no enforce: the remainder in registration order", false, 450000,
       {100000, 200000, 150000}, 450000},
      {"no enforce, nothing", false, 0, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(1000000);
    std::unique_ptr<BitrateController> controller(
        BitrateController::CreateBitrateController(&clock, c.enforce));
    RecordingBitrateObserver obs[3];
    controller->SetBitrateObserver(&obs[0], 700000, 100000, 1000000);
    controller->SetBitrateObserver(&obs[1], 0, 200000, 1000000);
    controller->SetBitrateObserver(&obs[2], 0, 300000, 1000000);
    BitrateControllerPeer::Allocate(controller.get(), c.bitrate);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(1u, obs[i].calls.size());
      EXPECT_EQ(c.expected[i], obs[i].last()) << i;
    }
    uint32_t bw = 0;
    EXPECT_EQ(c.estimate_after != 0, controller->AvailableBandwidth(&bw));
    if (c.estimate_after != 0) EXPECT_EQ(c.estimate_after, bw);
  }
}

TEST(RtcpBandwidthObserver, AggregatesBlocksWeightedByPackets) {
  BitrateControllerRig rig(300000);
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, 100, 0), Block(2, 100, 0)}, 10,
                                         rig.clock.NowMs());
  // 30 packets at 10/256 and 10 at 50/256: (300 + 500 + 20) / 40 = 20.
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, 130, 10), Block(2, 110, 50)}, 10,
                                         rig.clock.NowMs() + 1000);
  EXPECT_EQ(20, rig.encoder.calls.back().loss);
  const size_t calls = rig.encoder.calls.size();
  // Empty lists pass nothing on, nor means outside 0..255: (2550 + 2) / 5 = 510, and
  // (-1275 + 2) / 5 = -254 (a source whose numbers went back).
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{}, 10, rig.clock.NowMs() + 2000);
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, 140, 255), Block(2, 105, 0)}, 99,
                                         rig.clock.NowMs() + 3000);
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, 150, 0), Block(2, 100, 255)}, 99,
                                         rig.clock.NowMs() + 4000);
  EXPECT_EQ(calls, rig.encoder.calls.size());
}

TEST(RtcpBandwidthObserver, MadeUpCountsNeitherOverflowNorGrowTheMap) {
  BitrateControllerRig rig(300000);
  auto* impl = static_cast<RtcpBandwidthObserverImpl*>(rig.rtcp.get());
  // A total of -1 packets with a weighted sum of INT32_MIN: in 32 bits the mean would trap.
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, 0, 0), Block(2, 0, 0)}, 10, 1000);
  const size_t calls = rig.encoder.calls.size();
  rig.rtcp->OnReceivedRtcpReceiverReport(
      ReportBlockList{Block(1, 1u << 24, 128), Block(2, 0u - (1u << 24) - 1, 0)}, 10, 2000);
  // 2^31 packets at 255/256: the sums wrap in 32 bits, and what comes out is refused or a
  // fraction; never a trap.
  rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1, (1u << 24) + 0x80000000u, 255)},
                                         10, 3000);
  EXPECT_LE(rig.encoder.calls.size(), calls + 1);
  for (uint32_t ssrc = 0; ssrc < RtcpBandwidthObserverImpl::kMaxSources + 5; ++ssrc) {
    rig.rtcp->OnReceivedRtcpReceiverReport(ReportBlockList{Block(1000 + ssrc, 5, 0)}, 10, 4000);
  }
  EXPECT_GE(impl->dropped_sources(), 5u);
}

}  // namespace
}  // namespace TavroRTC
