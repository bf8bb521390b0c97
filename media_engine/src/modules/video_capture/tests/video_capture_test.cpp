/*
 * Tests the capture module through its external entry, and the device information through its
 * capability and delay searches. The fixture drives one module on a manual clock: a frame pushed
 * into entry_ comes out at a recording callback before the push returns, so the checks can follow
 * directly. A frame whose capture time repeats the last one is dropped, which is why the tests
 * advance the clock between pushes. Converted pictures are compared with libswscale as an
 * independent reference. The device tests need no module and use a camera with a fixed capability
 * list.
 */
#include "modules/video_capture/interface/video_capture.h"
#include "modules/video_capture/device_info_impl.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "real_picture.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

// Records what the module delivers. The frame is copied so that a test can look at it after the
// callback has returned.
class RecordingDataCallback : public CaptureDataCallback {
 public:
  void OnIncomingCapturedFrame(int32_t, I420VideoFrame& frame) override {
    ++frames;
    last.CopyFrame(frame);
    renderTimes.push_back(frame.render_time_ms());
  }
  void OnCaptureDelayChanged(int32_t, int32_t delay) override { delays.push_back(delay); }
  int frames = 0;
  I420VideoFrame last;
  std::vector<int64_t> renderTimes;
  std::vector<int32_t> delays;
};

// Keeps the reports in order, so that a test can see both a missing report and one sent twice.
class RecordingFeedback : public CaptureFeedbackCallback {
 public:
  void OnCaptureFrameRate(int32_t, uint32_t rate) override { rates.push_back(rate); }
  void OnNoPictureAlarm(int32_t, int32_t alarm) override { alarms.push_back(alarm); }
  std::vector<uint32_t> rates;
  std::vector<int32_t> alarms;
};

// One external module on a hand-driven clock, holding a reference for the test.
class CaptureModuleTest : public ::testing::Test {
 protected:
  // A new module has a reference count of 0, so AddRef makes the test its holder. CreateExternal
  // fills entry_, which belongs to the module and is not released separately.
  CaptureModuleTest() : clock_(1000000000) {
    module_ = CaptureModuleFactory::CreateExternal(7, entry_, &clock_);
    module_->AddRef();
    module_->SetDataCallback(&data_);
    // The module's last capture time starts at its creation: a frame stamped then is a repeat.
    clock_.AdvanceMs(33);
  }
  // The callbacks are cleared before the reference is dropped, as the module requires of its
  // holder. Release then deletes the module in the destructor body, while clock_ and data_ still
  // exist.
  ~CaptureModuleTest() override {
    module_->ClearDataCallback();
    module_->ClearFeedbackCallback();
    module_->Release();
  }

  // strideY and sourceHeight stay 0, so the source buffer is taken to have exactly the picture's
  // width and height.
  static VideoCaptureCapability Raw(int width, int height, RawVideoType type) {
    VideoCaptureCapability c;
    c.width = width;
    c.height = height;
    c.rawType = type;
    c.codecType = kCaptureCodecRaw;
    return c;
  }

  ManualClock clock_;
  ExternalCaptureEntry* entry_ = nullptr;
  VideoCaptureModule* module_ = nullptr;
  RecordingDataCallback data_;
};

// Writes the three planes without row padding, so that frames with different strides can be
// compared byte by byte.
std::vector<uint8_t> Packed(const I420VideoFrame& frame) {
  std::vector<uint8_t> out(static_cast<size_t>(CalcBufferSize(kI420, frame.width(), frame.height())));
  ExtractBuffer(frame, static_cast<int>(out.size()), out.data());
  return out;
}

