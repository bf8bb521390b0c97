#include "modules/pacing/interface/paced_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

struct PacerSentPacket {
  uint32_t ssrc;
  uint16_t sequence_number;
  int64_t capture_time_ms;
};

class RecordingPacerCallback : public PacedSender::Callback {
 public:
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms) override {
    offered.push_back({ssrc, sequence_number, capture_time_ms});
    return accept;
  }
  int TimeToSendPadding(int bytes) override {
    padding_requests.push_back(bytes);
    return padding_answer < 0 ? bytes : padding_answer;
  }
  std::vector<PacerSentPacket> offered;
  std::vector<int> padding_requests;
  bool accept = true;
  int padding_answer = -1;
};

class PacedSenderTest : public ::testing::Test {
 protected:
  PacedSenderTest() {
    TickTime::UseFakeClock(123456);
    pacer_.reset(new PacedSender(&callback_, 800, 1.0f));
    pacer_->SetStatus(true);
  }
  // One 5 ms pass of the process thread.
  void Tick(int ms = 5) {
    TickTime::AdvanceFakeClock(ms);
    pacer_->Process();
  }
  RecordingPacerCallback callback_;
  std::unique_ptr<PacedSender> pacer_;
};

TEST_F(PacedSenderTest, DisabledSendsAtOnceAndDisablingDropsTheQueue) {
  pacer_->SetStatus(false);
  EXPECT_TRUE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 10, 0, 1200));
  pacer_->SetStatus(true);
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 11, -1, 1200));
  EXPECT_EQ(0, pacer_->QueueInMs());
  TickTime::AdvanceFakeClock(7);
  EXPECT_EQ(7, pacer_->QueueInMs());
  pacer_->SetStatus(false);
  EXPECT_EQ(0, pacer_->QueueInMs());
  pacer_->SetStatus(true);
  Tick();
  EXPECT_TRUE(callback_.offered.empty());
}

// 800 kbit/s gives 500 bytes per 5 ms: 250-byte packets leave two per pass.
TEST_F(PacedSenderTest, BudgetOf800KbpsSends500BytesPerInterval) {
  for (uint16_t seq = 0; seq < 10; ++seq) {
    EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 7, seq, 100, 250));
  }
  Tick();
  ASSERT_EQ(2u, callback_.offered.size());
  EXPECT_EQ(7u, callback_.offered[0].ssrc);
  EXPECT_EQ(0, callback_.offered[0].sequence_number);
  EXPECT_EQ(100, callback_.offered[0].capture_time_ms);
  Tick();
  EXPECT_EQ(4u, callback_.offered.size());
  // A gap of 100 ms is credited as 30 ms: 3000 bytes, the rest of the queue.
  Tick(100);
  EXPECT_EQ(10u, callback_.offered.size());
  EXPECT_TRUE(callback_.padding_requests.empty());
}

// Over budget, high and normal packets leave one per 31 ms, low priority waits, and the debt is
// held to 100 ms of the target (10000 bytes at 800 kbit/s).
TEST_F(PacedSenderTest, OverBudgetSendsOnePacketPer31MsAndLowPriorityWaits) {
  ASSERT_FALSE(pacer_->SendPacket(PacedSender::kLowPriority, 1, 500, 0, 100));
  for (uint16_t seq = 0; seq < 4; ++seq) {
    ASSERT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, seq, 0, 40000));
  }
  Tick();  // the first packet leaves on the positive budget and drives it to -10000
  ASSERT_EQ(1u, callback_.offered.size());
  const size_t after_first = callback_.offered.size();
  // 30 ms of passes: the debt is paid down by 500 per pass but stays negative, nothing leaves.
  for (int i = 0; i < 6; ++i) Tick();
  EXPECT_EQ(after_first, callback_.offered.size());
  Tick(1);  // 31 ms since the last send
  ASSERT_EQ(2u, callback_.offered.size());
  EXPECT_EQ(1, callback_.offered[1].sequence_number);
  for (int i = 0; i < 31; ++i) Tick(1);
  EXPECT_EQ(3u, callback_.offered.size());
  for (int i = 0; i < 31; ++i) Tick(1);
  EXPECT_EQ(4u, callback_.offered.size());
  // Only the low packet is left: it waits until the 10000-byte debt is paid (20 passes of 500).
  for (int i = 0; i < 19; ++i) Tick();
  EXPECT_EQ(4u, callback_.offered.size());
  Tick();
  Tick();
  ASSERT_EQ(5u, callback_.offered.size());
  EXPECT_EQ(500, callback_.offered[4].sequence_number);
}

