/*
 * Checks how a link's quality is derived from packet counts and round trip times. Pongs carry the
 * server's counters, which are set against the client's own to give a loss and a level from 1,
 * best, to 5, worst, with 0 for not judged. A fake call context records what is passed on to the
 * manager and the peers, and the signal bus shows what listeners receive.
 */
#include "call_engine/vos_qos.h"

#include <gtest/gtest.h>

#include "call_engine/tests/fake_vos_call_context.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {
namespace {

TEST(VosQos, LevelsFromCountPairs) {
  struct Case {
    int sent, received, level, loss;
  };
  // loss -1: not computed.
  for (const Case& c : {Case{90, 0, 0, -1}, Case{91, 91, 1, 0}, Case{100, 101, 1, -1}, Case{100, 102, 0, -1},
                        Case{100, 91, 2, 9}, Case{100, 70, 4, 30}, Case{100, 50, 5, 50}, Case{100, 80, 3, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.sent << "/" << c.received);
    int loss = -1;
    EXPECT_EQ(VosQos::calcRxTxNetworkQuality(c.sent, c.received, loss), c.level);
    EXPECT_EQ(loss, c.loss);
  }
}

TEST(VosQos, QualityCountsRunsOfTheSameLevel) {
  VosQuality q;
  // Levels 4 and 5 share a run, so 4, 5, 4 counts 1, 2, 3. A move to 3 and back to 4 starts again
  // at 1 each time, and level 0 sets the count to 0.
  std::vector<std::pair<int, int>> steps = {{4, 1}, {5, 2}, {4, 3}, {3, 1}, {4, 1}, {0, 0}, {1, 1}, {1, 2}};
  for (const auto& s : steps) {
    q.update(s.first, 0, 0, 0);
    EXPECT_EQ(q.count, s.second) << s.first;
  }
  EXPECT_STREQ(VosQuality::desc(5), "very bad");
  EXPECT_STREQ(VosQuality::desc(9), "unknown");
}

TEST(VosQos, RttIsTheMeanOfTheFourSmallestOfEightSamples) {
  testing::FakeVosCallContext ctx;
  VosQos qos(ctx, 0);
  for (uint16_t s : {50, 10, 40, 30, 20}) qos.updateRtt(s);
  // The four smallest of the five samples so far are 10, 20, 30 and 40, with a mean of 25; the 50
  // does not count.
  EXPECT_EQ(qos.rtt(), 25);
  for (uint16_t s : {60, 70, 80}) qos.updateRtt(s);
  EXPECT_EQ(qos.rtt(), 25);
  qos.updateRtt(90);  // the 50 goes; 10, 20, 30, 40 stay
  EXPECT_EQ(qos.rtt(), 25);
  qos.updateRtt(90);  // the 10 goes: 20, 30, 40, 60
  // The sum of 150 over 4 is 37.5, cut to a whole number.
  EXPECT_EQ(qos.rtt(), 37);
  EXPECT_EQ(ctx.manager.rttRefreshes, 10);
}

TEST(VosQos, PongFromTheFutureAddsNoSampleButTellsThePeers) {
  testing::FakeVosCallContext ctx;
  VosQos qos(ctx, 0);
  qos.updateRtt(40);
  protocol::PPong1_v5 pong;
  // A ping time ahead of the clock would make the round trip negative, so no sample is taken. The
  // earlier 40 is still handed to the peers, together with the delay of peer 9.
  pong.ping_ts = commons::steady_now_ms() + 5000;
  pong.peer_delays[9] = 120;
  qos.onPong(pong);
  EXPECT_EQ(qos.rtt(), 40);
  ASSERT_EQ(ctx.peerManager.rtts.size(), 1u);
  EXPECT_EQ(ctx.peerManager.rtts[0], 40);
  ASSERT_EQ(ctx.peerManager.delays.size(), 1u);
  EXPECT_EQ(ctx.peerManager.delays[0], std::make_pair(9u, 120));
}

TEST(VosQos, PongsGiveLevelsPerDirectionAndKeepBaselinesUntilJudged) {
  testing::FakeVosCallContext ctx;
  VosQos qos(ctx, 2);
  struct Seen : sigslot::has_slots<sigslot::thread::st> {
    void on(int link, const signal::VosQosData& d) {
      links.push_back(link);
      data.push_back(d);
    }
    std::vector<int> links;
    std::vector<signal::VosQosData> data;
  } seen;
  ctx.signalBus.vosQosSignal.connect(&seen, &Seen::on);
  for (int i = 0; i < 95; ++i) qos.countAudioReceived();
  protocol::PPong1_v5 pong;
  pong.ping_ts = commons::steady_now_ms();
  pong.audio_client_tx = 100;  // we sent 100, the server got 91
  pong.audio_vos_rx = 91;
  pong.audio_vos_tx = 50;  // too few to judge the receive side
  qos.onPong(pong);
  EXPECT_EQ(qos.audioQuality().to_vos.level, 2);
  EXPECT_EQ(qos.audioQuality().to_vos.loss, 9);
  EXPECT_EQ(qos.audioQuality().to_client.level, 0);
  EXPECT_EQ(qos.audio().rx_count, 95);  // kept for the next interval
  EXPECT_EQ(qos.audio().last_client_tx, 100);
  ASSERT_EQ(seen.data.size(), 1u);
  EXPECT_EQ(seen.links[0], 2);
  EXPECT_EQ(seen.data[0].audio_to_vos.loss, 9);
  // The earlier 50 did not move the receive baseline, so the difference is now 100 against the 95
  // counted since the start: loss 5. Had the baseline moved, another 50 would again be too few.
  // Once judged, the receive count returns to 0.
  pong.audio_vos_tx = 100;  // 100 sent, 95 received
  qos.onPong(pong);
  EXPECT_EQ(qos.audioQuality().to_client.level, 2);
  EXPECT_EQ(qos.audioQuality().to_client.loss, 5);
  EXPECT_EQ(qos.audio().rx_count, 0);
  qos.reset();
  EXPECT_EQ(qos.audioQuality().to_vos.level, 0);
  EXPECT_EQ(qos.rtt(), 0);
}

TEST(VosQos, WorseDirection) {
  testing::FakeVosCallContext ctx;
  struct Case {
    int txLevel, txCount, rxLevel, rxCount;
    bool expectTx;
    bool sendSide;
  };
  // The higher level wins whatever the run lengths. On a tie at level 1 the send side is returned
  // despite its shorter run, and on a tie at level 4 the longer run is.
  for (const Case& c : {Case{1, 3, 1, 5, true, true}, Case{4, 3, 4, 5, false, true}, Case{3, 1, 2, 9, true, true},
                        Case{2, 9, 3, 1, false, false}}) {
    VosQos qos(ctx, 0);
    // The constness is cast away to set levels and runs directly, which spares the test from
    // building them out of pongs.
    auto& both = const_cast<VosQos::QualityCollection&>(qos.bothQuality());
    both.to_vos.level = c.txLevel;
    both.to_vos.count = c.txCount;
    both.to_client.level = c.rxLevel;
    both.to_client.count = c.rxCount;
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
    bool side = !c.sendSide;
    const VosQuality* q = qos.getQuality(&side);
    EXPECT_EQ(q, c.expectTx ? &both.to_vos : &both.to_client);
    EXPECT_EQ(side, c.sendSide);
  }
}

TEST(VosQos, SpeakerReportGradesTheSendSide) {
  testing::FakeVosCallContext ctx;
  VosQos qos(ctx, 1);
  protocol::PSpeakerReport report;
  // The report's lost400 is used directly as the loss percentage: 35 gives level 4.
  report.stat.lost400 = 35;
  qos.onSpeakerStat(report);
  EXPECT_EQ(qos.audioQuality().speaker.level, 4);
  EXPECT_EQ(qos.audioQuality().speaker.loss, 35);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
