/*
 * Checks the frame statistics, brightness warnings, denoising, deflickering, colour enhancement
 * and brightening on small synthetic or decoded pictures. Tests of filters with a history create
 * their own module and feed it a run of frames, since one picture does not show the settled
 * behaviour. Padded frames are compared with packed copies to prove that rows are walked by stride
 * and that padding stays as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "modules/video_processing/main/source/color_enhancement_table.h"
#include "real_picture.h"

namespace TavroRTC {
namespace {

// Lets unique_ptr free modules through Destroy, the counterpart of Create, even when an ASSERT
// leaves the test early.
struct ModuleDeleter {
  void operator()(VideoProcessingModule* m) const { VideoProcessingModule::Destroy(m); }
};
using ModulePtr = std::unique_ptr<VideoProcessingModule, ModuleDeleter>;

// Writes the whole allocation, padding included.
void FillPlane(I420VideoFrame* frame, PlaneType type, uint8_t value) {
  memset(frame->buffer(type), value, frame->allocated_size(type));
}

// Drops the row padding, so frames with different strides compare equal when their pictures do.
std::vector<uint8_t> Packed(const I420VideoFrame& frame) {
  std::vector<uint8_t> bytes(CalcBufferSize(kI420, frame.width(), frame.height()));
  ExtractBuffer(frame, static_cast<int>(bytes.size()), bytes.data());
  return bytes;
}

// The padding bytes (beyond each row's picture) of all planes.
std::vector<uint8_t> Padding(const I420VideoFrame& frame) {
  std::vector<uint8_t> bytes;
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    // Chroma sizes round up, so an odd width or height still has its last column or row counted.
    const int w = t == kYPlane ? frame.width() : (frame.width() + 1) / 2;
    const int h = t == kYPlane ? frame.height() : (frame.height() + 1) / 2;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = frame.buffer(t) + y * frame.stride(t);
      bytes.insert(bytes.end(), row + w, row + frame.stride(t));
    }
  }
  return bytes;
}

TEST(GetFrameStats, SubsamplesBySize) {
  struct Case {
    int width, height;
    uint32_t pixels;
    uint8_t exponent;
  } cases[] = {{640, 480, 4800, 3}, {352, 288, 6336, 2}, {176, 144, 6336, 1}, {64, 48, 3072, 0}};
  // The first three sizes lie exactly on the limits. 352x288 has 101376 pixels, and with a step of
  // 4 each way 101376 / 16 = 6336 are sampled; 64x48 is sampled in full.
  for (const Case& c : cases) {
    I420VideoFrame frame;
    ASSERT_EQ(0, frame.CreateEmptyFrame(c.width, c.height, c.width, c.width / 2, c.width / 2));
    // With a flat plane the mean is exact and a single histogram bin holds every sample.
    FillPlane(&frame, kYPlane, 100);
    VideoProcessingModule::FrameStats stats;
    ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&stats, frame));
    EXPECT_EQ(c.pixels, stats.num_pixels) << c.width;
    EXPECT_EQ(c.exponent, stats.sub_sampling_width);
    EXPECT_EQ(100u, stats.mean);
    EXPECT_EQ(c.pixels, stats.hist[100]);
  }
  VideoProcessingModule::FrameStats stats;
  // The refused call does not clear stats, so the next check shows that a newly constructed object
  // already counts as invalid.
  EXPECT_EQ(-3, VideoProcessingModule::GetFrameStats(&stats, I420VideoFrame()));
  EXPECT_FALSE(VideoProcessingModule::ValidFrameStats(stats));
}

TEST(BrightnessDetection, WarnsOnThirdFrameInARow) {
  ModulePtr module(VideoProcessingModule::Create(0));
  struct Case {
    const char* what;
    uint8_t base, bright_share_value;
    int bright_rows;  // rows of 240 out of 48
    int warning;
  } cases[] = {
      {"dark", 20, 0, 0, VideoProcessingModule::kDarkWarning},
      {"40 % bright", 120, 240, 20, VideoProcessingModule::kBrightWarning},
      {"ordinary", 120, 0, 0, VideoProcessingModule::kNoWarning},
  };
  for (const Case& c : cases) {
    // Ends the previous case's run of frames, which would otherwise count towards this one.
    module->Reset();
    I420VideoFrame frame;
    ASSERT_EQ(0, frame.CreateEmptyFrame(64, 48, 64, 32, 32));
    FillPlane(&frame, kYPlane, c.base);
    // 20 of 48 rows are bright, about 42 % of the picture.
    for (int y = 0; y < c.bright_rows; ++y) memset(frame.buffer(kYPlane) + y * 64, 240, 64);
    VideoProcessingModule::FrameStats stats;
    ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&stats, frame));
    EXPECT_EQ(0, module->BrightnessDetection(frame, stats)) << c.what;
    EXPECT_EQ(0, module->BrightnessDetection(frame, stats)) << c.what;
    EXPECT_EQ(c.warning, module->BrightnessDetection(frame, stats)) << c.what;
  }
  VideoProcessingModule::FrameStats empty;
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(64, 48, 64, 32, 32));
  // The frame is good here; it is the unfilled statistics that are refused.
  EXPECT_EQ(-3, module->BrightnessDetection(frame, empty));
}

TEST(Denoising, SettlesStillPixelsAndLeavesMovingOnes) {
  ModulePtr module(VideoProcessingModule::Create(0));
  I420VideoFrame frame;
  int changed = 0;
  for (int i = 0; i < 40; ++i) {  // the running moments need a while to settle
    // Drawn anew on every pass because the filter works on the frame in place; otherwise it would
    // be fed its own output.
    test::DrawScene(64, 48, 0, &frame);
    changed = module->Denoising(&frame);
  }
  EXPECT_GT(changed, 64 * 48 / 2);  // the still picture settles
  test::DrawScene(64, 48, 0, &frame);
  // The pixel at row 20, column 30 jumps across the middle: 200 would become 10, and 100 would
  // become 245. That is at least 117 levels, too much to pass for noise, so the filter must leave
  // it alone.
  uint8_t* moving = frame.buffer(kYPlane) + 20 * frame.stride(kYPlane) + 30;
  *moving = static_cast<uint8_t>(*moving > 128 ? 10 : 245);
  const uint8_t moved_value = *moving;
  ASSERT_GE(module->Denoising(&frame), 0);
  EXPECT_EQ(moved_value, *moving);
  I420VideoFrame empty;
  EXPECT_EQ(-1, module->Denoising(&empty));
}

// Frames whose luma is a texture plus an offset; the offset follows the light.
class FlickerSource {
 public:
  explicit FlickerSource(double amplitude) : amplitude_(amplitude) {}
  void Next(I420VideoFrame* frame) {
    const double t = index_ / 30.0;
    // Light pulsing at 100 Hz advances 3 1/3 cycles between frames at 30 fps, so the cosine
    // repeats every three frames as 1, -0.5, -0.5. An amplitude of 20 gives offsets 20, -10, -10.
    const int offset = static_cast<int>(std::lround(amplitude_ * std::cos(2 * M_PI * 100 * t)));
    test::DrawScene(160, 120, 0, frame);
    for (int y = 0; y < 120; ++y) {
      uint8_t* row = frame->buffer(kYPlane) + y * frame->stride(kYPlane);
      for (int x = 0; x < 160; ++x) {
        // Halving the texture and adding 64 keeps it within 64 to 191, which leaves room for the
        // offset: at amplitude 20 nothing is clipped and the flicker stays a pure shift.
        const int v = row[x] / 2 + 64 + offset;
        row[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
    frame->set_timestamp(90000 + index_ * 3000);  // 30 fps at 90 kHz
    ++index_;
  }

 private:
  double amplitude_;
  int index_ = 0;
};

// Amplitude 0 is the control: the same texture under steady light must come out byte for byte
// unchanged from the first frame on.
TEST(Deflickering, EvensOutMainsFlickerAndLeavesSteadyLightAlone) {
  for (double amplitude : {20.0, 0.0}) {
    SCOPED_TRACE(amplitude);
    ModulePtr module(VideoProcessingModule::Create(0));
    FlickerSource source(amplitude);
    int changed_after_full = 0;
    for (int i = 0; i < 64; ++i) {
      I420VideoFrame frame;
      source.Next(&frame);
      const std::vector<uint8_t> before = Packed(frame);
      VideoProcessingModule::FrameStats stats;
      ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&stats, frame));
      ASSERT_EQ(0, module->Deflickering(&frame, &stats));
      const bool changed = Packed(frame) != before;
      if (amplitude == 0.0) {
        ASSERT_FALSE(changed) << "frame " << i;
      }
      // Counts frames 32 to 63, and all 32 must be changed. Earlier flickering frames may be
      // changed or not, as the filter is still gathering its history.
      if (i >= 32 && changed) ++changed_after_full;
    }
    if (amplitude > 0.0) {
      EXPECT_EQ(32, changed_after_full);
    }
  }
}

TEST(Deflickering, RefusesBadInput) {
  ModulePtr module(VideoProcessingModule::Create(0));
  VideoProcessingModule::FrameStats stats;
  I420VideoFrame frame;
  EXPECT_EQ(-1, module->Deflickering(&frame, &stats));  // empty frame
  ASSERT_EQ(0, frame.CreateEmptyFrame(64, 48, 64, 32, 32));
  EXPECT_EQ(-1, module->Deflickering(&frame, &stats));  // invalid statistics
  I420VideoFrame one_row;
  ASSERT_EQ(0, one_row.CreateEmptyFrame(64, 1, 64, 32, 32));
  // Valid statistics are taken first, so the refusal that follows is due to the single row.
  ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&stats, one_row));
  EXPECT_EQ(-1, module->Deflickering(&one_row, &stats));
}

TEST(ColorEnhancementTable, ReproducesQuotedEntriesAndBounds) {
  const struct {
    int u, v, value;
  } quoted[] = {{64, 128, 62},   {80, 128, 74},   {96, 128, 88},   {112, 128, 108},
                {120, 128, 121}, {128, 128, 127}, {144, 128, 149}, {160, 128, 168},
                {176, 128, 181}, {192, 128, 193}, {100, 150, 94},  {150, 100, 155},
                {60, 200, 60}};
  for (const auto& q : quoted) EXPECT_EQ(q.value, kColorTable[q.u][q.v]) << q.u << "," << q.v;
  int changed = 0, away_from_neutral = 0;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      const int d = kColorTable[u][v] - u;
      // Entries that map to themselves are skipped, so the bounds and the share below concern
      // changed entries only.
      if (d == 0) continue;
      ++changed;
      ASSERT_TRUE(u >= 58 && u <= 196 && v >= 67 && v <= 187) << u << "," << v;
      ASSERT_LE(std::abs(d), 8);
      // Counts changes that move away from the neutral 128: 64 to 62 and 144 to 149 count, 128 to
      // 127 does not.
      away_from_neutral += (u < 128) == (d < 0);
    }
  }
  EXPECT_GT(changed, 12000);
  EXPECT_GT(away_from_neutral * 10, changed * 9);  // nearly all saturate
}

// A padded frame (the 360-wide luma rows are stored 368 apart) is enhanced
// exactly like its packed copy, and its padding is not touched.
TEST(ColorEnhancement, PaddedFrameMatchesPackedCopy) {
  I420VideoFrame frame;
  ASSERT_TRUE(test::DecodedPicture(360, 202, &frame));
  // The 180-wide chroma rows must carry 4 bytes of padding, or the test would prove nothing about
  // strides.
  ASSERT_EQ(184, frame.stride(kUPlane));
  for (PlaneType t : {kUPlane, kVPlane}) {  // saturated enough to be changed
    for (int i = 0; i < frame.allocated_size(t); ++i) {
      // The results lie between 70 and 179, inside the region where the table makes changes.
      frame.buffer(t)[i] = static_cast<uint8_t>(70 + (frame.buffer(t)[i] * 3 + i) % 110);
    }
  }
  // Marks the padding after the loop above, which runs over the whole allocation and so writes
  // there too.
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    const int w = t == kYPlane ? 360 : 180, h = t == kYPlane ? 202 : 101;
    for (int y = 0; y < h; ++y) memset(frame.buffer(t) + y * frame.stride(t) + w, 0xA5, frame.stride(t) - w);
  }
  std::vector<uint8_t> expected = Packed(frame);
  // Packed planes follow one another: 360 x 202 luma bytes, then 180 x 101 of U, then as many of
  // V.
  uint8_t* u = expected.data() + 360 * 202;
  uint8_t* v = u + 180 * 101;
  for (int i = 0; i < 180 * 101; ++i) {
    // Both old values are read before either is written, because each result depends on the old
    // pair. V uses the same table with the indices swapped.
    const uint8_t u0 = u[i], v0 = v[i];
    u[i] = kColorTable[u0][v0];
    v[i] = kColorTable[v0][u0];
  }
  const std::vector<uint8_t> padding = Padding(frame);
  ASSERT_EQ(0, VideoProcessing::ColorEnhancement(&frame));
  EXPECT_TRUE(expected == Packed(frame));
  EXPECT_TRUE(padding == Padding(frame));
  I420VideoFrame empty;
  EXPECT_EQ(-1, VideoProcessing::ColorEnhancement(&empty));
}

// The luma filters walk rows by their stride too: a padded frame gives the
// results of the same picture stored without padding.
TEST(LumaFilters, PaddedFrameMatchesUnpaddedCopy) {
  I420VideoFrame unpadded, padded;
  test::DrawScene(64, 40, 5, &unpadded);  // stride 64
  ASSERT_EQ(0, padded.CreateEmptyFrame(64, 40, 80, 40, 40));
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    // Fills the padding with a value foreign to the picture; only the visible part of each row is
    // overwritten below.
    FillPlane(&padded, t, 0xA5);
    const int w = t == kYPlane ? 64 : 32, h = t == kYPlane ? 40 : 20;
    for (int y = 0; y < h; ++y) {
      memcpy(padded.buffer(t) + y * padded.stride(t), unpadded.buffer(t) + y * unpadded.stride(t), w);
    }
  }
  const std::vector<uint8_t> padding = Padding(padded);
  VideoProcessingModule::FrameStats a, b;
  ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&a, unpadded));
  ASSERT_EQ(0, VideoProcessingModule::GetFrameStats(&b, padded));
  EXPECT_EQ(0, memcmp(a.hist, b.hist, sizeof(a.hist)));
  EXPECT_EQ(a.sum, b.sum);

  // Each frame gets its own module, because the denoiser's history from one would influence the
  // other.
  ModulePtr m1(VideoProcessingModule::Create(0)), m2(VideoProcessingModule::Create(0));
  for (int i = 0; i < 3; ++i) {
    // The filter runs in place, so each round starts from the previous output and a difference
    // would carry forward.
    EXPECT_EQ(m1->Denoising(&unpadded), m2->Denoising(&padded));
  }
  ASSERT_EQ(0, VideoProcessing::Brighten(&unpadded, -30));
  ASSERT_EQ(0, VideoProcessing::Brighten(&padded, -30));
  EXPECT_TRUE(Packed(unpadded) == Packed(padded));
  EXPECT_TRUE(padding == Padding(padded));
}

TEST(Brighten, ClampsBothWays) {
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(16, 16, 16, 8, 8));
  // 16 x 16 pixels without padding hold each luma value once, so the index is also the original
  // value.
  for (int i = 0; i < 256; ++i) frame.buffer(kYPlane)[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, VideoProcessing::Brighten(&frame, 40));
  EXPECT_EQ(40, frame.buffer(kYPlane)[0]);
  // 230 + 40 = 270 is held at 255.
  EXPECT_EQ(255, frame.buffer(kYPlane)[230]);
  ASSERT_EQ(0, VideoProcessing::Brighten(&frame, -60));
  EXPECT_EQ(0, frame.buffer(kYPlane)[0]);  // 40 - 60 stays black, not 236
  // The second call works on the first one's output: 255 had stayed at 255, and 255 - 60 = 195.
  EXPECT_EQ(195, frame.buffer(kYPlane)[255]);
  I420VideoFrame empty;
  EXPECT_EQ(-3, VideoProcessing::Brighten(&empty, 10));
}

}  // namespace
}  // namespace TavroRTC
