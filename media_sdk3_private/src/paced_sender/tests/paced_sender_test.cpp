// The pacer on an injected clock with a callback that records what it is asked.
#include "paced_sender/paced_sender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavro {
namespace pacing {
namespace {

struct PacerRecorder : PacedSender::Callback {
  std::vector<uint32_t> sent;
  std::vector<uint32_t> dropped;
  bool accept = true;
  bool TimeToSendPacket(uint32_t, uint32_t seq, int64_t) override {
    if (accept) sent.push_back(seq);
    return accept;
  }
  bool DropRexferPacket(uint32_t seq) override {
    dropped.push_back(seq);
    return true;
  }
};

struct PacerFixture : ::testing::Test {
  int64_t now = 100000;
  PacerRecorder cb;
  PacedSender::Clock clock() {
    return [this] { return now; };
  }
  static uint32_t key(uint16_t seq, uint8_t stream) { return (static_cast<uint32_t>(seq) << 16) | stream; }
};

TEST_F(PacerFixture, BudgetRefillsByElapsedTimeAndDebtHoldsSendingBack) {
  PacedSender pacer(&cb, 100, 1.0f, clock(), clock());
  EXPECT_EQ(pacer.bytesRemaining(), 62);  // 5 ms at construction
  now += 20;
  pacer.Process();
  EXPECT_EQ(pacer.bytesRemaining(), 250);

  now += 20;
  EXPECT_FALSE(pacer.SendPacket(PacedSender::kNormalPriority, 0, key(1, 0), -1, 1000));
  EXPECT_FALSE(pacer.SendPacket(PacedSender::kNormalPriority, 0, key(2, 0), -1, 100));
  pacer.Process();
  ASSERT_EQ(cb.sent, std::vector<uint32_t>{key(1, 0)});
  EXPECT_EQ(pacer.bytesRemaining(), -750);

  // In debt: nothing goes while the last send is 30 ms or less ago.
  for (int step = 0; step < 3; ++step) {
    now += 10;
    pacer.Process();
    EXPECT_EQ(cb.sent.size(), 1u) << "step " << step;
  }
  EXPECT_EQ(pacer.bytesRemaining(), -375);
  now += 1;  // 31 ms without sending
  pacer.Process();
  EXPECT_EQ(cb.sent, (std::vector<uint32_t>{key(1, 0), key(2, 0)}));
}

TEST_F(PacerFixture, PositiveBudgetSendsAtOnceAndDebtIsBounded) {
  PacedSender pacer(&cb, 1000, 1.0f, clock(), clock());
  for (uint16_t s = 0; s < 4; ++s) pacer.SendPacket(PacedSender::kNormalPriority, 0, key(s, 1), -1, 1000);
  now += 20;
  pacer.Process();  // 2500 -> 1500 -> 500 -> -500: three go, the fourth waits
  EXPECT_EQ(cb.sent.size(), 3u);
  EXPECT_EQ(pacer.bytesRemaining(), -500);
  // A huge packet cannot push the debt below 100 ms worth of the rate.
  now += 40;
  pacer.SendPacket(PacedSender::kHighPriority, 0, key(9, 0), -1, 100000);
  pacer.Process();
  EXPECT_EQ(pacer.bytesRemaining(), -12500);
}

TEST_F(PacerFixture, LateStepRefillsAtMostThirtyMs) {
  PacedSender pacer(&cb, 100, 1.0f, clock(), clock());
  now += 100;
  pacer.Process();
  EXPECT_EQ(pacer.bytesRemaining(), 375);
  // A clock that went back refills nothing and keeps the last update time.
  now -= 50;
  pacer.Process();
  EXPECT_EQ(pacer.bytesRemaining(), 375);
}

TEST_F(PacerFixture, DisabledPacerLetsTheCallerSendAndQueuesNothing) {
  PacedSender pacer(&cb, 100, 1.0f, clock(), clock());
  pacer.SetStatus(false);
  EXPECT_TRUE(pacer.SendPacket(PacedSender::kNormalPriority, 0, key(1, 0), -1, 100));
  EXPECT_EQ(pacer.queued(), 0u);
  now += 20;
  pacer.Process();
  EXPECT_TRUE(cb.sent.empty());
}

TEST_F(PacerFixture, SameNumberQueuedTwiceKeepsOneAndPauseHoldsAll) {
  PacedSender pacer(&cb, 1000, 1.0f, clock(), clock());
  pacer.SendPacket(PacedSender::kNormalPriority, 0, key(7, 0), -1, 100);
  pacer.SendPacket(PacedSender::kNormalPriority, 0, key(7, 0), -1, 100);
  EXPECT_EQ(pacer.queued(), 1u);
  pacer.Pause();
  now += 20;
  pacer.Process();
  EXPECT_TRUE(cb.sent.empty());
  pacer.Resume();
  pacer.Process();
  EXPECT_EQ(cb.sent, std::vector<uint32_t>{key(7, 0)});
}

TEST_F(PacerFixture, RefusedSendKeepsTheDescriptorFirst) {
  PacedSender pacer(&cb, 1000, 1.0f, clock(), clock());
  pacer.SendPacket(PacedSender::kNormalPriority, 0, key(1, 0), -1, 100);
  pacer.SendPacket(PacedSender::kNormalPriority, 0, key(2, 0), -1, 100);
  cb.accept = false;
  now += 20;
  pacer.Process();
  EXPECT_EQ(pacer.queued(), 2u);
  cb.accept = true;
  now += 20;
  pacer.Process();
  EXPECT_EQ(cb.sent, (std::vector<uint32_t>{key(1, 0), key(2, 0)}));
}

// The drop rule on the first normal descriptor, by its request count.
TEST_F(PacerFixture, OldRetransmissionIsDroppedUnlessAskedOftenOrNeverCounted) {
  struct Case {
    int requests;
    uint8_t stream;
    bool dropped;
  } cases[] = {{1, 0, true}, {4, 1, true}, {5, 0, false}, {0, 0, false}, {1, 2, false}};
  for (const Case& c : cases) {
    PacerRecorder rec;
    PacedSender pacer(&rec, 1000, 1.0f, clock(), clock());
    pacer.updateOldestRexfer(0, 100);
    pacer.updateOldestRexfer(1, 100);
    pacer.updateOldestRexfer(c.stream, 100);  // ignored for a type the pacer does not serve
    for (int i = 0; i < c.requests; ++i) pacer.OnRecvRexferReq(c.stream, 50);
    pacer.SendPacket(PacedSender::kNormalPriority, 0, key(50, c.stream), -1, 100);
    pacer.SendPacket(PacedSender::kNormalPriority, 0, key(100, 0), -1, 100);  // not older: sent
    now += 20;
    pacer.Process();
    if (c.dropped) {
      EXPECT_EQ(rec.dropped, std::vector<uint32_t>{key(50, c.stream)}) << c.requests;
      EXPECT_EQ(rec.sent, std::vector<uint32_t>{key(100, 0)}) << c.requests;
    } else {
      EXPECT_TRUE(rec.dropped.empty()) << c.requests;
      EXPECT_EQ(rec.sent, (std::vector<uint32_t>{key(50, c.stream), key(100, 0)})) << c.requests;
    }
  }
}

TEST_F(PacerFixture, RequestCountsForgetTheOldestBeyond512) {
  PacedSender pacer(&cb, 100, 1.0f, clock(), clock());
  // Starting near the wrap shows the order is serial, not numeric.
  for (int i = 0; i < 513; ++i) pacer.OnRecvRexferReq(1, static_cast<uint16_t>(65500 + i));
  EXPECT_EQ(pacer.rexferCountSize(1), 512u);
  EXPECT_EQ(pacer.rexferCount(1, 65500), -1);
  EXPECT_EQ(pacer.rexferCount(1, 65501), 1);
  EXPECT_EQ(pacer.rexferCount(1, static_cast<uint16_t>(65500 + 512)), 1);
  pacer.OnRecvRexferReq(1, 65501);
  EXPECT_EQ(pacer.rexferCount(1, 65501), 2);
  pacer.OnRecvRexferReq(7, 1);  // not a served stream type
  EXPECT_EQ(pacer.rexferCountSize(0), 0u);
}

TEST(CompareSeqNumber, OrdersAcrossTheWrap) {
  CompareSeqNumber older;
  EXPECT_TRUE(older(65535, 0));
  EXPECT_TRUE(older(1, 32768));
  EXPECT_FALSE(older(1, 32769));
  EXPECT_FALSE(older(5, 5));
}

}  // namespace
}  // namespace pacing
}  // namespace tavro