// The reference conversion, made without the module's own code. It returns false when libswscale
// offers no context for the format.
bool SwsToI420(const uint8_t* src, AVPixelFormat format, int width, int height,
               I420VideoFrame* out) {
  SwsContext* sws = sws_getContext(width, height, format, width, height, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
  if (sws == nullptr) return false;
  out->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
  // The default layout is one packed plane of four bytes per pixel. The semi-planar formats
  // replace it below: a luma plane one byte wide per pixel, followed by a plane of interleaved
  // chroma pairs with the same row length.
  int srcStrides[4] = {width * 4, 0, 0, 0};
  if (format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_NV21) {
    srcPlanes[1] = src + width * height;
    srcStrides[0] = width;
    srcStrides[1] = width;
  }
  uint8_t* dst[4] = {out->buffer(kYPlane), out->buffer(kUPlane), out->buffer(kVPlane), nullptr};
  int dstStrides[4] = {out->stride(kYPlane), out->stride(kUPlane), out->stride(kVPlane), 0};
  sws_scale(sws, srcPlanes, srcStrides, 0, height, dst, dstStrides);
  sws_freeContext(sws);
  return true;
}

TEST_F(CaptureModuleTest, RealI420PictureArrivesUnchangedAndShortBuffersFail) {
  I420VideoFrame picture;
  ASSERT_TRUE(test::DecodedPicture(640, 480, &picture));
  std::vector<uint8_t> bytes = Packed(picture);
  // 640 * 480 luma bytes plus two chroma planes of 320 * 240 make 307200 + 153600 = 460800.
  ASSERT_EQ(460800u, bytes.size());
  VideoCaptureCapability info = Raw(640, 480, kVideoI420);
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 460800, info, 0));
  ASSERT_EQ(1, data_.frames);
  EXPECT_EQ(bytes, Packed(data_.last));

  clock_.AdvanceMs(33);
  // One byte short is refused.
  EXPECT_EQ(-1, entry_->IncomingFrame(bytes.data(), 460799, info, 0));
  EXPECT_EQ(1, data_.frames);
  bytes.resize(470000, 9);
  // Trailing bytes beyond the picture are accepted. The clock has not moved since the refused
  // push, so a refused frame must not count as the last capture time, or this one would be dropped
  // as a repeat.
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 470000, info, 0));
  EXPECT_EQ(2, data_.frames);

  // A bottom-up picture has a negative height and arrives upright at its real size.
  clock_.AdvanceMs(33);
  info.height = -480;
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 460800, info, 0));
  ASSERT_EQ(3, data_.frames);
  EXPECT_EQ(640, data_.last.width());
  EXPECT_EQ(480, data_.last.height());
}

// Each sample is made from the same decoded picture, then converted back to I420 twice, by the
// module and by libswscale, and the two results are compared.
TEST_F(CaptureModuleTest, PackedAndSemiPlanarFormatsMatchLibswscale) {
  const int w = 640, h = 480;
  I420VideoFrame picture;
  ASSERT_TRUE(test::DecodedPicture(w, h, &picture));
  struct Case {
    RawVideoType raw;
    VideoType type;
    // libyuv names a 32-bit format by its little-endian word and FFmpeg by its byte order in
    // memory, so kVideoARGB pairs with BGRA and kVideoBGRA with ARGB.
    AVPixelFormat sws;
    int bytes;
  } cases[] = {
      {kVideoARGB, kARGB, AV_PIX_FMT_BGRA, w * h * 4},
      {kVideoBGRA, kBGRA, AV_PIX_FMT_ARGB, w * h * 4},
      {kVideoNV12, kNV12, AV_PIX_FMT_NV12, w * h * 3 / 2},
      {kVideoNV21, kNV21, AV_PIX_FMT_NV21, w * h * 3 / 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> sample(static_cast<size_t>(c.bytes));
    ASSERT_EQ(0, ConvertFromI420(picture, c.type, 0, sample.data())) << c.type;
    clock_.AdvanceMs(33);
    const int before = data_.frames;
    EXPECT_EQ(0, entry_->IncomingFrame(sample.data(), c.bytes, Raw(w, h, c.raw), 0));
    ASSERT_EQ(before + 1, data_.frames);
    I420VideoFrame reference;
    ASSERT_TRUE(SwsToI420(sample.data(), c.sws, w, h, &reference));
    // The two libraries round and filter chroma differently, so the results are close but not
    // identical; 40 dB leaves room for that, while swapped channels would fall far below it.
    EXPECT_GT(I420PSNR(&reference, &data_.last), 40.0) << "type " << c.type;
  }
}

// Passes explicit NTP capture times while the clock stands still, so the differences seen at the
// callback come from those times alone.
TEST_F(CaptureModuleTest, RepeatedCaptureTimeIsDroppedAndDelayReportedOnce) {
  std::vector<uint8_t> bytes(16 * 16 * 3 / 2, 100);
  module_->SetCaptureDelay(40);
  const int64_t ntp = clock_.NowNtpMs();
  // 384 is the size of a 16x16 I420 picture: 256 luma bytes and two planes of 64.
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), ntp));
  // Same capture time: dropped, which the raw entry does not count as a failure.
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), ntp));
  EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), ntp + 33));
  EXPECT_EQ(2, data_.frames);
  ASSERT_EQ(2u, data_.renderTimes.size());
  // The render times lie 33 ms apart although the clock did not advance: they follow the capture
  // time, not the arrival. The first equals the clock's local time, so NTP time has been
  // converted.
  EXPECT_EQ(33, data_.renderTimes[1] - data_.renderTimes[0]);
  EXPECT_EQ(clock_.NowMs(), data_.renderTimes[0]);
  // Two frames were delivered but the delay was announced once, because it did not change in
  // between.
  EXPECT_EQ(std::vector<int32_t>{40}, data_.delays);
  EXPECT_EQ(40, module_->ReportedCaptureDelay());
}

