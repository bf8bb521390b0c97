// The sending half: the sender's rules over a scripted encoder, the codec database's send
// side, the module's encode queue, and H.264 from AddVideoFrame to the transport and the
// recording sink through x264 and back through FFmpeg.
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat_engine/video_statistics.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/codec_database.h"
#include "modules/video_coding/main/source/generic_encoder.h"
#include "modules/video_coding/main/source/video_coding_impl.h"
#include "modules/video_coding/main/tests/video_coding_test_rig.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using test::VcmParameters;

const int32_t kSenderUid = 4242;

// An encoder that records what it is asked and answers as scripted; each Encode emits one
// image of imageBytes to the registered callback (0: none).
class ScriptedEncoder : public VideoEncoder {
 public:
  int32_t InitEncode(const VideoCodec* settings, int32_t, uint32_t) override {
    ++inits;
    width = settings->width;
    height = settings->height;
    return 0;
  }
  int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo*,
                 const std::vector<VideoFrameType>* frameTypes) override {
    requested.push_back(frameTypes != nullptr && !frameTypes->empty() ? (*frameTypes)[0]
                                                                      : kDeltaFrame);
    if (imageBytes > 0 && callback != nullptr) {
      std::vector<uint8_t> bytes(imageBytes, 0x5a);
      EncodedImage image(bytes.data(), imageBytes, imageBytes);
      image._frameType = requested.back();
      image._timeStamp = frame.timestamp();
      image._encodedWidth = width;
      image._encodedHeight = height;
      callback->Encoded(image, nullptr, nullptr, 0, 0);
    }
    return answer;
  }
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* cb) override {
    callback = cb;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t SetChannelParameters(uint32_t, int) override { return 0; }
  int32_t SetTargetBitrate(uint32_t kbps) override {
    lastKbps = kbps;
    return 0;
  }
  int32_t SetFrameRate(uint32_t fps) override {
    lastFps = fps;
    return 0;
  }
  int32_t SetContentType(int32_t) override { return 0; }
  int32_t SetSeiPayload(const uint8_t*, int32_t) override { return 0; }
  void SetFeedbackInfo(const FeedbackInfo& info) override {
    feedbackKbps.push_back(info.targetBitrateKbps);
  }

  int inits = 0;
  uint32_t width = 0, height = 0;
  std::vector<VideoFrameType> requested;
  EncodedImageCallback* callback = nullptr;
  uint32_t imageBytes = 0;
  int32_t answer = 0;
  uint32_t lastKbps = 0, lastFps = 0;
  std::vector<int32_t> feedbackKbps;
};

// Keeps every image the sender hands to the RTP side.
class CollectingTransport : public VCMPacketizationCallback {
 public:
  struct Sent {
    FrameType type;
    uint8_t payloadType;
    uint32_t timestamp;
    std::vector<uint8_t> bytes;
    bool vp8Header;
    int16_t pictureId;
    uint8_t extraByte;
  };
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t,
                   const uint8_t* data, uint32_t size, const RTPFragmentationHeader*,
                   const RTPVideoHeader* header, uint32_t, int32_t streamIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool vp8 = header != nullptr && header->codec == kRtpVideoVp8;
    if (streamIndex == 0) {
      sent_.push_back({frameType,
                       payloadType,
                       timestamp,
                       {data, data + size},
                       vp8,
                       vp8 ? header->codecHeader.VP8.pictureId : kNoPictureId,
                       vp8 ? header->codecHeader.VP8.extraByte : uint8_t{0}});
    }
    return 0;
  }
  std::vector<Sent> Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Keeps every sent unit the sink gets.
class SentFrameSink : public VCMVideoFileCallback {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t* data, int length,
                              VideoFileFrameInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.emplace_back(data, data + length);
    infos_.push_back(info);
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  std::vector<std::vector<uint8_t>> Units() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }
  std::vector<VideoFileFrameInfo> Infos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> units_;
  std::vector<VideoFileFrameInfo> infos_;
};

VideoCodec SenderCodec(VideoCodecType type, uint16_t width, uint16_t height) {
  VideoCodec codec;
  VideoCodingModule::DefaultCodecSettings(type, &codec);
  codec.width = width;
  codec.height = height;
  return codec;
}

