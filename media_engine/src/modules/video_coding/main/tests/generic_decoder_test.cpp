// The generic decoder and its decode callback: frame information matched by timestamp,
// feedback reports and timestamp entries of failed decodes, and the whole H.264 road from
// x264 access units through AVDecoder into a frame sink.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/timing.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kUid = 4242;
const int64_t kStartMs = 500000;

struct RenderedPicture {
  uint32_t uid;
  uint32_t timestamp;
  int64_t render_time_ms;
  int frame_kind;
  int stream_index;
  std::string md5;
};

class RenderSink : public VCMReceiveCallback {
 public:
  int32_t RenderFrame(uint32_t uid, I420VideoFrame& picture) override {
    pictures.push_back({uid, picture.timestamp(), picture.render_time_ms(), picture.frame_kind(),
                        picture.stream_index(),
                        test::I420Md5(picture.width(), picture.height(), picture.buffer(kYPlane),
                                      picture.stride(kYPlane), picture.buffer(kUPlane),
                                      picture.stride(kUPlane), picture.buffer(kVPlane),
                                      picture.stride(kVPlane))});
    return answer;
  }
  std::vector<RenderedPicture> pictures;
  int32_t answer = 0;
};

// The feedback manager's reports as the remote sender would get them: in the live profile
// with reports of single frames, every decode result becomes one good/bad message (two for
// a key frame) naming the frame.
class FeedbackLog : public FeedbackSender, public VideoEngineView {
 public:
  struct Report {
    uint32_t frame;
    bool good;
  };

  explicit FeedbackLog(Clock* clock) : manager(this, clock) {
    manager.SetModeParameters(true, 1, 0);
    manager.SetRtpSenderVideo(this);
    manager.AddRemoteUser(kUid, 0);
  }
  int32_t ChannelProfile() const override { return kChannelProfileLiveBroadcasting; }
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override {
    EXPECT_EQ(uid, kUid);
    // 5-byte header, then count, first frame (big-endian) and the status bits.
    if (length < 11 || bytes[2] != kFeedbackGoodBadInfo) return length;
    const int count = bytes[5];
    const uint32_t first = (static_cast<uint32_t>(bytes[6]) << 24) | (bytes[7] << 16) |
                           (bytes[8] << 8) | bytes[9];
    const int last = count - 1;
    reports.push_back({first + last, (bytes[10 + last / 8] & (0x80 >> (last % 8))) != 0});
    return length;
  }

  BcManager manager;
  std::vector<Report> reports;
};

VideoCodec H264Settings() {
  VideoCodec codec;
  codec.codecType = kVideoCodecH264;
  strcpy(codec.payloadName, "H264");
  codec.payloadType = 107;
  return codec;
}

// An encoded frame as the receiver hands it over: its own copy of the unit, the sender's
// frame identifier in the H.264 codec specifics, a render time and a stream id.
std::unique_ptr<VCMEncodedFrame> Frame(const Bytes& unit, uint32_t timestamp, int32_t frameNumber,
                                       int64_t renderTimeMs, bool key) {
  EncodedImage image(const_cast<uint8_t*>(unit.data()), static_cast<uint32_t>(unit.size()),
                     static_cast<uint32_t>(unit.size()));
  image._timeStamp = timestamp;
  image._completeFrame = true;
  image._frameType = key ? kKeyFrame : kDeltaFrame;
  std::unique_ptr<VCMEncodedFrame> frame(new VCMEncodedFrame(image));
  RTPVideoHeader header;
  header.codec = kRtpVideoH264;
  header.codecHeader.H264.frameNumber = frameNumber;
  frame->CopyCodecSpecific(&header);
  frame->SetRenderTime(renderTimeMs);
  return frame;
}

// Every reading moves time on by step milliseconds: the decoder's measured decode times.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(int64_t step) : step_(step) {}
  int64_t NowMs() override { return now_ += step_; }
  int64_t NowUs() override { return NowMs() * 1000; }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    seconds = static_cast<uint32_t>(NowMs() / 1000);
    fractions = 0;
  }
  int64_t NowNtpMs() override { return NowMs(); }

 private:
  const int64_t step_;
  int64_t now_ = 0;
};

