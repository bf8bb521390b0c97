#include "modules/video_coding/codecs/avc_encoder/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>


namespace TavroRTC {
namespace {

double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / count;
  return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// A smooth moving scene: FillSyntheticPicture's texture has per-pixel detail as strong as
// the noise, which no spatial filter can tell from it.
void FillSmoothLuma(int index, int w, int h, uint8_t* y) {
  const int box = w / 6;
  const int box_x = (index * 7) % (w - box);
  const int box_y = (index * 5) % (h - box);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      double value = 120 + 60 * std::sin((col + index * 3) / 23.0) * std::cos(row / 17.0);
      if (col >= box_x && col < box_x + box && row >= box_y && row < box_y + box) value = 210;
      y[row * w + col] = static_cast<uint8_t>(std::lround(value));
    }
  }
}

TEST(Hqdn3dDenoiser, GaussianNoiseComesOutCloserToTheCleanPicture) {
  const int w = 320, h = 180;
  const size_t luma = static_cast<size_t>(w) * h;
  std::vector<uint8_t> clean(luma * 3 / 2);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 4.0);
  Hqdn3dDenoiser denoiser;
  ASSERT_TRUE(denoiser.Init(w, h));
  denoiser.SetStrength(12, 0, 8, 0);
  for (int index = 0; index < 10; ++index) {
    FillSmoothLuma(index, w, h, clean.data());
    std::vector<uint8_t> noisy(clean.begin(), clean.begin() + luma);
    for (uint8_t& p : noisy) {
      p = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(p + noise(random)))));
    }
    std::vector<uint8_t> filtered(luma);
    denoiser.Denoise(0, noisy.data(), filtered.data(), w, w);
    const double before = LumaPsnr(clean, noisy, luma);
    const double after = LumaPsnr(clean, filtered, luma);
    EXPECT_GE(after, before + 2.0) << "picture " << index << ": " << before << " -> " << after;
    // In place gives the same picture.
    denoiser.Denoise(0, noisy.data(), noisy.data(), w, w);
    EXPECT_EQ(noisy, filtered);
  }
}

TEST(Hqdn3dDenoiser, TablesFollowTheStrength) {
  Hqdn3dDenoiser denoiser;
  EXPECT_FALSE(denoiser.Init(0, 10));
  ASSERT_TRUE(denoiser.Init(16, 16));
  // Without any strength the plane passes unchanged.
  denoiser.SetStrength(0, 0, 0, 0);
  std::vector<uint8_t> plane(256);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> out(256);
  denoiser.Denoise(0, plane.data(), out.data(), 16, 16);
  EXPECT_EQ(out, plane);
  // A flat plane stays flat at any strength.
  denoiser.SetStrength(12, 6, 8, 4);
  std::vector<uint8_t> flat(256, 90);
  denoiser.Denoise(0, flat.data(), out.data(), 16, 16);
  EXPECT_EQ(out, flat);
}

// The temporal history starts half a step above the pixel, so a white picture followed by a
// black one differs by more than the tables span: the lookup must stay inside them.
TEST(Hqdn3dDenoiser, FullSwingAgainstThePrimedHistoryStaysInsideTheTables) {
  const double strengths[][2] = {{0, 6}, {12, 6}, {0, 252}};
  for (const auto& strength : strengths) {
    SCOPED_TRACE(testing::Message() << "spatial " << strength[0] << " temporal " << strength[1]);
    Hqdn3dDenoiser denoiser;
    ASSERT_TRUE(denoiser.Init(8, 8));
    denoiser.SetStrength(strength[0], strength[1], 0, 0);
    std::vector<uint8_t> white(64, 255);
    std::vector<uint8_t> black(64, 0);
    std::vector<uint8_t> out(64);
    denoiser.Denoise(0, white.data(), out.data(), 8, 8);
    EXPECT_EQ(out, white);
    // A change of the whole range is no noise: it passes unfiltered.
    denoiser.Denoise(0, black.data(), out.data(), 8, 8);
    EXPECT_EQ(out, black);
  }
}

}  // namespace
}  // namespace TavroRTC
