// Per-SSRC counting: sequence wrap, reordering, report blocks, jitter, activity and
// the retransmission test.
#include <gtest/gtest.h>

#include <memory>

#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

const uint32_t kStatsSsrc = 0x1234;

class ReceiveStatisticsTest : public ::testing::Test {
 protected:
  ReceiveStatisticsTest() : clock_(1234567000), statistics_(ReceiveStatistics::Create(&clock_)) {}

  void Receive(uint16_t seq, uint32_t timestamp = 0, bool retransmitted = false) {
    RTPHeader header;
    header.ssrc = kStatsSsrc;
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.payloadClockRate = 90000;
    statistics_->AddPacket(header, 100, retransmitted);
  }

  StreamStatistician* statistician() { return statistics_->Statistician(kStatsSsrc); }

  ManualClock clock_;
  std::unique_ptr<ReceiveStatistics> statistics_;
};

TEST_F(ReceiveStatisticsTest, SequenceNumberWrap) {
  for (uint16_t seq : {65534, 65535, 0, 1}) Receive(seq);
  ReportBlockStats report;
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(65537u, report.extended_max_sequence_number);
  EXPECT_EQ(0u, report.cumulative_lost);
  uint32_t bytes = 0, packets = 0;
  statistician()->DataCounters(&bytes, &packets);
  EXPECT_EQ(400u, bytes);
  EXPECT_EQ(4u, packets);
}

TEST_F(ReceiveStatisticsTest, InOrderWithReorderingThreshold) {
  Receive(1000);
  statistics_->SetReorderingThreshold(50);
  const struct {
    uint16_t seq;
    bool in_order;
  } cases[] = {{999, false}, {951, false}, {950, true}, {100, true}, {1001, true}};
  for (const auto& c : cases) EXPECT_EQ(c.in_order, statistician()->InOrder(c.seq)) << c.seq;
}

TEST_F(ReceiveStatisticsTest, ReportBlocks) {
  ReportBlockStats report;
  EXPECT_EQ(nullptr, statistician());
  for (uint16_t seq = 1; seq <= 10; ++seq) Receive(seq);
  EXPECT_FALSE(statistician()->ReportStatistics(&report, false));  // none made yet
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(0, report.fraction_lost);
  EXPECT_EQ(0u, report.cumulative_lost);
  for (uint16_t seq = 11; seq <= 20; ++seq) {
    if (seq != 15) Receive(seq);
  }
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(25, report.fraction_lost);
  EXPECT_EQ(1u, report.cumulative_lost);
  EXPECT_EQ(20u, report.extended_max_sequence_number);
  ReportBlockStats stored;
  ASSERT_TRUE(statistician()->ReportStatistics(&stored, false));
  EXPECT_EQ(report.cumulative_lost, stored.cumulative_lost);

  statistician()->Reset();
  EXPECT_FALSE(statistician()->ReportStatistics(&report, false));
}

TEST_F(ReceiveStatisticsTest, ReportAcrossTheSequenceWrapCountsTheLosses) {
  // One report over 65530..65535, 0..9 with two packets missing on each side of the wrap.
  for (int i = 0; i < 16; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65530 + i);
    if (seq != 65532 && seq != 65534 && seq != 3 && seq != 7) Receive(seq);
  }
  ReportBlockStats report;
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(4u, report.cumulative_lost);
  EXPECT_EQ(65536u + 9, report.extended_max_sequence_number);
  EXPECT_EQ(4 * 255 / 16, report.fraction_lost);
  // A sender restart (a jump back beyond the threshold) counts no loss.
  Receive(60000);
  Receive(60001);
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(4u, report.cumulative_lost);
}

TEST_F(ReceiveStatisticsTest, Jitter) {
  // Frames 3000 timestamp units (33 ms) apart arriving 10 ms late every other time.
  uint32_t timestamp = 0;
  for (int i = 0; i < 50; ++i) {
    clock_.AdvanceMs(i % 2 == 0 ? 43 : 23);
    timestamp += 3000;
    Receive(static_cast<uint16_t>(i), timestamp);
  }
  ReportBlockStats report;
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_GT(report.jitter, 500u);
  EXPECT_LT(report.jitter, 1000u);
  // A sample of 450000 units or more (a pause of seconds) is ignored.
  const uint32_t before = report.jitter;
  clock_.AdvanceMs(10000);
  Receive(50, timestamp + 3000);
  ASSERT_TRUE(statistician()->ReportStatistics(&report, true));
  EXPECT_EQ(before, report.jitter);
}

