// The VP8 decoder over libvpx: pictures equal to libvpx's own decode, copies of a running
// decoder, the error-propagation limit and the codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/vp8_clip.h"

namespace TavroRTC {
namespace {

// Resident memory of this process now, and its peak since the last MarkPeakMemory, in kB.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}
void MarkPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Pictures : public DecodedImageCallback {
 public:
  int32_t ReferenceFrameDecoded(uint64_t pictureId) override {
    references.push_back(pictureId);
    return 0;
  }
  int32_t PictureIdDecoded(uint64_t pictureId) override {
    picture_ids.push_back(pictureId);
    return 0;
  }
  int32_t Decoded(uint32_t uid, I420VideoFrame& image) override {
    uids.push_back(uid);
    timestamps.push_back(image.timestamp());
    kinds.push_back(image.frame_kind());
    md5s.push_back(test::I420Md5(image.width(), image.height(), image.buffer(kYPlane),
                                 image.stride(kYPlane), image.buffer(kUPlane),
                                 image.stride(kUPlane), image.buffer(kVPlane),
                                 image.stride(kVPlane)));
    return 0;
  }
  std::vector<uint32_t> uids;
  std::vector<uint32_t> timestamps;
  std::vector<int> kinds;
  std::vector<std::string> md5s;
  std::vector<uint64_t> references;
  std::vector<uint64_t> picture_ids;
};

// Counts the feedback manager's messages to the sender (live profile, one report per frame,
// a key frame's twice).
class FeedbackCounter : public FeedbackSender, public VideoEngineView {
 public:
  FeedbackCounter() : manager(this, nullptr) {
    manager.SetModeParameters(true, 1, 0);
    manager.SetRtpSenderVideo(this);
    manager.AddRemoteUser(9, 0);
  }
  int32_t ChannelProfile() const override { return kChannelProfileLiveBroadcasting; }
  int32_t SendFeedbackMessage(uint32_t, const uint8_t*, uint16_t length) override {
    ++messages;
    return length;
  }
  BcManager manager;
  int messages = 0;
};

// 640x360, key frames at 0 and 30.
const std::vector<test::Vp8Unit>& Clip() {
  static const std::vector<test::Vp8Unit> units = test::EncodeVp8Clip(test::Vp8Config(), 45);
  return units;
}

VideoCodec Vp8Settings() {
  VideoCodec codec;
  codec.codecType = kVideoCodecVP8;
  strcpy(codec.payloadName, "VP8");
  codec.payloadType = 100;
  codec.width = 640;
  codec.height = 360;
  return codec;
}

EncodedImage Image(const test::Vp8Unit& unit, uint32_t timestamp, bool complete = true) {
  EncodedImage image(const_cast<uint8_t*>(unit.bytes.data()),
                     static_cast<uint32_t>(unit.bytes.size()),
                     static_cast<uint32_t>(unit.bytes.size()));
  image._timeStamp = timestamp;
  image._completeFrame = complete;
  image._frameType = unit.key ? kKeyFrame : kDeltaFrame;
  return image;
}

int32_t DecodeUnit(VideoDecoder* decoder, size_t i, bool complete = true) {
  return decoder->Decode(Image(Clip()[i], static_cast<uint32_t>(i) * 3000u, complete), false,
                         nullptr, nullptr, 0);
}

TEST(VP8DecoderImpl, PicturesMatchLibvpxAndCarryTheirFrame) {
  const std::vector<test::DecodedPicture> reference = test::DecodeVp8All(Clip());
  ASSERT_EQ(reference.size(), Clip().size());
  for (bool custom_mode : {true, false}) {
    VP8DecoderImpl decoder(custom_mode);
    Pictures pictures;
    const VideoCodec settings = Vp8Settings();
    ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
    decoder.RegisterDecodeCompleteCallback(&pictures);
    decoder.SetUid(9);
    for (size_t i = 0; i < Clip().size(); ++i) ASSERT_EQ(DecodeUnit(&decoder, i), 0) << i;
    ASSERT_EQ(pictures.md5s.size(), Clip().size());
    for (size_t i = 0; i < Clip().size(); ++i) {
      EXPECT_EQ(pictures.md5s[i], reference[i].md5) << "frame " << i;
      EXPECT_EQ(pictures.timestamps[i], i * 3000u);
      EXPECT_EQ(pictures.kinds[i], Clip()[i].key ? 2 : 1) << "frame " << i;
      EXPECT_EQ(pictures.uids[i], 9u);
    }
    EXPECT_TRUE(Clip()[0].key && Clip()[30].key);
  }
}

TEST(VP8DecoderImpl, ACopyContinuesTheStreamBitForBit) {
  const std::vector<test::DecodedPicture> reference = test::DecodeVp8All(Clip());
  VP8DecoderImpl decoder;
  Pictures before;
  const VideoCodec settings = Vp8Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&before);
  // Nothing decoded yet: nothing to copy.
  EXPECT_EQ(decoder.Copy(), nullptr);
  const size_t split = 17;
  for (size_t i = 0; i < split; ++i) ASSERT_EQ(DecodeUnit(&decoder, i), 0);