TEST_F(CaptureModuleTest, FrameDroppingThinsThirtyFpsToFifteen) {
  // The fake tick time is separate from clock_, so the loop has to advance both by the same step.
  TickTime::UseFakeClock(5000000);
  VideoCaptureCapability capability = Raw(16, 16, kVideoI420);
  // The expected result is 15 fps, not this 10: the ceiling seen here does not come from the
  // capability's maxFPS.
  capability.maxFPS = 10;
  module_->StartCapture(capability);
  EXPECT_EQ(0, module_->EnableFrameDropping(true));
  VideoCodec codec;
  EXPECT_EQ(nullptr, module_->EncodeInterface(codec));
  std::vector<uint8_t> bytes(384, 50);
  int delivered = 0;
  // Three seconds at 30 fps; the last two count, after the rate measurement settled.
  for (int i = 0; i < 90; ++i) {
    // Steps of 33, 33 and 34 ms make 100 ms for three frames, which is 30 fps without drift.
    TickTime::AdvanceFakeClock(i % 3 == 2 ? 34 : 33);
    clock_.AdvanceMs(i % 3 == 2 ? 34 : 33);
    const int before = data_.frames;
    // EXPECT rather than ASSERT matters here: an early return would leave the fake tick time
    // switched on.
    EXPECT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, capability, 0));
    // The frames from 30 to 89 cover two seconds, 60 pushed frames of which about half should
    // arrive.
    if (i >= 30) delivered += data_.frames - before;
  }
  // The switch is static, so tests that run later in the same process would otherwise still see
  // the fake time.
  TickTime::use_fake_clock_ = false;
  EXPECT_NEAR(30, delivered, 2);  // 15 fps over two seconds
}

// Frames come 33 ms apart, about 30.3 a second, which is reported as 30. The alarm has two edges,
// and each should be reported once.
TEST_F(CaptureModuleTest, FrameRateReportAndNoPictureAlarm) {
  RecordingFeedback feedback;
  module_->SetFeedbackCallback(&feedback);
  module_->EnableFrameRateReport(true);
  module_->EnableNoPictureReport(true);
  std::vector<uint8_t> bytes(384, 50);
  for (int i = 0; i < 61; ++i) {
    clock_.AdvanceMs(33);
    ASSERT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), 0));
    // Nine frames take 297 ms, so Process runs about as often as its interval asks and finds new
    // pictures each time; no alarm may be raised.
    if (i % 9 == 8) module_->Process();
  }
  module_->Process();
  ASSERT_FALSE(feedback.rates.empty());
  EXPECT_EQ(30u, feedback.rates.back());
  EXPECT_TRUE(feedback.alarms.empty());
  // No picture for a process interval: raised once, however often Process runs.
  clock_.AdvanceMs(300);
  module_->Process();
  clock_.AdvanceMs(300);
  module_->Process();
  EXPECT_EQ(std::vector<int32_t>{kNoPictureRaised}, feedback.alarms);
  clock_.AdvanceMs(33);
  ASSERT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), 0));
  module_->Process();
  EXPECT_EQ((std::vector<int32_t>{kNoPictureRaised, kNoPictureCleared}), feedback.alarms);
  // Process has just run, so nearly a whole interval must be left.
  EXPECT_GE(module_->TimeUntilNextProcess(), 299);
}

