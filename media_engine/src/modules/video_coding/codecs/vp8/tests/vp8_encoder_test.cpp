// The VP8 encoder over libvpx: temporal layers checked frame by frame in libvpx's decoder,
// layer rates, the second stream, the intra target, the file source, reference picture
// selection from RPSI and SLI, and images larger than a raw picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>
#include <vpx/vp8.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "chat_engine/video_statistics.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

struct EncodedVp8 {
  std::vector<uint8_t> bytes;
  bool key;
  int32_t stream;
  uint32_t width, height;
  uint32_t timestamp;
  CodecSpecificInfoVP8 info;
  int flags;  // the encoder's libvpx flags for the frame
  uint32_t number;  // the frame number handed on with the frame
};

class KeepingCallback : public EncodedImageCallback {
 public:
  explicit KeepingCallback(VP8EncoderImpl* encoder) : encoder_(encoder) {}
  int32_t Encoded(EncodedImage& image, const CodecSpecificInfo* info,
                  const RTPFragmentationHeader* fragmentation, uint32_t number,
                  int32_t streamId) override {
    EXPECT_EQ(info->codecType, kVideoCodecVP8);
    uint32_t total = 0;
    for (uint16_t i = 0; i < fragmentation->fragmentationVectorSize; ++i) {
      total += fragmentation->fragmentationLength[i];
    }
    EXPECT_EQ(total, image._length) << "partitions cover the image";
    frames.push_back({std::vector<uint8_t>(image._buffer, image._buffer + image._length),
                      image._frameType == kKeyFrame, streamId, image._encodedWidth,
                      image._encodedHeight, image._timeStamp, info->codecSpecific.VP8,
                      encoder_->LastEncodeFlags(), number});
    return 0;
  }
  std::vector<EncodedVp8> frames;

 private:
  VP8EncoderImpl* encoder_;
};

// libvpx's decoder with the reference queries.
class Vp8Reader {
 public:
  Vp8Reader() { EXPECT_EQ(vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK); }
  ~Vp8Reader() { vpx_codec_destroy(&ctx_); }
  // The decoded picture (null on failure), with the references it updated and used.
  const vpx_image_t* Decode(const std::vector<uint8_t>& bytes, int* updates, int* used) {
    if (vpx_codec_decode(&ctx_, bytes.data(), static_cast<unsigned int>(bytes.size()), nullptr,
                         0) != VPX_CODEC_OK) {
      return nullptr;
    }
    vpx_codec_control(&ctx_, VP8D_GET_LAST_REF_UPDATES, updates);
    vpx_codec_control(&ctx_, VP8D_GET_LAST_REF_USED, used);
    vpx_codec_iter_t iter = nullptr;
    return vpx_codec_get_frame(&ctx_, &iter);
  }

 private:
  vpx_codec_ctx_t ctx_;
};

VideoCodec Vp8Settings(uint16_t width, uint16_t height, uint32_t kbps, int layers) {
  VideoCodec codec;
  codec.codecType = kVideoCodecVP8;
  strcpy(codec.payloadName, "VP8");
  codec.payloadType = 100;
  codec.width = width;
  codec.height = height;
  codec.startBitrate = kbps;
  codec.maxBitrate = kbps;
  codec.maxFramerate = 30;
  codec.maxQp = 56;
  codec.codecSpecific.VP8.resilience = 1;
  codec.codecSpecific.VP8.numberOfTemporalLayers = static_cast<uint8_t>(layers);
  codec.codecSpecific.VP8.keyFrameInterval = 10;
  return codec;
}

void FillVp8TestFrame(I420VideoFrame* frame, int index, int width, int height) {
  frame->CreateEmptyFrame(width, height, width, width / 2, width / 2);
  test::FillSyntheticPicture(index, width, height, frame->buffer(kYPlane), width,
                             frame->buffer(kUPlane), width / 2, frame->buffer(kVPlane), width / 2);
  frame->set_timestamp(static_cast<uint32_t>(1000 + index * 3000));
  frame->set_render_time_ms(1000 + index * 34);  // a little slower than 30 fps: never thinned
}