  std::unique_ptr<VideoDecoder> copy(decoder.Copy());
  ASSERT_NE(copy, nullptr);
  Pictures after;
  copy->RegisterDecodeCompleteCallback(&after);
  for (size_t i = split; i < Clip().size(); ++i) ASSERT_EQ(DecodeUnit(copy.get(), i), 0) << i;
  ASSERT_EQ(after.md5s.size(), Clip().size() - split);
  for (size_t i = split; i < Clip().size(); ++i) {
    EXPECT_EQ(after.md5s[i - split], reference[i].md5) << "frame " << i;
  }
  // The original goes on by itself as well.
  ASSERT_EQ(DecodeUnit(&decoder, split), 0);
  EXPECT_EQ(before.md5s.back(), reference[split].md5);
}

TEST(VP8DecoderImpl, ThirtyFramesAfterALossAKeyFrameIsAskedFor) {
  test::Vp8Config config;
  config.width = 160;
  config.height = 96;
  config.keyint = 200;  // one key frame only
  const std::vector<test::Vp8Unit> units = test::EncodeVp8Clip(config, 72);
  VP8DecoderImpl decoder;
  Pictures pictures;
  const VideoCodec settings = Vp8Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  auto decode = [&](size_t i, bool complete) {
    return decoder.Decode(Image(units[i], static_cast<uint32_t>(i), complete), false, nullptr,
                          nullptr, 0);
  };
  ASSERT_EQ(decode(0, true), 0);
  // Frame 1 arrives incomplete (its bytes happen to be whole, so libvpx decodes it).
  ASSERT_EQ(decode(1, false), 0);
  for (size_t i = 2; i <= 31; ++i) EXPECT_EQ(decode(i, true), 0) << i;
  // The 31st delta frame after the incomplete one: its picture is not passed on.
  EXPECT_EQ(decode(32, true), -1);
  EXPECT_EQ(pictures.md5s.size(), 32u);
  // The count starts again: 30 more pass, the 31st asks again.
  for (size_t i = 33; i <= 62; ++i) EXPECT_EQ(decode(i, true), 0) << i;
  EXPECT_EQ(decode(63, true), -1);
}

TEST(VP8DecoderImpl, ACompleteKeyFrameEndsTheCount) {
  VP8DecoderImpl decoder;
  Pictures pictures;
  const VideoCodec settings = Vp8Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  for (size_t i = 0; i < 25; ++i) ASSERT_EQ(DecodeUnit(&decoder, i, i != 3), 0) << i;
  // Missing frames before frame 25 count as a loss too; the key frame at 30 ends it all.
  EXPECT_EQ(decoder.Decode(Image(Clip()[25], 25 * 3000u), true, nullptr, nullptr, 0), 0);
  for (size_t i = 26; i < Clip().size(); ++i) EXPECT_EQ(DecodeUnit(&decoder, i), 0) << i;
}

TEST(VP8DecoderImpl, ReportsDecodedPicturesToFeedbackInTheCustomModeOnly) {
  for (bool custom_mode : {true, false}) {
    FeedbackCounter feedback;
    VP8DecoderImpl decoder(custom_mode);
    Pictures pictures;
    const VideoCodec settings = Vp8Settings();
    ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
    decoder.RegisterDecodeCompleteCallback(&pictures);
    decoder.SetUid(9);
    decoder.SetBcManager(&feedback.manager);
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(DecodeUnit(&decoder, i), 0);
    // Frame 0 is a key frame.
    EXPECT_EQ(feedback.messages, custom_mode ? 6 : 0);
  }
}

TEST(VP8DecoderImpl, FeedbackModeReportsReferenceUpdatesByPictureId) {
  VideoCodec settings = Vp8Settings();
  settings.codecSpecific.VP8.feedbackModeEnabled = true;
  VP8DecoderImpl decoder;
  Pictures pictures;
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  for (size_t i = 0; i < 4; ++i) {
    CodecSpecificInfo info;
    info.codecType = kVideoCodecVP8;
    info.codecSpecific.VP8.pictureId = static_cast<int16_t>(100 + i);
    ASSERT_EQ(decoder.Decode(Image(Clip()[i], static_cast<uint32_t>(i)), false, nullptr, &info,
                             0),
              0);
  }
  EXPECT_EQ(pictures.picture_ids, (std::vector<uint64_t>{100, 101, 102, 103}));
  // The key frame refreshes the golden and alt-ref references.
  ASSERT_FALSE(pictures.references.empty());
  EXPECT_EQ(pictures.references.front(), 100u);
  // An incomplete key frame is no use for the feedback mode.
  EXPECT_EQ(decoder.Decode(Image(Clip()[0], 9, false), false, nullptr, nullptr, 0), -1);
}

// A picture libvpx decodes damaged (a delta frame cut short): the feedback mode reports it as
// received by its picture id and asks for a slice-loss indication; without the feedback mode
// it is a lost reference.
TEST(VP8DecoderImpl, DamagedPictureAsksForASliceLossIndicationInTheFeedbackMode) {
  for (bool feedbackMode : {true, false}) {
    VideoCodec settings = Vp8Settings();
    settings.codecSpecific.VP8.feedbackModeEnabled = feedbackMode;
    VP8DecoderImpl decoder;
    Pictures pictures;
    ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
    decoder.RegisterDecodeCompleteCallback(&pictures);
    CodecSpecificInfo info;
    info.codecType = kVideoCodecVP8;
    for (size_t i = 0; i < 3; ++i) {
      info.codecSpecific.VP8.pictureId = static_cast<int16_t>(i);
      ASSERT_EQ(decoder.Decode(Image(Clip()[i], static_cast<uint32_t>(i)), false, nullptr, &info,
                               0),
                0);
    }
    test::Vp8Unit cut = Clip()[3];
    cut.bytes.resize(cut.bytes.size() / 2);
    info.codecSpecific.VP8.pictureId = 3;
    EXPECT_EQ(decoder.Decode(Image(cut, 3), false, nullptr, &info, 0), feedbackMode ? 2 : -1)
        << "feedback mode " << feedbackMode;
    EXPECT_EQ(pictures.md5s.size(), 3u) << "the damaged picture is not shown";
    if (feedbackMode) {
      EXPECT_EQ(pictures.picture_ids, (std::vector<uint64_t>{0, 1, 2, 3}));
    }
  }
}

TEST(VP8DecoderImpl, Codes) {
  const VideoCodec settings = Vp8Settings();
  Pictures pictures;
  {
    VP8DecoderImpl decoder;
    EXPECT_EQ(DecodeUnit(&decoder, 0), -7);  // before InitDecode
    EXPECT_EQ(decoder.Reset(), -7);
    EXPECT_EQ(decoder.InitDecode(nullptr, 1), -4);
    ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
    EXPECT_EQ(DecodeUnit(&decoder, 0), -7);  // without a callback
    decoder.RegisterDecodeCompleteCallback(&pictures);
    EncodedImage null_buffer = Image(Clip()[0], 0);
    null_buffer._buffer = nullptr;
    EXPECT_EQ(decoder.Decode(null_buffer, false, nullptr, nullptr, 0), -4);
    EXPECT_EQ(DecodeUnit(&decoder, 0), 0);
    // A delta frame cut short: libvpx refuses it.
    test::Vp8Unit cut = Clip()[1];
    cut.bytes.resize(3);
    EXPECT_EQ(decoder.Decode(Image(cut, 1), false, nullptr, nullptr, 0), -1);
    EXPECT_EQ(decoder.Reset(), 0);
    EXPECT_EQ(DecodeUnit(&decoder, 0), 0);
    decoder.Release();
    EXPECT_EQ(DecodeUnit(&decoder, 0), -7);
  }
  {
    // libvpx cannot open the decoder (an encoder interface is no decoder): -3, and Decode
    // then answers -40.
    VP8DecoderImpl decoder(true, vpx_codec_vp8_cx(), nullptr);
    decoder.RegisterDecodeCompleteCallback(&pictures);
    EXPECT_EQ(decoder.InitDecode(&settings, 1), -3);
    EXPECT_EQ(DecodeUnit(&decoder, 0), -40);
    EXPECT_EQ(decoder.Reset(), 0);  // tries again, and fails again
    EXPECT_EQ(DecodeUnit(&decoder, 0), -40);
  }
}

TEST(VP8DecoderImpl, UndecodableFramesAreCountedAndLoggedOncePerBurst) {
  const VideoCodec settings = Vp8Settings();
  Pictures pictures;
  test::TraceLines traces;
  VP8DecoderImpl decoder;
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  ASSERT_EQ(DecodeUnit(&decoder, 0), 0);
  test::Vp8Unit cut = Clip()[1];
  cut.bytes.resize(3);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(decoder.Decode(Image(cut, 3000u * (i + 1)), false, nullptr, nullptr, 0), -1);
  }
  EXPECT_EQ(decoder.FailedFrames(), 200u);
  EXPECT_EQ(traces.Count("Decoder: failed to decode one frame"), 1);
}

