// The sender's loss protection: loss filtering, the NACK/FEC methods' factors and the FEC
// code-rate table's given entries and shape.
#include <gtest/gtest.h>

#include "modules/video_coding/main/source/fec_tables_xor.h"
#include "modules/video_coding/main/source/media_opt_util.h"

namespace TavroRTC {
namespace media_optimization {
namespace {

// One filter object serves the whole first sequence, so each expectation depends on the reports
// before it and the time passed in never goes back. A lower report within the same second, such as
// 20 after 50, must not pull the maximum down.
TEST(VCMLossProtectionLogic, MaximumFilterHoldsTheWorstSecondForTenSeconds) {
  VCMLossProtectionLogic logic(1000);
  EXPECT_EQ(10, logic.FilteredLoss(1000, kMaxFilter, 10));
  EXPECT_EQ(50, logic.FilteredLoss(1100, kMaxFilter, 50));
  EXPECT_EQ(50, logic.FilteredLoss(1200, kMaxFilter, 20));
  // The second that held 50 becomes a history entry at 2000 and counts while it is at most
  // 10 s old...
  EXPECT_EQ(50, logic.FilteredLoss(2000, kMaxFilter, 0));
  EXPECT_EQ(50, logic.FilteredLoss(12000, kMaxFilter, 0));
  // The entry stamped 2000 is exactly 10000 ms old at 12000 and still counts; one millisecond
  // later it is past the limit.
  EXPECT_EQ(0, logic.FilteredLoss(12001, kMaxFilter, 0));
  // ...and while it is among the ten entries of one report a second.
  VCMLossProtectionLogic steady(0);
  steady.FilteredLoss(0, kMaxFilter, 0);
  steady.FilteredLoss(500, kMaxFilter, 50);
  for (int64_t t = 1000; t <= 10000; t += 1000) {
    EXPECT_EQ(50, steady.FilteredLoss(t, kMaxFilter, 0)) << t;
  }
  // Here age is not what removes the 50: stored at 1000, it is exactly 10 s old. The ten reports
  // from 2000 to 11000 have taken its place.
  EXPECT_EQ(0, steady.FilteredLoss(11000, kMaxFilter, 0));
  // The other modes: the report itself, and the average filter's value.
  EXPECT_EQ(77, logic.FilteredLoss(12002, kNoFilter, 77));
  VCMLossProtectionLogic average(0);
  EXPECT_EQ(40, average.FilteredLoss(0, kAvgFilter, 40));
}

TEST(VCMLossProtectionLogic, MethodFollowsTheSelectedTypeAndResetDropsIt) {
  VCMLossProtectionLogic logic(0);
  EXPECT_EQ(kNone, logic.SelectedType());
  EXPECT_FALSE(logic.UpdateMethod());
  logic.SetMethod(kNackFec);
  VCMProtectionMethod* method = logic.SelectedMethod();
  ASSERT_NE(nullptr, method);
  EXPECT_EQ(kNackFec, logic.SelectedType());
  logic.SetMethod(kNackFec);
  // The pointer is compared while the type is still unchanged and is not used after the switch to
  // kNack.
  EXPECT_EQ(method, logic.SelectedMethod()) << "the same type keeps its method";
  logic.SetMethod(kNack);
  EXPECT_EQ(kNack, logic.SelectedType());
  logic.Reset(10);
  EXPECT_EQ(kNone, logic.SelectedType());
}

// Loss comes in on the 0 to 255 scale and is stored as a fraction, so 25 becomes about 0.098.
// Packet counts are fixed at 2 per delta frame and 10 per key frame; tests that depend on them
// overwrite them.
VCMProtectionParameters Channel(float loss255, float kbps, float fps, uint16_t w, uint16_t h,
                                int64_t rtt) {
  VCMProtectionParameters p;
  p.lossPr = loss255 / 255.0f;
  p.bitRate = kbps;
  p.frameRate = fps;
  p.codecWidth = w;
  p.codecHeight = h;
  p.rtt = rtt;
  p.numLayers = 1;
  p.packetsPerFrame = 2;
  p.packetsPerFrameKey = 10;
  return p;
}

TEST(VCMProtectionMethods, FactorsByChannel) {
  struct Case {
    const char* name;
    VCMProtectionParameters params;
    bool key_protected;
    bool delta_protected;
  };
  // Order matters: the checks after the loop reach the low-rate entry as cases[4].
  const Case cases[] = {
      {"no loss, high rate", Channel(0, 3000, 30, 1280, 720, 50), false, false},
      {"no loss, low rate", Channel(0, 100, 30, 640, 480, 50), false, false},
      {"loss, 2 ms rtt: NACK protects delta frames", Channel(25, 2000, 30, 640, 480, 2), true,
       false},
      {"loss, 50 ms rtt", Channel(25, 2000, 30, 640, 480, 50), true, true},
      // 3 kbit per frame, 375 bytes, below 700 at 640 x 480 with rtt under 200 ms.
      {"too low for FEC", Channel(25, 100, 30, 640, 480, 50), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VCMNackFecMethod nack_fec(20, -1);
    ASSERT_TRUE(nack_fec.UpdateParameters(&c.params));
    EXPECT_EQ(c.key_protected, nack_fec.RequiredProtectionFactorK() > 0);
    EXPECT_EQ(c.delta_protected, nack_fec.RequiredProtectionFactorD() > 0);
    if (c.key_protected && c.delta_protected) {
      EXPECT_GE(nack_fec.RequiredProtectionFactorK(), nack_fec.RequiredProtectionFactorD());
    }
    // FEC alone protects whenever there is loss, and NACK alone never by FEC.
    VCMFecMethod fec;
    ASSERT_TRUE(fec.UpdateParameters(&c.params));
    // This also holds for the low-rate case: FEC alone still protects there, while the combined
    // method above gives 0 for both frame kinds.
    EXPECT_EQ(c.params.lossPr > 0, fec.RequiredProtectionFactorD() > 0);
    VCMNackMethod nack;
    ASSERT_TRUE(nack.UpdateParameters(&c.params));
    EXPECT_EQ(0, nack.RequiredProtectionFactorK());
    EXPECT_EQ(0, nack.RequiredProtectionFactorD());
  }
  EXPECT_TRUE(VCMFecMethod::BitRateTooLowForFec(&cases[4].params));
  VCMProtectionParameters two_seconds_rtt = cases[4].params;
  // Only the round trip changes, to 200 ms, the first value outside the "under 200 ms" condition,
  // and that alone flips the answer.
  two_seconds_rtt.rtt = 200;
  EXPECT_FALSE(VCMFecMethod::BitRateTooLowForFec(&two_seconds_rtt));
}

TEST(VCMProtectionMethods, PictureOfNoSizeIsNoDivisionByZero) {
  VCMFecMethod fec;
  VCMProtectionParameters p = Channel(25, 2000, 30, 0, 0, 50);
  ASSERT_TRUE(fec.UpdateParameters(&p));
  EXPECT_GT(fec.RequiredProtectionFactorD(), 0);
}

// The packet counts must survive beyond eight bits: 600 cut to a byte would be 88, a boost of
// under 9 instead of 60.
TEST(VCMFecMethod, KeyFrameBoostCountsKeyFramesOfMoreThan255Packets) {
  // 5 kbit a frame at the table's reference size; a key frame of 600 packets against delta
  // frames of 10 boosts the key rate 60 times, which reaches the table's last row.
  VCMProtectionParameters p = Channel(25, 150, 30, 704, 576, 50);
  p.packetsPerFrame = 10;
  p.packetsPerFrameKey = 600;
  VCMFecMethod fec;
  ASSERT_TRUE(fec.ProtectionFactor(&p));
  // The table is flat, one row per rate step and one column per loss value, so both expectations
  // read column 25: row 0 for delta frames, row 49 for the boosted key frame.
  EXPECT_EQ(kCodeRateXORTable[0 * kFecRateTableColumns + 25], fec.RequiredProtectionFactorD());
  EXPECT_EQ(kCodeRateXORTable[49 * kFecRateTableColumns + 25], fec.RequiredProtectionFactorK());
}

TEST(VCMNackFecMethod, MaxFramesFecByRttAndLayers) {
  struct Case {
    int64_t rtt;
    int layers;
    int expected;
  };
  // At 30 fps the values match the frames in two round trips: 50 ms gives 3, and two layers halve
  // the rate to 15 fps, so 1.5 rounds to 2. 200 ms would give 12 but stops at 6, and 0 is raised
  // to 1. Three layers give 1 whatever the round trip. The 2^40 entry must hit the cap without
  // overflowing.
  const Case cases[] = {{50, 1, 3}, {200, 1, 6}, {0, 1, 1}, {50, 2, 2}, {200, 3, 1},
                        {int64_t{1} << 40, 1, 6}};
  for (const Case& c : cases) {
    VCMProtectionParameters p = Channel(25, 2000, 30, 640, 480, c.rtt);
    p.numLayers = c.layers;
    EXPECT_EQ(c.expected, VCMNackFecMethod::ComputeMaxFramesFec(&p)) << c.rtt << " " << c.layers;
  }
  VCMNackFecMethod method(20, -1);
  // Before any parameters arrive the method reports 1; UpdateParameters is what stores the
  // computed count.
  EXPECT_EQ(1, method.MaxFramesFec());
  VCMProtectionParameters p = Channel(25, 2000, 30, 640, 480, 50);
  method.UpdateParameters(&p);
  EXPECT_EQ(3, method.MaxFramesFec());
}

TEST(VCMFecMethod, ConvertFECRate) {
  // The result saturates: 255 * 128 / 127 is just over 255, and an input of 255 would make the
  // divisor 255 - 255 zero.
  EXPECT_EQ(255, VCMFecMethod::ConvertFECRate(128));
  EXPECT_EQ(255, VCMFecMethod::ConvertFECRate(255));
  EXPECT_EQ(0, VCMFecMethod::ConvertFECRate(0));
  EXPECT_EQ(64, VCMFecMethod::ConvertFECRate(51));  // 255 * 51 / 204 + 0.5 = 64.25
}

TEST(FecRateTable, GivenEntriesAndShape) {
  const uint8_t row10[] = {0, 0, 0, 18, 43, 43, 43, 53};
  const uint8_t row49[] = {0, 13, 27, 40, 54, 54, 67, 76};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(row10[c], kCodeRateXORTable[10 * kFecRateTableColumns + c]) << c;
    EXPECT_EQ(row49[c], kCodeRateXORTable[49 * kFecRateTableColumns + c]) << c;
  }
  for (int r = 0; r < kFecRateTableRows; ++r) {
    const uint8_t* row = &kCodeRateXORTable[r * kFecRateTableColumns];
    // Within a row, more loss may never give less protection. Nothing is asserted about how
    // neighbouring rows compare.
    for (int c = 1; c < kFecRateTableColumns; ++c) ASSERT_LE(row[c - 1], row[c]) << r << " " << c;
    const int last = row[kFecRateTableColumns - 1];
    if (r == 0) EXPECT_EQ(51, last);
    if (r == 1) EXPECT_EQ(78, last);
    if (r == 2) EXPECT_EQ(88, last);
    // From row 10 on, the last column must be 127, the largest rate ConvertFECRate maps below its
    // limit (255 * 127 / 128 gives 253). Rows 3 to 9 are checked for order only.
    if (r >= 10) EXPECT_EQ(127, last) << r;
  }
}

}  // namespace
}  // namespace media_optimization
}  // namespace TavroRTC