// The receive road's decode step for one stream: the H.264 decoder behind a generic
// decoder, its decode callback with the timing, the feedback manager and a frame sink.
struct H264Road {
  explicit H264Road(int64_t decodeStepMs)
      : clock(kStartMs * 1000),
        decoder_clock(decodeStepMs),
        timing(&clock),
        callback(&timing, &clock),
        feedback(&clock),
        generic(new AVDecoder(AvcDecoderFunctions{initAvcDecoder, decodeOneAvcFrame,
                                                  releaseAvcDecoder},
                              &decoder_clock),
                kUid) {
    callback.SetUserReceiveCallback(&sink);
    generic.RegisterDecodeCompleteCallback(&callback);
    generic.SetId(kUid);
    generic.SetBcManager(&feedback.manager);
    const VideoCodec settings = H264Settings();
    EXPECT_EQ(generic.InitDecode(&settings, 1), 0);
  }

  // Decodes unit i of a stream at 30 frames per second; the decode started 12 ms ago.
  int32_t DecodeUnit(const test::EncodedUnit& unit, int i) {
    const auto frame = Frame(unit.bytes, Timestamp(i), i + 1, RenderTime(i),
                             unit.type == test::PictureType::kIdr);
    const int32_t result = generic.Decode(*frame, clock.NowMs() - 12);
    clock.AdvanceMs(33);
    return result;
  }
  static uint32_t Timestamp(int i) { return 0xFFFF0000u + static_cast<uint32_t>(i) * 3000u; }
  static int64_t RenderTime(int i) { return kStartMs + 200 + i * 33; }

  ManualClock clock;
  SteppingClock decoder_clock;
  VCMTiming timing;
  VCMDecodedFrameCallback callback;
  FeedbackLog feedback;
  RenderSink sink;
  VCMGenericDecoder generic;
};

std::vector<test::EncodedUnit> Clip(int width, int height, int count) {
  test::X264Config config;
  config.width = width;
  config.height = height;
  config.bitrate_kbps = width * height / 400;
  return test::EncodeClip(config, count);
}

TEST(VCMGenericDecoder, H264PicturesReachTheSinkWithTheirFramesTimingAndFeedback) {
  struct Size {
    int width;
    int height;
  };
  for (const Size& size : {Size{640, 360}, Size{1280, 720}}) {
    SCOPED_TRACE(size.width);
    const std::vector<test::EncodedUnit> units = Clip(size.width, size.height, 35);
    std::vector<Bytes> bytes;
    for (const test::EncodedUnit& u : units) bytes.push_back(u.bytes);
    const std::vector<test::DecodedPicture> reference = test::DecodeAll(bytes);
    ASSERT_EQ(reference.size(), units.size());

    H264Road road(3);
    for (size_t i = 0; i < units.size(); ++i) {
      ASSERT_EQ(road.DecodeUnit(units[i], static_cast<int>(i)), 0) << "unit " << i;
    }
    ASSERT_EQ(road.sink.pictures.size(), units.size());
    size_t key_frames = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const RenderedPicture& p = road.sink.pictures[i];
      EXPECT_EQ(p.uid, kUid);
      EXPECT_EQ(p.timestamp, H264Road::Timestamp(static_cast<int>(i)));
      EXPECT_EQ(p.render_time_ms, H264Road::RenderTime(static_cast<int>(i)));
      EXPECT_EQ(p.frame_kind, units[i].type == test::PictureType::kIdr ? kKeyFrame : kDeltaFrame);
      EXPECT_EQ(p.stream_index, 0);
      EXPECT_EQ(p.md5, reference[i].md5) << "unit " << i;
      if (units[i].type == test::PictureType::kIdr) ++key_frames;
    }
    // One good report per picture naming its frame; a key frame's report goes out twice.
    std::map<uint32_t, int> good;
    for (const FeedbackLog::Report& r : road.feedback.reports) {
      EXPECT_TRUE(r.good) << "frame " << r.frame;
      ++good[r.frame];
    }
    EXPECT_EQ(road.feedback.reports.size(), units.size() + key_frames);
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(good[static_cast<uint32_t>(i + 1)],
                units[i].type == test::PictureType::kIdr ? 2 : 1);
    }
    // Two clock readings 3 ms apart per decode; then nothing since the last call.
    EXPECT_EQ(road.generic.TakeDecodeTimeMs(), static_cast<int32_t>(3 * units.size()));
    EXPECT_EQ(road.generic.TakeDecodeTimeMs(), 0);
    // The timing learnt the 12 ms decodes.
    int32_t decode, maxDecode, current, target, jitter, minPlayout, render;
    road.timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout,
                           &render);
    EXPECT_EQ(decode, 12);
    EXPECT_EQ(maxDecode, 12);
  }
}