// Starts the encoder at 320x240 and 800 kbit/s with the feedback asking for two streams.
void StartTwoStreams(VP8EncoderImpl* encoder) {
  VideoCodec codec = Vp8Settings(320, 240, 800, 1);
  ASSERT_EQ(encoder->InitEncode(&codec, 1, 1200), 0);
  FeedbackInfo info = {};
  info.targetBitrateKbps = 800;
  info.streamCount = 2;
  encoder->SetFeedbackInfo(info);
}

double LumaPsnr(const I420VideoFrame& source, const vpx_image_t* decoded) {
  double sse = 0;
  for (int y = 0; y < source.height(); ++y) {
    for (int x = 0; x < source.width(); ++x) {
      const double d = source.buffer(kYPlane)[y * source.stride(kYPlane) + x] -
                       decoded->planes[VPX_PLANE_Y][y * decoded->stride[VPX_PLANE_Y] + x];
      sse += d * d;
    }
  }
  const double mse = sse / (source.width() * source.height());
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// References a frame updates given its flags (a key frame updates all).
int ExpectedUpdates(const EncodedVp8& frame) {
  if (frame.key) return VP8_LAST_FRAME | VP8_GOLD_FRAME | VP8_ALTR_FRAME;
  int updates = 0;
  if (!(frame.flags & VP8_EFLAG_NO_UPD_LAST)) updates |= VP8_LAST_FRAME;
  if (!(frame.flags & VP8_EFLAG_NO_UPD_GF) || (frame.flags & VP8_EFLAG_FORCE_GF)) updates |= VP8_GOLD_FRAME;
  if (!(frame.flags & VP8_EFLAG_NO_UPD_ARF) || (frame.flags & VP8_EFLAG_FORCE_ARF)) updates |= VP8_ALTR_FRAME;
  return updates;
}

TEST(VP8EncoderImpl, TemporalLayersFollowTheirTablesAndDecodeWell) {
  const std::vector<std::vector<int>> kPatterns = {
      {12}, {11, 9, 8, 10, 8, 10, 8, 5}, {11, 7, 9, 5, 8, 5, 10, 5}};
  const std::vector<std::vector<int>> kIds = {{}, {0, 1}, {0, 2, 1, 2}};
  for (int layers = 1; layers <= 3; ++layers) {
    SCOPED_TRACE(layers);
    VP8EncoderImpl encoder(true);
    KeepingCallback callback(&encoder);
    encoder.RegisterEncodeCompleteCallback(&callback);
    VideoCodec codec = Vp8Settings(320, 240, 1500, layers);
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    Vp8Reader reader;
    I420VideoFrame frame;
    const std::vector<VideoFrameType> delta(1, kDeltaFrame);
    double minPsnr = 99;
    const std::vector<int>& pattern = kPatterns[layers - 1];
    std::vector<int> codes;
    for (int i = 0; i < 300; ++i) {
      FillVp8TestFrame(&frame, i, 320, 240);
      ASSERT_EQ(encoder.Encode(frame, nullptr, &delta), 0);
      ASSERT_EQ(callback.frames.size(), static_cast<size_t>(i + 1)) << "one image per frame";
      const EncodedVp8& out = callback.frames.back();
      int updates = -1, used = -1;
      const vpx_image_t* picture = reader.Decode(out.bytes, &updates, &used);
      ASSERT_NE(picture, nullptr) << i;
      minPsnr = std::min(minPsnr, LumaPsnr(frame, picture));
      EXPECT_EQ(updates, ExpectedUpdates(out)) << "frame " << i;
      int code = -1;
      for (int c = 0; c <= 12; ++c) {
        if (DefaultTemporalLayers::FlagsOfUpdateCode(c) == out.flags) code = c;
      }
      codes.push_back(code);
    }
    // The flags walk the pattern table from some start, and the temporal ids the layer table
    // at the same positions (the start is random).
    bool matched = false;
    for (size_t start = 0; start < pattern.size() && !matched; ++start) {
      bool all = true;
      for (size_t i = 0; i < codes.size() && all; ++i) {
        const size_t position = (start + i) % pattern.size();
        all = codes[i] == pattern[position];
        const EncodedVp8& out = callback.frames[i];
        if (layers == 1) {
          all = all && out.info.temporalIdx == 0xFF && out.info.tl0PicIdx == -1;
        } else if (!out.key) {
          const std::vector<int>& ids = kIds[layers - 1];
          all = all && out.info.temporalIdx == ids[position % ids.size()];
        }
      }
      matched = all;
    }
    EXPECT_TRUE(matched) << "codes and temporal ids follow the tables";
    // Real-time encoding trades quality for speed as the machine gets busy (29 dB seen on a
    // loaded machine, 35 dB and more on an idle one); a picture that does not decode to the
    // frame handed in is far below this.
    EXPECT_GT(minPsnr, 25.0);
  }
}

TEST(VP8EncoderImpl, LayerRatesIntraTargetAndSettingsRefused) {
  VP8EncoderImpl encoder(true);
  VideoCodec two = Vp8Settings(320, 240, 500, 2);
  ASSERT_EQ(encoder.InitEncode(&two, 1, 1200), 0);
  EXPECT_EQ(encoder.Config(0).ts_number_layers, 2u);
  EXPECT_EQ(encoder.Config(0).ts_target_bitrate[0], 300u);
  EXPECT_EQ(encoder.Config(0).ts_target_bitrate[1], 500u);

  struct Case {
    uint8_t fps;
    int32_t target;
  };
  for (const Case& c : {Case{5, 300}, Case{10, 300}, Case{15, 450}, Case{30, 900}}) {
    VideoCodec codec = Vp8Settings(320, 240, 500, 1);
    codec.maxFramerate = c.fps;
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    EXPECT_EQ(encoder.MaxIntraTarget(), c.target) << int(c.fps);
  }

  VideoCodec bad = Vp8Settings(320, 240, 500, 1);
  bad.maxFramerate = 0;
  EXPECT_EQ(encoder.InitEncode(&bad, 1, 1200), -4);
  bad = Vp8Settings(320, 240, 500, 1);
  bad.startBitrate = 600;
  EXPECT_EQ(encoder.InitEncode(&bad, 1, 1200), -4);
  bad = Vp8Settings(320, 240, 500, 1);
  bad.codecSpecific.VP8.resilience = 2;
  EXPECT_EQ(encoder.InitEncode(&bad, 1, 1200), -4);
  EXPECT_EQ(encoder.InitEncode(nullptr, 1, 1200), -4);
  EXPECT_EQ(encoder.InitEncode(&two, 0, 1200), -4);
  I420VideoFrame frame;
  FillVp8TestFrame(&frame, 0, 320, 240);
  EXPECT_EQ(encoder.Encode(frame, nullptr, nullptr), -7) << "no callback";
  // A refused InitEncode leaves the running encoder; the answer is the rate now configured,
  // at most the maximum bitrate (500).
  for (const uint32_t asked : {100u, 900u}) {
    const int32_t answer = encoder.SetTargetBitrate(asked);
    EXPECT_EQ(answer, static_cast<int32_t>(std::min(asked, 500u))) << asked;
    EXPECT_EQ(static_cast<int32_t>(encoder.Config(0).rc_target_bitrate), answer) << asked;
  }
  EXPECT_EQ(encoder.Release(), 0);
  EXPECT_EQ(encoder.SetTargetBitrate(100), -7);
}

// The settings' key-frame interval is in seconds: at 5 frames a second an interval of 1 keeps
// key frames at most 5 frames apart; below 1 only the first frame is a key frame.
TEST(VP8EncoderImpl, KeyFrameIntervalCountsSecondsOfFrames) {
  for (const int interval : {1, 0}) {
    SCOPED_TRACE(interval);
    VP8EncoderImpl encoder(false);
    KeepingCallback callback(&encoder);
    encoder.RegisterEncodeCompleteCallback(&callback);
    VideoCodec codec = Vp8Settings(320, 240, 800, 1);
    codec.codecSpecific.VP8.keyFrameInterval = interval;
    codec.maxFramerate = 5;
    const int distance = interval * codec.maxFramerate;
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    I420VideoFrame frame;
    const std::vector<VideoFrameType> delta(1, kDeltaFrame);
    for (int i = 0; i < 16; ++i) {
      FillVp8TestFrame(&frame, i, 320, 240);
      ASSERT_EQ(encoder.Encode(frame, nullptr, &delta), 0);
    }
    ASSERT_EQ(callback.frames.size(), 16u);
    std::vector<int> keys;
    for (int i = 0; i < 16; ++i) {
      if (callback.frames[i].key) keys.push_back(i);
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0);
    if (interval == 0) {
      EXPECT_EQ(keys.size(), 1u);
    } else {
      EXPECT_GE(keys.size(), 3u);
      for (size_t k = 1; k < keys.size(); ++k) {
        EXPECT_LE(keys[k] - keys[k - 1], distance);
        EXPECT_GT(keys[k] - keys[k - 1], interval) << "the interval read as frames";
      }
      EXPECT_LE(15 - keys.back(), distance - 1);
    }
  }
}

// Both streams are counted in the video statistics, each under its own row.
TEST(VP8EncoderImpl, SecondStreamDecodesAtHalfSize) {
  tavro::media::VideoStatistics::printReport();  // switches the statistics on, counters at 0
  VP8EncoderImpl encoder(true);
  KeepingCallback callback(&encoder);
  encoder.RegisterEncodeCompleteCallback(&callback);
  ASSERT_NO_FATAL_FAILURE(StartTwoStreams(&encoder));
  EXPECT_EQ(encoder.Config(0).rc_target_bitrate, 680u) << "0.85 of the target with two streams";
  I420VideoFrame frame;
  for (int i = 0; i < 10; ++i) {
    FillVp8TestFrame(&frame, i, 320, 240);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  }
  Vp8Reader reader;
  int small = 0;
  for (const EncodedVp8& out : callback.frames) {
    if (out.stream != 1) continue;
    int updates, used;
    const vpx_image_t* picture = reader.Decode(out.bytes, &updates, &used);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->d_w, 160u);
    EXPECT_EQ(picture->d_h, 120u);
    ++small;
  }
  EXPECT_EQ(small, 10);
  const size_t master = callback.frames.size() - static_cast<size_t>(small);
  EXPECT_GT(master, 0u);
  const std::string report = tavro::media::VideoStatistics::printReport();
  EXPECT_NE(report.find("encOutFrmsMaster=" + std::to_string(master) + " encOutFrmsSmall=10 "), std::string::npos)
      << report;
}