void FillSenderFrame(I420VideoFrame* frame, int index, int width, int height) {
  frame->CreateEmptyFrame(width, height, width, width / 2, width / 2);
  test::FillSyntheticPicture(index, width, height, frame->buffer(kYPlane), width,
                             frame->buffer(kUPlane), width / 2, frame->buffer(kVPlane), width / 2);
  frame->set_timestamp(static_cast<uint32_t>(index * 6000));
  frame->set_render_time_ms(1000 + index * 66);
}

// A sender with the scripted encoder registered as the external encoder of H.264's
// payload type.
class VideoSenderRules : public ::testing::Test {
 protected:
  VideoSenderRules() : clock_(1000000), sender_(&parameters_.config(), kSenderUid, &clock_) {
    SetVideoFecFrameMode(true);
    codec_ = SenderCodec(kVideoCodecH264, 320, 240);
    EXPECT_EQ(sender_.RegisterExternalEncoder(&encoder_, codec_.payloadType, false), 0);
    EXPECT_EQ(sender_.RegisterSendCodec(&codec_, 1, 1200), 0);
    sender_.RegisterTransportCallback(&transport_);
    FillSenderFrame(&frame_, 0, 320, 240);
  }
  ~VideoSenderRules() override { SetVideoFecFrameMode(true); }

  int32_t AddFrame() {
    clock_.AdvanceMs(66);
    frame_.set_timestamp(frame_.timestamp() + 6000);
    return sender_.AddVideoFrame(frame_, nullptr, nullptr);
  }

  VcmParameters parameters_;
  ManualClock clock_;
  ScriptedEncoder encoder_;
  CollectingTransport transport_;
  vcm::VideoSender sender_;
  VideoCodec codec_;
  I420VideoFrame frame_;
};

TEST_F(VideoSenderRules, IntraRequestMakesOneKeyFrameAndOnlyStreamsThatExist) {
  ASSERT_EQ(AddFrame(), 0);
  EXPECT_EQ(sender_.IntraFrameRequest(0), 0);
  ASSERT_EQ(AddFrame(), 0);
  ASSERT_EQ(AddFrame(), 0);
  ASSERT_EQ(encoder_.requested.size(), 3u);
  EXPECT_EQ(encoder_.requested[0], kDeltaFrame);
  EXPECT_EQ(encoder_.requested[1], kKeyFrame);
  EXPECT_EQ(encoder_.requested[2], kDeltaFrame);
  EXPECT_EQ(sender_.IntraFrameRequest(1), -1) << "one stream";
  EXPECT_EQ(sender_.IntraFrameRequest(-1), -1);
}

TEST_F(VideoSenderRules, NoOutputAnswerIsSuccessButCountedOnceAndHandedOver) {
  encoder_.answer = -622;
  EXPECT_EQ(AddFrame(), 0);
  encoder_.answer = 0;
  EXPECT_EQ(AddFrame(), 0);
  VCMEncoderRequest request;
  EXPECT_EQ(sender_.PassEncoderRequest(&request), 0);
  EXPECT_EQ(request.nonZeroEncodeResults, 1);
  EXPECT_EQ(sender_.PassEncoderRequest(&request), 0);
  EXPECT_EQ(request.nonZeroEncodeResults, 0);
  EXPECT_EQ(sender_.PassEncoderRequest(nullptr), -1);
  // Another error is returned and the next frame is still requested as it was.
  EXPECT_EQ(sender_.IntraFrameRequest(0), 0);
  encoder_.answer = -1;
  EXPECT_EQ(AddFrame(), -1);
  encoder_.answer = 0;
  EXPECT_EQ(AddFrame(), 0);
  EXPECT_EQ(encoder_.requested.back(), kKeyFrame) << "the failed key frame is asked again";
}