TEST_F(ReceiveStatisticsTest, ActiveStatisticiansLeaveOutSilentStreams) {
  Receive(1);
  EXPECT_EQ(1u, statistics_->ActiveStatisticians().size());
  clock_.AdvanceMs(7990);
  EXPECT_EQ(1u, statistics_->ActiveStatisticians().size());
  clock_.AdvanceMs(20);
  EXPECT_TRUE(statistics_->ActiveStatisticians().empty());
}

TEST_F(ReceiveStatisticsTest, RetransmitOfOldPacket) {
  Receive(10, 90000);
  RTPHeader header;
  header.ssrc = kStatsSsrc;
  header.payloadClockRate = 90000;
  header.sequenceNumber = 11;
  header.timestamp = 90000;
  EXPECT_FALSE(statistician()->IsRetransmitOfOldPacket(header, 30));  // in order
  header.sequenceNumber = 9;
  // Same timestamp: allowed delay with a minimum RTT of 30 ms is 30 / 3 + 1 = 11 ms.
  clock_.AdvanceMs(11);
  EXPECT_FALSE(statistician()->IsRetransmitOfOldPacket(header, 30));
  clock_.AdvanceMs(1);
  EXPECT_TRUE(statistician()->IsRetransmitOfOldPacket(header, 30));
  // Counted as old packets, not as in-order ones.
  Receive(9, 90000, true);
  uint32_t packets = 0;
  statistician()->DataCounters(nullptr, &packets);
  EXPECT_EQ(2u, packets);
}

TEST_F(ReceiveStatisticsTest, ProcessTimingAndBitrate) {
  EXPECT_EQ(0, statistics_->TimeUntilNextProcess());
  statistics_->Process();
  EXPECT_EQ(1000, statistics_->TimeUntilNextProcess());
  clock_.AdvanceMs(1500);
  EXPECT_EQ(0, statistics_->TimeUntilNextProcess());

  for (int i = 0; i < 100; ++i) {
    Receive(static_cast<uint16_t>(i));  // 100 bytes
    clock_.AdvanceMs(10);
  }
  // 100 bytes per 10 ms over the last second.
  EXPECT_NEAR(80000, static_cast<int>(statistician()->ReceivedBitrate()), 1000);
}

// A sender cycling through SSRCs must not grow the table without end: a full table takes a
// new stream in the place of the longest-silent one, counted afresh, and while every stream
// is still active the new one is not counted.
TEST_F(ReceiveStatisticsTest, NewStreamsOfAFullTableReuseTheLongestSilent) {
  const uint32_t kMax = static_cast<uint32_t>(ReceiveStatistics::kMaxStatisticians);
  RTPHeader header;
  header.payloadClockRate = 90000;
  auto receive = [&](uint32_t ssrc, uint16_t seq = 7) {
    header.ssrc = ssrc;
    header.sequenceNumber = seq;
    statistics_->AddPacket(header, 100, false);
  };
  for (uint32_t ssrc = 1; ssrc <= kMax; ++ssrc) {
    receive(ssrc);
    if (ssrc == 1) clock_.AdvanceMs(1);  // ssrc 1 is the longest silent
  }
  receive(kMax + 1);  // all active
  EXPECT_EQ(nullptr, statistics_->Statistician(kMax + 1));
  ASSERT_NE(nullptr, statistics_->Statistician(1));

  clock_.AdvanceMs(8000);
  receive(2, 8);  // active again: stays
  receive(kMax + 1);
  EXPECT_EQ(nullptr, statistics_->Statistician(1));
  EXPECT_NE(nullptr, statistics_->Statistician(2));
  StreamStatistician* taken = statistics_->Statistician(kMax + 1);
  ASSERT_NE(nullptr, taken);
  uint32_t bytes = 0, packets = 0;
  taken->DataCounters(&bytes, &packets);
  EXPECT_EQ(100u, bytes);
  EXPECT_EQ(1u, packets);  // counted afresh
  ReportBlockStats report;
  ASSERT_TRUE(taken->ReportStatistics(&report, true));
  EXPECT_EQ(7u, report.extended_max_sequence_number);
  EXPECT_EQ(0u, report.cumulative_lost);
  EXPECT_EQ(2u, statistics_->ActiveStatisticians().size());
}

TEST(NullReceiveStatistics, DoesNothing) {
  NullReceiveStatistics statistics;
  statistics.AddPacket(RTPHeader(), 100, false);
  EXPECT_EQ(nullptr, statistics.Statistician(0));
  EXPECT_TRUE(statistics.ActiveStatisticians().empty());
  EXPECT_EQ(0, statistics.Process());
}

}  // namespace
}  // namespace TavroRTC