// Both pitches are larger than the visible rows, 24 for 20 and 13 for 10, so a copy that ignored
// the pitch would shift from the second row on.
TEST_F(CaptureModuleTest, PlanarFrameCopiesByPitchAndRefusesBadPitches) {
  const int w = 20, h = 10, yPitch = 24, cPitch = 13;
  std::vector<uint8_t> y(yPitch * h), u(cPitch * 5), v(cPitch * 5);
  // The three planes get different patterns, so a swapped plane or a wrong row shows up in the
  // comparison.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(200 - i);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(7 * i);
  ExternalI420Frame frame{y.data(), u.data(), v.data(), yPitch, cPitch, cPitch, w, h};
  EXPECT_EQ(0, entry_->IncomingPlanarFrame(frame, 0));
  ASSERT_EQ(1, data_.frames);
  for (int row = 0; row < h; ++row) {
    // Only the visible 20 bytes are compared; the 4 padding bytes of a source row are not part of
    // the picture.
    EXPECT_EQ(0, memcmp(&y[row * yPitch], data_.last.buffer(kYPlane) + row * data_.last.stride(kYPlane), w));
  }
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(0, memcmp(&u[row * cPitch], data_.last.buffer(kUPlane) + row * data_.last.stride(kUPlane), 10));
    EXPECT_EQ(0, memcmp(&v[row * cPitch], data_.last.buffer(kVPlane) + row * data_.last.stride(kVPlane), 10));
  }

  tavro::test::TraceCollector traces;
  // Starting from the accepted frame above, the rows break one rule after another. In the last row
  // the pitches match the width of 40000 and stay below the pitch limit of 65536, so it is the
  // width limit that refuses it.
  struct Bad {
    const char* what;
    ExternalI420Frame frame;
  } bad[] = {
      {"no Y plane", {nullptr, u.data(), v.data(), yPitch, cPitch, cPitch, w, h}},
      {"no V plane", {y.data(), u.data(), nullptr, yPitch, cPitch, cPitch, w, h}},
      {"width 0", {y.data(), u.data(), v.data(), yPitch, cPitch, cPitch, 0, h}},
      {"height 0", {y.data(), u.data(), v.data(), yPitch, cPitch, cPitch, w, 0}},
      {"Y pitch below width", {y.data(), u.data(), v.data(), w - 1, cPitch, cPitch, w, h}},
      {"U pitch below half width", {y.data(), u.data(), v.data(), yPitch, 9, cPitch, w, h}},
      {"V pitch below half width", {y.data(), u.data(), v.data(), yPitch, cPitch, 9, w, h}},
      {"negative pitch", {y.data(), u.data(), v.data(), -yPitch, cPitch, cPitch, w, h}},
      // Sizes whose byte counts overflow are refused before anything is sized from them.
      {"pitch of a gigabyte", {y.data(), u.data(), v.data(), 1 << 30, cPitch, cPitch, w, h}},
      {"width beyond 16384", {y.data(), u.data(), v.data(), 40000, 20000, 20000, 40000, h}},
  };
  for (const Bad& b : bad) {
    // The clock moves on so that a refusal cannot be mistaken for a dropped repeat.
    clock_.AdvanceMs(33);
    EXPECT_EQ(-1, entry_->IncomingPlanarFrame(b.frame, 0)) << b.what;
  }
  EXPECT_EQ(1, data_.frames);
  // Ten bad frames leave ten traces, so a refusal is logged and not silent.
  EXPECT_EQ(10, traces.Count("Failed to create I420VideoFrame"));
}

TEST_F(CaptureModuleTest, RotationTextureAndUnknownCodec) {
  std::vector<uint8_t> bytes(384, 50);
  module_->SetFrameRotation(90);
  module_->SetFrameRotation(45);  // not a quarter turn: kept at 90
  ASSERT_EQ(0, entry_->IncomingFrame(bytes.data(), 384, Raw(16, 16, kVideoI420), 0));
  EXPECT_EQ(90, data_.last.rotation());
  VideoCaptureCapability texture = Raw(16, 16, kVideoI420);
  texture.codecType = kCaptureCodecTexture;
  clock_.AdvanceMs(33);
  // A texture has no buffer; the length argument carries its id, which comes out again as aux1.
  EXPECT_EQ(0, entry_->IncomingFrame(nullptr, 77, texture, 0));
  EXPECT_EQ(77, data_.last.aux1());
  // 3 is neither the raw nor the texture codec type.
  texture.codecType = 3;
  clock_.AdvanceMs(33);
  EXPECT_EQ(-1, entry_->IncomingFrame(bytes.data(), 384, texture, 0));
  // A picture too large to size in an int is refused before anything is allocated.
  VideoCaptureCapability huge = Raw(50000, 50000, kVideoI420);
  clock_.AdvanceMs(33);
  EXPECT_EQ(-1, entry_->IncomingFrame(bytes.data(), 384, huge, 0));
  // A raw type outside the format table (99 is "unknown") is refused, not looked up.
  for (int32_t raw : {14, kCaptureRawUnknown, -1}) {
    VideoCaptureCapability unknown = Raw(16, 16, kVideoI420);
    // Size and buffer are valid here, so the raw type is the only reason left to refuse the frame.
    unknown.rawType = raw;
    clock_.AdvanceMs(33);
    EXPECT_EQ(-1, entry_->IncomingFrame(bytes.data(), 384, unknown, 0)) << raw;
  }
  // The two that arrived are the rotated picture and the texture; the refused frames never reach
  // the callback.
  EXPECT_EQ(2, data_.frames);
}