TEST(VCMGenericDecoder, ADroppedReferenceGivesNoPicturesUntilTheNextIdr) {
  const std::vector<test::EncodedUnit> units = Clip(640, 360, 40);
  H264Road road(1);
  const int lost = 5;
  for (int i = 0; i < static_cast<int>(units.size()); ++i) {
    if (i == lost) continue;
    const size_t reports_before = road.feedback.reports.size();
    const int32_t result = road.DecodeUnit(units[i], i);
    if (i < lost || i >= 30) {
      EXPECT_EQ(result, 0) << "unit " << i;
      continue;
    }
    EXPECT_EQ(result, -1) << "unit " << i;
    // One bad report naming the frame, and the frame's timestamp entry is gone.
    ASSERT_EQ(road.feedback.reports.size(), reports_before + 1) << "unit " << i;
    EXPECT_EQ(road.feedback.reports.back().frame, static_cast<uint32_t>(i + 1));
    EXPECT_FALSE(road.feedback.reports.back().good);
    EXPECT_EQ(road.callback.Pop(H264Road::Timestamp(i)), -1);
  }
  ASSERT_EQ(road.sink.pictures.size(), static_cast<size_t>(lost + 10));
  EXPECT_EQ(road.sink.pictures[lost].timestamp, H264Road::Timestamp(30));
}

TEST(AVDecoder, ALibavcodecErrorIsReportedWithTheKeyFlagOfTheLastGoodPicture) {
  const std::vector<test::EncodedUnit> units = Clip(640, 360, 2);
  // A P slice naming picture parameter set 511, which cannot exist: libavcodec refuses it.
  const Bytes broken = {0, 0, 0, 1, 0x41, 0xC0, 0x10, 0x00, 0x80};
  ManualClock clock(kStartMs * 1000);
  FeedbackLog feedback(&clock);
  AVDecoder decoder;
  struct Pictures : DecodedImageCallback {
    int32_t Decoded(uint32_t, I420VideoFrame&) override { return 0; }
  } pictures;
  const VideoCodec settings = H264Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&pictures);
  decoder.SetUid(kUid);
  decoder.SetBcManager(&feedback.manager);
  struct Step {
    const Bytes* unit;
    int32_t result;
    size_t messages;  // a key flag sends the report twice
    bool good;
  };
  const Step steps[] = {
      {&units[0].bytes, 0, 2, true},   // the IDR picture
      {&broken, -1, 2, false},         // after the IDR: key flag set
      {&units[1].bytes, 0, 1, true},   // a P picture
      {&broken, -1, 1, false},         // after a P picture: key flag clear
  };
  int32_t frame = 1;
  for (const Step& step : steps) {
    const size_t before = feedback.reports.size();
    const auto encoded = Frame(*step.unit, static_cast<uint32_t>(frame), frame, 0, false);
    EXPECT_EQ(decoder.Decode(encoded->EncodedImage(), false, nullptr, encoded->CodecSpecific(), 0),
              step.result);
    ASSERT_EQ(feedback.reports.size(), before + step.messages) << "frame " << frame;
    for (size_t i = before; i < feedback.reports.size(); ++i) {
      EXPECT_EQ(feedback.reports[i].frame, static_cast<uint32_t>(frame));
      EXPECT_EQ(feedback.reports[i].good, step.good);
    }
    ++frame;
  }
}

// A codec decoder that answers from a script and may give a picture of a chosen timestamp.
class ScriptedDecoder : public VideoDecoder {
 public:
  struct Step {
    int32_t result;
    bool deliver;
  };
  int32_t InitDecode(const VideoCodec*, int32_t) override { return 0; }
  int32_t Decode(const EncodedImage& image, bool, const RTPFragmentationHeader*,
                 const CodecSpecificInfo*, int64_t) override {
    const Step step = steps.empty() ? Step{0, true} : steps.front();
    if (!steps.empty()) steps.erase(steps.begin());
    if (step.deliver) {
      picture.CreateEmptyFrame(16, 16, 16, 8, 8);
      picture.set_timestamp(image._timeStamp);
      callback->Decoded(uid, picture);
    }
    return step.result;
  }
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* c) override {
    callback = c;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t Reset() override { return 0; }
  int32_t SetUid(uint32_t id) override {
    uid = id;
    return 0;
  }
  void SetBcManager(BcManager*) override {}

  std::vector<Step> steps;
  DecodedImageCallback* callback = nullptr;
  uint32_t uid = 0;
  I420VideoFrame picture;
};