// The video statistics' "EncInFrames" counts the frames handed to the encoder, not those the
// dropper kept back.
TEST_F(VideoSenderRules, FrameDropperSkipsTheEncoderOnlyInTheStandardMode) {
  tavro::media::VideoStatistics::printReport();  // switches the statistics on, counters at 0
  // Units of 100 kB at a 200 kbit/s start rate overflow the dropper's bucket at once.
  encoder_.imageBytes = 100000;
  EXPECT_EQ(sender_.EnableFrameDropper(true), 0);  // ignored: custom codec mode
  for (int i = 0; i < 10; ++i) ASSERT_EQ(AddFrame(), 0);
  EXPECT_EQ(encoder_.requested.size(), 10u) << "nothing dropped in the custom codec mode";

  SetVideoFecFrameMode(false);
  EXPECT_EQ(sender_.EnableFrameDropper(true), 0);
  const size_t before = encoder_.requested.size();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(AddFrame(), 0);
  EXPECT_LT(encoder_.requested.size(), before + 10) << "the dropper kept frames from the encoder";
  EXPECT_GE(encoder_.requested.size(), before + 1);
  const std::string report = tavro::media::VideoStatistics::printReport();
  EXPECT_NE(report.find("encInFrms=" + std::to_string(encoder_.requested.size()) + " "), std::string::npos)
      << report;
}

TEST_F(VideoSenderRules, ProtectionAndControlsWithAndWithoutEncoder) {
  EXPECT_EQ(sender_.SetVideoProtection(kProtectionFEC, false), 0);
  EXPECT_EQ(sender_.MediaOpt()->protection_selector()->SelectedType(), media_optimization::kFec);
  EXPECT_EQ(sender_.SetVideoProtection(kProtectionNackFEC, false), 0);
  EXPECT_EQ(sender_.MediaOpt()->protection_selector()->SelectedType(),
            media_optimization::kNackFec);
  EXPECT_EQ(sender_.SetVideoProtection(kProtectionPeriodicKeyFrames, true), 0);

  EXPECT_EQ(sender_.SetEncoderRates(300499, 12), 0);
  EXPECT_EQ(encoder_.lastKbps, 300u);
  EXPECT_EQ(encoder_.lastFps, 12u);
  uint32_t bitrate = 0, frameRate = 0;
  EXPECT_EQ(sender_.Bitrate(&bitrate), 0);
  EXPECT_EQ(sender_.FrameRate(&frameRate), 0);
  EXPECT_EQ(bitrate, 300499u);
  EXPECT_EQ(frameRate, 12u);
  EXPECT_EQ(sender_.ActiveEncoderType(), kVideoCodecH264);
  FeedbackInfo feedback{};
  feedback.targetBitrateKbps = 450;
  EXPECT_EQ(sender_.SetEncoderFeedbackInfo(feedback), 0);
  EXPECT_EQ(encoder_.feedbackKbps, std::vector<int32_t>{450});

  EXPECT_EQ(sender_.InitializeSender(), 0);
  EXPECT_EQ(sender_.SetEncoderFeedbackInfo(feedback), -7);
  EXPECT_EQ(encoder_.feedbackKbps.size(), 1u);
  EXPECT_EQ(AddFrame(), -7);
  EXPECT_EQ(sender_.SetEncoderRates(1000, 1), -7);
  EXPECT_EQ(sender_.SetMaxFrameRate(10), -7);
  EXPECT_EQ(sender_.StartVideoFile("x"), -7);
  EXPECT_EQ(sender_.ActiveEncoderType(), -7);
  VideoCodec codec;
  EXPECT_EQ(sender_.SendCodec(&codec), -1);
  EXPECT_EQ(sender_.SendCodec(nullptr), -4);
  EXPECT_EQ(sender_.RegisterSendCodec(nullptr, 1, 0), -4);
}

// Muting is asked of a sender with a send codec; without one the caller is at fault.
TEST_F(VideoSenderRules, AutoMutingNeedsASendCodec) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sender_.EnableAutoMuting();
  sender_.DisableAutoMuting();
  EXPECT_FALSE(sender_.VideoSuspended());
  EXPECT_EQ(AddFrame(), 0) << "muting changes nothing here";
  EXPECT_EQ(sender_.InitializeSender(), 0);
  EXPECT_DEATH(sender_.EnableAutoMuting(), "EnableAutoMuting needs a send codec");
}

