/*
 * Feeds drawn and decoded I420 pictures to PreprocessFrame and checks the result code and the
 * picture that comes back through its second argument. A result of 0 means the frame goes on, 1
 * that it was dropped and -3 that it was refused; a null picture after 0 means the source frame is
 * used as it is. NewModule sets up a module with frame dropping off, so that a test's calls do not
 * depend on their timing. CropWindow and PackedFrame prepare pictures for a byte comparison with
 * FFmpeg's output. The last tests follow the content measures, which depend on how many frames the
 * module has counted since Reset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "real_picture.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

// Pairs Create with Destroy, so a module is released also when a failed ASSERT leaves the test
// early.
struct PreprocessorDeleter {
  void operator()(VideoProcessingModule* m) const { VideoProcessingModule::Destroy(m); }
};
using PreprocessorPtr = std::unique_ptr<VideoProcessingModule, PreprocessorDeleter>;

// The target set here has to match the size a test then passes to PreprocessFrame. The check is an
// EXPECT because gtest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
PreprocessorPtr NewModule(int resampling_mode, int target_width, int target_height) {
  PreprocessorPtr module(VideoProcessingModule::Create(7));
  module->EnableTemporalDecimation(false);
  module->SetResamplingMode(resampling_mode);
  EXPECT_EQ(0, module->SetTargetResolution(target_width, target_height, 30));
  return module;
}

// The window (x, y, w, h) of frame as its own packed picture.
void CropWindow(const I420VideoFrame& frame, int x0, int y0, int w, int h,
                I420VideoFrame* out) {
  // The strides equal the plane widths, with chroma rounded up: a window 202 wide gets strides
  // 202, 101 and 101. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(0, out->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2));
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    // Chroma has half the offset and half the size, rounded up. A window at x 218 and 202 wide
    // reads 101 chroma columns from column 109. The offsets must be even, since an odd one would
    // be cut down and shift chroma against luma.
    const int div = t == kYPlane ? 1 : 2;
    const int rows = t == kYPlane ? h : (h + 1) / 2;
    const int cols = t == kYPlane ? w : (w + 1) / 2;
    for (int r = 0; r < rows; ++r) {
      // Copied row by row because the source stride may be wider than the window, while the
      // output's rows follow each other directly.
      memcpy(out->buffer(t) + r * out->stride(t),
             frame.buffer(t) + (y0 / div + r) * frame.stride(t) + x0 / div, cols);
    }
  }
}

// Lays the planes out without stride padding, so two frames of the same size compare equal by
// their samples even if their strides differ.
std::vector<uint8_t> PackedFrame(const I420VideoFrame& frame) {
  std::vector<uint8_t> bytes(CalcBufferSize(kI420, frame.width(), frame.height()));
  ExtractBuffer(frame, static_cast<int>(bytes.size()), bytes.data());
  return bytes;
}

// Geometry of the turned and cropped pictures (resampling off, so the
// rotation frame itself comes out).
TEST(PreprocessFrame, RotationAndCropGeometry) {
  // In the first row a 202x360 band is cut from the middle of 640x360 and turned to 360x202, which
  // is close to 16:9 again. Centring gives (640 - 202) / 2 = 219, and the band starts at the even
  // column 218. Angles are taken modulo a full turn, so 450 acts as 90. A side of 15 or an angle
  // of 45 is refused.
  struct Case {
    int width, height, rotation, target_width, target_height;
    int result, out_width, out_height;
    int crop_x, crop_y;  // where the output's first luma sample comes from (unturned)
  } cases[] = {
      {640, 360, 90, 640, 360, 0, 360, 202, 218, 0},  // keeps landscape: centre band
      {640, 360, 0, 360, 640, 0, 204, 360, 218, 0},   // cut to portrait
      {360, 640, 0, 640, 360, 0, 360, 204, 0, 218},
      {360, 640, 90, 640, 360, 0, 640, 360, 0, 0},  // turns into the target's orientation
      {640, 360, 180, 640, 360, 0, 640, 360, 0, 0},
      {640, 360, -90, 640, 360, 0, 360, 202, 218, 0},
      {640, 360, 450, 640, 360, 0, 360, 202, 218, 0},
      {15, 360, 90, 640, 360, -3, 0, 0, 0, 0},
      {640, 15, 0, 640, 360, -3, 0, 0, 0, 0},
      {640, 360, 45, 640, 360, -3, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " @" << c.rotation
                                    << " -> " << c.target_width << "x" << c.target_height);
    I420VideoFrame frame;
    test::DrawScene(c.width, c.height, 1, &frame);
    PreprocessorPtr module = NewModule(0, c.target_width, c.target_height);
    I420VideoFrame* processed = nullptr;
    ASSERT_EQ(c.result, module->PreprocessFrame(frame, &processed, c.rotation, c.target_width,
                                                c.target_height));
    // The sizes and offsets of a refused case are only fillers in the table and are not checked.
    if (c.result != 0) continue;
    ASSERT_NE(nullptr, processed);
    EXPECT_EQ(c.out_width, processed->width());
    EXPECT_EQ(c.out_height, processed->height());
    // Only the cases with angle 0 get here. The crop offset of turned pictures is checked in
    // TurnsLikeFfmpegTranspose, where a wrong window would change the bytes.
    if (c.rotation % 360 == 0) {
      // Unturned: the first row is the source row at the crop offset.
      EXPECT_EQ(0, memcmp(processed->buffer(kYPlane),
                          frame.buffer(kYPlane) + c.crop_y * frame.stride(kYPlane) + c.crop_x,
                          c.out_width));
    }
  }
}

TEST(PreprocessFrame, UnturnedFrameOfTargetOrientationIsEncodedAsItIs) {
  I420VideoFrame frame;
  test::DrawScene(640, 360, 0, &frame);
  PreprocessorPtr module = NewModule(1, 640, 360);
  // Starts out non-null, so the null check below proves that the call itself cleared the pointer.
  I420VideoFrame* processed = reinterpret_cast<I420VideoFrame*>(&frame);
  ASSERT_EQ(0, module->PreprocessFrame(frame, &processed, 0, 640, 360));
  EXPECT_EQ(nullptr, processed);
  // A smaller encoder size rescales it.
  ASSERT_EQ(0, module->SetTargetResolution(320, 180, 30));
  // The size in the call follows the new target. Source and target are both 16:9, so 640x360
  // shrinks to 320x180 without losing an edge.
  ASSERT_EQ(0, module->PreprocessFrame(frame, &processed, 0, 320, 180));
  ASSERT_NE(nullptr, processed);
  EXPECT_EQ(320, processed->width());
  EXPECT_EQ(180, processed->height());
  EXPECT_EQ(320u, module->OutputWidth());
}

// With resampling on, the 360x202 picture that the turn yields is brought to 640x360. The output
// is a separate picture, so timestamp and render time have to be carried over from the source.
TEST(PreprocessFrame, TurnedPictureIsRescaledToEncoderSize) {
  I420VideoFrame frame;
  test::DrawScene(640, 360, 0, &frame);
  frame.set_timestamp(4500);
  frame.set_render_time_ms(777);
  PreprocessorPtr module = NewModule(1, 640, 360);
  I420VideoFrame* processed = nullptr;
  ASSERT_EQ(0, module->PreprocessFrame(frame, &processed, 90, 640, 360));
  ASSERT_NE(nullptr, processed);
  EXPECT_EQ(640, processed->width());
  EXPECT_EQ(360, processed->height());
  EXPECT_EQ(4500u, processed->timestamp());
  EXPECT_EQ(777, processed->render_time_ms());
}

// The turned crop window of a real picture, byte for byte as FFmpeg's
// transpose filter turns the same window.
TEST(PreprocessFrame, TurnsLikeFfmpegTranspose) {
  I420VideoFrame decoded;
  ASSERT_TRUE(test::DecodedPicture(640, 360, &decoded));
  // crop_x and crop_w name the part of the source that the module is expected to keep: the centre
  // band for quarter turns, the full width for a half turn. 270 and -90 are the same turn and
  // share a filter.
  struct Case {
    int rotation;
    const char* filter;
    int crop_x, crop_w;
  } cases[] = {
      {90, "transpose=clock", 218, 202},
      {270, "transpose=cclock", 218, 202},
      {-90, "transpose=cclock", 218, 202},
      {180, "hflip,vflip", 0, 640},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    PreprocessorPtr module = NewModule(0, 640, 360);
    I420VideoFrame* processed = nullptr;
    ASSERT_EQ(0, module->PreprocessFrame(decoded, &processed, c.rotation, 640, 360));
    ASSERT_NE(nullptr, processed);
    I420VideoFrame window;
    CropWindow(decoded, c.crop_x, 0, c.crop_w, 360, &window);
    const std::string in = dir.File("window.yuv"), out = dir.File("turned.yuv");
    ASSERT_TRUE(test::WriteI420(in, window));
    const std::string size = std::to_string(c.crop_w) + "x360";
    // Raw video has no header, so pixel format and size must be given for the input. The size is
    // that of the window before the turn.
    ASSERT_TRUE(test::RunFfmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-i", in,
                                 "-vf", c.filter, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                 out}));
    I420VideoFrame reference;
    // The output file carries no size either. It is read with the module's output size, for a
    // quarter turn 360x202 from a 202x360 window.
    ASSERT_TRUE(test::ReadI420(out, processed->width(), processed->height(), &reference));
    EXPECT_TRUE(PackedFrame(reference) == PackedFrame(*processed));
  }
}

// Odd sizes: the packed source keeps its last chroma row and column.
TEST(PreprocessFrame, HalfTurnOfOddSizedFrameKeepsEverySample) {
  I420VideoFrame frame;
  test::DrawScene(99, 57, 2, &frame);
  PreprocessorPtr module = NewModule(0, 640, 360);
  I420VideoFrame* processed = nullptr;
  ASSERT_EQ(0, module->PreprocessFrame(frame, &processed, 180, 640, 360));
  ASSERT_NE(nullptr, processed);
  ASSERT_EQ(99, processed->width());
  ASSERT_EQ(57, processed->height());
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    // Chroma is rounded up: (99 + 1) / 2 = 50 columns and (57 + 1) / 2 = 29 rows.
    const int w = t == kYPlane ? 99 : 50, h = t == kYPlane ? 57 : 29;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // A half turn sends sample (x, y) to (w - 1 - x, h - 1 - y), so luma (0, 0) lands at (98,
        // 56) and chroma (0, 0) at (49, 28). Each side is indexed with its own stride.
        ASSERT_EQ(frame.buffer(t)[y * frame.stride(t) + x],
                  processed->buffer(t)[(h - 1 - y) * processed->stride(t) + (w - 1 - x)])
            << "plane " << t << " at " << x << "," << y;
      }
    }
  }
}

TEST(PreprocessFrame, DecimatorDropsAboveTargetRate) {
  TickTime::UseFakeClock(5000);
  I420VideoFrame frame;
  test::DrawScene(64, 48, 0, &frame);
  // Created directly, since NewModule would switch off the dropping that is tested here.
  PreprocessorPtr module(VideoProcessingModule::Create(1));
  module->SetResamplingMode(0);
  ASSERT_EQ(0, module->SetTargetResolution(64, 48, 15));
  std::string pattern;
  for (int i = 0; i < 30; ++i) {
    // Computed from i rather than by adding a rounded step, so the rounding does not add up: frame
    // 3 is exactly 100000000 ticks after frame 0.
    TickTime::fake_ticks = 5000000000LL + i * 1000000000LL / 30;
    I420VideoFrame* processed = nullptr;
    pattern += module->PreprocessFrame(frame, &processed, 0, 64, 48) == 1 ? 'D' : 'k';
  }
  // The flag is static and would otherwise leave later tests on a clock that stands still.
  TickTime::use_fake_clock_ = false;
  // The first frame is kept because no incoming rate is known yet; after it, 30 fps against a
  // target of 15 drops every second frame.
  EXPECT_EQ("kDkDkDkDkDkDkDkDkDkDkDkDkDkDkD", pattern);
  EXPECT_EQ(-3, module->SetTargetResolution(64, 0, 15));
  EXPECT_EQ(-3, module->SetMaxFrameRate(0));
}

TEST(PreprocessFrame, ContentMeasuresOfBlackPictureAreZero) {
  I420VideoFrame black;
  ASSERT_EQ(0, black.CreateEmptyFrame(64, 48, 64, 32, 32));
  // Luma 0 with chroma 128 is black without colour. A flat picture has no spatial detail, and
  // repeating it gives no motion.
  memset(black.buffer(kYPlane), 0, black.allocated_size(kYPlane));
  memset(black.buffer(kUPlane), 128, black.allocated_size(kUPlane));
  memset(black.buffer(kVPlane), 128, black.allocated_size(kVPlane));
  PreprocessorPtr module = NewModule(0, 64, 48);
  module->EnableContentAnalysis(true);
  I420VideoFrame* processed = nullptr;
  // Of frames 0, 1 and 2 the first and last are analysed, so the motion measure has an earlier
  // picture to compare with.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, module->PreprocessFrame(black, &processed, 0, 64, 48));
  const VideoContentMetrics* measures = module->CurrentContentMeasures();
  ASSERT_NE(nullptr, measures);
  EXPECT_EQ(0.0f, measures->spatial_pred_err);
  EXPECT_EQ(0.0f, measures->spatial_pred_err_h);
  EXPECT_EQ(0.0f, measures->spatial_pred_err_v);
  EXPECT_EQ(0.0f, measures->motion_magnitude);

  // A textured picture that moves gives measures above 0.
  I420VideoFrame a, b;
  test::DrawScene(64, 48, 0, &a);
  test::DrawScene(64, 48, 9, &b);
  // Restarts the frame count, so that a is frame 0 and analysed. The settings are applied again
  // afterwards, and the test does not rely on any of them outlasting the reset.
  module->Reset();
  module->EnableTemporalDecimation(false);
  module->SetResamplingMode(0);
  module->EnableContentAnalysis(true);
  ASSERT_EQ(0, module->SetTargetResolution(64, 48, 30));
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));
  ASSERT_EQ(0, module->PreprocessFrame(b, &processed, 0, 64, 48));  // not analysed
  // This is frame 2, the next one analysed after a. Without it the measures would still be those
  // of a alone, with no motion from scene 0 to scene 9.
  ASSERT_EQ(0, module->PreprocessFrame(b, &processed, 0, 64, 48));
  measures = module->CurrentContentMeasures();
  ASSERT_NE(nullptr, measures);
  EXPECT_GT(measures->spatial_pred_err, 0.0f);
  EXPECT_GT(measures->motion_magnitude, 0.0f);
}

// The analysed frames are every second one counted since Reset, whether or not
// analysis was on: switching it on after an odd number of frames analyses the
// second frame that follows, not the first.
TEST(PreprocessFrame, ContentAnalysisKeepsTheParityOfTheFrameCount) {
  I420VideoFrame a;
  test::DrawScene(64, 48, 0, &a);
  PreprocessorPtr module = NewModule(0, 64, 48);
  I420VideoFrame* processed = nullptr;
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));  // frame 0, analysis off
  module->EnableContentAnalysis(true);
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));  // frame 1
  // Null although analysis is on: frame 0 passed before the switch, and frame 1 is odd.
  EXPECT_EQ(nullptr, module->CurrentContentMeasures());
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));  // frame 2
  EXPECT_NE(nullptr, module->CurrentContentMeasures());
}

// Switching analysis off leaves the last measures readable (they were freed
// with the analyser before).
TEST(PreprocessFrame, MeasuresStayValidAfterAnalysisIsSwitchedOff) {
  I420VideoFrame a;
  test::DrawScene(64, 48, 0, &a);
  PreprocessorPtr module = NewModule(0, 64, 48);
  module->EnableContentAnalysis(true);
  I420VideoFrame* processed = nullptr;
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));
  const VideoContentMetrics* before = module->CurrentContentMeasures();
  ASSERT_NE(nullptr, before);
  // Copied by value, because the pointer refers to measures held by the module and could not show
  // a later change.
  const float spatial = before->spatial_pred_err;
  EXPECT_GT(spatial, 0.0f);
  module->EnableContentAnalysis(false);
  const VideoContentMetrics* after = module->CurrentContentMeasures();
  ASSERT_NE(nullptr, after);
  EXPECT_EQ(spatial, after->spatial_pred_err);
  // Frames while it is off are not analysed.
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));
  // Two frames are needed. Frame 1 would be skipped even with analysis on; frame 2 is the one that
  // shows the switch is respected.
  ASSERT_EQ(0, module->PreprocessFrame(a, &processed, 0, 64, 48));
  EXPECT_EQ(after, module->CurrentContentMeasures());
}

}  // namespace
}  // namespace TavroRTC