// With temporal layers the small stream follows every frame in the standard codec mode and
// only the base layer's frames in the custom codec mode.
TEST(VP8EncoderImpl, SecondStreamWithLayersFollowsTheMode) {
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    VP8EncoderImpl encoder(custom);
    KeepingCallback callback(&encoder);
    encoder.RegisterEncodeCompleteCallback(&callback);
    VideoCodec codec = Vp8Settings(320, 240, 800, 2);
    codec.maxFramerate = 15;  // the custom mode's limiter keeps every frame handed in below
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    FeedbackInfo info = {};
    info.targetBitrateKbps = 800;
    info.streamCount = 2;
    encoder.SetFeedbackInfo(info);
    I420VideoFrame frame;
    const std::vector<VideoFrameType> delta(1, kDeltaFrame);
    for (int i = 0; i < 12; ++i) {
      FillVp8TestFrame(&frame, i, 320, 240);
      frame.set_render_time_ms(1000 + i * 100);
      ASSERT_EQ(encoder.Encode(frame, nullptr, &delta), 0);
    }
    int master = 0, small = 0, smallOffBase = 0;
    for (const EncodedVp8& out : callback.frames) {
      if (out.stream == 0) {
        ++master;
      } else {
        ++small;
        if (out.info.temporalIdx != 0 && !out.key) ++smallOffBase;
      }
    }
    ASSERT_EQ(master, 12);
    if (custom) {
      EXPECT_EQ(small, 6);
      EXPECT_EQ(smallOffBase, 0);
    } else {
      EXPECT_EQ(small, 12);
    }
  }
}