// The send side of the codec database, over the scripted encoder.
// A network report sets the target and then the channel's loss and round-trip time: the
// second call keeps the target the first one gave the encoder.
TEST_F(VideoSenderRules, ChannelParametersKeepTheTargetBitrate) {
  EXPECT_EQ(sender_.SetEncoderTargetBitrate(300000), 0);
  EXPECT_EQ(encoder_.lastKbps, 300u);
  EXPECT_EQ(sender_.SetChannelParameters(25, 80), 0);
  EXPECT_EQ(encoder_.lastKbps, 300u);
  uint32_t bitrate = 0;
  EXPECT_EQ(sender_.Bitrate(&bitrate), 0);
  EXPECT_EQ(bitrate, 300000u);
}

// A target is cut to whole kbit/s, as the feedback manager gets it, and brings no frame rate.
TEST_F(VideoSenderRules, TargetBitrateReachesTheEncoderInWholeKbit) {
  ASSERT_EQ(sender_.SetEncoderRates(200000, 25), 0);
  EXPECT_EQ(sender_.SetEncoderTargetBitrate(300999), 0);
  EXPECT_EQ(encoder_.lastKbps, 300u);
  uint32_t bitrate = 0, frameRate = 0;
  EXPECT_EQ(sender_.Bitrate(&bitrate), 0);
  EXPECT_EQ(bitrate, 300999u);
  EXPECT_EQ(sender_.FrameRate(&frameRate), 0);
  EXPECT_EQ(frameRate, 25u);
}

// The debug recording holds each encoded input picture as raw I420 rows of the picture's
// width (no stride padding); a recording that cannot be written fails the frame.
TEST_F(VideoSenderRules, DebugRecordingAppendsTheRawPicturesAndAWriteFailureFailsTheFrame) {
  test::TempDir dir;
  EXPECT_EQ(sender_.StartDebugRecording(dir.File("missing/raw.yuv").c_str()), -1);
  ASSERT_EQ(sender_.StartDebugRecording(dir.File("raw.yuv").c_str()), 0);

  // Strides wider than the rows: only the picture's bytes may reach the file.
  const int w = 320, h = 240, cw = w / 2, ch = h / 2;
  frame_.CreateEmptyFrame(w, h, w + 16, cw + 8, cw + 8);
  std::string expected;
  for (int n = 0; n < 2; ++n) {
    for (PlaneType plane : {kYPlane, kUPlane, kVPlane}) {
      const int rows = plane == kYPlane ? h : ch;
      const int bytes = plane == kYPlane ? w : cw;
      uint8_t* data = frame_.buffer(plane);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < frame_.stride(plane); ++x) {
          data[y * frame_.stride(plane) + x] =
              static_cast<uint8_t>(x < bytes ? n * 37 + y * 3 + x + plane : 0xEE);
        }
        expected.append(reinterpret_cast<const char*>(data + y * frame_.stride(plane)), bytes);
      }
    }
    ASSERT_EQ(AddFrame(), 0);
  }
  EXPECT_EQ(sender_.StopDebugRecording(), 0);
  const std::string recorded = test::ReadFile(dir.File("raw.yuv"));
  EXPECT_EQ(recorded.size(), 2u * (w * h + 2 * cw * ch));
  EXPECT_TRUE(recorded == expected) << "the recording is not the two pictures' rows";

  ASSERT_EQ(sender_.StartDebugRecording("/dev/full"), 0);
  EXPECT_EQ(AddFrame(), -1);
  EXPECT_EQ(sender_.StopDebugRecording(), 0);
}

