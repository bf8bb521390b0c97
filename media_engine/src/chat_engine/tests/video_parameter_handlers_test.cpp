// The "che.video.*" keys over the real video engine and the RTC stack's configuration engine:
// each set goes through the registry as the RTC layer's would, and the handler's answer is the
// one the registry hands back for the member.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_parameter_binder.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "parameter_context_test.h"
#include "trace_collector.h"

namespace tavro {
namespace media {
namespace {

// The RTC layer's side: the stream switches it was asked for.
class SwitchRecordingListener final : public NullVideoListener {
 public:
  void switchVideoStream(unsigned int uid, VideoStreamType type) override {
    std::lock_guard<std::mutex> lock(mutex);
    switches.emplace_back(uid, static_cast<int>(type));
  }

  std::mutex mutex;
  std::vector<std::pair<unsigned int, int>> switches;
};

class HandlerStatusLog final : public TavroRTC::test::SilentChatObserver {
 public:
  void OnChatEngineStatus(int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    out.swap(codes);
    return out;
  }
  std::mutex mutex;
  std::vector<int> codes;
};

class VideoParameterHandlersTest : public TavroRTC::test::ParameterContextTest {
 protected:
  void TearDown() override {
    engine_.reset();
    ParameterContextTest::TearDown();
  }
  // The settings, then a real engine over them, initialised, with the listener.
  void StartEngine(const std::string& settings) {
    if (!settings.empty()) ASSERT_EQ(0, Set(settings));
    engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, &status_, nullptr)));
    engine_->registerVideoListener(&listener_);
    ASSERT_EQ(0, engine_->init());
  }
  // The registry's answer for the set: the last member's handler result.
  int Set(const std::string& json) { return configEngine_->onSetParameters(json.c_str(), false, true); }
  int Set(const std::string& key, const std::string& value) { return Set("{\"" + key + "\":" + value + "}"); }
  bool ReadBool(config::IParameter* parameter) {
    bool value = false;
    EXPECT_TRUE(MediaEngineParameterCollection::readBool(parameter, value));
    return value;
  }
  int ReadInt(config::IParameter* parameter) {
    int value = 0;
    EXPECT_TRUE(MediaEngineParameterCollection::readInt(parameter, value));
    return value;
  }
  TavroRTC::VideoCodec SendCodec() {
    TavroRTC::VideoCodec codec{};
    EXPECT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
    return codec;
  }
  bool GenericFec() {
    bool enabled = false;
    uint8_t red = 0;
    uint8_t fec = 0;
    EXPECT_EQ(0, engine_->sendRtpModule()->GenericFECStatus(enabled, red, fec));
    return enabled;
  }

  HandlerStatusLog status_;
  SwitchRecordingListener listener_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

// The recorder's mixing switch: what its join handler sets, and the way back.
TEST_F(VideoParameterHandlersTest, ServerModeRunsTheMixingCaptureOnTheExternalSource) {
  // The recorder's settings at start: receive only, frames recorded rather than shown.
  StartEngine("{\"che.video.local.camera_index\":1024,\"che.audienceMode\":true,\"che.video.recording\":true}");
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, Set("che.video.server_mode", "true"));
  EXPECT_FALSE(ReadBool(collection_->audienceMode));
  EXPECT_FALSE(ReadBool(collection_->video_recording));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
  // The engine's echo of its source into the key selected nothing else.
  std::string cameraId;
  ASSERT_TRUE(MediaEngineParameterCollection::readString(collection_->video_local_camera_id.parameter, cameraId));
  EXPECT_EQ("TavroCapExternalDevice", cameraId);

  EXPECT_EQ(0, Set("che.video.server_mode", "false"));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_TRUE(ReadBool(collection_->audienceMode));
  EXPECT_TRUE(ReadBool(collection_->video_recording));
  // And on again: the same source starts.
  EXPECT_EQ(0, Set("che.video.server_mode", "true"));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
}

TEST_F(VideoParameterHandlersTest, StreamSelection) {
  StartEngine("");
  EXPECT_EQ(-22, Set("che.video.setstream", "{\"uid\":5,\"stream\":2}"));
  EXPECT_EQ(-22, Set("che.video.setstream", "{\"uid\":5,\"stream\":-1}"));
  EXPECT_EQ(-22, Set("che.video.setstream", "{\"uid\":5}"));
  EXPECT_TRUE(listener_.switches.empty());
  EXPECT_TRUE(engine_->notLargeGroup());
  // Communication mode: the switch reaches the listener, once for a repeated request.
  EXPECT_EQ(0, Set("che.video.setstream", "{\"uid\":5,\"stream\":1}"));
  EXPECT_FALSE(engine_->notLargeGroup());
  ASSERT_EQ(1u, listener_.switches.size());
  EXPECT_EQ(5u, listener_.switches[0].first);
  EXPECT_EQ(1, listener_.switches[0].second);
  engine_->setLargeGroup(true);
  EXPECT_TRUE(engine_->largeGroup());
  engine_->setLargeGroup(false);
  EXPECT_TRUE(engine_->notLargeGroup());
  // Live mode refuses.
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
  EXPECT_EQ(-22, Set("che.video.setstream", "{\"uid\":5,\"stream\":0}"));
  EXPECT_EQ(1u, listener_.switches.size());
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeCommunication;
}

