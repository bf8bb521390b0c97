/*
 * Checks creation, the mean, access by age and peak suppression. Small buffers are filled past
 * their size so that wrapping and the removal of old values from the sum are exercised, and the
 * mean is checked again after values are changed in place.
 */
#include "modules/audio_processing/vad/ring_mean_buffer.h"

#include <gtest/gtest.h>

namespace tavro_apm {
namespace {

TEST(RingMeanBuffer, CreateRefusesEmpty) {
  EXPECT_EQ(RingMeanBuffer::Create(0), nullptr);
  EXPECT_EQ(RingMeanBuffer::Create(-3), nullptr);
}

TEST(RingMeanBuffer, MeanAndAges) {
  auto buf = RingMeanBuffer::Create(3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->Mean(), 0.0);
  double v = 0.0;
  EXPECT_EQ(buf->Get(0, &v), -1);
  for (double x : {1.0, 2.0}) buf->Insert(x);
  EXPECT_DOUBLE_EQ(buf->Mean(), 1.5);
  EXPECT_EQ(buf->Get(2, &v), -1);  // only two stored
  buf->Insert(3.0);
  // The fourth insert replaces the 1, leaving 4, 2, 3 in the array and a sum of 9.
  buf->Insert(4.0);
  EXPECT_DOUBLE_EQ(buf->Mean(), 3.0);  // the 1 has left the sum
  EXPECT_EQ(buf->Level(), 3);
  EXPECT_EQ(buf->Oldest(), 2.0);
  ASSERT_EQ(buf->Get(0, &v), 0);
  EXPECT_EQ(v, 4.0);
  ASSERT_EQ(buf->Get(2, &v), 0);
  EXPECT_EQ(v, 2.0);
  EXPECT_EQ(buf->Get(3, &v), -1);
  EXPECT_EQ(buf->Get(-1, &v), -1);
  ASSERT_EQ(buf->Set(1, 6.0), 0);  // 2, 6, 4
  EXPECT_DOUBLE_EQ(buf->Mean(), 4.0);
  buf->Reset();
  EXPECT_EQ(buf->Mean(), 0.0);
  EXPECT_EQ(buf->Level(), 0);
}

TEST(RingMeanBuffer, SuppressShortPeak) {
  const double values[9] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.1, 0.9, 0.9, 0.1};
  struct Case {
    int inserted;
    double expected[9];
  } cases[] = {
      {9, {0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0}},
      {4, {0.5, 0.5, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    // With width 7 the search runs from age 8 down. In the first case ages 8 to 4 hold 0.5, and
    // age 3 holds 0.1, so ages 3 to 0 are cleared. Four values are fewer than the 9 needed, so the
    // second case stays unchanged.
    auto buf = RingMeanBuffer::Create(500);
    for (int i = 0; i < c.inserted; ++i) buf->Insert(values[i]);
    EXPECT_EQ(buf->SuppressShortPeak(7, 0.2), 0);
    double sum = 0.0;
    for (int i = 0; i < c.inserted; ++i) {
      double v = -1.0;
      ASSERT_EQ(buf->Get(c.inserted - 1 - i, &v), 0);
      EXPECT_DOUBLE_EQ(v, c.expected[i]) << c.inserted << " at " << i;
      sum += c.expected[i];
    }
    EXPECT_NEAR(buf->Mean(), sum / c.inserted, 1e-12);
  }
}

}  // namespace
}  // namespace tavro_apm