TEST(VCMCodecDataBaseSend, DerivedLimitsRefusalsAndTheChangeTest) {
  VcmParameters parameters;
  ScriptedEncoder encoder;
  VCMEncodedFrameCallback callback;
  VCMCodecDataBase database(&parameters.config(), kSenderUid);
  const uint8_t kPayload = 107;
  database.RegisterExternalEncoder(&encoder, kPayload, false);

  struct Case {
    uint16_t width, height;
    uint32_t maxKbps;
  };
  for (const Case& c : {Case{640, 480, 540}, Case{1280, 720, 900}, Case{320, 200, 360}}) {
    VideoCodec codec = SenderCodec(kVideoCodecH264, c.width, c.height);
    codec.startBitrate = 1000;
    ASSERT_TRUE(database.SetSendCodec(&codec, 1, 0, &callback));
    VideoCodec stored;
    ASSERT_TRUE(database.SendCodec(&stored));
    EXPECT_EQ(stored.maxBitrate, c.maxKbps) << c.width << "x" << c.height;
    EXPECT_EQ(stored.startBitrate, c.maxKbps);
  }

  VideoCodec good = SenderCodec(kVideoCodecH264, 640, 360);
  EXPECT_FALSE(database.SetSendCodec(nullptr, 1, 0, &callback));
  EXPECT_FALSE(database.SetSendCodec(&good, 0, 0, &callback));
  EXPECT_FALSE(database.SetSendCodec(&good, 33, 0, &callback));
  VideoCodec bad = good;
  bad.payloadType = 0;
  EXPECT_FALSE(database.SetSendCodec(&bad, 1, 0, &callback));
  bad = good;
  bad.startBitrate = 1000001;
  EXPECT_FALSE(database.SetSendCodec(&bad, 1, 0, &callback));

  ASSERT_TRUE(database.SetSendCodec(&good, 2, 0, &callback));
  VCMGenericEncoder* first = database.GetEncoder();
  const int inits = encoder.inits;
  VideoCodec onlyRates = good;
  onlyRates.maxFramerate = 30;
  onlyRates.startBitrate = 150;
  ASSERT_TRUE(database.SetSendCodec(&onlyRates, 2, 0, &callback));
  EXPECT_EQ(database.GetEncoder(), first) << "frame rate and start bitrate keep the encoder";
  EXPECT_EQ(encoder.inits, inits);
  VideoCodec stored;
  ASSERT_TRUE(database.SendCodec(&stored));
  EXPECT_EQ(stored.maxFramerate, 30);

  VideoCodec wider = good;
  wider.width = 1280;
  wider.height = 720;
  ASSERT_TRUE(database.SetSendCodec(&wider, 2, 0, &callback));
  EXPECT_EQ(encoder.inits, inits + 1) << "a new size builds a new encoder";
  ASSERT_TRUE(database.SetSendCodec(&wider, 3, 0, &callback));
  EXPECT_EQ(encoder.inits, inits + 2) << "another core count resets";

  bool wasSendCodec = true;
  EXPECT_FALSE(database.DeregisterExternalEncoder(100, &wasSendCodec));
  EXPECT_FALSE(wasSendCodec);
  EXPECT_TRUE(database.DeregisterExternalEncoder(kPayload, &wasSendCodec));
  EXPECT_TRUE(wasSendCodec);
  EXPECT_EQ(database.GetEncoder(), nullptr);
  EXPECT_EQ(database.SendCodecType(), kVideoCodecUnknown);
}

TEST(VideoCodingModuleSend, QueueKeepsTheFiveNewestWhileTheThreadIsStopped) {
  VcmParameters parameters;
  std::unique_ptr<VideoCodingModuleImpl> module(static_cast<VideoCodingModuleImpl*>(
      VideoCodingModule::Create(parameters.config(), kSenderUid)));
  I420VideoFrame frame;
  for (int i = 0; i < 7; ++i) {
    FillSenderFrame(&frame, i, 320, 240);
    EXPECT_EQ(module->AddVideoFrame(frame, nullptr, nullptr), 0);
  }
  EXPECT_EQ(module->QueuedTimestamps(), (std::vector<uint32_t>{12000, 18000, 24000, 30000, 36000}));
  // Registering a send codec restarts the thread and empties the queue.
  VideoCodec codec = SenderCodec(kVideoCodecH264, 320, 240);
  EXPECT_EQ(module->RegisterSendCodec(&codec, 1, 1200), 0);
  EXPECT_EQ(module->QueuedFrames(), 0u);
}