TEST_F(VideoParameterHandlersTest, RefusedAndCorrectedValues) {
  StartEngine("");
  // Outside 200..10000 the filter refuses and the value stays.
  EXPECT_NE(0, Set("che.video.live.default_min_delay", "150"));
  EXPECT_EQ(200, ReadInt(collection_->video_live_default_min_delay.parameter));
  EXPECT_EQ(0, Set("che.video.live.default_min_delay", "10000"));
  EXPECT_EQ(10000, ReadInt(collection_->video_live_default_min_delay.parameter));
  EXPECT_NE(0, Set("che.video.live.default_min_delay", "10001"));
  EXPECT_EQ(10000, ReadInt(collection_->video_live_default_min_delay.parameter));
  // A key-frame interval of 0 or below is not refused but set back to 2.
  EXPECT_EQ(0, Set("che.video.keyFrameInterval", "0"));
  EXPECT_EQ(2, ReadInt(collection_->video_keyFrameInterval.parameter));
  EXPECT_EQ(0, Set("che.video.keyFrameInterval", "5"));
  EXPECT_EQ(5, ReadInt(collection_->video_keyFrameInterval.parameter));
  // -1 leaves every dual-stream flag as it was.
  EXPECT_FALSE(engine_->dualStreamEnabled());
  EXPECT_EQ(0, Set("che.video.enableLowBitRateStream", "1"));
  EXPECT_TRUE(engine_->dualStreamEnabled());
  EXPECT_FALSE(engine_->lowStreamDisabled());
  EXPECT_EQ(0, Set("che.video.enableLowBitRateStream", "-1"));
  EXPECT_TRUE(engine_->dualStreamEnabled());
  EXPECT_FALSE(engine_->lowStreamDisabled());
  EXPECT_EQ(0, Set("che.video.enableLowBitRateStream", "0"));
  EXPECT_FALSE(engine_->dualStreamEnabled());
  EXPECT_TRUE(engine_->lowStreamDisabled());
}

// A live audience's default video delay is what the next user's decode module waits at least.
TEST_F(VideoParameterHandlersTest, DefaultLiveDelayReachesNewDecodeModules) {
  const uint32_t kUid = 4711;
  // The standard road, on which the module keeps its own delay.
  StartEngine("{\"che.audienceMode\":true,\"che.video.standardVP8\":true}");
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
  EXPECT_EQ(0, Set("che.video.live.default_min_delay", "700"));
  ASSERT_NE(nullptr, engine_->decodeModules()->GetCodingModule(kUid, true, 0, 1));
  EXPECT_EQ(700, engine_->decodeModules()->getRemoteVideoDelay(kUid));
  collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeCommunication;
}

TEST_F(VideoParameterHandlersTest, LowStreamParameters) {
  StartEngine("");
  test::TraceCollector traces;
  // All zeros: nothing to set and no codec set-up.
  EXPECT_EQ(0, Set("che.video.lowBitRateStreamParameter",
                   "{\"width\":0,\"height\":0,\"frameRate\":0,\"bitRate\":0}"));
  EXPECT_EQ(0, traces.Count("setCodec: index="));
  // Refusals add up (22 each); the set-up runs after them.
  EXPECT_EQ(44, Set("che.video.lowBitRateStreamParameter",
                    "{\"width\":321,\"height\":180,\"frameRate\":16,\"bitRate\":100}"));
  EXPECT_EQ(1, traces.Count("setCodec: index="));
  EXPECT_EQ(0, Set("che.video.lowBitRateStreamParameter",
                   "{\"width\":320,\"height\":180,\"frameRate\":15,\"bitRate\":200}"));
  const VideoEngineImpl::LowStream low = engine_->effectiveLowStream();
  EXPECT_EQ(320, low.width);
  EXPECT_EQ(180, low.height);
  EXPECT_EQ(15, low.frameRate);
  EXPECT_EQ(200, low.bitrate);
  EXPECT_EQ(-22, Set("che.video.lowBitRateStreamParameter", "{\"width\":160,\"height\":90,\"frameRate\":7}"));
  EXPECT_EQ(320, engine_->effectiveLowStream().width);
}