struct ScriptedRoad {
  ScriptedRoad()
      : clock(kStartMs * 1000),
        timing(&clock),
        callback(&timing, &clock),
        feedback(&clock),
        decoder(new ScriptedDecoder),
        generic(decoder, kUid) {
    callback.SetUserReceiveCallback(&sink);
    generic.RegisterDecodeCompleteCallback(&callback);
    generic.SetId(kUid);
  }
  int32_t Decode(uint32_t timestamp, int32_t frameNumber) {
    const Bytes unit = {1, 2, 3};
    return generic.Decode(*Frame(unit, timestamp, frameNumber, timestamp + 7, false),
                          clock.NowMs());
  }
  // A picture of timestamp coming back late, outside any decode.
  int32_t LatePicture(uint32_t timestamp) {
    I420VideoFrame picture;
    picture.CreateEmptyFrame(16, 16, 16, 8, 8);
    picture.set_timestamp(timestamp);
    return callback.Decoded(kUid, picture);
  }

  ManualClock clock;
  VCMTiming timing;
  VCMDecodedFrameCallback callback;
  FeedbackLog feedback;
  RenderSink sink;
  ScriptedDecoder* decoder;
  VCMGenericDecoder generic;
};

TEST(VCMGenericDecoder, FailuresAreReportedOnceAndLoseTheirTimestampEntry) {
  struct Case {
    int32_t result;
    bool entry_kept;
  };
  // Negative, 1 (no picture) and 2 (slice-loss request) give no picture; 0 keeps the entry
  // for a picture that may come later.
  const Case cases[] = {{-3, false}, {-1, false}, {1, false}, {2, false}, {0, true}};
  for (const Case& c : cases) {
    ScriptedRoad road;
    road.generic.SetBcManager(&road.feedback.manager);
    road.decoder->steps = {{c.result, false}};
    EXPECT_EQ(road.Decode(9000, 77), c.result);
    EXPECT_EQ(road.LatePicture(9000), c.entry_kept ? 0 : -1) << c.result;
    EXPECT_EQ(road.sink.pictures.size(), c.entry_kept ? 1u : 0u);
    // Successes are the codec decoder's to report; a failure is reported here, once.
    if (c.result == 0) {
      EXPECT_TRUE(road.feedback.reports.empty());
    } else {
      ASSERT_EQ(road.feedback.reports.size(), 1u) << c.result;
      EXPECT_EQ(road.feedback.reports[0].frame, 77u);
      EXPECT_FALSE(road.feedback.reports[0].good);
    }
  }
}

TEST(VCMGenericDecoder, WithoutASinkDecodeTimesAreStillLearnt) {
  ScriptedRoad road;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(road.Decode(3000 * i, 0), 0);
  EXPECT_EQ(road.sink.pictures.size(), 5u);
  road.callback.SetUserReceiveCallback(nullptr);
  EXPECT_EQ(road.callback.UserReceiveCallback(), nullptr);
  // The sixth decode is the first the filter takes: 25 ms between start and picture.
  road.decoder->steps = {{0, false}};
  const Bytes unit = {1, 2, 3};
  road.generic.Decode(*Frame(unit, 15000, 0, 0, false), road.clock.NowMs() - 25);
  EXPECT_EQ(road.LatePicture(15000), 0);
  EXPECT_EQ(road.sink.pictures.size(), 5u);
  int32_t decode, maxDecode, current, target, jitter, minPlayout, render;
  road.timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(maxDecode, 25);
  // A sink error is only traced.
  road.callback.SetUserReceiveCallback(&road.sink);
  road.sink.answer = -5;
  EXPECT_EQ(road.Decode(18000, 0), 0);
  EXPECT_EQ(road.sink.pictures.size(), 6u);
}

TEST(VCMGenericDecoder, ThirtyTwoFramesAreRememberedAtOnce) {
  ScriptedRoad road;
  // 33 frames whose pictures do not come back at once: the 33rd takes the first one's place.
  for (uint32_t i = 0; i < 33; ++i) {
    road.decoder->steps.push_back({0, false});
    EXPECT_EQ(road.Decode(1000 + i, 0), 0);
  }
  EXPECT_EQ(road.LatePicture(1000), -1);
  for (uint32_t i = 1; i < 33; ++i) EXPECT_EQ(road.LatePicture(1000 + i), 0) << i;
  ASSERT_EQ(road.sink.pictures.size(), 32u);
  EXPECT_EQ(road.sink.pictures.back().render_time_ms, 1000 + 32 + 7);
  EXPECT_EQ(road.sink.pictures.front().render_time_ms, 1001 + 7);
}

}  // namespace
}  // namespace TavroRTC