TEST(VP8DecoderImpl, KeyFrameAboveThePictureLimitIsRefusedBeforeLibvpxSizesItsBuffers) {
  const std::vector<test::DecodedPicture> reference = test::DecodeVp8All(Clip());
  VP8DecoderImpl decoder;
  Pictures pictures;
  const VideoCodec settings = Vp8Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(DecodeUnit(&decoder, i), 0) << i;
  // Ten bytes naming 16383x16383, and the clip's key frame renamed so: libvpx would size its
  // frame buffers for them (hundreds of MB) before it finds the data short.
  test::Vp8Unit forged;
  forged.key = true;
  forged.bytes = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0xFF, 0x3F};
  test::Vp8Unit renamed = Clip()[0];
  renamed.bytes[6] = 0x01;  // 4097 wide
  renamed.bytes[7] = 0x10;
  MarkPeakMemory();
  const long resident_kb = StatusKb("VmRSS");
  EXPECT_EQ(decoder.Decode(Image(forged, 99), false, nullptr, nullptr, 0), -1);
  EXPECT_EQ(decoder.Decode(Image(renamed, 99), false, nullptr, nullptr, 0), -1);
  EXPECT_LT(StatusKb("VmHWM") - resident_kb, 64 * 1024) << "libvpx sized its buffers for them";
  EXPECT_EQ(decoder.RefusedKeyFrames(), 2u);
  // The stream goes on where it was.
  for (size_t i = 5; i < 10; ++i) ASSERT_EQ(DecodeUnit(&decoder, i), 0) << i;
  ASSERT_EQ(pictures.md5s.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(pictures.md5s[i], reference[i].md5) << "frame " << i;
}

