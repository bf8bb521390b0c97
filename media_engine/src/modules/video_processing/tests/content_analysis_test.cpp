// The content analyser's two forms of its sums, plain and SSE2: the same integers, and so the same
// measures, for every picture.
#include "modules/video_processing/main/source/content_analysis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace TavroRTC {
namespace {

bool SameSpatial(const ContentSpatialSums& a, const ContentSpatialSums& b) {
  return a.pixel_sum == b.pixel_sum && a.err2 == b.err2 && a.err_h == b.err_h &&
         a.err_v == b.err_v;
}

bool SameTemporal(const ContentTemporalSums& a, const ContentTemporalSums& b) {
  return a.diff_sum == b.diff_sum && a.pixel_sum == b.pixel_sum &&
         a.pixel_sq_sum == b.pixel_sq_sum && a.count == b.count;
}

bool SameMeasures(const VideoContentMetrics& a, const VideoContentMetrics& b) {
  return memcmp(&a.motion_magnitude, &b.motion_magnitude, sizeof(float)) == 0 &&
         memcmp(&a.spatial_pred_err, &b.spatial_pred_err, sizeof(float)) == 0 &&
         memcmp(&a.spatial_pred_err_h, &b.spatial_pred_err_h, sizeof(float)) == 0 &&
         memcmp(&a.spatial_pred_err_v, &b.spatial_pred_err_v, sizeof(float)) == 0;
}

// Pictures of four kinds: noise, the extremes 0 and 255 only (largest errors), a gradient with a
// little noise, and a flat grey. Rows are cut from a pool of random bytes at random offsets.
void FillAnalysedPicture(std::mt19937* rng, const std::vector<uint8_t>& pool, int kind,
                         I420VideoFrame* frame) {
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    const int rows = t == kYPlane ? frame->height() : (frame->height() + 1) / 2;
    const int stride = frame->stride(t);
    std::uniform_int_distribution<size_t> offset(0, pool.size() - stride);
    for (int y = 0; y < rows; ++y) {
      uint8_t* row = frame->buffer(t) + y * stride;
      const uint8_t* random = &pool[offset(*rng)];
      for (int x = 0; x < stride; ++x) {
        int v = 128;
        switch (kind) {
          case 0: v = random[x]; break;
          case 1: v = random[x] < 128 ? 0 : 255; break;
          case 2: v = (x * 3 + y * 2) % 256 + random[x] % 7 - 3; break;
          default: break;
        }
        row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
}

TEST(ContentAnalysis, Sse2AndPlainAgreeOnAThousandRandomPictures) {
  if (kContentSpatialSumsSse2 == nullptr) GTEST_SKIP() << "built without SSE2";
  std::mt19937 rng(20240611);
  std::vector<uint8_t> pool(1 << 20);
  for (uint8_t& b : pool) b = static_cast<uint8_t>(rng());
  VPMContentAnalysis plain(false), sse2(true);
  std::vector<uint8_t> previous;
  int pictures = 0;
  int analysed = 0;
  // Runs of pictures of one size, so that the motion measure has a previous picture. Most are
  // small; every twentieth run is one of the sizes that skip rows.
  for (int run = 0; pictures < 1000; ++run) {
    int width = std::uniform_int_distribution<int>(33, 420)(rng);
    int height = std::uniform_int_distribution<int>(33, 260)(rng);
    if (run % 20 == 7) {
      width = 704;
      height = 576;
    } else if (run % 40 == 19) {
      width = 1920;
      height = 1080;
    }
    const int stride = width + std::uniform_int_distribution<int>(0, 40)(rng);
    const int length = std::uniform_int_distribution<int>(1, 6)(rng);
    I420VideoFrame frame;
    ASSERT_EQ(0, frame.CreateEmptyFrame(width, height, stride, (stride + 1) / 2, (stride + 1) / 2));
    previous.assign(static_cast<size_t>(width) * height, 0);
    for (int i = 0; i < length && pictures < 1000; ++i, ++pictures) {
      FillAnalysedPicture(&rng, pool, (run + i) % 4, &frame);
      const int row_step = height >= 1080 && width >= 1920 ? 4 : height >= 576 && width >= 704 ? 2 : 1;
      const ContentAnalysisArea area{frame.buffer(kYPlane), stride, width, height, 8, row_step};
      ASSERT_TRUE(SameSpatial(ContentSpatialSumsPlain(area), kContentSpatialSumsSse2(area)))
          << "picture " << pictures << ", " << width << "x" << height;
      ASSERT_TRUE(SameTemporal(ContentTemporalSumsPlain(area, previous.data()),
                               kContentTemporalSumsSse2(area, previous.data())))
          << "picture " << pictures << ", " << width << "x" << height;
      for (int y = 0; y < height; ++y) {
        memcpy(&previous[static_cast<size_t>(y) * width], frame.buffer(kYPlane) + y * stride, width);
      }

      const VideoContentMetrics* a = plain.ComputeContentMetrics(frame);
      const VideoContentMetrics* b = sse2.ComputeContentMetrics(frame);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(SameMeasures(*a, *b)) << "picture " << pictures << ", " << width << "x" << height;
      analysed += a->spatial_pred_err > 0.0f;
    }
  }
  EXPECT_GT(analysed, 500) << "the pictures have texture";
}

TEST(ContentAnalysis, Sse2LaneSumsDoNotWrapOnVeryWideRows) {
  // One analysed row of 270000 pixels: a 32-bit lane of the squares would pass 2^32 after 16512
  // steps of 16 pixels; all white gives the largest squares, a checkerboard the largest errors.
  if (kContentSpatialSumsSse2 == nullptr) GTEST_SKIP() << "built without SSE2";
  const int width = 270016, height = 17;
  for (int pattern = 0; pattern < 2; ++pattern) {
    std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        luma[static_cast<size_t>(y) * width + x] =
            pattern == 0 ? 255 : ((x + y) % 2 == 0 ? 255 : 0);
      }
    }
    const std::vector<uint8_t> previous(luma.size(), 0);
    const ContentAnalysisArea area{luma.data(), width, width, height, 8, 1};
    const ContentTemporalSums t = ContentTemporalSumsPlain(area, previous.data());
    ASSERT_EQ(t.count, static_cast<uint64_t>(width - 16));
    if (pattern == 0) EXPECT_EQ(t.pixel_sq_sum, 65025u * t.count);
    EXPECT_TRUE(SameTemporal(t, kContentTemporalSumsSse2(area, previous.data()))) << pattern;
    const ContentSpatialSums s = ContentSpatialSumsPlain(area);
    if (pattern == 1) EXPECT_EQ(s.err2, 1020u * t.count);
    EXPECT_TRUE(SameSpatial(s, kContentSpatialSumsSse2(area))) << pattern;
  }
}

}  // namespace
}  // namespace TavroRTC
