/*
 * Checks the mixer's building blocks on their own: the energy measure, the two ramps, the
 * scheduler that counts missed mix periods, and the growing frame pool. Constant supplies flat
 * frames for the energy and ramp cases, so their results can be worked out by hand. The scheduler
 * runs on a fake clock that moves only when the test advances it. The pool case takes one pool
 * from creation to deletion, so each of its counts depends on the steps before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_conference_mixer/source/audio_frame_manipulator.h"
#include "modules/audio_conference_mixer/source/memory_pool.h"
#include "modules/audio_conference_mixer/source/time_scheduler.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

AudioFrame Constant(int samples, int channels, int16_t left, int16_t right = 0) {
  AudioFrame f;
  f.samples_per_channel_ = samples;
  f.num_channels_ = channels;
  for (int i = 0; i < samples; ++i) {
    f.data_[i * channels] = left;
    if (channels == 2) f.data_[i * channels + 1] = right;
  }
  return f;
}

// The energy is the sum of (left / 10) squared in integer division: 160 samples of 1000 give 160 x
// 100 x 100 = 1,600,000, and -9 / 10 is 0.
TEST(ComputeFrameEnergy, Table) {
  struct Case {
    const char* name;
    AudioFrame frame;
    uint32_t energy;
  } cases[] = {
      {"mono 160 x 1000", Constant(160, 1, 1000), 1600000u},
      {"stereo: left only", Constant(160, 2, 1000, 30000), 1600000u},
      {"below 10 counts nothing", Constant(160, 1, -9), 0u},
      {"negative samples", Constant(160, 1, -1000), 1600000u},
      {"empty", Constant(0, 1, 0), 0u},
      // 480 x 3276^2 = 5,151,444,480 would wrap to 856,477,184 in 32 bits.
      {"near full scale at 48 kHz saturates", Constant(480, 1, 32767), 0xFFFFFFFEu},
  };
  for (Case& c : cases) {
    ComputeFrameEnergy(c.frame);
    EXPECT_EQ(c.frame.energy_, c.energy) << c.name;
  }
}

// A fade needs 80 samples per channel. With 79 both ramps leave the audio as it was, and RampOut
// reports that with -1.
TEST(RampInOut, FadeTheFirst80Positions) {
  AudioFrame short_in = Constant(79, 1, 10000);
  RampIn(short_in);
  EXPECT_EQ(short_in.data_[0], 10000);

  AudioFrame in = Constant(80, 1, 10000);
  RampIn(in);
  EXPECT_EQ(in.data_[0], 0);
  // One step of 79: 10000 / 79 is about 126.6, expected as 127.
  EXPECT_EQ(in.data_[1], 127);
  EXPECT_EQ(in.data_[79], 10000);

  AudioFrame out = Constant(160, 2, 10000, -10000);
  ASSERT_EQ(RampOut(out), 0);
  EXPECT_EQ(out.data_[0], 10000);
  EXPECT_EQ(out.data_[1], -10000);
  EXPECT_EQ(out.data_[2 * 79], 0);
  for (int i = 2 * 80; i < 2 * 160; ++i) ASSERT_EQ(out.data_[i], 0) << i;

  AudioFrame short_out = Constant(79, 1, 10000);
  EXPECT_EQ(RampOut(short_out), -1);
  EXPECT_EQ(short_out.data_[78], 10000);
}

class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override { TickTime::UseFakeClock(100000); }
  // The flag is static, so leaving it set would carry fake time into later tests of the same
  // binary.
  void TearDown() override { TickTime::use_fake_clock_ = false; }
};

TEST_F(FakeClock, MixPeriodSchedulerCountsMissedPeriods) {
  MixPeriodScheduler scheduler(10);
  int32_t ms = -1;
  scheduler.ClaimPeriod();  // starts the grid
  scheduler.TimeToNextUpdate(ms);
  EXPECT_EQ(ms, 10);
  TickTime::AdvanceFakeClock(35);
  scheduler.ClaimPeriod();  // mark + 30 ms, two periods left over
  EXPECT_EQ(scheduler.MissedPeriods(), 2);
  scheduler.TimeToNextUpdate(ms);
  EXPECT_EQ(ms, 0);
  // This claim and the next only work off the two missed periods. The time to the next update
  // stays 0 until none is left, then becomes 10 - (35 - 30) = 5.
  scheduler.ClaimPeriod();
  scheduler.TimeToNextUpdate(ms);
  EXPECT_EQ(ms, 0);
  scheduler.ClaimPeriod();
  EXPECT_EQ(scheduler.MissedPeriods(), 0);
  scheduler.TimeToNextUpdate(ms);
  EXPECT_EQ(ms, 5);  // 35 ms past a mark that moved 30 ms
  TickTime::AdvanceFakeClock(2);
  scheduler.ClaimPeriod();  // early claims still take one whole period
  EXPECT_EQ(scheduler.MissedPeriods(), 0);
  scheduler.TimeToNextUpdate(ms);
  EXPECT_EQ(ms, 13);  // the mark (40 ms) now lies 3 ms ahead
}

TEST(MemoryPoolImpl, GrowsByItsInitialSizeAndShedsAboveTwice) {
  MemoryPoolImpl* pool = nullptr;
  ASSERT_EQ(MemoryPoolImpl::Create(pool, 50), 0);
  // 151 is one more than three batches of 50, so the last pop forces a fourth batch and brings the
  // created count to 200.
  std::vector<AudioFrame*> frames(151, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(pool->PopMemory(frames[i]), 0);
  EXPECT_EQ(pool->CreatedMemory(), 50);
  ASSERT_EQ(pool->PopMemory(frames[50]), 0);
  EXPECT_EQ(pool->CreatedMemory(), 100);
  EXPECT_EQ(frames[50]->id_, -1);
  EXPECT_EQ(frames[50]->energy_, 0xFFFFFFFFu);
  for (int i = 51; i < 151; ++i) ASSERT_EQ(pool->PopMemory(frames[i]), 0);
  EXPECT_EQ(pool->CreatedMemory(), 200);
  EXPECT_EQ(pool->OutstandingMemory(), 151);
  // Terminate refuses while frames are out, and changes nothing.
  EXPECT_EQ(pool->Terminate(), -1);
  AudioFrame* f = nullptr;
  // Returned frames are kept until more than 100 are free; later ones are deleted.
  for (int i = 0; i < 151; ++i) ASSERT_EQ(pool->ReturnMemory(frames[i]), 0);
  EXPECT_EQ(frames[0], nullptr);
  EXPECT_EQ(pool->ReturnMemory(f), -1);
  EXPECT_EQ(pool->OutstandingMemory(), 0);
  // 49 frames were still free, so 52 returns bring the free list to 101 and the other 99 are
  // deleted: 200 - 99 = 101.
  EXPECT_EQ(pool->CreatedMemory(), 101);  // the free list stops at 2 x 50 + 1
  EXPECT_EQ(pool->Terminate(), 0);
  EXPECT_EQ(pool->CreatedMemory(), 0);
  EXPECT_EQ(pool->PopMemory(f), -1);
  EXPECT_EQ(f, nullptr);
  delete pool;
}

}  // namespace
}  // namespace TavroRTC
