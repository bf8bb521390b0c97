/*
 * Checks the 128-point real transform of the echo canceller against a direct double-precision DFT.
 * PackedDft supplies the reference in the packed layout, and hand-worked values for simple signals
 * pin both the transform and that reference. Random signals then go forward and back, the inverse
 * is also compared with its cosine and sine sum, and the last test repeats the initialisation from
 * several threads. The fixture initialises the transform before each test, because the transforms
 * are called without any further set-up.
 */
#include "modules/audio_processing/aec/aec_rdft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

const int kN = 128;

class AecRdft : public ::testing::Test {
 protected:
  void SetUp() override { aec_rdft_init(); }
};

// The packed layout from a double-precision DFT: X[0], X[64], then (Re X[k], -Im X[k]).
std::vector<double> PackedDft(const float* x) {
  std::vector<double> p(kN);
  for (int k = 0; k <= 64; ++k) {
    double re = 0, sine_sum = 0;
    for (int n = 0; n < kN; ++n) {
      re += x[n] * cos(2 * M_PI * n * k / kN);
      sine_sum += x[n] * sin(2 * M_PI * n * k / kN);  // -Im X[k]
    }
    if (k == 0) {
      // Bins 0 and 64 of a real signal have no imaginary part, so their real parts share the first
      // two elements.
      p[0] = re;
    } else if (k == 64) {
      p[1] = re;
    } else {
      p[2 * k] = re;
      p[2 * k + 1] = sine_sum;
    }
  }
  return p;
}

TEST_F(AecRdft, ForwardGivesThePackedValuesOfKnownSignals) {
  struct Case {
    const char* name;
    double (*signal)(int n);
  } cases[] = {
      {"impulse", [](int n) { return n == 0 ? 1.0 : 0.0; }},
      {"constant 0.75", [](int) { return 0.75; }},
      {"(-1)^n", [](int n) { return n % 2 == 0 ? 1.0 : -1.0; }},
      {"sin(2 pi n / 128)", [](int n) { return sin(2 * M_PI * n / kN); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float a[kN];
    for (int n = 0; n < kN; ++n) a[n] = static_cast<float>(c.signal(n));
    const std::vector<double> expected = PackedDft(a);
    aec_rdft_forward_128(a);
    for (int i = 0; i < kN; ++i) EXPECT_NEAR(a[i], expected[i], 2e-5) << "element " << i;
  }

  // The values spelled out, so that the reference itself is pinned.
  float impulse[kN] = {1};
  aec_rdft_forward_128(impulse);
  // An impulse has 1 in every real part and 0 in every imaginary part. Element 1 is the exception
  // among the odd ones, since it holds the real X[64].
  for (int i = 0; i < kN; ++i)
    EXPECT_NEAR(impulse[i], i == 0 || i % 2 == 0 || i == 1 ? 1 : 0, 1e-6);
  float constant[kN];
  for (float& v : constant) v = 0.75f;
  aec_rdft_forward_128(constant);
  // 128 samples of 0.75 add up to 96.
  EXPECT_NEAR(constant[0], 96.0, 1e-4);
  float alternating[kN];
  for (int n = 0; n < kN; ++n) alternating[n] = n % 2 == 0 ? 1.0f : -1.0f;
  aec_rdft_forward_128(alternating);
  EXPECT_NEAR(alternating[1], 128.0, 1e-4);
  float sine[kN];
  for (int n = 0; n < kN; ++n) sine[n] = static_cast<float>(sin(2 * M_PI * n / kN));
  aec_rdft_forward_128(sine);
  // The squared sine sums to 128 / 2 = 64, which lands in the sine element of bin 1, at 2 * 1 + 1
  // = 3.
  EXPECT_NEAR(sine[3], 64.0, 1e-4);
  EXPECT_NEAR(sine[2], 0.0, 1e-4);
}

TEST_F(AecRdft, RandomSignalsMatchADoublePrecisionDftAndComeBack64Times) {
  std::mt19937 rng(37);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int trial = 0; trial < 20; ++trial) {
    float x[kN], a[kN];
    for (int n = 0; n < kN; ++n) x[n] = a[n] = dist(rng);
    const std::vector<double> expected = PackedDft(x);
    aec_rdft_forward_128(a);
    double peak = 0;
    for (double v : expected) peak = std::max(peak, std::fabs(v));
    for (int i = 0; i < kN; ++i) ASSERT_NEAR(a[i], expected[i], 1e-5 * peak) << "element " << i;

    aec_rdft_inverse_128(a);
    for (int n = 0; n < kN; ++n) {
      // Neither direction divides by the length, so a round trip multiplies by 128 / 2 = 64, and
      // the tolerance is scaled by the same factor.
      ASSERT_NEAR(a[n], 64.0 * x[n], 1e-5 * 64.0 * std::max(1.0f, std::fabs(x[n])))
          << "sample " << n;
    }
  }
}

TEST_F(AecRdft, InverseOfAPackedSpectrumIsTheCosineAndSineSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float a[kN];
  for (float& v : a) v = dist(rng);
  std::vector<double> expected(kN);
  for (int n = 0; n < kN; ++n) {
    // Bins 0 and 64 occur once in the full spectrum while the others occur as conjugate pairs,
    // hence the halves here and whole terms below.
    double y = a[0] / 2 + (n % 2 == 0 ? 1 : -1) * a[1] / 2;
    for (int k = 1; k < 64; ++k) {
      y += a[2 * k] * cos(2 * M_PI * n * k / kN) + a[2 * k + 1] * sin(2 * M_PI * n * k / kN);
    }
    expected[n] = y;
  }
  aec_rdft_inverse_128(a);
  for (int n = 0; n < kN; ++n) EXPECT_NEAR(a[n], expected[n], 1e-4) << "sample " << n;
}

TEST_F(AecRdft, InitializingAgainChangesNothingEvenFromManyThreads) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float x[kN];
  for (float& v : x) v = dist(rng);
  float before[kN];
  memcpy(before, x, sizeof(x));
  aec_rdft_forward_128(before);

  std::vector<std::thread> threads;
  // Each thread transforms its own copy, so only the state behind aec_rdft_init is shared.
  std::vector<std::vector<float>> results(4, std::vector<float>(x, x + kN));
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&results, t] {
      aec_rdft_init();
      aec_rdft_forward_128(results[t].data());
    });
  }
  for (std::thread& t : threads) t.join();
  aec_rdft_init();
  float after[kN];
  memcpy(after, x, sizeof(x));
  aec_rdft_forward_128(after);
  // The comparison is bitwise: repeated initialisation must not change even the last bit.
  EXPECT_EQ(0, memcmp(before, after, sizeof(before)));
  for (const auto& r : results) EXPECT_EQ(0, memcmp(before, r.data(), sizeof(before)));
}

}  // namespace
