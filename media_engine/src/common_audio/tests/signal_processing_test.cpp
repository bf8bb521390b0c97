/*
 * Pins exact results of the fixed-point signal processing library, the sample conversions and two
 * gain limiters. Most tests call one group of functions with small inputs whose results can be
 * worked out by hand, including overflow, zero divisors, and null or empty arrays. Several library
 * entry points are function pointers set by TavroRtcSpl_Init, so that call has to come before
 * their use. The random generator tests share one relation, in which the next seed is the old one
 * times 69069 plus 1, cut to 31 bits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "common_audio/audio_util.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/soft_limiter.h"
#include "modules/interface/module_common_types.h"

namespace {

// Wraps one sample in a frame, because the limiter works on frames. The int64_t result fits
// straight into the table of expected values below.
int64_t LimitFrameSample(float gain, int16_t sample) {
  TavroRTC::AudioFrame frame;
  frame.samples_per_channel_ = 1;
  frame.data_[0] = sample;
  TavroRTC::ApplyGainWithSoftLimiter(&gain, &frame);
  return frame.data_[0];
}

// The sample is processed in place, in this function's own copy.
int64_t LimitBufferSample(float gain, int16_t sample) {
  TavroRTC::UniversalGainProcessor processor;
  processor.set_gain(gain);
  processor.ProcessChannel(&sample, 1);
  return sample;
}

TEST(SignalProcessingLibrary, ReferenceValuesTable) {
  // Must come first, since functions used below, such as TavroRtcSpl_MaxAbsValueW16, are called
  // through pointers it sets.
  TavroRtcSpl_Init();
  const int16_t most_negative[] = {-32768};
  const int16_t few[] = {1, 2, 3};
  const int16_t coefficients[] = {4096, 0};
  int16_t out[4] = {7, 7, 7, 7};
  uint32_t seed = 1;
  // The order of these three lines matters: each RandU call changes the seed, so its value is
  // saved between them. From 1 the seed becomes 69069 + 1 = 69070, and 69070 >> 16 gives the first
  // result, 1.
  const int64_t first_rand = TavroRtcSpl_RandU(&seed);
  const int64_t seed_after_first = seed;
  const int64_t second_rand = TavroRtcSpl_RandU(&seed);
  // Order 11 is refused with null, which is also what gets passed to the free function at the end.
  RealFFT* order11 = TavroRtcSpl_CreateRealFFT(11);

  // Results of different types are widened to int64_t, so 4294967295 and negative values fit in
  // one table. Two examples: -1 / 2 in Q31 is -0.5 * 2^31 = -1073741824; the downsampling row
  // wants outputs up to input index 1 + 2 * 2 = 5 but passes only 3 samples, so it is refused
  // before anything is written.
  struct Row {
    const char* what;
    int64_t got;
    int64_t expected;
  } rows[] = {
      {"DivW32W16(5, 0)", TavroRtcSpl_DivW32W16(5, 0), 2147483647},
      {"DivU32U16(5, 0)", TavroRtcSpl_DivU32U16(5, 0), 4294967295LL},
      {"DivResultInQ31(-1, 2)", TavroRtcSpl_DivResultInQ31(-1, 2), -1073741824},
      {"MaxAbsValueW16({-32768})", TavroRtcSpl_MaxAbsValueW16(most_negative, 1), 32767},
      {"MaxAbsValueW16({})", TavroRtcSpl_MaxAbsValueW16(few, 0), -1},
      {"RandU from seed 1", first_rand, 1},
      {"seed after the first RandU", seed_after_first, 69070},
      {"second RandU", second_rand, ((69070LL * 69069 + 1) & 0x7FFFFFFF) >> 16},
      {"CreateRealFFT(11) is null", order11 == nullptr, 1},
      {"DownsampleFast with too little input",
       TavroRtcSpl_DownsampleFast(few, 3, out, 3, coefficients, 2, 2, 1), -1},
      {"... writes nothing", out[0], 7},
      {"soft limiter gain 1.01 leaves 1000", LimitFrameSample(1.01f, 1000), 1000},
      {"soft limiter gain 0.98 leaves 1000", LimitFrameSample(0.98f, 1000), 1000},
      {"soft limiter gain 0.97: 1000", LimitFrameSample(0.97f, 1000), 1005},
      {"soft limiter gain 2: 16384", LimitFrameSample(2.0f, 16384), 27408},
      {"gain processor gain 2: 16384", LimitBufferSample(2.0f, 16384), 25834},
      {"soft limiter gain 3: -32768", LimitFrameSample(3.0f, -32768), -32617},
      {"FloatS16ToS16(32766.6)", TavroRTC::FloatS16ToS16(32766.6f), 32767},
      {"FloatS16ToS16(-0.5)", TavroRTC::FloatS16ToS16(-0.5f), -1},
      {"FloatS16ToS16(0.4)", TavroRTC::FloatS16ToS16(0.4f), 0},
      {"S16ToFloat(32767) == 1", TavroRTC::S16ToFloat(int16_t{32767}) == 1.0f, 1},
      {"S16ToFloat(-32768) == -1", TavroRTC::S16ToFloat(int16_t{-32768}) == -1.0f, 1},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;
  TavroRtcSpl_FreeRealFFT(order11);
}

TEST(TavroRtcSpl_Init, InstallsTheGenericRoutinesOnceFromAnyThread) {
  std::vector<std::thread> threads;
  // Eight threads call it at about the same time, and the pointers must be right once they have
  // all finished.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { TavroRtcSpl_Init(); });
  for (std::thread& t : threads) t.join();
  // Compares the installed pointer with the address of the plain C routine.
  EXPECT_EQ(TavroRtcSpl_MaxAbsValueW16, &TavroRtcSpl_MaxAbsValueW16C);
  EXPECT_EQ(TavroRtcSpl_MinValueW32, &TavroRtcSpl_MinValueW32C);
  EXPECT_EQ(TavroRtcSpl_CrossCorrelation, &TavroRtcSpl_CrossCorrelationC);
  EXPECT_EQ(TavroRtcSpl_DownsampleFast, &TavroRtcSpl_DownsampleFastC);
  EXPECT_EQ(TavroRtcSpl_ScaleAndAddVectorsWithRound, &TavroRtcSpl_ScaleAndAddVectorsWithRoundC);
  EXPECT_EQ(TavroRtcSpl_RealInverseFFT, &TavroRtcSpl_RealInverseFFTC);
}

TEST(TavroRtcSpl_MinMax, ValuesIndexesAndEmptyAnswers) {
  // The extremes appear twice, so the index functions have ties to resolve.
  const int16_t v16[] = {3, -32768, 32767, -32768, 32767, 0};
  const int32_t v32[] = {5, INT32_MIN, INT32_MAX, INT32_MIN, 7};
  // The true magnitude, 2147483648, does not fit in int32_t.
  EXPECT_EQ(TavroRtcSpl_MaxAbsValueW32(v32, 5), INT32_MAX) << "|INT32_MIN| is capped";
  EXPECT_EQ(TavroRtcSpl_MaxValueW16(v16, 6), 32767);
  EXPECT_EQ(TavroRtcSpl_MinValueW16(v16, 6), -32768);
  EXPECT_EQ(TavroRtcSpl_MaxValueW32(v32, 5), INT32_MAX);
  EXPECT_EQ(TavroRtcSpl_MinValueW32(v32, 5), INT32_MIN);
  // First index on ties; -32768 is the largest magnitude.
  EXPECT_EQ(TavroRtcSpl_MaxAbsIndexW16(v16, 6), 1);
  EXPECT_EQ(TavroRtcSpl_MaxIndexW16(v16, 6), 2);
  EXPECT_EQ(TavroRtcSpl_MinIndexW16(v16, 6), 1);
  EXPECT_EQ(TavroRtcSpl_MaxIndexW32(v32, 5), 2);
  EXPECT_EQ(TavroRtcSpl_MinIndexW32(v32, 5), 1);

  // For a null array or a length of zero or less, each kind of function has its own answer: -1 for
  // magnitudes and indexes, the lowest value of the type for a maximum and the highest for a
  // minimum. A caller taking a running maximum or minimum can therefore combine an empty part
  // without a special case.
  EXPECT_EQ(TavroRtcSpl_MaxAbsValueW16(nullptr, 3), -1);
  EXPECT_EQ(TavroRtcSpl_MaxAbsValueW32(v32, 0), -1);
  EXPECT_EQ(TavroRtcSpl_MaxValueW16(v16, 0), -32768);
  EXPECT_EQ(TavroRtcSpl_MaxValueW32(nullptr, 1), INT32_MIN);
  EXPECT_EQ(TavroRtcSpl_MinValueW16(v16, -1), 32767);
  EXPECT_EQ(TavroRtcSpl_MinValueW32(v32, 0), INT32_MAX);
  EXPECT_EQ(TavroRtcSpl_MaxAbsIndexW16(nullptr, 4), -1);
  EXPECT_EQ(TavroRtcSpl_MaxIndexW16(v16, 0), -1);
  EXPECT_EQ(TavroRtcSpl_MaxIndexW32(v32, -2), -1);
  EXPECT_EQ(TavroRtcSpl_MinIndexW16(nullptr, 1), -1);
  EXPECT_EQ(TavroRtcSpl_MinIndexW32(v32, 0), -1);
}

TEST(TavroRtcSpl_Div, QuotientsAndZeroDivisors) {
  EXPECT_EQ(TavroRtcSpl_DivW32W16(-7, 2), -3) << "truncates toward zero";
  // The true quotient, 2147483648, is one more than int32_t can hold.
  EXPECT_EQ(TavroRtcSpl_DivW32W16(INT32_MIN, -1), INT32_MAX) << "saturates instead of trapping";
  EXPECT_EQ(TavroRtcSpl_DivW32W16ResW16(100000, 4), static_cast<int16_t>(25000));
  EXPECT_EQ(TavroRtcSpl_DivW32W16ResW16(5, 0), 32767);
  // The 16-bit variant gives 0 for this overflow, not the saturated value, so the two functions
  // are not interchangeable here.
  EXPECT_EQ(TavroRtcSpl_DivW32W16ResW16(INT32_MIN, -1), 0);
  EXPECT_EQ(TavroRtcSpl_DivU32U16(4000000000u, 3), 1333333333u);
  EXPECT_EQ(TavroRtcSpl_DivResultInQ31(0, 5), 0);
  // A quarter in Q31 is 2^31 / 4 = 2^29.
  EXPECT_EQ(TavroRtcSpl_DivResultInQ31(1, 4), 1 << 29);
  // Equal signs cancel: 0.75 * 2^31 = 1610612736. The next line has one negative sign and gives
  // the same size, negated.
  EXPECT_EQ(TavroRtcSpl_DivResultInQ31(-3, -4), 1610612736);
  EXPECT_EQ(TavroRtcSpl_DivResultInQ31(3, -4), -1610612736);
}

TEST(TavroRtcSpl_DivW32HiLow, DividesByANormalisedQ31Denominator) {
  // (num, den) in Q31 with |num| < den and den normalised to 0.5 .. 1 (den_hi >= 16384); the
  // quotient is in Q31 and good to about 2^-14.
  const double cases[][2] = {{0.25, 0.5}, {0.1, 0.75},  {0.6, 0.61},   {0.49, 0.5},
                             {-0.2, 0.6}, {0.98, 0.99}, {0.001, 0.999}};
  for (const auto& c : cases) {
    const int32_t num = static_cast<int32_t>(c[0] * 2147483648.0);
    const int32_t den = static_cast<int32_t>(c[1] * 2147483648.0);
    const int16_t den_hi = static_cast<int16_t>(den >> 16);
    // Splits the denominator into its upper 16 bits and the next 15, dropping the lowest bit, so
    // that den is about (den_hi << 16) + (den_low << 1). The shift by one keeps the low part
    // within a positive int16_t.
    const int16_t den_low = static_cast<int16_t>((den - (den_hi << 16)) >> 1);
    const double got = TavroRtcSpl_DivW32HiLow(num, den_hi, den_low) / 2147483648.0;
    EXPECT_NEAR(got, c[0] / c[1], 1.0 / 16384) << c[0] << " / " << c[1];
  }
}

// The seed that TavroRtcSpl_IncreaseSeed turns into target (the generator is invertible).
uint32_t SeedBefore(uint32_t target) {
  uint32_t inverse = 69069u;  // Newton iteration for 69069^-1 mod 2^32
  // An odd number times itself is 1 modulo 8, so the first guess is right in 3 bits. Each round
  // doubles that: 6, 12, 24, 48. Five rounds therefore more than cover 32 bits.
  for (int i = 0; i < 5; ++i) inverse *= 2u - 69069u * inverse;
  // Undoes the generator step: take away the 1, multiply by the inverse, and keep 31 bits as the
  // generator does.
  return ((target - 1u) * inverse) & 0x7FFFFFFFu;
}

TEST(TavroRtcSpl_RandN, ReadsTheGaussianTableByTheTopSeedBits) {
  const struct {
    uint32_t index;
    int16_t value;
  } fixed[] = {{0, 9178},  {1, -7260},  {2, 40},    {3, 10189}, {4, 4894},
               {5, -3531}, {6, -13779}, {7, 14764}, {255, 3552}};
  for (const auto& f : fixed) {
    // Places the wanted index in the top 8 bits of the 31-bit seed. The lower bits are filled with
    // an arbitrary number, which must not affect the table lookup.
    uint32_t seed = SeedBefore((f.index << 23) | 12345u);
    EXPECT_EQ(TavroRtcSpl_RandN(&seed), f.value) << f.index;
    // The call advances the seed first and then looks up the value, so afterwards the seed still
    // shows the index that was used.
    EXPECT_EQ(seed >> 23, f.index);
  }
  // A unit spread in Q13 over many draws.
  uint32_t seed = 7;
  double sum = 0, sum2 = 0;
  const int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) {
    // Q13 means that 8192 stands for 1.0.
    const double v = TavroRtcSpl_RandN(&seed) / 8192.0;
    sum += v;
    sum2 += v * v;
  }
  const double mean = sum / kDraws;
  // The limits are wide because the draws come from a table of 256 values, whose own mean and
  // spread are only close to 0 and 1.
  EXPECT_NEAR(mean, 0.0, 0.2);
  EXPECT_NEAR(std::sqrt(sum2 / kDraws - mean * mean), 1.0, 0.15);
}

TEST(TavroRtcSpl_RandUArray, FillsLikeRepeatedRandU) {
  uint32_t a = 99, b = 99;
  int16_t values[50];
  EXPECT_EQ(TavroRtcSpl_RandUArray(values, 50, &a), 50);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(values[i], TavroRtcSpl_RandU(&b));
    // The seed has 31 bits, so its value shifted down by 16 fits in 15 bits and is never negative.
    EXPECT_GE(values[i], 0);
  }
  // Equal seeds show that the array version advances once for each value, so the two forms can be
  // mixed.
  EXPECT_EQ(a, b);
}

TEST(TavroRtcSpl_DownsampleFast, Q12FirWithRoundingAndSaturation) {
  // Taps 0.5 and 0.5 in Q12, every second output from index 1.
  const int16_t in[] = {10, 20, 31, 40, 32767, 32767};
  const int16_t taps[] = {2048, 2048};
  int16_t out[3] = {0, 0, 0};
  // Outputs are taken at input indexes 1, 3 and 5, each using that sample and the one before it.
  // Six inputs are exactly enough.
  ASSERT_EQ(TavroRtcSpl_DownsampleFast(in, 6, out, 3, taps, 2, 2, 1), 0);
  EXPECT_EQ(out[0], 15);  // (10 + 20) / 2
  EXPECT_EQ(out[1], 36);  // (31 + 40) / 2 = 35.5, rounded
  EXPECT_EQ(out[2], 32767);

  const int16_t big_taps[] = {8192, 8192};  // 2 + 2: saturates
  // Both taps are 2.0 in Q12, so the sum at index 5 is 4 * 32767, far above the 16-bit limit.
  ASSERT_EQ(TavroRtcSpl_DownsampleFast(in, 6, out, 1, big_taps, 2, 1, 5), 0);
  EXPECT_EQ(out[0], 32767);

  // Refused in turn: no outputs, no taps, a factor of 0, and five inputs where index 5 is needed.
  EXPECT_EQ(TavroRtcSpl_DownsampleFast(in, 6, out, 0, taps, 2, 2, 1), -1);
  EXPECT_EQ(TavroRtcSpl_DownsampleFast(in, 6, out, 1, taps, 0, 2, 1), -1);
  EXPECT_EQ(TavroRtcSpl_DownsampleFast(in, 6, out, 2, taps, 2, 0, 1), -1) << "factor 0";
  EXPECT_EQ(TavroRtcSpl_DownsampleFast(in, 5, out, 3, taps, 2, 2, 1), -1);
}

TEST(TavroRtcSpl_CrossCorrelation, ShiftsEachProduct) {
  const int16_t seq1[] = {1, 3, -5};
  const int16_t seq2[] = {2, 4, 6, 8, 10};
  int32_t out[3];
  // Three products for each of three lags, each product shifted right by 1, with seq2 moving on by
  // one element per lag.
  TavroRtcSpl_CrossCorrelation(out, seq1, seq2, 3, 3, 1, 1);
  // Lag 0: (2 >> 1) + (12 >> 1) + (-30 >> 1) = 1 + 6 - 15.
  EXPECT_EQ(out[0], -8);
  EXPECT_EQ(out[1], (4 >> 1) + (18 >> 1) + (-40 >> 1));
  EXPECT_EQ(out[2], (6 >> 1) + (24 >> 1) + (-50 >> 1));
  // With a step of 2, lag 1 starts at seq2[2], which is 6.
  TavroRtcSpl_CrossCorrelation(out, seq1, seq2, 2, 2, 0, 2);
  EXPECT_EQ(out[1], 1 * 6 + 3 * 8) << "lags step through seq2";
}

TEST(TavroRtcSpl_VectorArithmetic, ScalingShiftingAndSaturation) {
  const int16_t a[] = {1000, -1000, 30000, -30000};
  const int16_t b[] = {3, -3, 10000, -10000};
  int16_t out16[4];
  int32_t out32[4];

  // Multiplies by 3 and shifts right by 1, a gain of 1.5. For 30000 that gives 45000, which the
  // plain version lets wrap and the next one clips to 32767.
  TavroRtcSpl_ScaleVector(a, out16, 3, 4, 1);
  EXPECT_EQ(out16[0], 1500);
  EXPECT_EQ(out16[2], static_cast<int16_t>(45000)) << "wraps";
  TavroRtcSpl_ScaleVectorWithSat(a, out16, 3, 4, 1);
  EXPECT_EQ(out16[1], -1500);
  EXPECT_EQ(out16[2], 32767);
  EXPECT_EQ(out16[3], -32768);

  // Each vector is scaled on its own: a * 2 >> 1 and b * 4 >> 2 leave both unchanged, so the
  // result is their plain sum.
  TavroRtcSpl_ScaleAndAddVectors(a, 2, 1, b, 4, 2, out16, 2);
  EXPECT_EQ(out16[0], 1000 + 3);
  EXPECT_EQ(out16[1], -1000 - 3);

  ASSERT_EQ(TavroRtcSpl_ScaleAndAddVectorsWithRound(a, 1, b, 1, 1, out16, 2), 0);
  // Half the divisor is added before the shift: 1004 >> 1 = 502, and -1002 >> 1 = -501.
  EXPECT_EQ(out16[0], (1003 + 1) >> 1);
  EXPECT_EQ(out16[1], (-1003 + 1) >> 1);
  // A negative shift, a null input and a zero length are refused with -1.
  EXPECT_EQ(TavroRtcSpl_ScaleAndAddVectorsWithRound(a, 1, b, 1, -1, out16, 2), -1);
  EXPECT_EQ(TavroRtcSpl_ScaleAndAddVectorsWithRound(nullptr, 1, b, 1, 1, out16, 2), -1);
  EXPECT_EQ(TavroRtcSpl_ScaleAndAddVectorsWithRound(a, 1, b, 1, 1, out16, 0), -1);

  // A positive count shifts right and a negative one shifts left: -1000 >> 3 = -125, then 3 << 2 =
  // 12.
  TavroRtcSpl_VectorBitShiftW16(out16, 2, a, 3);
  EXPECT_EQ(out16[1], -125);
  TavroRtcSpl_VectorBitShiftW16(out16, 2, b, -2);
  EXPECT_EQ(out16[0], 12);
  const int32_t wide[] = {1 << 20, -(1 << 20), 100, -7};
  TavroRtcSpl_VectorBitShiftW32(out32, 4, wide, 4);
  EXPECT_EQ(out32[1], -(1 << 16));
  // The right shift rounds toward minus infinity, so -7 >> 4 is -1 and not 0.
  EXPECT_EQ(out32[3], -1);
  TavroRtcSpl_VectorBitShiftW32(out32, 4, wide, -1);
  EXPECT_EQ(out32[2], 200);
  // Narrowing to 16 bits saturates after the shift: (1 << 20) >> 2 = 262144 is clipped to 32767,
  // while 100 >> 2 = 25 fits.
  TavroRtcSpl_VectorBitShiftW32ToW16(out16, 4, wide, 2);
  EXPECT_EQ(out16[0], 32767);
  EXPECT_EQ(out16[1], -32768);
  EXPECT_EQ(out16[2], 25);
  TavroRtcSpl_VectorBitShiftW32ToW16(out16, 4, wide, -8);
  EXPECT_EQ(out16[2], 25600);

  EXPECT_EQ(TavroRtcSpl_DotProductWithScale(a, b, 2, 1), (3000 >> 1) + (3000 >> 1));
  EXPECT_EQ(TavroRtcSpl_DotProductWithScale(a, a, 1, 0), 1000000);

  // The first array is both input and output, so it cannot be const.
  int16_t sat_a[] = {30000, -30000, 5};
  const int16_t sat_b[] = {10000, -10000, -7};
  TavroRtcSpl_AddSatW16(sat_a, sat_b, 3);
  EXPECT_EQ(sat_a[0], 32767);
  EXPECT_EQ(sat_a[1], -32768);
  EXPECT_EQ(sat_a[2], -2);
}

TEST(TavroRtcSpl_CopyAndFill, FillsCopiesAndReverses) {
  int16_t v16[6] = {9, 9, 9, 9, 9, 9};
  int32_t v32[3] = {9, 9, 9};
  TavroRtcSpl_MemSetW16(v16, -4, 5);
  EXPECT_EQ(v16[4], -4);
  EXPECT_EQ(v16[5], 9);
  // A length of zero must leave the array as it is.
  TavroRtcSpl_MemSetW16(v16, 1, 0);
  EXPECT_EQ(v16[0], -4);
  TavroRtcSpl_MemSetW32(v32, 77, 2);
  EXPECT_EQ(v32[1], 77);
  EXPECT_EQ(v32[2], 9);
  // The fill functions return the number of elements written; the element after them keeps its old
  // value.
  EXPECT_EQ(TavroRtcSpl_ZerosArrayW16(v16, 3), 3);
  EXPECT_EQ(v16[2], 0);
  EXPECT_EQ(v16[3], -4);
  EXPECT_EQ(TavroRtcSpl_OnesArrayW16(v16, 2), 2);
  EXPECT_EQ(v16[1], 1);
  EXPECT_EQ(TavroRtcSpl_ZerosArrayW32(v32, 3), 3);
  EXPECT_EQ(v32[2], 0);
  EXPECT_EQ(TavroRtcSpl_OnesArrayW32(v32, 1), 1);
  EXPECT_EQ(v32[0], 1);

  const int16_t src[] = {1, 2, 3, 4};
  int16_t reversed[4] = {0, 0, 0, 0};
  // The destination pointer names the last slot, because the function writes downward from there.
  // Passing the start of the array would write in front of it.
  TavroRtcSpl_MemCpyReversedOrder(&reversed[3], src, 4);
  EXPECT_EQ(reversed[0], 4);
  EXPECT_EQ(reversed[3], 1);
  int16_t tail[2];
  // Copies the last 2 of 4 samples in their original order.
  EXPECT_EQ(TavroRtcSpl_CopyFromEndW16(src, 4, 2, tail), 2);
  EXPECT_EQ(tail[0], 3);
  EXPECT_EQ(tail[1], 4);
}

TEST(TavroRtcSpl_ComplexBitReverse, SwapsPairsIntoBitReversedOrder) {
  for (int stages = 1; stages <= 10; ++stages) {
    const int n = 1 << stages;
    std::vector<int16_t> data(2 * n);
    for (int i = 0; i < n; ++i) {
      // Each pair is tagged with its index and the negated index, so the checks show both where a
      // pair went and that its two halves stayed together.
      data[2 * i] = static_cast<int16_t>(i);
      data[2 * i + 1] = static_cast<int16_t>(-i);
    }
    TavroRtcSpl_ComplexBitReverse(data.data(), stages);
    for (int i = 0; i < n; ++i) {
      int r = 0;
      // Mirrors the lowest bits of i: with 3 stages, index 3 (011) becomes 6 (110), so slot 3 must
      // hold the pair that started in slot 6.
      for (int b = 0; b < stages; ++b) r |= ((i >> b) & 1) << (stages - 1 - b);
      ASSERT_EQ(data[2 * i], r) << stages << " " << i;
      ASSERT_EQ(data[2 * i + 1], -r) << stages << " " << i;
    }
  }
}

}  // namespace