// A clip whose quality drops sharply after its first pictures (fixed quantisers 4, then 40):
// the case in which multi-frame quality enhancement blends the poorer pictures with the last
// good one.
std::vector<test::Vp8Unit> QualityDropClip(int width, int height, int good, int count) {
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 30;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.rc_min_quantizer = cfg.rc_max_quantizer = 4;
  vpx_codec_ctx_t codec;
  EXPECT_EQ(vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
  vpx_image_t image;
  EXPECT_NE(vpx_img_alloc(&image, VPX_IMG_FMT_I420, width, height, 16), nullptr);
  std::vector<test::Vp8Unit> units;
  uint32_t noise = 1;
  for (int index = 0; index < count; ++index) {
    if (index == good) {
      cfg.rc_min_quantizer = cfg.rc_max_quantizer = 40;
      EXPECT_EQ(vpx_codec_enc_config_set(&codec, &cfg), VPX_CODEC_OK);
    }
    // A textured picture with a slowly moving ramp and a little fresh noise in each.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        noise = noise * 1103515245u + 12345u;
        const int value = ((x / 8 + y / 8) % 2) * 100 + 60 + (x * x + y * 3) % 37 +
                          (x + index) % 23 + static_cast<int>((noise >> 16) % 7);
        image.planes[0][y * image.stride[0] + x] = static_cast<uint8_t>(std::min(value, 255));
      }
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
          image.planes[plane][y * image.stride[plane] + x] =
              static_cast<uint8_t>(128 + (x + y) % 16);
        }
      }
    }
    EXPECT_EQ(vpx_codec_encode(&codec, &image, index, 1, index == 0 ? VPX_EFLAG_FORCE_KF : 0,
                               VPX_DL_REALTIME),
              VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      test::Vp8Unit unit;
      const uint8_t* data = static_cast<const uint8_t*>(packet->data.frame.buf);
      unit.bytes.assign(data, data + packet->data.frame.sz);
      unit.key = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
      units.push_back(std::move(unit));
    }
  }
  vpx_img_free(&image);
  vpx_codec_destroy(&codec);
  return units;
}