TEST_F(VideoParameterHandlersTest, SendSideKeys) {
  StartEngine("{\"che.video.local.camera_index\":1024,\"che.video.videoCodecIndex\":1}");
  // The resolution re-registers the real send codec.
  EXPECT_EQ(0, Set("che.video.local.resolution", "{\"width\":1280,\"height\":720}"));
  EXPECT_EQ(1280, SendCodec().width);
  EXPECT_EQ(720, SendCodec().height);
  EXPECT_EQ(1280, engine_->codecWidth());
  // A size no encoder can be given is refused whole: it is not cut to 16 bits (70000 would be
  // 4464), nor handed on as a picture of gigabytes.
  for (const char* size : {"{\"width\":70000,\"height\":360}", "{\"width\":640,\"height\":0}",
                           "{\"width\":4096,\"height\":4096}"}) {
    EXPECT_EQ(-22, Set("che.video.local.resolution", size)) << size;
    EXPECT_EQ(1280, SendCodec().width) << size;
    EXPECT_EQ(720, SendCodec().height) << size;
  }
  // Bitrate and frame rate together.
  EXPECT_EQ(0, Set("che.video.local.bitrate", "{\"bitrate\":800000,\"frame_rate\":10}"));
  EXPECT_EQ(800000, engine_->codecBitrate());
  EXPECT_EQ(10, engine_->codecFrameRate());
  EXPECT_EQ(10u, SendCodec().maxFramerate);
  // A frame rate the codec record cannot carry, or none, is refused, not kept beside the codec's.
  for (const char* rates : {"{\"bitrate\":800000,\"frame_rate\":0}", "{\"bitrate\":800000,\"frame_rate\":-3}",
                            "{\"bitrate\":800000,\"frame_rate\":256}"}) {
    EXPECT_EQ(-22, Set("che.video.local.bitrate", rates)) << rates;
    EXPECT_EQ(10, engine_->codecFrameRate()) << rates;
  }
  // Local capture off and on, with their status words.
  status_.Take();
  EXPECT_EQ(0, Set("che.video.local.capture", "false"));
  EXPECT_EQ(0, Set("che.video.local.capture", "true"));
  const std::vector<int> codes = status_.Take();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(0x2000002, codes[0]);
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 0x2000001));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(0, Set("che.video.local.send", "false"));
  EXPECT_FALSE(engine_->localSendEnabled());
  EXPECT_EQ(std::vector<int>{0x100000C}, status_.Take());
  // Web interop: baseline profile and no generic FEC; the extra FEC switch then stays off.
  EXPECT_EQ(0, Set("che.video.moreFecSchemeEnable", "true"));
  EXPECT_TRUE(GenericFec());
  EXPECT_EQ(0, Set("che.video.web_h264_interop_enable", "true"));
  EXPECT_EQ(66, ReadInt(collection_->video_h264Profile));
  EXPECT_FALSE(GenericFec());
  EXPECT_TRUE(engine_->webInteropEnabled());
  EXPECT_EQ(0, Set("che.video.moreFecSchemeEnable", "true"));
  EXPECT_FALSE(GenericFec());
  EXPECT_EQ(0, Set("che.video.fec.mode", "{\"mode\":2,\"interval\":500}"));
  EXPECT_EQ(2, engine_->fecMode());
  EXPECT_EQ(0, Set("che.video.capture.rotate", "90"));
  EXPECT_EQ(90, engine_->captureRotation());
}

