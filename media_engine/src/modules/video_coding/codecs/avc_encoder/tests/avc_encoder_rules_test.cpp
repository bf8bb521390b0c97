// The frame-rate rules, the quantiser average, the buffers and the skip decision, over an
// encoder library that returns scripted quantisers and sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "modules/video_coding/codecs/avc_encoder/tests/avc_encoder_test_util.h"

namespace TavroRTC {
namespace test {
namespace {

struct ScriptedAvcEncoder {
  std::shared_ptr<ScriptedAvcBackend::Shared> shared =
      std::make_shared<ScriptedAvcBackend::Shared>();
  AvcEncoderHandle* h = nullptr;
  std::unique_ptr<AvcTestSource> source;
  std::vector<uint8_t> buffer;
  int next = 0;

  explicit ScriptedAvcEncoder(AvcEncoderSettings s) {
    source.reset(new AvcTestSource(s.width, s.height));
    buffer.resize(source->BufferSize());
    h = InitAvcEncoderWithBackend(&s, std::unique_ptr<AvcEncoderBackend>(
                                          new ScriptedAvcBackend(shared)));
  }
  ~ScriptedAvcEncoder() { releaseAvcEncoder(h); }
  // One picture 100 ms after the last: result of encodeOneAvcFrame.
  int32_t Encode() {
    AvcEncoderPicture p = source->Picture(0, 1000 + static_cast<int64_t>(next++) * 100);
    return encodeOneAvcFrame(h, &p, buffer.data());
  }
};

AvcEncoderSettings RuleSettings(int width, int height, int32_t mode) {
  AvcEncoderSettings s = WrapperLikeSettings(width, height, 30);
  s.frameRateMode = mode;
  s.frameRateControl = 1;
  s.minFrameRate = 1;
  return s;
}

TEST(AvcEncoderRules, TargetMovesByTheFourPictureQuantiser) {
  struct Row {
    int32_t mode;
    bool large;
    float qp;
    float change;
  };
  // Thresholds: small 22, 24, 30, 32, 37; large 25, 29, 35, 39, 43.
  const Row rows[] = {
      {769, false, 33, -1.0f},  {769, false, 31, -0.5f}, {769, false, 25, 0.1f},
      {769, false, 23, 0.5f},   {769, false, 20, 1.0f},  {771, false, 33, -1.0f},
      {771, false, 31, -0.3f},  {771, false, 25, 0.1f},  {771, false, 23, 0.3f},
      {771, false, 20, 0.5f},   {771, true, 36, -0.5f},  {771, true, 27, 0.5f},
      {771, true, 20, 1.0f},    {772, false, 28, -1.0f}, {772, false, 22, -0.5f},
      {772, false, 18, 0.5f},   {772, false, 20, 0.0f},  {768, false, 40, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " large " << row.large << " qp "
                                    << row.qp);
    ScriptedAvcEncoder e(RuleSettings(row.large ? 640 : 320, row.large ? 360 : 180, row.mode));
    ASSERT_NE(e.h, nullptr);
    e.shared->qps = {row.qp};
    const float start = e.h->targetFrameRate;
    EXPECT_EQ(start, 24.0f);  // 0.8 x 30 with the limiter on
    for (int i = 0; i < 3; ++i) ASSERT_GT(e.Encode(), 0);
    EXPECT_FLOAT_EQ(e.h->targetFrameRate, start);  // n = 3
    ASSERT_GT(e.Encode(), 0);                          // n = 4
    EXPECT_NEAR(e.h->targetFrameRate, start + row.change, 1e-4);
    EXPECT_EQ(e.h->fps_num, static_cast<int32_t>(e.h->targetFrameRate));
  }
}

// The skip penalty and the quantiser's step are two changes, each clamped: a penalty that
// drives the target under the floor leaves the whole step to follow from the floor.
TEST(AvcEncoderRules, SkipPenaltyIsClampedBeforeTheQuantiserStep) {
  struct Row {
    int32_t mode;
    float qp;
    int32_t skipped;
    float expected;
  };
  // Floor 20, target 21 when the fourth picture's rules run.
  const Row rows[] = {
      {769, 20, 3, 21.0f},   // 21 - 3 -> 20, then + 1
      {771, 20, 10, 20.5f},  // 21 - 0.3 x 10 -> 20, then + 0.5 (small picture)
      {772, 18, 3, 20.5f},   // 21 - 3 -> 20, then + 0.5
      {769, 33, 0, 20.0f},   // no penalty: 21 - 1
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " qp " << row.qp);
    ScriptedAvcEncoder e(RuleSettings(320, 180, row.mode));
    ASSERT_NE(e.h, nullptr);
    e.shared->qps = {row.qp};
    for (int i = 0; i < 3; ++i) ASSERT_GT(e.Encode(), 0);
    e.h->minFrameRate = 20;
    e.h->targetFrameRate = 21;
    e.h->skippedSinceAdjust = row.skipped;
    ASSERT_GT(e.Encode(), 0);  // n = 4: the rules run
    EXPECT_NEAR(e.h->targetFrameRate, row.expected, 1e-4);
    EXPECT_EQ(e.h->fps_num, static_cast<int32_t>(row.expected));
    EXPECT_EQ(e.h->skippedSinceAdjust, 0);
  }
}

TEST(AvcEncoderRules, QuantiserAverageIsTheMeanThenSmoothed) {
  ScriptedAvcEncoder e(RuleSettings(320, 180, 768));
  ASSERT_NE(e.h, nullptr);
  e.shared->qps = {10, 20, 30, 40, 10, 20, 30, 40, 50};
  float expected = 0;
  float sum = 0;
  for (int i = 0; i < 9; ++i) {
    ASSERT_GT(e.Encode(), 0);
    const float qp = i < 8 ? 10.0f * (i % 4 + 1) : 50.0f;
    sum += qp;
    expected = i < 8 ? sum / (i + 1) : 0.03f * qp + 0.97f * expected;
    EXPECT_NEAR(e.h->qpAverage, expected, 1e-3) << i;
  }
  EXPECT_EQ(getAvcEncQpStatics(e.h), static_cast<int32_t>(expected));
  EXPECT_EQ(getAvcEncQp(e.h), 50);
}

TEST(AvcEncoderRules, HalfRateAndResizeRequestsOfMode770) {
  struct Row {
    int width, height;
    float qp;
    int32_t resize;
    bool half;
  };
  const Row rows[] = {
      {320, 240, 45, 0, true},   // small and coarse: half the rate
      {640, 480, 45, 1, false},  // large and coarse: smaller pictures
      {320, 240, 20, 2, false},  // fine: larger pictures
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " qp " << row.qp);
    AvcEncoderSettings s = WrapperLikeSettings(row.width, row.height, 5);
    s.frameRateMode = 770;
    ScriptedAvcEncoder e(s);
    ASSERT_NE(e.h, nullptr);
    e.shared->qps = {row.qp};
    for (int i = 0; i < 51; ++i) ASSERT_GT(e.Encode(), 0);  // n = 51 > 10 x 5
    EXPECT_EQ(getAvcEncResizeRequest(e.h), row.resize);
    EXPECT_EQ(e.h->halfRate != 0, row.half);
    if (!row.half) continue;
    setAvcEncRcParameters(e.h, 300, 15);
    EXPECT_EQ(e.h->fps_num, 7);
    // The first picture after the switch is dropped, then every other one.
    const int submitted = e.shared->submitted;
    EXPECT_EQ(e.Encode(), 0);
    EXPECT_GT(e.Encode(), 0);
    EXPECT_EQ(e.Encode(), 0);
    EXPECT_GT(e.Encode(), 0);
    EXPECT_EQ(e.shared->submitted, submitted + 2);
  }
}

TEST(AvcEncoderRules, BuffersFollowARateChange) {
  // Method 2: the VBV model keeps its fill ratio across the change.
  {
    AvcEncoderSettings s = WrapperLikeSettings(320, 180, 30);
    ScriptedAvcEncoder e(s);
    ASSERT_NE(e.h, nullptr);
    setAvcEncRcParameters(e.h, 300, 30);
    e.shared->bytes = 2000;
    for (int i = 0; i < 5; ++i) ASSERT_GT(e.Encode(), 0);
    const double ratio = e.h->vbv.Ratio();
    setAvcEncRcParameters(e.h, 600, 30);
    e.shared->bytes = 2500;  // exactly the new bits per frame: the fill stays
    ASSERT_GT(e.Encode(), 0);
    EXPECT_EQ(e.h->vbv.size, 600000);
    EXPECT_NEAR(e.h->vbv.Ratio(), ratio, 1e-4);
    EXPECT_EQ(e.shared->last_param.rc.i_bitrate, 600);
  }
  // Method 3: sqrt(fps) + 3 pictures of buffer; the fill moves by the change of half sizes.
  {
    AvcEncoderSettings s = WrapperLikeSettings(320, 180, 30);
    s.rcMethod = 3;
    ScriptedAvcEncoder e(s);
    ASSERT_NE(e.h, nullptr);
    setAvcEncRcParameters(e.h, 300, 30);
    e.shared->bytes = 1250;  // exactly 300 kbit/s at 30 fps
    ASSERT_GT(e.Encode(), 0);
    const int32_t size300 = static_cast<int32_t>(std::floor((std::sqrt(30.0) + 3) * 300000 / 30));
    EXPECT_EQ(e.h->method3.size, size300);
    EXPECT_EQ(e.h->method3.bits_per_frame, 10000);
    const int32_t fill = e.h->method3.fill;
    setAvcEncRcParameters(e.h, 600, 30);
    e.shared->bytes = 2500;
    ASSERT_GT(e.Encode(), 0);
    const int32_t size600 = static_cast<int32_t>(std::floor((std::sqrt(30.0) + 3) * 600000 / 30));
    EXPECT_EQ(e.h->method3.size, size600);
    EXPECT_EQ(e.h->method3.bits_per_frame, 20000);
    EXPECT_EQ(e.h->method3.fill, fill - size300 / 2 + size600 / 2);
    EXPECT_EQ(e.shared->last_param.rc.i_vbv_buffer_size, size600 / 1000);
    // At 2 fps the root form exceeds the rate: the buffer is 2 pictures.
    setAvcEncRcParameters(e.h, 600, 2);
    ASSERT_GT(e.Encode(), 0);
    EXPECT_EQ(e.h->method3.size, 600000);
  }
}

TEST(AvcEncoderRules, SkipRunsAreBoundedAndNeverAtTheFloor) {
  // Pictures far above the budget empty the buffer.
  AvcEncoderSettings s = RuleSettings(320, 180, 768);
  s.maxSkipFrames = 3;
  {
    ScriptedAvcEncoder e(s);
    ASSERT_NE(e.h, nullptr);
    e.shared->bytes = 50000;
    std::string pattern;
    for (int i = 0; i < 13; ++i) pattern += e.Encode() > 0 ? 'E' : 's';
    EXPECT_EQ(pattern, "EsssEsssEsssE");
    // The library counts the pictures it is handed (reference invalidation names them by
    // that count): a skipped picture takes no number.
    EXPECT_EQ(e.shared->pts, (std::vector<int64_t>{1, 2, 3, 4}));
  }
  // At the minimum frame rate nothing is skipped.
  s.minFrameRate = 30;
  {
    ScriptedAvcEncoder e(s);
    ASSERT_NE(e.h, nullptr);
    e.shared->bytes = 50000;
    for (int i = 0; i < 13; ++i) EXPECT_GT(e.Encode(), 0) << i;
  }
}

TEST(AvcEncoderRules, SkipDecisionReadsTheBufferBeforeARateChange) {
  // Method 3 at 640 x 360 (skipped below a fill of 0.2), the buffer a tenth full when the
  // bitrate goes up fourfold: the change would move the fill to 0.4 of the larger buffer,
  // but the picture is judged on the buffer the last picture left.
  AvcEncoderSettings s = RuleSettings(640, 360, 768);
  s.rcMethod = 3;
  s.maxSkipFrames = 3;
  ScriptedAvcEncoder e(s);
  ASSERT_NE(e.h, nullptr);
  setAvcEncRcParameters(e.h, 300, 30);
  e.shared->bytes = 1000;
  ASSERT_GT(e.Encode(), 0);
  const int32_t fps = e.h->fps_num;
  const int32_t size300 = e.h->method3.size;
  e.h->method3.fill = size300 / 10;
  e.h->frameCounter = 100;  // the denoiser's smoothing runs
  e.h->denoise_bitrate = 100;
  const int submitted = e.shared->submitted;
  setAvcEncRcParameters(e.h, 1200, 30);
  EXPECT_EQ(e.Encode(), 0);
  EXPECT_EQ(e.shared->submitted, submitted);
  // The skipped picture still brought the new rate to the buffer and the library, and moved
  // the denoiser's bitrate (on: 0.02 x 1200 + 0.98 x 100).
  const int32_t size1200 =
      static_cast<int32_t>(std::floor((std::sqrt(static_cast<double>(fps)) + 3) * 1200000 / fps));
  EXPECT_EQ(e.h->method3.size, size1200);
  EXPECT_EQ(e.h->method3.fill, size300 / 10 - size300 / 2 + size1200 / 2 + 1200000 / fps);
  EXPECT_EQ(e.shared->last_param.rc.i_vbv_buffer_size, size1200 / 1000);
  EXPECT_NEAR(e.h->denoise_bitrate, 122.0f, 1e-3);
  // Now judged on the larger buffer: encoded.
  EXPECT_GT(e.Encode(), 0);
  EXPECT_EQ(e.shared->submitted, submitted + 1);
}

TEST(AvcEncoderRules, DenoiserHysteresisAroundTheSmallPictureSize) {
  struct Row {
    int width, height;
    int counter;
    int32_t state;
    float denoise_bitrate;
    int bitrate;
    int32_t state_after;
    bool filtered;
    float denoise_bitrate_after;
  };
  const Row rows[] = {
      {320, 180, 10, kAvcDenoiseOn, 300, 500, kAvcDenoiseOn, true, 100},
      {320, 180, 100, kAvcDenoiseOn, 190, 200, kAvcDenoiseOff, false, 190.2f},
      {320, 180, 100, kAvcDenoiseOn, 190, 60, kAvcDenoiseOn, true, 70},
      {320, 180, 100, kAvcDenoiseOff, 150, 100, kAvcDenoiseOff, false, 148},
      {320, 180, 100, kAvcDenoiseOff, 141, 50, kAvcDenoiseOn, true, 137.36f},
      {320, 180, 100, kAvcDenoiseOff, 200, 60, kAvcDenoiseOn, true, 70},
      {640, 360, 100, kAvcDenoiseOff, 100, 100, kAvcDenoiseOn, false, 100},
      {640, 360, 100, kAvcDenoiseOn, 190, 200, kAvcDenoiseOff, false, 190.2f},
      {160, 90, 100, kAvcDenoiseOff, 1000, 1000, kAvcDenoiseOn, true, 1000},
      // A state that is neither off nor on is not turned on by a low bitrate, only by a low
      // smoothed one.
      {640, 360, 100, 0, 200, 60, 0, false, 194.4f},
      {640, 360, 100, 0, 140, 60, kAvcDenoiseOn, false, 136.8f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " n " << row.counter
                                    << " db " << row.denoise_bitrate << " b " << row.bitrate);
    ScriptedAvcEncoder e(WrapperLikeSettings(row.width, row.height, 30));
    ASSERT_NE(e.h, nullptr);
    e.h->frameCounter = row.counter;
    e.h->settings.denoiseState = row.state;
    e.h->denoise_bitrate = row.denoise_bitrate;
    e.h->param.rc.i_bitrate = row.bitrate;
    EXPECT_EQ(AvcDenoiseDecision(e.h), row.filtered);
    EXPECT_EQ(e.h->settings.denoiseState, row.state_after);
    EXPECT_NEAR(e.h->denoise_bitrate, row.denoise_bitrate_after, 1e-3);
  }
}

TEST(AvcEncoderRules, LibraryErrorGivesMinusOneAndTheNextPictureEncodes) {
  ScriptedAvcEncoder e(WrapperLikeSettings(320, 180, 30));
  ASSERT_NE(e.h, nullptr);
  ASSERT_GT(e.Encode(), 0);
  e.shared->fail_next = true;
  EXPECT_EQ(e.Encode(), -1);
  EXPECT_GT(e.Encode(), 0);
  // A unit one byte past the contract size is refused whole.
  e.shared->bytes = static_cast<int>(e.source->BufferSize()) + 1;
  EXPECT_EQ(e.Encode(), -1);
  e.shared->bytes = static_cast<int>(e.source->BufferSize());
  EXPECT_EQ(e.Encode(), static_cast<int32_t>(e.source->BufferSize()));
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC

namespace TavroRTC {
namespace test {
namespace {

TEST(AvcEncoderOptions, PresetTunesAndAddedOptions) {
  x264_param_t p;
  x264_param_default(&p);
  p.i_width = 123;  // the preset function starts from libx264's defaults
  ASSERT_TRUE(AvcParamDefaultPreset(&p, "tavro", nullptr));
  EXPECT_EQ(p.i_width, 0);
  EXPECT_EQ(p.i_bframe, 0);
  EXPECT_EQ(p.i_frame_reference, 1);
  EXPECT_EQ(p.rc.i_lookahead, 0);
  EXPECT_EQ(p.i_keyint_max, X264_KEYINT_MAX_INFINITE);
  EXPECT_EQ(p.analyse.i_subpel_refine, 2);
  const x264_param_t preset = p;

  // The tunes' table; -1: the preset's value stays.
  struct Row {
    const char* tune;
    int subpel, inter, me, transform8x8, cabac, aq, fastPskip, trellis;
  };
  const Row rows[] = {
      {"tavroverylow", 1, 0, X264_ME_DIA, 0, 0, X264_AQ_NONE, -1, -1},
      {"tavrolow", 1, 0, X264_ME_DIA, 0, -1, -1, -1, -1},
      {"tavromedium", 1, 274, X264_ME_DIA, -1, -1, -1, -1, -1},
      {"tavrohigh", -1, -1, -1, -1, -1, -1, -1, -1},
      {"tavroveryhigh", 3, -1, -1, -1, -1, -1, -1, -1},
      {"tavroplacebo", 11, -1, -1, -1, -1, -1, 0, 2},
  };
  auto expected = [](int value, int presetValue) { return value < 0 ? presetValue : value; };
  for (const Row& row : rows) {
    x264_param_t tuned;
    ASSERT_TRUE(AvcParamDefaultPreset(&tuned, "tavro", row.tune)) << row.tune;
    EXPECT_EQ(tuned.analyse.i_subpel_refine, expected(row.subpel, preset.analyse.i_subpel_refine))
        << row.tune;
    EXPECT_EQ(tuned.analyse.inter, static_cast<unsigned>(expected(row.inter, preset.analyse.inter)))
        << row.tune;
    EXPECT_EQ(tuned.analyse.i_me_method, expected(row.me, preset.analyse.i_me_method)) << row.tune;
    EXPECT_EQ(tuned.analyse.b_transform_8x8,
              expected(row.transform8x8, preset.analyse.b_transform_8x8))
        << row.tune;
    EXPECT_EQ(tuned.b_cabac, expected(row.cabac, preset.b_cabac)) << row.tune;
    EXPECT_EQ(tuned.rc.i_aq_mode, expected(row.aq, preset.rc.i_aq_mode)) << row.tune;
    EXPECT_EQ(tuned.analyse.b_fast_pskip, expected(row.fastPskip, preset.analyse.b_fast_pskip))
        << row.tune;
    EXPECT_EQ(tuned.analyse.i_trellis, expected(row.trellis, preset.analyse.i_trellis))
        << row.tune;
  }

  // libx264's own presets and tunes stay libx264's, alone or beside the added ones.
  x264_param_t library, ours;
  ASSERT_EQ(x264_param_default_preset(&library, "fast", "film"), 0);
  ASSERT_TRUE(AvcParamDefaultPreset(&ours, "fast", "film"));
  EXPECT_EQ(ours.i_frame_reference, library.i_frame_reference);
  EXPECT_EQ(ours.analyse.i_subpel_refine, library.analyse.i_subpel_refine);
  EXPECT_EQ(ours.rc.i_lookahead, library.rc.i_lookahead);
  EXPECT_FLOAT_EQ(ours.analyse.f_psy_trellis, library.analyse.f_psy_trellis);
  ASSERT_TRUE(AvcParamDefaultPreset(&ours, "medium", "film,tavroverylow"));
  EXPECT_FLOAT_EQ(ours.analyse.f_psy_trellis, library.analyse.f_psy_trellis);
  EXPECT_EQ(ours.b_cabac, 0);
  EXPECT_EQ(ours.analyse.i_subpel_refine, 1);
  ASSERT_TRUE(AvcParamDefaultPreset(&ours, "tavro", "zerolatency+tavrolow"));
  EXPECT_EQ(ours.i_sync_lookahead, 0);
  EXPECT_EQ(ours.i_frame_reference, 1);
  EXPECT_EQ(ours.analyse.i_subpel_refine, 1);

  // Names that neither libx264 nor the additions know are refused; the block stays.
  p.i_width = 321;
  EXPECT_FALSE(AvcParamDefaultPreset(&p, "nosuchpreset", nullptr));
  EXPECT_FALSE(AvcParamDefaultPreset(&p, "tavro", "tavrofast"));
  EXPECT_FALSE(AvcParamDefaultPreset(&p, nullptr, "film,nosuchtune"));
  EXPECT_EQ(p.i_width, 321);

  AvcAddedOptions options;
  EXPECT_EQ(AvcParamParse(&p, &options, "usage", "rtc"), 0);
  EXPECT_EQ(options.usage, kAvcUsageDefault);
  EXPECT_EQ(AvcParamParse(&p, &options, "broadcast", "with smallp"), 0);
  EXPECT_EQ(options.usage, kAvcUsageBroadcast);
  EXPECT_EQ(AvcParamParse(&p, &options, "numsmallp", "3"), 0);
  EXPECT_EQ(options.small_p_frames, 3);
  EXPECT_EQ(AvcParamParse(&p, &options, "numsmallp", "3x"), X264_PARAM_BAD_VALUE);
  EXPECT_EQ(AvcParamParse(&p, &options, "pre-denoise", "1"), 0);
  EXPECT_EQ(options.denoise_state, kAvcDenoiseOn);
  EXPECT_EQ(AvcParamParse(&p, &options, "syncinterval", "4"), 0);
  EXPECT_EQ(options.sync_interval, 4);
  EXPECT_EQ(AvcParamParse(&p, &options, "ref", "3"), 0);  // libx264's own
  EXPECT_EQ(p.i_frame_reference, 3);
  EXPECT_EQ(AvcParamParse(&p, &options, "no-such-option", "1"), X264_PARAM_BAD_NAME);
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC

namespace TavroRTC {
namespace test {
namespace {

TEST(AvcEncoderRules, ResizeRequestsOfModes769And771) {
  struct Row {
    int32_t mode;
    float qp;
    int32_t force;
    int32_t request;
  };
  // Pictures come at 10 fps against a maximum of 30: the measured rate pulls the maximum
  // down to 10 after 30 pictures, so the rules' picture counts (10 or 15 x the maximum)
  // are reached after 100 or 150 pictures, never within the first 20.
  const Row rows[] = {
      {769, 30, 0, 0},   // no force, no request
      {769, 30, 2, 2},   // a pending force becomes the request
      {769, 30, 1, 1},
      {771, 10, 0, 2},   // fine quantisers at the top rate: larger pictures
      {771, 45, 0, 1},   // coarse ones at the lowest rate: smaller pictures
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " qp " << row.qp << " force "
                                    << row.force);
    ScriptedAvcEncoder e(RuleSettings(320, 180, row.mode));
    ASSERT_NE(e.h, nullptr);
    e.shared->qps = {row.qp};
    setAvcEncResizeForce(e.h, row.force);
    int32_t early = 0;
    int32_t seen = 0;
    for (int i = 0; i < 300; ++i) {
      ASSERT_GE(e.Encode(), 0);
      const int32_t request = getAvcEncResizeRequest(e.h);
      if (i < 20) early = std::max(early, request);
      if (seen == 0) seen = request;
    }
    EXPECT_EQ(early, 0);
    EXPECT_EQ(seen, row.request);
  }
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
