/*
 * Checks the conversions between int16 and float samples and the soft limiter built on a table of
 * attenuations. The conversion tests pin rounding, saturation and the separate scales for positive
 * and negative values, then hold the array forms to the scalar ones. The limiter tests first fix
 * rows of the table, then run whole frames and channel buffers through the gain functions, whose
 * expected results follow from those rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common_audio/audio_util.h"
#include "common_audio/soft_limiter.h"

namespace TavroRTC {
namespace {

TEST(FloatS16ToS16, RoundsHalfAwayFromZeroAndSaturates) {
  const float in[] = {32766.6f, 32766.4f, 40000.0f, -0.5f, 0.4f, 0.5f, -32767.4f, -32767.6f, -1e9f};
  // Halves move away from zero: -0.5 becomes -1 and 0.5 becomes 1, where plain truncation would
  // give 0 for both.
  const int16_t expected[] = {32767, 32766, 32767, -1, 0, 1, -32767, -32768, -32768};
  int16_t out[9];
  FloatS16ToS16(in, 9, out);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expected[i]) << in[i];
}

TEST(FloatToS16, ScalesEachSignByItsOwnFullScale) {
  const float in[] = {1.0f, 2.0f, 0.5f, -0.5f, -1.0f, -1.5f, 0.0f};
  // Positive input is scaled by 32767 and negative by 32768: 0.5 gives 16383.5, rounded to 16384,
  // and -0.5 gives exactly -16384.
  const int16_t expected[] = {32767, 32767, 16384, -16384, -32768, -32768, 0};
  int16_t out[7];
  FloatToS16(in, 7, out);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]) << in[i];
}

TEST(S16ToFloat, MapsFullScaleToOne) {
  const int16_t in[] = {32767, -32768, 0, 16384};
  float out[4];
  S16ToFloat(in, 4, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 16384.0f / 32767.0f);
  // Round trip through the +-1 scale is exact.
  for (int v = -32768; v <= 32767; v += 7) {
    // Exact equality holds only if both directions use the same scale for a given sign.
    ASSERT_EQ(FloatToS16(S16ToFloat(static_cast<int16_t>(v))), v);
  }
}

TEST(S16ToFloat, ArrayFormsGiveTheScalarResults) {
  // Every int16 both ways, and floats across and beyond the +-1 scale in fine steps.
  std::vector<int16_t> all(65536);
  for (int v = -32768; v <= 32767; ++v) all[v + 32768] = static_cast<int16_t>(v);
  std::vector<float> floats(all.size());
  S16ToFloat(all.data(), all.size(), floats.data());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(floats[i], S16ToFloat(all[i])) << all[i];

  std::vector<float> sweep;
  // Steps of 0.000005 from -1.5 to 1.5 put about six inputs on one int16 step, so the rounding
  // borders are covered as well as the saturated ends.
  for (int k = -300000; k <= 300000; ++k) sweep.push_back(k / 200000.0f);
  sweep.push_back(1e9f);
  sweep.push_back(-1e9f);
  std::vector<int16_t> out(sweep.size());
  FloatToS16(sweep.data(), sweep.size(), out.data());
  for (size_t i = 0; i < sweep.size(); ++i) ASSERT_EQ(out[i], FloatToS16(sweep[i])) << sweep[i];
}

TEST(SoftLimiter, TableHoldsItsFixedRowsAndRisesMonotonically) {
  const struct {
    int k;
    float t;
  } rows[] = {{0, 0.057728f},  {8, 0.068405f},   {16, 0.099552f},  {24, 0.148605f},
              {32, 0.211585f}, {48, 0.358961f},  {64, 0.500025f},  {80, 0.605013f},
              {96, 0.670238f}, {112, 0.715773f}, {120, 0.736454f}, {128, 0.751238f}};
  // Row k belongs to magnitude k / 32, so row 32 is full scale and row 128 is magnitude 4. The
  // comparison is exact: a table entry that differs in its last float bit fails.
  for (const auto& row : rows) EXPECT_EQ(kSoftLimiterTable[row.k], row.t) << row.k;
  for (int k = 1; k < kSoftLimiterTableSize; ++k) {
    EXPECT_GT(kSoftLimiterTable[k], kSoftLimiterTable[k - 1]) << k;
  }
}

TEST(ApplyGainWithSoftLimiter, BendsLoudSamplesBelowFullScale) {
  AudioFrame frame;
  frame.num_channels_ = 2;
  frame.samples_per_channel_ = 1000;
  for (int i = 0; i < 2000; ++i) frame.data_[i] = static_cast<int16_t>(i * 32 - 32000);
  frame.data_[2000] = 1234;  // beyond the frame
  const float gain = 3.0f;
  ApplyGainWithSoftLimiter(&gain, &frame);
  for (int i = 0; i < 2000; ++i) {
    const float x = (i * 32 - 32000) * 3.3f / 32768.0f;  // the normalised input
    ASSERT_EQ(frame.data_[i] < 0, x < 0) << i;
    // The curve is not monotonic up here, so only a floor is checked. Magnitude 2 gives 2 x (1 -
    // 0.500025) = 0.99995, but magnitude 2.5 (row 80) gives 2.5 x (1 - 0.605013) = 0.9875, which
    // is still above 0.98.
    if (std::fabs(x) >= 2.0f) {
      // Magnitude 2 maps to full scale; louder input stays near it.
      ASSERT_GT(std::abs(frame.data_[i]), 0.98 * 32767) << i;
    } else if (i > 0 && x > 0 && std::fabs((i - 1) * 32 - 32000) * 3.3f / 32768.0f < 2.0f) {
      ASSERT_GE(frame.data_[i], frame.data_[i - 1]) << "below magnitude 2 the order is kept";
    }
  }
  // The loudest inputs (magnitude 3.2) are bent below full scale instead of clipping.
  EXPECT_GT(frame.data_[0], -32700);
  EXPECT_LT(frame.data_[1999], 32700);
  EXPECT_EQ(frame.data_[2000], 1234);
}

// The shape of the audio processing module's block store that the processor works on.
class FakeBuffer {
 public:
  FakeBuffer(int channels, int samples) : data_(channels, std::vector<int16_t>(samples)) {}
  int num_channels() const { return static_cast<int>(data_.size()); }
  // Takes the length from channel 0, so the buffer needs at least one channel.
  int samples_per_channel() const { return static_cast<int>(data_[0].size()); }
  int16_t* data(int channel) { return data_[channel].data(); }

 private:
  std::vector<std::vector<int16_t>> data_;
};

TEST(UniversalGainProcessor, ProcessesEveryChannelOfABuffer) {
  UniversalGainProcessor processor;
  EXPECT_EQ(processor.gain(), 1.0f);
  FakeBuffer buffer(2, 160);
  buffer.data(0)[10] = 16384;
  buffer.data(1)[159] = 16384;
  processor.Process(&buffer);
  EXPECT_EQ(buffer.data(0)[10], 16384) << "gain 1 leaves the block alone";
  processor.set_gain(2.0f);
  processor.Process(&buffer);
  // 16384 x 2 / 32768 is magnitude 1, where row 32 attenuates by 0.211585: 0.788415 x 32767 rounds
  // to 25834. The frame function's 1.1 boost must not appear here.
  EXPECT_EQ(buffer.data(0)[10], 25834);
  EXPECT_EQ(buffer.data(1)[159], 25834);
  EXPECT_EQ(buffer.data(1)[0], 0);
}

}  // namespace
}  // namespace TavroRTC