TEST_F(PacedSenderTest, DuplicateIsNotQueuedAndPriorityOrderHolds) {
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 5, 0, 100));
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 5, 0, 100));
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kHighPriority, 1, 5, 0, 100));
  // The number of another SSRC (a retransmission's RTX copy) is another packet.
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 2, 5, 0, 100));
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kLowPriority, 1, 6, 0, 100));
  Tick();
  ASSERT_EQ(4u, callback_.offered.size());
  EXPECT_EQ(5, callback_.offered[0].sequence_number);  // high
  EXPECT_EQ(5, callback_.offered[1].sequence_number);  // normal, once
  EXPECT_EQ(1u, callback_.offered[1].ssrc);
  EXPECT_EQ(5, callback_.offered[2].sequence_number);  // normal, the other SSRC
  EXPECT_EQ(2u, callback_.offered[2].ssrc);
  EXPECT_EQ(6, callback_.offered[3].sequence_number);  // low
}

TEST_F(PacedSenderTest, RefusedPacketIsOfferedFirstNextPassAndPausedSendsNothing) {
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 1, 0, 100));
  EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 2, 0, 100));
  pacer_->UpdateBitrate(800, 100, 100);
  callback_.accept = false;
  Tick();
  ASSERT_EQ(1u, callback_.offered.size());
  EXPECT_TRUE(callback_.padding_requests.empty());
  callback_.accept = true;
  pacer_->Pause();
  Tick();
  EXPECT_EQ(1u, callback_.offered.size());
  pacer_->Resume();
  Tick();
  ASSERT_EQ(3u, callback_.offered.size());
  EXPECT_EQ(1, callback_.offered[1].sequence_number);
  EXPECT_EQ(2, callback_.offered[2].sequence_number);
}

// Padding needs empty lists and both padding budgets positive; it asks for the smaller one.
TEST_F(PacedSenderTest, PaddingOnlyWithEmptyQueuesAndBothBudgetsPositive) {
  Tick();
  EXPECT_TRUE(callback_.padding_requests.empty());  // no padding rate yet
  pacer_->UpdateBitrate(800, 160, 320);
  // A normal packet over the media budget stays queued: no padding.
  ASSERT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 1, 0, 20000));
  Tick();
  ASSERT_EQ(1u, callback_.offered.size());
  ASSERT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 1, 2, 0, 50));
  Tick();
  EXPECT_EQ(1u, callback_.offered.size());
  EXPECT_TRUE(callback_.padding_requests.empty());
  for (int i = 0; i < 26; ++i) Tick(1);  // 31 ms since the last send: the packet goes
  ASSERT_EQ(2u, callback_.offered.size());
  // The pass that emptied the lists asks for the smaller of the two budgets:
  // min(160 * 5 / 8, 320 * 5 / 8 - 50) once its debt is paid.
  callback_.padding_requests.clear();
  for (int i = 0; i < 40; ++i) Tick();
  ASSERT_FALSE(callback_.padding_requests.empty());
  EXPECT_EQ(100, callback_.padding_requests.back());
}

TEST_F(PacedSenderTest, TimeUntilNextProcessCountsDownFromFive) {
  pacer_->Process();
  EXPECT_EQ(5, pacer_->TimeUntilNextProcess());
  TickTime::AdvanceFakeClock(3);
  EXPECT_EQ(2, pacer_->TimeUntilNextProcess());
  TickTime::AdvanceFakeClock(2);
  EXPECT_EQ(0, pacer_->TimeUntilNextProcess());
}

// A disabled pacer (as the engine keeps it) does not wake its thread; enabling it calls the
// wake-up hook once, it is then due within one interval and its budget is one interval's, as if
// its passes had run meanwhile.
TEST_F(PacedSenderTest, DisabledPacerIsNotDueAndEnablingStartsFromOneInterval) {
  int wake_ups = 0;
  pacer_->SetWakeUp([&] { ++wake_ups; });
  pacer_->SetStatus(false);
  EXPECT_GE(pacer_->TimeUntilNextProcess(), 3600 * 1000);
  TickTime::AdvanceFakeClock(3000);
  EXPECT_GE(pacer_->TimeUntilNextProcess(), 3600 * 1000);
  EXPECT_EQ(wake_ups, 0);
  pacer_->SetStatus(true);
  EXPECT_EQ(wake_ups, 1);
  pacer_->SetStatus(true);
  EXPECT_EQ(wake_ups, 1) << "already enabled: nothing to wake for";
  EXPECT_EQ(5, pacer_->TimeUntilNextProcess());
  for (uint16_t seq = 0; seq < 10; ++seq) {
    EXPECT_FALSE(pacer_->SendPacket(PacedSender::kNormalPriority, 7, seq, 100, 250));
  }
  Tick();
  EXPECT_EQ(2u, callback_.offered.size());
}

}  // namespace
}  // namespace TavroRTC
