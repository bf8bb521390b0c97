/*
 * Checks the window generators through properties and a few known values: the Kaiser-Bessel window
 * must mirror, rise to its middle and have halves whose squares add to one, and bad arguments must
 * end the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common_audio/window_generator.h"

namespace TavroRTC {
namespace {

TEST(WindowGenerator, KaiserBesselDerivedIsSymmetricAndPowerComplementary) {
  std::vector<float> w(256);
  WindowGenerator::KaiserBesselDerived(1.5f, 256, w.data());
  for (size_t i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(w[i], w[255 - i]) << i;
  for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(w[i] * w[i] + w[i + 128] * w[i + 128], 1.0f, 1e-6f);
  EXPECT_NEAR(w[0], 0.0257f, 0.0005f);
  for (size_t i = 1; i < 128; ++i) EXPECT_GT(w[i], w[i - 1]) << "rises to the middle";

  // An odd length has a middle sample, index 3 here, which is its own mirror image.
  std::vector<float> odd(7);
  WindowGenerator::KaiserBesselDerived(4.0f, 7, odd.data());
  for (size_t i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(odd[i], odd[6 - i]) << i;
}

TEST(WindowGenerator, Hanning) {
  float w[5];
  WindowGenerator::Hanning(5, w);
  const float expected[5] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], expected[i], 1e-6f);
}

TEST(WindowGenerator, TooShortOrMissingWindowsAreFatal) {
  // The threadsafe style runs each death test in a fresh execution of the test binary instead of
  // straight after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  float w[2];
  EXPECT_DEATH(WindowGenerator::Hanning(1, w), "length > 1");
  EXPECT_DEATH(WindowGenerator::Hanning(4, nullptr), "Check failed: window != NULL");
  EXPECT_DEATH(WindowGenerator::KaiserBesselDerived(1.5f, 1, w), "length > 1U");
  EXPECT_DEATH(WindowGenerator::KaiserBesselDerived(1.5f, 8, nullptr),
               "Check failed: window != NULL");
}

}  // namespace
}  // namespace TavroRTC