// A 16x16 grey picture as a camera sends it in MJPEG (made by FFmpeg's encoder).
const uint8_t kGreyJpeg[] = {
    0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x3E, 0x3E, 0x49, 0x3E, 0x49, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x64, 0x5D, 0x64, 0x68, 0x68, 0x68, 0x64, 0x64, 0x64, 0x64, 0x68,
    0x68, 0x68, 0x70, 0x70, 0x70, 0x83, 0x83, 0x83, 0x70, 0x70, 0x70, 0x68, 0x68, 0x70, 0x70, 0x7C,
    0x7C, 0x83, 0x83, 0x8F, 0x93, 0x8F, 0x87, 0x87, 0x83, 0x87, 0x93, 0x93, 0x9B, 0x9B, 0x9B, 0xBA,
    0xBA, 0xB2, 0xB2, 0xD9, 0xD9, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC4, 0x00, 0x4A, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01,
    0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02,
    0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 0x00, 0x0F, 0xFF, 0xD9,
};

// The length of a compressed picture does not follow from its width and height, so the module
// depends on the length it is given.
TEST_F(CaptureModuleTest, MjpegPictureNeedsItsLength) {
  const VideoCaptureCapability info = Raw(16, 16, kVideoMJPEG);
  ASSERT_EQ(0, entry_->IncomingFrame(kGreyJpeg, sizeof(kGreyJpeg), info, 0));
  ASSERT_EQ(1, data_.frames);
  EXPECT_EQ(16, data_.last.width());
  // The picture is mid grey, luma 128; the tolerance of 2 allows for JPEG rounding.
  EXPECT_NEAR(0x80, data_.last.buffer(kYPlane)[0], 2);
  // An MJPEG sample has no size known ahead: a negative length is refused, not decoded as a
  // sample of SIZE_MAX bytes that the decoder may read past the picture.
  for (int32_t length : {-1, 0}) {
    clock_.AdvanceMs(33);
    EXPECT_EQ(-1, entry_->IncomingFrame(kGreyJpeg, length, info, 0)) << length;
  }
  EXPECT_EQ(1, data_.frames);
}

// Asking for a capability builds an empty list first, so index 0 is already out of range and the
// error names it. A null id fails earlier, before a list is built.
TEST(CaptureDeviceInfo, PlatformHasNoDevices) {
  tavro::test::TraceCollector traces;
  CaptureDeviceInfo* info = CaptureModuleFactory::CreateDeviceInfo(3);
  EXPECT_EQ(0u, info->NumberOfDevices());
  char name[64], id[64];
  EXPECT_EQ(-1, info->GetDeviceName(0, name, 64, id, 64));
  VideoCaptureCapability capability;
  EXPECT_EQ(-1, info->GetCapability("cam", 0, capability));
  EXPECT_EQ(1, traces.Count("deviceCapabilityNumber 0 is invalid in call to GetCapability"));
  EXPECT_EQ(-1, info->GetCapability(nullptr, 0, capability));
  // Starts at a value that is no valid orientation, so that the 0 written by the call can be seen.
  int32_t orientation = 9;
  EXPECT_EQ(0, info->GetOrientation("cam", orientation));
  EXPECT_EQ(0, orientation);
  // Device information is not reference counted like a module: the caller owns it and deletes it.
  delete info;
}