// The statistics since the last read: frames, encode times and the average encoded size of
// the main stream, then all back to 0; refused before InitEncode.
TEST(VP8EncoderImpl, StatisticsReportTheAverageFrameSizeThenRestart) {
  VP8EncoderImpl encoder(false);
  VideoEncoderStatistics statistics;
  EXPECT_EQ(encoder.GetEncoderStatistics(&statistics), -1);
  VideoCodec codec = Vp8Settings(320, 240, 400, 1);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  KeepingCallback callback(&encoder);
  ASSERT_EQ(encoder.RegisterEncodeCompleteCallback(&callback), 0);
  I420VideoFrame frame;
  for (int i = 0; i < 6; ++i) {
    FillVp8TestFrame(&frame, i, 320, 240);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  }
  uint64_t bytes = 0;
  uint32_t frames = 0;
  for (const EncodedVp8& f : callback.frames) {
    if (f.stream != 0) continue;
    bytes += f.bytes.size();
    ++frames;
  }
  ASSERT_GT(frames, 0u);
  ASSERT_EQ(encoder.GetEncoderStatistics(&statistics), 0);
  EXPECT_EQ(statistics.framesEncoded, frames);
  EXPECT_EQ(statistics.averageFrameBytes, static_cast<uint32_t>(bytes / frames));
  EXPECT_GE(statistics.maxEncodeTimeMs, 0);
  EXPECT_LE(statistics.maxEncodeTimeMs, statistics.totalEncodeTimeMs);

  VideoEncoderStatistics again;
  again.averageFrameBytes = 77;
  ASSERT_EQ(encoder.GetEncoderStatistics(&again), 0);
  EXPECT_EQ(again.framesEncoded, 0u);
  EXPECT_EQ(again.averageFrameBytes, 0u) << "restarted after the read";
}

