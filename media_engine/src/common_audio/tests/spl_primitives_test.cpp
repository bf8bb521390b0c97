// The fixed-point primitives of the speech models: Q12 filters, square roots, Levinson-Durbin,
// reflection conversion, autocorrelation, energy, the Hanning window and vector operations.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"

namespace {

const double kPiSpl = 3.14159265358979323846;

// A stable AR(4) model: poles 0.9 e^(+-i 0.3 pi) and 0.6 e^(+-i 0.7 pi). Returns a[1..4] of
// A(z) = 1 + a1 z^-1 + ... + a4 z^-4.
std::vector<double> Ar4Coefficients() {
  // Expands a conjugate pole pair of radius r and angle theta into 1 - 2r cos(theta) z^-1 + r^2
  // z^-2. The filter is stable as long as r stays below 1.
  auto quadratic = [](double r, double theta) {
    return std::vector<double>{1.0, -2 * r * std::cos(theta), r * r};
  };
  const std::vector<double> p = quadratic(0.9, 0.3 * kPiSpl), q = quadratic(0.6, 0.7 * kPiSpl);
  std::vector<double> a(5, 0.0);
  // Polynomial multiplication by convolving the coefficients: a[0] = 1 x 1 = 1 and a[4] = 0.81 x
  // 0.36 = 0.2916.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i + j] += p[i] * q[j];
  return a;
}

// The exact autocorrelation of the process x[n] = e[n] - sum a_j x[n - j] for white e, scaled so
// that R[0] is about 2^30: sums over the (long, decaying) impulse response.
std::vector<int32_t> Ar4Autocorrelation(const std::vector<double>& a, int order) {
  // The slowest pole shrinks by 0.9 per sample, so what is cut off after 4000 samples is far below
  // double precision.
  std::vector<double> h(4000, 0.0);
  for (size_t n = 0; n < h.size(); ++n) {
    // The input is a unit impulse, so h becomes the impulse response of 1 / A(z).
    double v = n == 0 ? 1.0 : 0.0;
    for (int j = 1; j <= 4; ++j)
      if (n >= static_cast<size_t>(j)) v -= a[j] * h[n - j];
    h[n] = v;
  }
  std::vector<double> r(order + 1, 0.0);
  for (int k = 0; k <= order; ++k)
    for (size_t n = 0; n + k < h.size(); ++n) r[k] += h[n] * h[n + k];
  std::vector<int32_t> out(order + 1);
  // Dividing by r[0] makes out[0] exactly 2^30. No other lag can exceed lag 0 in magnitude, so
  // every value fits in 32 bits.
  for (int k = 0; k <= order; ++k)
    out[k] = static_cast<int32_t>(std::lround(r[k] / r[0] * (1 << 30)));
  return out;
}

TEST(TavroRtcSpl_Primitives, ReferenceValuesTable) {
  TavroRtcSpl_Init();
  const std::vector<int16_t> full_scale(160, 32767);
  const std::vector<int16_t> zeros(160, 0);
  std::vector<int16_t> hanning(256);
  TavroRtcSpl_GetHanningWindow(hanning.data(), 256);
  int scale = -1;
  const int32_t energy = TavroRtcSpl_Energy(full_scale.data(), 160, &scale);
  // The next call overwrites scale, so the value is copied out first.
  const int energy_scale = scale;
  const int32_t zero_energy = TavroRtcSpl_Energy(zeros.data(), 160, &scale);
  const int zero_energy_scale = scale;

  // FilterARFastQ12 with a gain of 2 saturates both ways.
  const int16_t gain_two[] = {8192, 0};
  const int16_t loud[] = {32767, -32768, 16000};
  // One leading zero serves as the past output that a two-coefficient filter reads before its data
  // pointer. In Q12, 8192 is 2.0, so the ideal outputs are 65534, -65536 and 32000.
  int16_t filtered[1 + 3] = {0};
  TavroRtcSpl_FilterARFastQ12(loud, filtered + 1, gain_two, 2, 3);

  // The sevens are a marker: the refused call, order 5 on 4 samples, has to leave the first one in
  // place.
  int32_t correlation[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  const int correlation_result =
      TavroRtcSpl_AutoCorrelation(full_scale.data(), 4, 5, correlation, &scale);
  int32_t zero_correlation[3];
  int zero_scale = -1;
  TavroRtcSpl_AutoCorrelation(zeros.data(), 160, 2, zero_correlation, &zero_scale);

  // Both sides are 64 bits wide so that results of different integer types compare without
  // narrowing. Some expected values by hand: 46340 is the largest root because 46341^2 =
  // 2147488281 no longer fits in an int32_t. Energy shifts each square before adding, 32767^2 >> 7
  // = 8388096, and 160 of these make 1342095360; a shift of 6 would pass 2^31.
  // NormW32(-0x40000001) is 0 because one doubling already falls below -2^31.
  struct Row {
    const char* what;
    int64_t got;
    int64_t expected;
  } rows[] = {
      {"SqrtFloor(0x7FFFFFFF)", TavroRtcSpl_SqrtFloor(0x7FFFFFFF), 46340},
      {"SqrtFloor(-5)", TavroRtcSpl_SqrtFloor(-5), 0},
      {"SqrtFloor(46341^2 - 1) stays below", TavroRtcSpl_SqrtFloor(2147488280 - 1 - 4633), 46340},
      {"Sqrt(0)", TavroRtcSpl_Sqrt(0), 0},
      {"Sqrt(-2^31) = Sqrt(2^31 - 1)", TavroRtcSpl_Sqrt(INT32_MIN), TavroRtcSpl_Sqrt(INT32_MAX)},
      {"Sqrt(2^31 - 1)", TavroRtcSpl_Sqrt(INT32_MAX), 46338},
      {"Sqrt(-1000000) = Sqrt(1000000)", TavroRtcSpl_Sqrt(-1000000), TavroRtcSpl_Sqrt(1000000)},
      {"GetHanningWindow(256) first", hanning[0], 1},
      {"GetHanningWindow(256) last", hanning[255], 16384},
      {"SquareScaling(160 x 32767, times 160)",
       TavroRtcSpl_SquareScaling(full_scale.data(), 160, 160), 7},
      {"SquareScaling of zeros", TavroRtcSpl_SquareScaling(zeros.data(), 160, 160), 0},
      {"Energy(160 x 32767)", energy, 160 * ((32767 * 32767) >> 7)},
      {"... its scale", energy_scale, 7},
      {"Energy of zeros", zero_energy, 0},
      {"... its scale", zero_energy_scale, 0},
      {"FilterARFastQ12 saturates up", filtered[1], 32767},
      {"FilterARFastQ12 saturates down", filtered[2], -32768},
      {"FilterARFastQ12 keeps the feedback sign", filtered[3], 32000},
      {"AutoCorrelation with order > length", correlation_result, -1},
      {"... writes nothing", correlation[0], 7},
      {"AutoCorrelation of zeros", zero_correlation[0] | zero_correlation[1] | zero_correlation[2],
       0},
      {"... with scale 0", zero_scale, 0},
      {"NormW32(0)", TavroRtcSpl_NormW32(0), 0},
      {"NormW32(1)", TavroRtcSpl_NormW32(1), 30},
      {"NormW32(-1)", TavroRtcSpl_NormW32(-1), 31},
      {"NormW32(INT32_MIN)", TavroRtcSpl_NormW32(INT32_MIN), 0},
      {"NormW32(-0x40000001)", TavroRtcSpl_NormW32(-0x40000001), 0},
      {"NormU32(1)", TavroRtcSpl_NormU32(1), 31},
      {"NormU32(0)", TavroRtcSpl_NormU32(0), 0},
      {"NormW16(1)", TavroRtcSpl_NormW16(1), 14},
      {"NormW16(-32768)", TavroRtcSpl_NormW16(-32768), 0},
      {"NormW16(-1)", TavroRtcSpl_NormW16(-1), 15},
      {"GetSizeInBits(160)", TavroRtcSpl_GetSizeInBits(160), 8},
      {"GetSizeInBits(0)", TavroRtcSpl_GetSizeInBits(0), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;
}

// -32768 squares to 2^30: a block of full-scale negative samples must not sum past 32 bits.
TEST(TavroRtcSpl_Primitives, EnergyOfFullScaleNegativeSamplesKeepsItsSize) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
  };
  const Case cases[] = {
      {"160 x -32768", std::vector<int16_t>(160, -32768)},
      {"2 x -32768", {-32768, -32768}},
      {"-32768 and small samples", {-32768, -32768, 3, -3, 0, 1, -32768, 2}},
      {"-32768 beside 32767", {-32768, 32767, -32768, 32767}},
  };
  for (const Case& c : cases) {
    const int length = static_cast<int>(c.samples.size());
    int scale = -1;
    const int32_t energy = TavroRtcSpl_Energy(c.samples.data(), length, &scale);
    // Stops the test here, because a negative scale would be an undefined shift count in the lines
    // below.
    ASSERT_GE(scale, 0) << c.what;
    int64_t expected = 0;
    // Shifts each square before summing, as the primitive does, so the truncation matches too. Two
    // samples of -32768 would sum to 2^31, one more than fits; with a scale of 1 they give 2 x
    // 2^29 = 2^30.
    for (int16_t x : c.samples) expected += (static_cast<int64_t>(x) * x) >> scale;
    // The size check that follows uses 2^27 as its floor because the mixed case has only three
    // loud samples out of eight, a mean square of about 3/8 x 2^30.
    EXPECT_EQ(energy, expected) << c.what;
    // The mean square read back through the scale: full scale stays near 2^30, not silence.
    EXPECT_GT((static_cast<int64_t>(energy) << scale) / length, int64_t{1} << 27) << c.what;
  }
}

TEST(TavroRtcSpl_SquareRoots, FloorIsExactAndTheApproximationIsClose) {
  std::mt19937 rng(232);
  std::uniform_int_distribution<int32_t> dist(0, INT32_MAX);
  for (int i = 0; i < 20000; ++i) {
    // Covers 0 to 999 exhaustively, since uniform draws over the whole range would almost never
    // land there.
    const int32_t v = i < 1000 ? i : dist(rng);
    // 64 bits are needed because (r + 1)^2 can reach 46341^2, which is beyond 32.
    const int64_t r = TavroRtcSpl_SqrtFloor(v);
    ASSERT_LE(r * r, v) << v;
    ASSERT_GT((r + 1) * (r + 1), v) << v;
    // The fast root truncates the normalised input to 16 bits: a little low at worst.
    const double exact = std::sqrt(static_cast<double>(v));
    const int32_t approx = TavroRtcSpl_Sqrt(v);
    // The constant 2 covers small roots and the 0.2 percent covers large ones; near 2^31 the
    // allowance is about 95.
    ASSERT_NEAR(approx, exact, 2 + exact * 2e-3) << v;
    // v is never negative, so -v cannot overflow. The root of a negative number is that of its
    // magnitude.
    ASSERT_EQ(TavroRtcSpl_Sqrt(-v), approx) << v;
  }
}

TEST(TavroRtcSpl_GetHanningWindow, RisesFromTheTableAndRefusesUnsupportedSizes) {
  std::vector<int16_t> v(256);
  TavroRtcSpl_GetHanningWindow(v.data(), 256);
  for (int k = 0; k < 256; ++k) {
    // The reference is the rising half of a sin^2 window in Q14. Index 0 gives 0.617, which rounds
    // to 1, and index 255 reaches sin(pi / 2), hence 16384.
    const double s = std::sin(kPiSpl * (k + 1) / 512);
    ASSERT_EQ(v[k], std::lround(16384 * s * s)) << k;
  }
  for (int16_t size : {1, 80, 513, 1024}) {
    // Starting from -1 exposes entries that were not filled: a missing tail breaks the rising
    // order, and an untouched buffer fails the check on the last value.
    std::vector<int16_t> w(size, -1);
    TavroRtcSpl_GetHanningWindow(w.data(), size);
    for (int i = 1; i < size; ++i) ASSERT_GE(w[i], w[i - 1]) << "size " << size << " at " << i;
    EXPECT_GE(w[size - 1], 16300) << size;
  }
  for (int16_t size : {0, -4, 1025}) {
    int16_t w[4] = {-1, -1, -1, -1};
    TavroRtcSpl_GetHanningWindow(w, size);
    EXPECT_EQ(w[0], -1) << "size " << size << " writes nothing";
  }
}

TEST(TavroRtcSpl_LevinsonDurbin, RecoversAnAr4ProcessAndItsReflectionCoefficients) {
  const std::vector<double> a = Ar4Coefficients();
  // Order 4 fits the process exactly. At order 8 the four extra coefficients have nothing left to
  // predict and should come out near 0.
  for (int order : {4, 8}) {
    const std::vector<int32_t> r = Ar4Autocorrelation(a, order);
    std::vector<int16_t> lpc(order + 1), k(order);
    // The arrays hold order + 1 predictor values, including the leading 1.0 (4096 in Q12), but
    // only order reflection coefficients. A return of 1 reports a stable model.
    ASSERT_EQ(TavroRtcSpl_LevinsonDurbin(r.data(), lpc.data(), k.data(), order), 1);
    EXPECT_EQ(lpc[0], 4096);
    for (int j = 1; j <= order; ++j) {
      const double expected = j <= 4 ? a[j] * 4096 : 0.0;
      EXPECT_NEAR(lpc[j], expected, 2.0) << "order " << order << " coefficient " << j;
    }
    // The step-up recursion turns the reflection coefficients back into the predictor.
    std::vector<int16_t> from_k(order + 1);
    TavroRtcSpl_ReflCoefToLpc(k.data(), order, from_k.data());
    for (int j = 0; j <= order; ++j) EXPECT_NEAR(from_k[j], lpc[j], 4.0) << j;
  }
  // Scaling the autocorrelation does not change the model.
  std::vector<int32_t> r = Ar4Autocorrelation(a, 4);
  // R[0] drops from 2^30 to 2^18. The ratios between lags survive except for truncation, hence the
  // slightly wider tolerance below.
  for (int32_t& v : r) v >>= 12;
  int16_t lpc[5], k[4];
  ASSERT_EQ(TavroRtcSpl_LevinsonDurbin(r.data(), lpc, k, 4), 1);
  for (int j = 1; j <= 4; ++j) EXPECT_NEAR(lpc[j], a[j] * 4096, 3.0) << j;
}

TEST(TavroRtcSpl_LevinsonDurbin, UnstableAndUnsupportedInputsLeaveThePredictorUntouched) {
  // R[2] = R[0] with R[1] = 0 asks for a second reflection coefficient of -1.
  const int32_t unstable[] = {1 << 20, 0, 1 << 20};
  // The markers 11 and 5 tell values that were written from values left alone. An unstable input
  // still fills k up to the failing stage, while lpc stays as it was.
  int16_t lpc[3] = {11, 11, 11}, k[2] = {5, 5};
  EXPECT_EQ(TavroRtcSpl_LevinsonDurbin(unstable, lpc, k, 2), 0);
  EXPECT_EQ(lpc[0], 11);
  EXPECT_EQ(lpc[1], 11);
  EXPECT_EQ(lpc[2], 11);
  EXPECT_EQ(k[0], 0) << "the first coefficient is kept";
  EXPECT_LE(k[1], -32750) << "the failing coefficient is reported";

  // A nearly singular but stable case, the AR(1) process with pole 0.999, passes through the
  // double-word arithmetic.
  const int32_t close[] = {1 << 30, static_cast<int32_t>(0.999 * (1 << 30)),
                           static_cast<int32_t>(0.998001 * (1 << 30))};
  // For an AR(1) process the lags are powers of the pole, and 0.998001 = 0.999^2. One coefficient
  // explains them all, so the second is expected near 0.
  ASSERT_EQ(TavroRtcSpl_LevinsonDurbin(close, lpc, k, 2), 1);
  EXPECT_NEAR(lpc[1], -0.999 * 4096, 2.0);
  EXPECT_NEAR(lpc[2], 0.0, 2.0);

  // The arrays are sized for an order of one above the maximum: order + 1 lags and predictor
  // values, and order reflection coefficients.
  const int32_t r[TAVRO_SPL_LEVINSON_MAX_ORDER + 2] = {1 << 20};
  int16_t big_lpc[TAVRO_SPL_LEVINSON_MAX_ORDER + 2] = {11};
  int16_t big_k[TAVRO_SPL_LEVINSON_MAX_ORDER + 1] = {5};
  // An unsupported order also returns 0, but unlike the unstable case it leaves the first
  // reflection coefficient untouched.
  for (int16_t order : {0, -3, TAVRO_SPL_LEVINSON_MAX_ORDER + 1}) {
    EXPECT_EQ(TavroRtcSpl_LevinsonDurbin(r, big_lpc, big_k, order), 0) << order;
    EXPECT_EQ(big_lpc[0], 11) << order;
    EXPECT_EQ(big_k[0], 5) << order;
  }
}

TEST(TavroRtcSpl_FilterAR, ChunkedCallsContinueTheFilterExactly) {
  // The AR(4) synthesis filter in Q12, on noise kept small enough not to wrap.
  const std::vector<double> ar = Ar4Coefficients();
  const int16_t a[5] = {4096, static_cast<int16_t>(std::lround(ar[1] * 4096)),
                        static_cast<int16_t>(std::lround(ar[2] * 4096)),
                        static_cast<int16_t>(std::lround(ar[3] * 4096)),
                        static_cast<int16_t>(std::lround(ar[4] * 4096))};
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> dist(-300, 300);
  std::vector<int16_t> x(160);
  for (int16_t& v : x) v = static_cast<int16_t>(dist(rng));

  // Filters x in the given chunk lengths, which must not add up to more than 160. The caller's
  // state has to start at zero and is left holding the final outputs for later checks.
  auto run = [&](const std::vector<int>& chunks, std::vector<int16_t>* out, int16_t* state) {
    // Declared outside the chunk loop because the low words, like state, have to carry over from
    // one chunk to the next.
    int16_t state_low[4] = {0};
    out->assign(160, 0);
    std::vector<int16_t> low(160);
    int pos = 0;
    for (int n : chunks) {
      EXPECT_EQ(
          TavroRtcSpl_FilterAR(a, 5, &x[pos], n, state, 4, state_low, 4, &(*out)[pos], &low[pos]),
          n);
      pos += n;
    }
  };
  std::vector<int16_t> whole, chunked, short_chunks;
  int16_t state_whole[4] = {0}, state_chunked[4] = {0}, state_short[4] = {0};
  run({160}, &whole, state_whole);
  run({100, 60}, &chunked, state_chunked);
  // 2 + 3 + 1 + 150 + 4 = 160, so all three runs cover the same input.
  run({2, 3, 1, 150, 4}, &short_chunks, state_short);  // shorter than the state: shift and append
  EXPECT_EQ(whole, chunked);
  EXPECT_EQ(whole, short_chunks);
  for (int i = 0; i < 4; ++i) {
    // The state is ordered oldest first, so state_whole[3] is output 159.
    EXPECT_EQ(state_whole[i], whole[156 + i]) << "the state ends with the newest outputs";
    EXPECT_EQ(state_chunked[i], state_whole[i]);
    EXPECT_EQ(state_short[i], state_whole[i]);
  }
  // Against the same recursion in double precision (the low words keep it within a sample).
  std::vector<double> y(160, 0.0);
  // Uses the rounded Q12 coefficients rather than ar, so a difference can only come from the
  // fixed-point arithmetic and not from coefficient rounding.
  for (int i = 0; i < 160; ++i) {
    double v = x[i];
    for (int j = 1; j <= 4; ++j)
      if (i >= j) v -= a[j] / 4096.0 * y[i - j];
    y[i] = v;
  }
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(whole[i], y[i], 1.0) << i;
}

TEST(TavroRtcSpl_FilterMAFastQ12, FirWithHistoryAndSaturation) {
  const int16_t b[3] = {4096, 4096, 2048};  // 1, 1, 0.5
  const int16_t in[6] = {100, 200, 30000, 30000, -30000, -30000};
  int16_t out[4];
  // Three coefficients need two earlier inputs, so the pointer starts at in + 2. The third output
  // is -30000 + 30000 + 0.5 x 30000 = 15000.
  TavroRtcSpl_FilterMAFastQ12(in + 2, out, b, 3, 4);
  EXPECT_EQ(out[0], 30000 + 200 + 50) << "reads the two samples before in";
  EXPECT_EQ(out[1], 32767) << "60100 saturates";
  EXPECT_EQ(out[2], 15000);
  EXPECT_EQ(out[3], -32768) << "-45000 saturates";
  // out[0] still holds 30250 from the call above, so the 0 shows that the output is written and
  // not skipped.
  TavroRtcSpl_FilterMAFastQ12(in + 2, out, b, 0, 3);
  EXPECT_EQ(out[0], 0) << "no coefficients, no output";
}

TEST(TavroRtcSpl_FilterARFastQ12, BrokenPreconditionsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int16_t coefficients[2] = {4096, 0};
  int16_t data[4] = {0};
  // Each call breaks just one condition, so the expected message identifies the check that stopped
  // it.
  EXPECT_DEATH(TavroRtcSpl_FilterARFastQ12(data, data + 2, coefficients, 2, 0),
               "Check failed: data_length > 0");
  EXPECT_DEATH(TavroRtcSpl_FilterARFastQ12(data, data + 2, coefficients, 1, 2),
               "Check failed: coefficients_length > 1");
}

TEST(TavroRtcSpl_ElementwiseVectors, TruncateWithoutSaturating) {
  const int16_t in[3] = {32767, -1000, 3};
  const int16_t in2[3] = {32767, 1000, -9};
  // In Q14 these are 1.0, 0.5 and -1.0, which is why the multiplications below shift by 14.
  const int16_t win[3] = {16384, 8192, -16384};
  int16_t out[3];

  TavroRtcSpl_ElementwiseVectorMult(out, in, win, 3, 14);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -500);
  EXPECT_EQ(out[2], -3);

  // Takes a pointer to the last window element and walks backwards, so in[0] meets -1.0 and in[2]
  // meets 1.0.
  TavroRtcSpl_ReverseWindowMult(out, in, win + 2, 3, 14);
  EXPECT_EQ(out[0], -32767) << "the window is read from its end";
  EXPECT_EQ(out[1], -500);
  EXPECT_EQ(out[2], 3);

  TavroRtcSpl_AddTwoVectorsShift(out, in, in2, 3, 0);
  EXPECT_EQ(out[0], -2) << "65534 keeps its low 16 bits";
  EXPECT_EQ(out[2], -6);

  // The offset is added before the shift, where 8192 is worth one half. The exact results 32767.5
  // and -999.5 are then rounded down.
  TavroRtcSpl_AffineTransformVector(out, in, 16384, 8192, 14, 3);
  EXPECT_EQ(out[0], 32767);  // (8192 + 32767 x 16384) >> 14
  EXPECT_EQ(out[1], -1000) << "the shift rounds toward minus infinity";
  // Shifting by 13 instead of 14 turns the same factor into a gain of 2, so 32767 becomes 65534.
  TavroRtcSpl_AffineTransformVector(out, in, 16384, 0, 13, 1);
  EXPECT_EQ(out[0], -2) << "65534 keeps its low 16 bits";

  int16_t acc[3] = {1, 1, 1};
  // Each product is shifted before it is added to acc: 32767 x 0.5 = 16383.5 contributes 16383,
  // and 3 x 0.5 = 1.5 contributes 1.
  TavroRtcSpl_AccumulateAffineVector(acc, in, 8192, 0, 14, 3);
  EXPECT_EQ(acc[0], 1 + 16383);
  EXPECT_EQ(acc[1], 1 - 500);
  EXPECT_EQ(acc[2], 1 + 1);

  // Zero and negative lengths both have to leave the output alone.
  int16_t untouched[1] = {42};
  TavroRtcSpl_ElementwiseVectorMult(untouched, in, win, 0, 0);
  TavroRtcSpl_AffineTransformVector(untouched, in, 1, 0, 0, -1);
  EXPECT_EQ(untouched[0], 42);
}

}  // namespace