// One camera with a capability list: 320x240@30 I420, 640x480@15 YUY2, 640x480@30 MJPEG,
// 1280x720@30 I420, 640x480@30 I420.
class ListedCamera : public DeviceInfoImpl {
 public:
  ListedCamera() : DeviceInfoImpl(1) {}
  int32_t RefreshDevices() override { return 0; }
  uint32_t NumberOfDevices() override { return 1; }
  int32_t GetDeviceName(uint32_t, char*, uint32_t, char*, uint32_t, char*, uint32_t) override {
    return 0;
  }
  int32_t GetOrientation(const char*, int32_t& orientation) override {
    orientation = 0;
    return 0;
  }
  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t,
                                          uint32_t) override {
    return -1;
  }
  // Counts list builds, which shows whether the cached list was used.
  int builds = 0;

 protected:
  int32_t BuildCapabilityList(const char*) override {
    ++builds;
    const int rows[][4] = {{320, 240, 30, kVideoI420}, {640, 480, 15, kVideoYUY2},
                           {640, 480, 30, kVideoMJPEG}, {1280, 720, 30, kVideoI420},
                           {640, 480, 30, kVideoI420}};
    // The keys must run from 0 to capabilityCount_ - 1, because GetCapability checks an index
    // against the count and then looks it up as a key. The old entries go first so that none
    // survives a rebuild.
    capabilities_.clear();
    for (int i = 0; i < 5; ++i) {
      VideoCaptureCapability c;
      c.width = rows[i][0];
      c.height = rows[i][1];
      c.maxFPS = rows[i][2];
      c.rawType = rows[i][3];
      capabilities_[i] = c;
    }
    capabilityCount_ = 5;
    return capabilityCount_;
  }
};

// For 600x400@30 in I420, row 0 is taken first, then row 1 for its height. Row 2 replaces it with
// 30 fps against 15, row 3 is too tall, and row 4 equals row 2 in size and rate but has the
// requested raw type. For 1920x1080 nothing reaches the request, so the height decides from below:
// 240, 480, then 720.
TEST(CaptureDeviceInfo, BestCapabilityByHeightWidthRateAndRawType) {
  ListedCamera camera;
  struct {
    int width, height, rate, raw, expected;
  } cases[] = {
      {640, 480, 30, kVideoI420, 4},   // the exact one
      {640, 480, 30, kVideoMJPEG, 2},  // the requested raw type
      {600, 400, 30, kVideoI420, 4},   // next size up, the right rate
      {1920, 1080, 30, kVideoI420, 3}, // nothing as large: the largest
      {320, 240, 25, kVideoI420, 0},
  };
  for (const auto& c : cases) {
    VideoCaptureCapability wanted, got;
    wanted.width = c.width;
    wanted.height = c.height;
    wanted.maxFPS = c.rate;
    wanted.rawType = c.raw;
    EXPECT_EQ(c.expected, camera.FindBestCapability("cam", wanted, got))
        << c.width << "x" << c.height << "@" << c.rate << " raw " << c.raw;
  }
  // The list is built once per device, case-insensitively.
  EXPECT_EQ(5, camera.NumberOfCapabilities("CAM"));
  // The searches above asked for "cam" and the count for "CAM"; one build has to serve both.
  EXPECT_EQ(1, camera.builds);
  VideoCaptureCapability third;
  EXPECT_EQ(0, camera.GetCapability("cam", 3, third));
  EXPECT_EQ(1280, third.width);
  // With five entries, 5 is the first index past the end.
  EXPECT_EQ(-1, camera.GetCapability("cam", 5, third));
}

// Rows that the table does not list are zero-initialized and count as empty, so a short
// initializer is enough for the 40 rows.
TEST(CaptureDeviceInfo, ExpectedDelayFromTheClosestRowOfTheDevice) {
  tavro::test::TraceCollector traces;
  ListedCamera camera;
  // An empty row sits between filled ones: every one of the 40 rows is looked at.
  DeviceInfoImpl::DelayValues table[2] = {
      {"other", "", {{640, 480, 50}}},
      {"cam", "", {{320, 240, 100}, {0, 0, 0}, {640, 480, 200}, {1280, 720, 400}}},
  };
  struct {
    const char* device;
    uint32_t width, height;
    int32_t expected;
  } cases[] = {
      {"cam", 320, 240, 100},
      {"cam", 640, 480, 200},   // behind the empty row
      {"cam", 600, 400, 200},   // the next size up
      {"cam", 1280, 720, 270},  // 400 capped
      {"other", 640, 480, 50},
      {"none", 640, 480, 120},  // not in the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, camera.ExpectedCaptureDelay(table, 2, c.device, c.width, c.height))
        << c.device << " " << c.width << "x" << c.height;
  }
  // Only the 1280x720 query reaches the 400 ms row, so the warning appears once.
  EXPECT_EQ(1, traces.Count("Expected capture delay too high. 400ms, will use 270"));
}

}  // namespace
}  // namespace TavroRTC