class CountingResizeListener : public EncoderResizeListener {
 public:
  int32_t ResizeFrame(int32_t, int32_t) override {
    ++calls;
    return 0;
  }
  int calls = 0;
};

TEST(VP8EncoderImpl, FileSourceReplacesTheInputAndRewinds) {
  int w = 0, h = 0;
  EXPECT_TRUE(VP8EncoderImpl::FileSourceSize("/tmp/x/clip_640x360.yuv", &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  EXPECT_FALSE(VP8EncoderImpl::FileSourceSize("clip.yuv", &w, &h));
  EXPECT_FALSE(VP8EncoderImpl::FileSourceSize("clip_640x360", &w, &h));
  // A side beyond 16384, or digits that overflow, would size a huge read per frame.
  for (const char* name : {"clip_99999999999x360.yuv", "clip_640x4294967656.yuv",
                           "clip_16385x360.yuv", "clip_0x360.yuv"}) {
    EXPECT_FALSE(VP8EncoderImpl::FileSourceSize(name, &w, &h)) << name;
  }
  EXPECT_TRUE(VP8EncoderImpl::FileSourceSize("clip_16384x00360.yuv", &w, &h));
  EXPECT_EQ(w, 16384);
  EXPECT_EQ(h, 360);

  // Three file pictures of 640x360; the frames handed in are 320x240 and black.
  char dir[] = "/tmp/vp8_file_source_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/clip_640x360.yuv";
  std::vector<I420VideoFrame> filePictures(3);
  {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 3; ++i) {
      FillVp8TestFrame(&filePictures[i], 40 * i, 640, 360);
      const I420VideoFrame& p = filePictures[i];
      fwrite(p.buffer(kYPlane), 1, 640 * 360, file);
      fwrite(p.buffer(kUPlane), 1, 320 * 180, file);
      fwrite(p.buffer(kVPlane), 1, 320 * 180, file);
    }
    fclose(file);
  }
  VP8EncoderImpl encoder(true);
  KeepingCallback callback(&encoder);
  CountingResizeListener listener;
  encoder.RegisterEncodeCompleteCallback(&callback);
  encoder.SetResizeListener(&listener);
  VideoCodec codec = Vp8Settings(320, 240, 1500, 1);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  ASSERT_EQ(encoder.StartFileSource(path.c_str()), 0);
  I420VideoFrame black;
  black.CreateEmptyFrame(320, 240, 320, 160, 160);
  memset(black.buffer(kYPlane), 16, 320 * 240);
  memset(black.buffer(kUPlane), 128, 160 * 120);
  memset(black.buffer(kVPlane), 128, 160 * 120);
  Vp8Reader reader;
  for (int i = 0; i < 4; ++i) {
    black.set_timestamp(static_cast<uint32_t>(3000 * (i + 1)));
    ASSERT_EQ(encoder.Encode(black, nullptr, nullptr), 0);
    int updates, used;
    const vpx_image_t* picture = reader.Decode(callback.frames.back().bytes, &updates, &used);
    ASSERT_NE(picture, nullptr);
    // The centre columns and top rows of file picture i % 3.
    I420VideoFrame expected;
    expected.CreateEmptyFrame(320, 240, 320, 160, 160);
    const I420VideoFrame& source = filePictures[i % 3];
    for (int y = 0; y < 240; ++y) {
      memcpy(expected.buffer(kYPlane) + y * 320, source.buffer(kYPlane) + y * 640 + 160, 320);
    }
    EXPECT_GT(LumaPsnr(expected, picture), 25.0) << i;  // real-time quality drops on a busy machine
    EXPECT_EQ(listener.calls, i < 3 ? 0 : 1) << "rewound after the third picture";
  }
  encoder.StopFileSource();
  black.set_timestamp(30000);
  ASSERT_EQ(encoder.Encode(black, nullptr, nullptr), 0);
  int updates, used;
  const vpx_image_t* picture = reader.Decode(callback.frames.back().bytes, &updates, &used);
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(LumaPsnr(black, picture), 25.0) << "the frames handed in again";

  // A file narrower than the frames is refused and closed.
  const std::string small = std::string(dir) + "/clip_160x120.yuv";
  FILE* file = fopen(small.c_str(), "wb");
  std::vector<uint8_t> bytes(160 * 120 * 3 / 2, 0);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  ASSERT_EQ(encoder.StartFileSource(small.c_str()), 0);
  EXPECT_EQ(encoder.Encode(black, nullptr, nullptr), -1);
  EXPECT_EQ(encoder.Encode(black, nullptr, nullptr), 0) << "closed: the input is used again";
  unlink(path.c_str());
  unlink(small.c_str());
  rmdir(dir);
}

TEST(VP8EncoderImpl, RpsiThenSliMakesTheNextFrameUseOnlyTheAcknowledgedReference) {
  VP8EncoderImpl encoder(true);
  KeepingCallback callback(&encoder);
  encoder.RegisterEncodeCompleteCallback(&callback);
  VideoCodec codec = Vp8Settings(320, 240, 800, 1);
  codec.codecSpecific.VP8.feedbackModeEnabled = true;
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  encoder.SetChannelParameters(0, 50);
  Vp8Reader reader;
  I420VideoFrame frame;
  CodecSpecificInfo feedback;
  feedback.codecType = kVideoCodecVP8;
  auto encodeAndDecode = [&](int i, int* used) {
    FillVp8TestFrame(&frame, i, 320, 240);
    ASSERT_EQ(encoder.Encode(frame, &feedback, nullptr), 0);
    int updates = 0;
    ASSERT_NE(reader.Decode(callback.frames.back().bytes, &updates, used), nullptr);
  };
  int used = 0;
  encodeAndDecode(0, &used);
  ASSERT_TRUE(callback.frames[0].key);
  const uint64_t keyId = static_cast<uint16_t>(callback.frames[0].info.pictureId);
  for (int i = 1; i < 5; ++i) encodeAndDecode(i, &used);
  // The key frame (the last reference update) is acknowledged, then a picture is lost.
  feedback.codecSpecific.VP8.hasReceivedRPSI = true;
  feedback.codecSpecific.VP8.pictureIdRPSI = keyId;
  encodeAndDecode(5, &used);
  feedback.codecSpecific.VP8.hasReceivedRPSI = false;
  feedback.codecSpecific.VP8.hasReceivedSLI = true;
  encodeAndDecode(6, &used);
  EXPECT_EQ(used, VP8_GOLD_FRAME) << "only the acknowledged golden reference";
  EXPECT_TRUE(callback.frames.back().flags & VP8_EFLAG_NO_REF_LAST);
}

// 30 frames a second into a 15 fps setting: the custom codec mode's limiter keeps about every
// other one (and always a requested key frame); the standard mode encodes them all.
TEST(VP8EncoderImpl, CustomModeLimiterThinsTheInputToTheSettingsRate) {
  for (bool custom : {true, false}) {
    SCOPED_TRACE(custom);
    VP8EncoderImpl encoder(custom);
    KeepingCallback callback(&encoder);
    encoder.RegisterEncodeCompleteCallback(&callback);
    VideoCodec codec = Vp8Settings(320, 240, 500, 1);
    codec.maxFramerate = 15;
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    I420VideoFrame frame;
    const std::vector<VideoFrameType> key(1, kKeyFrame);
    for (int i = 0; i < 90; ++i) {
      FillVp8TestFrame(&frame, i, 320, 240);
      frame.set_render_time_ms(1000 + i * 33);
      ASSERT_EQ(encoder.Encode(frame, nullptr, i == 61 ? &key : nullptr), 0);
    }
    if (custom) {
      EXPECT_GE(callback.frames.size(), 40u);
      EXPECT_LE(callback.frames.size(), 50u);
      EXPECT_EQ(callback.frames.size() + encoder.LimiterDrops(), 90u);
      bool keyAt61 = false;
      for (const EncodedVp8& out : callback.frames) keyAt61 |= out.timestamp == 1000 + 61 * 3000 && out.key;
      EXPECT_TRUE(keyAt61) << "a requested key frame is never held back";
    } else {
      EXPECT_EQ(callback.frames.size(), 90u);
    }
  }
  VP8EncoderImpl wide(true);
  VideoCodec codec = Vp8Settings(640, 360, 500, 1);
  codec.maxFramerate = 61;
  ASSERT_EQ(wide.InitEncode(&codec, 1, 1200), 0);
  EXPECT_EQ(wide.AdaptationFrameRate(), 15.0f) << "61 and more: 15 up to 640 wide";
  codec.width = 1280;
  codec.height = 720;
  ASSERT_EQ(wide.InitEncode(&codec, 1, 1200), 0);
  EXPECT_EQ(wide.AdaptationFrameRate(), 30.0f);
}

// In the custom codec mode the frame number goes into every video FEC packet and receivers
// release frames in its order: each stream numbers its frames one after another, and the
// feedback manager keeps the send time under the same number.
TEST(VP8EncoderImpl, CustomModeFramesCarryConsecutiveNumbersToTheReceiver) {
  VP8EncoderImpl encoder(true);
  KeepingCallback callback(&encoder);
  encoder.RegisterEncodeCompleteCallback(&callback);
  BcManager manager(nullptr, nullptr);
  encoder.SetBcManager(&manager);
  ASSERT_NO_FATAL_FAILURE(StartTwoStreams(&encoder));
  I420VideoFrame frame;
  for (int i = 0; i < 8; ++i) {
    FillVp8TestFrame(&frame, i, 320, 240);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  }

  FecEncoder fec;
  ASSERT_EQ(fec.Init(&manager), 0);
  FecDecoder receiver(7);
  uint32_t expected[2] = {0, 0};
  size_t main_frames = 0;
  std::vector<uint8_t> packet(kFecMaxPacketLength);
  for (const EncodedVp8& out : callback.frames) {
    ASSERT_TRUE(out.stream == 0 || out.stream == 1);
    EXPECT_EQ(out.number, expected[out.stream]++) << "stream " << out.stream;
    if (out.stream != 0) continue;
    ++main_frames;
    EXPECT_NE(manager.SendTimeMs(out.number), 0) << "frame " << out.number;
    int32_t media = 0;
    const int32_t total = fec.EncodeFrame(out.bytes.data(), static_cast<uint32_t>(out.bytes.size()),
                                          out.timestamp, &media, out.number, 0);
    ASSERT_GT(total, 0);
    for (int32_t p = 0; p < total; ++p) {
      const int32_t length = fec.GetPacket(packet.data(), p);
      ASSERT_GT(length, 0);
      receiver.IncomingPacket(packet.data(), length, true);
    }
  }
  EXPECT_EQ(main_frames, 8u);
  EXPECT_GT(expected[1], 0u) << "the second stream was encoded";
  EXPECT_EQ(receiver.QueuedFrames(), main_frames) << "every frame reaches the receiver's queue";
}

TEST(VP8EncoderImpl, ImageLargerThanARawPictureGrowsTheBuffer) {
  // A key frame of a 2x2 picture is longer than the picture's six raw bytes.
  VP8EncoderImpl encoder(true);
  KeepingCallback callback(&encoder);
  encoder.RegisterEncodeCompleteCallback(&callback);
  VideoCodec codec = Vp8Settings(2, 2, 500, 1);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  I420VideoFrame frame;
  FillVp8TestFrame(&frame, 0, 2, 2);
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  ASSERT_EQ(callback.frames.size(), 1u);
  EXPECT_GT(callback.frames[0].bytes.size(), 6u);
  Vp8Reader reader;
  int updates, used;
  const vpx_image_t* picture = reader.Decode(callback.frames[0].bytes, &updates, &used);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->d_w, 2u);
}

}  // namespace
}  // namespace TavroRTC