// H.264 through the module's thread: every unit reaches the sink and the transport, key
// frames are marked, an intra request gives the next unit an IDR, and FFmpeg decodes the
// sink's units.
TEST(VideoCodingModuleSend, H264UnitsReachSinkAndTransportAndDecode) {
  VcmParameters parameters;
  SetVideoFecFrameMode(true);
  std::unique_ptr<VideoCodingModule> module(
      VideoCodingModule::Create(parameters.config(), kSenderUid));
  CollectingTransport transport;
  SentFrameSink sink;
  module->RegisterVideoFileCallback(&sink);
  ASSERT_EQ(module->RegisterTransportCallback(&transport), 0);
  VideoCodec codec = SenderCodec(kVideoCodecH264, 640, 360);
  codec.maxFramerate = 15;
  codec.startBitrate = 500;
  codec.maxBitrate = 500;
  ASSERT_EQ(module->RegisterSendCodec(&codec, 2, 1200), 0);
  EXPECT_EQ(module->SendCodecType(), kVideoCodecH264);

  const int kFrames = 30;
  I420VideoFrame frame;
  size_t intraAt = 0;
  for (int i = 0; i < kFrames; ++i) {
    FillSenderFrame(&frame, i, 640, 360);
    // One frame at a time: the queue never overflows, so every frame is encoded.
    TavroRTC::test::WaitUntil([&] { return transport.Snapshot().size() >= static_cast<size_t>(i); },
                              120000);
    if (i == 20) {
      intraAt = transport.Snapshot().size();
      ASSERT_EQ(module->IntraFrameRequest(0), 0);
    }
    ASSERT_EQ(module->AddVideoFrame(frame, nullptr, nullptr), 0);
  }
  TavroRTC::test::WaitUntil(
      [&] { return transport.Snapshot().size() >= static_cast<size_t>(kFrames); }, 120000);
  const std::vector<CollectingTransport::Sent> sent = transport.Snapshot();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kFrames));
  const std::vector<std::vector<uint8_t>> units = sink.Units();
  const std::vector<VideoFileFrameInfo> infos = sink.Infos();
  ASSERT_EQ(units.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(units[i], sent[i].bytes) << i;
    EXPECT_EQ(sent[i].payloadType, 107);
    EXPECT_EQ(infos[i].frame_type == 2, sent[i].type == kVideoFrameKey) << i;
  }
  EXPECT_EQ(sent[0].type, kVideoFrameKey);
  EXPECT_EQ(sent[intraAt].type, kVideoFrameKey) << "the unit after the intra request";
  EXPECT_EQ(sent[intraAt + 1].type, kVideoFrameDelta);
  const std::vector<test::DecodedPicture> pictures = test::DecodeAll(units);
  ASSERT_EQ(pictures.size(), units.size());
  EXPECT_EQ(pictures[0].width, 640);
  EXPECT_EQ(pictures[0].height, 360);
  module.reset();
}

// Voluntary context switches (wake-ups) of this process's threads named name, summed.
long EncodeIdleWakeUps(const std::string& name) {
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  closedir(dir);
  return total;
}

// With nothing queued the encode thread sleeps (a recorder that sends no video must not pay a
// thread waking every few milliseconds); a frame queued after the idle stretch is encoded.
TEST(VideoCodingModuleSend, IdleEncodeThreadSleepsUntilAFrameIsQueued) {
  VcmParameters parameters;
  std::unique_ptr<VideoCodingModule> module(
      VideoCodingModule::Create(parameters.config(), kSenderUid));
  CollectingTransport transport;
  ASSERT_EQ(module->RegisterTransportCallback(&transport), 0);
  VideoCodec codec = SenderCodec(kVideoCodecH264, 320, 240);
  ASSERT_EQ(module->RegisterSendCodec(&codec, 1, 1200), 0);
  const std::string name = "VideoEncodeThre";  // the kernel keeps 15 characters
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return EncodeIdleWakeUps(name) > 0; }, 30000));
  const long before = EncodeIdleWakeUps(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stretch measured
  EXPECT_LE(EncodeIdleWakeUps(name) - before, 3) << "a 5 ms pass would wake it about 100 times";
  I420VideoFrame frame;
  FillSenderFrame(&frame, 0, 320, 240);
  ASSERT_EQ(module->AddVideoFrame(frame, nullptr, nullptr), 0);
  EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return !transport.Snapshot().empty(); }, 120000));
  module.reset();
}