TEST_F(VideoParameterHandlersTest, MissingMembersTouchNothing) {
  StartEngine("{\"che.video.videoCodecIndex\":1}");
  const int width = engine_->codecWidth();
  const int bitrate = engine_->codecBitrate();
  const char* const cases[][2] = {
      {"che.video.local.resolution", "{\"width\":1280}"},
      {"che.video.local.resolution", "{\"width\":1280,\"height\":\"720\"}"},
      {"che.video.local.resolution", "[1280,720]"},
      {"che.video.local.bitrate", "{\"bitrate\":900000}"},
      {"che.video.fec.mode", "{\"mode\":3}"},
      {"che.video.peer.receive", "{\"uid\":7}"},
      {"che.video.render_mode", "{\"mode\":1}"},
      {"che.video.view_orientation", "{\"uid\":7}"},
      {"che.video.switch_view_by_uid", "{\"uid1\":7}"},
      {"che.video.start_screen_capture", "{\"captureFreq\":5}"},
      {"che.video.start_screen_capture", "{\"id\":0}"},
      {"che.video.camera.focus", "{\"x\":1,\"y\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(-22, Set(c[0], c[1])) << c[0] << " " << c[1];
  EXPECT_EQ(width, engine_->codecWidth());
  EXPECT_EQ(bitrate, engine_->codecBitrate());
  EXPECT_EQ(0, engine_->fecMode());
  EXPECT_FALSE(engine_->isCapturing());
}

TEST_F(VideoParameterHandlersTest, ScreenRegionAndVideoFile) {
  StartEngine("{\"che.video.videoCodecIndex\":0}");
  EXPECT_EQ(-22, Set("che.video.update_screen_capture_region",
                     "{\"top\":-1,\"left\":0,\"bottom\":100,\"right\":100}"));
  EXPECT_EQ(0, Set("che.video.update_screen_capture_region", "{\"top\":0,\"left\":0,\"bottom\":100}"));
  // A screen share this system cannot run leaves the source it had.
  const std::string before = engine_->captureDeviceName();
  EXPECT_EQ(0, Set("che.video.start_screen_capture", "{\"id\":0,\"captureFreq\":5}"));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, Set("che.video.stop_screen_capture", "true"));
  EXPECT_EQ(before, engine_->captureDeviceName());

  // The VP8 encoder's file source: false stops it as true does.
  const char kFile[] = "handlers_file_64x64.yuv";
  {
    std::FILE* f = std::fopen(kFile, "wb");
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> picture(64 * 64 * 3 / 2, 128);
    std::fwrite(picture.data(), 1, picture.size(), f);
    std::fclose(f);
  }
  test::TraceCollector traces;
  EXPECT_EQ(0, Set("che.video.start_video_file", std::string("\"") + kFile + "\""));
  EXPECT_EQ(0, Set("che.video.stopVideoFile", "false"));
  EXPECT_EQ(1, traces.Count("Stop reading video from file"));
  std::remove(kFile);
}

// Both index keys select the source by index; the running source is switched, its name kept in
// the id key, and an index that names nothing is refused.
TEST_F(VideoParameterHandlersTest, SourceSelectionByIndex) {
  StartEngine("");
  EXPECT_EQ(0, Set("che.video.local.camera_index", "1024"));
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
  EXPECT_EQ(0, Set("che.video.set_screen_capture_window", "1025"));
  EXPECT_EQ("TavroCapExternalPushDevice", engine_->captureDeviceName());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(0, Set("che.video.local.camera_index", "1024"));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
  std::string cameraId;
  ASSERT_TRUE(MediaEngineParameterCollection::readString(collection_->video_local_camera_id.parameter, cameraId));
  EXPECT_EQ("TavroCapExternalDevice", cameraId);
  EXPECT_EQ(-1, Set("che.video.local.camera_index", "-1"));
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
  // By id: a named source keeps its kind.
  EXPECT_EQ(0, Set("che.video.local.camera_id", "\"TavroCapExternalPushDevice\""));
  EXPECT_EQ("TavroCapExternalPushDevice", engine_->captureDeviceName());
  EXPECT_TRUE(engine_->isCapturing());
  // false stops no render.
  EXPECT_EQ(0, Set("che.video.peer.stop_all_renders", "false"));
}

TEST_F(VideoParameterHandlersTest, CameraKeysReachTheCurrentCapturer) {
  StartEngine("{\"che.video.local.camera_index\":1024}");
  // No capturer yet.
  EXPECT_FLOAT_EQ(-1.0f, engine_->cameraMaxZoom());
  EXPECT_EQ(-1, Set("che.video.camera.zoom", "2.0"));
  EXPECT_EQ(-1, Set("che.video.camera.flash", "true"));
  EXPECT_EQ(-1, Set("che.video.camera.face_detection", "true"));
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // The generic capture module answers 0 and a maximum zoom of 1.
  EXPECT_EQ(0, Set("che.video.camera.zoom", "2.0"));
  EXPECT_EQ(0, Set("che.video.camera.flash", "true"));
  EXPECT_EQ(0, Set("che.video.camera.face_detection", "false"));
  EXPECT_EQ(0, Set("che.video.camera.focus", "{\"x\":10,\"y\":20,\"preview\":true}"));
  EXPECT_FLOAT_EQ(1.0f, engine_->cameraMaxZoom());
  EXPECT_EQ(0, engine_->cameraZoomSupported());
}

// After the engine ends, a set of its keys reaches nothing.
TEST_F(VideoParameterHandlersTest, EngineEndDisconnectsEveryKey) {
  StartEngine("");
  EXPECT_EQ(-22, Set("che.video.setstream", "{\"uid\":5,\"stream\":2}"));
  engine_.reset();
  EXPECT_EQ(0, Set("che.video.setstream", "{\"uid\":5,\"stream\":2}"));
  EXPECT_EQ(0, Set("che.video.server_mode", "true"));
  EXPECT_EQ(0, Set("che.video.local.resolution", "{\"width\":1}"));
}

}  // namespace
}  // namespace media
}  // namespace tavro