// libvpx's own decode of units with post-processing flags at level 3: one MD5 per picture.
std::vector<std::string> PostProcessedMd5s(const std::vector<test::Vp8Unit>& units, int flags) {
  vpx_codec_ctx_t decoder;
  vpx_codec_dec_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.threads = 1;
  EXPECT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), &cfg, VPX_CODEC_USE_POSTPROC),
            VPX_CODEC_OK);
  vp8_postproc_cfg_t postproc = {flags, 3, 0};
  vpx_codec_control(&decoder, VP8_SET_POSTPROC, &postproc);
  std::vector<std::string> md5s;
  for (const test::Vp8Unit& unit : units) {
    EXPECT_EQ(vpx_codec_decode(&decoder, unit.bytes.data(),
                               static_cast<unsigned>(unit.bytes.size()), nullptr,
                               VPX_DL_REALTIME),
              VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter)) {
      md5s.push_back(test::I420Md5(static_cast<int>(image->d_w), static_cast<int>(image->d_h),
                                   image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                                   image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                                   image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V]));
    }
  }
  vpx_codec_destroy(&decoder);
  return md5s;
}

// Post-processing asked for by the stream: deblocking, de-macroblocking and multi-frame
// quality enhancement at level 3, so a sharp drop in quality does not show as a pop.
TEST(VP8DecoderImpl, PostProcessingAskedForEnhancesAcrossAQualityDrop) {
  const std::vector<test::Vp8Unit> units = QualityDropClip(320, 192, 12, 20);
  ASSERT_EQ(units.size(), 20u);
  const std::vector<std::string> enhanced =
      PostProcessedMd5s(units, VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE);
  const std::vector<std::string> plain = PostProcessedMd5s(units, VP8_DEBLOCK | VP8_DEMACROBLOCK);
  ASSERT_NE(enhanced, plain) << "the clip must exercise the enhancement";

  VideoCodec settings = Vp8Settings();
  settings.width = 320;
  settings.height = 192;
  VP8DecoderImpl decoder;
  Pictures pictures;
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  CodecSpecificInfo info;
  info.codecType = kVideoCodecVP8;
  info.codecSpecific.VP8.postProcessing = 1;
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(decoder.Decode(Image(units[i], static_cast<uint32_t>(i)), false, nullptr, &info, 0),
              0)
        << i;
  }
  EXPECT_EQ(pictures.md5s, enhanced);
}

}  // namespace
}  // namespace TavroRTC