// The codec database builds the VP8 encoder for VP8: units carry the VP8 RTP header with
// consecutive picture ids, and libvpx decodes them (through the module's VP8 decoder road is
// the receive side's business; here the sink's units are counted and typed).
TEST(VideoCodingModuleSend, Vp8UnitsCarryTheirRtpHeader) {
  VcmParameters parameters;
  std::unique_ptr<VideoCodingModule> module(
      VideoCodingModule::Create(parameters.config(), kSenderUid));
  CollectingTransport transport;
  SentFrameSink sink;
  module->RegisterVideoFileCallback(&sink);
  module->RegisterTransportCallback(&transport);
  VideoCodec codec = SenderCodec(kVideoCodecVP8, 320, 240);
  ASSERT_EQ(module->RegisterSendCodec(&codec, 1, 1200), 0);
  EXPECT_EQ(module->ActiveEncoderType(), kVideoCodecVP8);
  const int kFrames = 10;
  I420VideoFrame frame;
  for (int i = 0; i < kFrames; ++i) {
    TavroRTC::test::WaitUntil([&] { return transport.Snapshot().size() >= static_cast<size_t>(i); },
                              120000);
    FillSenderFrame(&frame, i, 320, 240);
    ASSERT_EQ(module->AddVideoFrame(frame, nullptr, nullptr), 0);
  }
  TavroRTC::test::WaitUntil(
      [&] { return transport.Snapshot().size() >= static_cast<size_t>(kFrames); }, 120000);
  const std::vector<CollectingTransport::Sent> sent = transport.Snapshot();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(sent[0].type, kVideoFrameKey);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].vp8Header) << i;
    EXPECT_EQ(sent[i].payloadType, 100);
    // Payload type 100 carries the size digest: 320 / 16 + 240 / 16 + (320 / 16) / 2.
    EXPECT_EQ(sent[i].extraByte, 45) << i;
    if (i > 0) EXPECT_EQ(sent[i].pictureId, (sent[i - 1].pictureId + 1) & 0x7FFF) << i;
  }
  EXPECT_EQ(sink.Infos().size(), sent.size());
  EXPECT_EQ(sink.Infos()[0].frame_type, 2);
}

// Frames from a capture thread while "VideoEncodeThread" encodes, rates and intra requests
// from a third thread, and send codecs registered again (each restarting the encode thread)
// from the test's: the encode queue lock, the send lock and the callback's lock.
TEST(VideoCodingModuleThreads, CaptureEncodeControlsAndRestarts) {
  VcmParameters parameters;
  std::unique_ptr<VideoCodingModule> module(
      VideoCodingModule::Create(parameters.config(), kSenderUid));
  CollectingTransport transport;
  SentFrameSink sink;
  module->RegisterVideoFileCallback(&sink);
  module->RegisterTransportCallback(&transport);
  VideoCodec codec = SenderCodec(kVideoCodecVP8, 160, 120);
  ASSERT_EQ(module->RegisterSendCodec(&codec, 1, 1200), 0);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    I420VideoFrame frame;
    for (int i = 0; !stop.load(); ++i) {
      FillSenderFrame(&frame, i % 64, 160, 120);
      module->AddVideoFrame(frame, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread controls([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      module->SetEncoderRates(100000 + 1000 * (i % 200), 15);
      module->SetEncoderTargetBitrate(150000);
      if (i % 8 == 0) module->IntraFrameRequest(0);
      uint32_t value;
      module->Bitrate(&value);
      VCMEncoderRequest request;
      module->PassEncoderRequest(&request);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 4; ++round) {
    const size_t before = transport.Snapshot().size();
    // Each restart waits until the new thread has encoded some frames.
    TavroRTC::test::WaitUntil([&] { return transport.Snapshot().size() >= before + 5; }, 120000);
    codec.startBitrate = 150 + 50 * round;
    codec.width = round % 2 == 0 ? 176 : 160;
    codec.height = round % 2 == 0 ? 144 : 120;
    ASSERT_EQ(module->RegisterSendCodec(&codec, 1, 1200), 0);
  }
  stop = true;
  capture.join();
  controls.join();
  // The encode thread ends with the module: until then a frame may be between the file sink and
  // the transport.
  module.reset();
  EXPECT_GE(transport.Snapshot().size(), 20u);
  EXPECT_EQ(sink.Infos().size(), transport.Snapshot().size());
}

}  // namespace
}  // namespace TavroRTC
