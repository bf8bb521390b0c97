// The capture and send-codec controls of the video engine's local side: capture start and stop,
// the client roles, the send codec's settings, sizes and rates, the dual stream, screen sharing,
// and the requests that reach the send road from the network and the listener. Shared pieces in
// local_send_road_fixture.h.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_input_manager.h"
#include "local_send_road_fixture.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/tick_util.h"
#include "trace_collector.h"
#include "video_only_chat_engine.h"

namespace TavroRTC {
namespace {

using namespace local_send_test;

TEST_F(LocalSendRoadTest, CaptureControlAnswers) {
  // Local capture off: nothing is made.
  Set("{\"che.video.local.capture\":false,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(-1, engine_->captureId());
  engine_.reset();
  // Audience mode.
  Set("{\"che.video.local.capture\":true,\"che.audienceMode\":true}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(status_.Has(0x2000003));
  EXPECT_FALSE(engine_->isCapturing());
  // A second start while capturing.
  Set("{\"che.audienceMode\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(status_.Has(0x2000004));
  EXPECT_EQ(0, engine_->stopCapture());
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->stopCapture());
  EXPECT_TRUE(status_.Has(0x200000C));
}

// A call stop asks the capture to stop whether or not one runs: a running one ends, and without
// one the observer is told there was none.
TEST_F(LocalSendRoadTest, StopCallAlwaysAsksTheCaptureToStop) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->stopCall());
  EXPECT_TRUE(status_.Has(0x200000C));
  EXPECT_EQ(0, engine_->terminate());
}

// What init wires beyond the encode road: the remote side's intra requests for the engine's own
// SSRC are served, a remote user's feedback reaches the FEC manager in the own framing, and the
// quality mode's settings retarget the processing module until terminate.
TEST_F(LocalSendRoadTest, InitServesIntraRequestsFeedbackAndQualityMode) {
  MakeEngine();
  tavro::media::videoEngineState().targetBitrateKbps = 500;
  ASSERT_EQ(0, engine_->init());
  // The stale figure is gone: init's publish of the local statistics stores the FEC manager's
  // target, which has none before anything was sent.
  EXPECT_EQ(0, tavro::media::videoEngineState().targetBitrateKbps.load());
  engine_->packer()->OnReceivedIntraFrameRequest(engine_->sendRtpModule()->SSRC());
  EXPECT_EQ(1, engine_->packer()->intraRequestsServed());
  const uint8_t feedback[12] = {0x80, 0xc9, 0, 2};
  EXPECT_EQ(0, engine_->receiveFeedbackPacket(7, feedback, sizeof(feedback), 0));
  TavroRTC::VCMQMSettingsCallback* qm = engine_->qmSettingsCallback();
  ASSERT_NE(nullptr, qm);
  EXPECT_EQ(0, qm->SetVideoQMSettings(10, 320, 180));
  EXPECT_EQ(320u, engine_->processingModule()->OutputWidth());
  EXPECT_EQ(180u, engine_->processingModule()->OutputHeight());
  EXPECT_GT(0, qm->SetVideoQMSettings(10, 0, 180));
  EXPECT_EQ(0, engine_->terminate());
  EXPECT_EQ(nullptr, engine_->qmSettingsCallback());
  ASSERT_EQ(0, engine_->init());
  EXPECT_NE(nullptr, engine_->qmSettingsCallback());
}

// A codec index with no codec behind it registers no send codec, and init still succeeds; the
// local send switch that terminate clears while it stops the call is given back afterwards.
TEST_F(LocalSendRoadTest, InitWithoutSendCodecAndTerminateKeepsLocalSend) {
  Set("{\"che.video.videoCodecIndex\":2,\"che.video.local.send\":true}");
  MakeEngine();
  ASSERT_TRUE(engine_->localSendEnabled());
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(2, engine_->codecIndex());
  TavroRTC::VideoCodec codec{};
  EXPECT_NE(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(0, engine_->terminate());
  EXPECT_TRUE(engine_->localSendEnabled());
}

TEST_F(LocalSendRoadTest, VideoFilePathsStayInsideTheWorkingDirectory) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  for (const char* path : {"/x.h264", "../x.h264", "a/../../x.h264", "a/.."}) {
    EXPECT_EQ(-1, engine_->startVideoFile(path)) << path;
  }
}

TEST_F(LocalSendRoadTest, VideoParameterValidationTable) {
  Set("{\"che.video.videoCodecIndex\":1}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  struct Case {
    int w, h, fps, rate;
    int wantW, wantH, wantFps, wantFlags;
    std::vector<int> events;  // one per corrected value, in the order of the checks
  };
  const double areaFactor = std::pow(1284.0 * 720.0 / 230400.0, 0.75);
  const Case cases[] = {
      {1281, 719, 15, 100, 1284, 720, 15, 0x80, {0x3000003}},
      {5000, 3000, 15, 5000000, 4096, 2160, 15, 0x05, {0x3000001, 0x3000001}},
      {32, 4000, 90, 1, 64, 4000, 60, 0x92, {0x3000001, 0x3000002, 0x3000003}},
      {640, 360, 0, 60000, 640, 360, 1, 0x20, {0x3000002}},
      {640, 360, 15, 300000, 640, 360, 15, 0, {}},
      // Far too wide stays far too wide: rounding up must not wrap it into a tiny width.
      {INT_MAX, 360, 15, 1000000, 4096, 360, 15, 0x01, {0x3000001}},
      {-5, 360, 15, 60000, 64, 360, 15, 0x02, {0x3000001}},
  };
  for (const Case& c : cases) {
    int w = c.w, h = c.h, fps = c.fps, rate = c.rate;
    {
      std::lock_guard<std::mutex> lock(status_.mutex);
      status_.codes.clear();
    }
    EXPECT_EQ(c.wantFlags, engine_->validateVideoParameters(&w, &h, &fps, &rate)) << c.w << "x" << c.h;
    EXPECT_EQ(c.wantW, w);
    EXPECT_EQ(c.wantH, h);
    EXPECT_EQ(c.wantFps, fps);
    std::vector<int> corrections;
    {
      std::lock_guard<std::mutex> lock(status_.mutex);
      for (int code : status_.codes) {
        if (code >= 0x3000001 && code <= 0x3000003) corrections.push_back(code);
      }
    }
    EXPECT_EQ(c.events, corrections) << c.w << "x" << c.h;
    if (c.w == 1281) EXPECT_EQ(static_cast<int>(200000.0 * areaFactor), rate);
  }
}

TEST_F(LocalSendRoadTest, SetCodecTwiceRegistersOnceAndShrinkingFollowsTheCodecType) {
  Set("{\"che.video.videoCodecIndex\":0,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setCodec(0, 640, 320));
  {
    // The same settings again register nothing.
    tavro::test::TraceCollector traces;
    EXPECT_EQ(0, engine_->setCodec(0, 640, 320));
    EXPECT_EQ(0, traces.Count("setCodec : 0 :"));
    EXPECT_EQ(0, engine_->setCodec(0, 640, 360));
    EXPECT_EQ(1, traces.Count("setCodec : 0 :"));
  }
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // VP8 while capturing: only the processing module is retargeted.
  EXPECT_EQ(0, engine_->setCodecResolution(320, 180));
  VideoCodec after{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&after));
  EXPECT_EQ(640, after.width);
  EXPECT_EQ(320, engine_->codecWidth());
  // H.264: the codec is registered again at the new size.
  ASSERT_EQ(0, engine_->setCodec(1, 640, 360));
  EXPECT_EQ(0, engine_->setCodecResolution(320, 180));
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&after));
  EXPECT_EQ(320, after.width);
  EXPECT_EQ(180, after.height);
  EXPECT_EQ(0, engine_->stopCapture());
}

TEST_F(LocalSendRoadTest, LowStreamFollowsThePeerCount) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.audio.live_for_comm\":true,\"che.video.standardVP8\":true}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(22, engine_->setMaxVideoBitrateLow(4));
  EXPECT_EQ(22, engine_->setMaxVideoBitrateLow(401));
  EXPECT_EQ(0, engine_->setMaxVideoBitrateLow(5));
  EXPECT_EQ(22, engine_->setCodecResolutionLow(322, 180));
  EXPECT_EQ(22, engine_->setCodecFramerateLow(16));
  ASSERT_EQ(0, engine_->setCodecResolutionLow(320, 180));
  ASSERT_EQ(0, engine_->setCodecFramerateLow(15));
  ASSERT_EQ(0, engine_->setMaxVideoBitrateLow(200));
  engine_->setDualStreamEnabled(true);
  engine_->notifyPeerCount(4);
  engine_->notifyPeerCount(12);
  auto low = engine_->effectiveLowStream();
  EXPECT_EQ(192, low.width);
  EXPECT_EQ(108, low.height);
  EXPECT_EQ(6, low.frameRate);
  EXPECT_EQ(60, low.bitrate);
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(192, codec.lowStreamWidth);
  engine_->notifyPeerCount(8);
  low = engine_->effectiveLowStream();
  EXPECT_EQ(320, low.width);
  EXPECT_EQ(180, low.height);
  EXPECT_EQ(10, low.frameRate);
  EXPECT_EQ(100, low.bitrate);
  EXPECT_EQ(-1, engine_->setDefaultLiveVideoDelay(199));
  EXPECT_EQ(0, engine_->setDefaultLiveVideoDelay(10000));
  collection_->applicationMode = 0;
}

TEST_F(LocalSendRoadTest, AudienceRoleInLiveModeStopsCapture) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  ASSERT_TRUE(engine_->isCapturing());
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(3, engine_->roleMode());
  collection_->applicationMode = 0;
}

// A switch to the audience asks the capture to stop also when none runs: the observer hears of it.
TEST_F(LocalSendRoadTest, AudienceSwitchWithoutCaptureTellsTheObserver) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setClientRole(1, false));
  ASSERT_FALSE(engine_->isCapturing());
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_TRUE(status_.Has(0x200000C));
  EXPECT_EQ(3, engine_->roleMode());
  collection_->applicationMode = 0;
}

// The recorder's switch to unified communication (role 5) rebuilds the engine when the first
// user arrives: the send size and rate set before (the mix resolution) must outlive it.
TEST_F(LocalSendRoadTest, RoleRebuildKeepsTheSendSizeAndRate) {
  Set("{\"che.video.videoCodecIndex\":1,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setCodecRates(0, 20));
  ASSERT_EQ(0, engine_->setCodec(1, 960, 540));
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(0, engine_->setClientRole(5, true));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(960, engine_->codecWidth());
  EXPECT_EQ(20, engine_->codecFrameRate());
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(960, codec.width);
  EXPECT_EQ(540, codec.height);
  EXPECT_EQ(20, codec.maxFramerate);
  EXPECT_EQ(0, engine_->stopCapture());
}

TEST_F(LocalSendRoadTest, ScreenShareBitrateRule) {
  struct Case {
    int w, h, wantW, wantH, bitrate;
  } cases[] = {{3840, 2160, 1920, 1080, 1500000},
               {1280, 720, 1280, 720, 1200000},
               {640, 480, 640, 480, 300000},
               {480, 360, 480, 360, 0}};
  for (const Case& c : cases) {
    int w = c.w, h = c.h;
    EXPECT_EQ(c.bitrate, tavro::media::VideoEngineImpl::screenShareBitrate(&w, &h)) << c.w;
    EXPECT_EQ(c.wantW, w);
    EXPECT_EQ(c.wantH, h);
  }
  // No screen capturer exists here: the screen and window sources are made but know no size,
  // so a share that takes its size from the source fails, and gives its capture id back.
  Set("{\"che.video.local.camera_index\":2048}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  tavro::test::TraceCollector traces;
  for (int attempt = 0; attempt < 300; ++attempt) {
    status_.codes.clear();
    ASSERT_EQ(-1, engine_->startCapture(nullptr)) << attempt;
    ASSERT_TRUE(status_.Has(0x200000B)) << attempt;
    ASSERT_EQ(-1, engine_->captureId());
  }
  EXPECT_EQ(300, traces.Count("Create Screen Sharing Window failed, width or height is 0"));
  EXPECT_FALSE(engine_->isCapturing());
  // A window shared in a mode that keeps the codec's size runs (paced), and its end gives the
  // codec settings of before the share back.
  ASSERT_EQ(0, engine_->setCodec(1, 640, 360));
  const int widthBefore = engine_->codecWidth();
  EXPECT_EQ(0, engine_->startScreenCapture(42, nullptr, 1, 5));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapWindowShare", engine_->captureDeviceName());
  EXPECT_EQ(1, traces.Count("Enabling PS for screen capture, camIndex = 2049"));
  EXPECT_EQ(0, engine_->stopScreenCapture());
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(widthBefore, engine_->codecWidth());
}

TEST_F(LocalSendRoadTest, BandwidthLevelFallsAfterHalfASecondAndRisesAtOnce) {
  TickTime::UseFakeClock(100000);
  MakeEngine();
  SentPacketListener listener;
  engine_->registerVideoListener(&listener);
  engine_->OnBandwidthValue(50);
  TickTime::AdvanceFakeClock(400);
  engine_->OnBandwidthValue(50);
  EXPECT_EQ(1, engine_->bandwidthLevel());
  TickTime::AdvanceFakeClock(200);
  engine_->OnBandwidthValue(50);
  EXPECT_EQ(0, engine_->bandwidthLevel());
  engine_->OnBandwidthValue(90);
  EXPECT_EQ(1, engine_->bandwidthLevel());
  engine_.reset();
  TickTime::use_fake_clock_ = false;
}

TEST_F(LocalSendRoadTest, SmoothModeFollowsTheLocalNetworkAndFamilySwitchKeepsTheSendCodec) {
  Set("{\"che.extSmoothMode\":true,\"che.video.standardVP8\":true,\"che.video.videoCodecIndex\":0}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->notifyNetworkType(0, 3));
  EXPECT_EQ(10, engine_->codecFrameRate());
  EXPECT_EQ(80000, engine_->codecBitrate());
  // Types outside 2..5 change nothing.
  EXPECT_EQ(0, engine_->notifyNetworkType(0, 6));
  EXPECT_EQ(10, engine_->codecFrameRate());
  // The own framing with H.264: the send codec is registered again in the new family.
  ASSERT_EQ(0, engine_->setCodec(7));
  EXPECT_TRUE(VideoFecFrameMode());
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(kVideoCodecH264, codec.codecType);
  EXPECT_EQ(1, engine_->codecIndex());
}

TEST_F(LocalSendRoadTest, NoCamerasRefusesCapture) {
  Set("{\"che.video.local.camera_index\":0}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  if (engine_->inputManager()->NumberOfDevices() == 0) {
    EXPECT_EQ(-1, engine_->startCapture(nullptr));
    EXPECT_TRUE(status_.Has(0x2000006));
  }
}

// A remote user's low-stream request turns dual-stream sending on unless a large group or the
// dual-stream setting already sends the low stream; the request is kept in the user's record.
TEST_F(LocalSendRoadTest, RemoteStreamTypeRequestsTable) {
  struct Case {
    bool largeGroup;
    bool dualStreamSetting;
    int streamType;
    bool lowStreamSent;
  };
  const Case cases[] = {
      {false, false, 0, false}, {false, false, 1, true}, {false, false, 2, true},
      {true, false, 1, false},  {false, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "largeGroup " << c.largeGroup << " dual " << c.dualStreamSetting
                                    << " type " << c.streamType);
    MakeEngine();
    ASSERT_EQ(0, engine_->init());
    engine_->setLargeGroup(c.largeGroup);
    Set(c.dualStreamSetting ? "{\"che.video.enableLowBitRateStream\":1}" : "{\"che.video.enableLowBitRateStream\":-1}");
    tavro::test::TraceCollector traces;
    EXPECT_EQ(0, engine_->setRemoteStreamType(31, c.streamType));
    if (c.lowStreamSent) EXPECT_FALSE(engine_->lowStreamDisabled());
    EXPECT_EQ(c.lowStreamSent ? 1 : 0, traces.Count("low bit rate stream requested"));
    auto& table = tavro::ParticipantManager::Instance();
    tavro::Participant* participant = table.Acquire(31);
    ASSERT_NE(nullptr, participant);
    EXPECT_EQ(c.streamType, participant->requested_stream_type);
    table.Release(31);
    engine_.reset();
  }
}

// Periodic key-frame requests wait for a first decode module and then come at most every 30 s.
TEST_F(LocalSendRoadTest, PeriodicKeyFramesWaitForADecoderAndAreThrottled) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  tavro::test::TraceCollector traces;
  engine_->requestPeriodicKeyFrames();
  EXPECT_EQ(0, traces.Count("Request Periodic KeyFrame"));
  ASSERT_NE(nullptr, engine_->decodeModules()->GetCodingModule(41, true, 0, 0));
  engine_->requestPeriodicKeyFrames();
  engine_->requestPeriodicKeyFrames();
  EXPECT_EQ(1, traces.Count("Request Periodic KeyFrame from 1 users"));
  EXPECT_EQ(1, traces.Count("Request Periodic KeyFrame"));
}

// The local user's video switch starts capture and stops it; a capture device's state change
// reaches the observer as a video device.
TEST_F(LocalSendRoadTest, LocalVideoSwitchAndDeviceStates) {
  class DeviceStates final : public TavroRTC::test::SilentChatObserver {
   public:
    void OnVideoDeviceStateChange(const char* device, int type, int state) override {
      last = std::string(device ? device : "") + "/" + std::to_string(type) + "/" + std::to_string(state);
    }
    std::string last;
  } observer;
  Set("{\"che.video.local.camera_index\":1024}");
  engine_.reset(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context_, &observer, nullptr)));
  ASSERT_EQ(0, engine_->init());
  engine_->enableLocalVideo(true);
  EXPECT_TRUE(engine_->isCapturing());
  engine_->enableLocalVideo(false);
  EXPECT_FALSE(engine_->isCapturing());
  engine_->OnDeviceStateChanged("cam-1", 2);
  EXPECT_EQ("cam-1/3/2", observer.last);
  engine_.reset();
}

// The view orientation the application sets turns the sent pictures (it was stored where the
// send road never read it).
TEST_F(LocalSendRoadTest, ViewOrientationTurnsTheSentPictures) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 0));
  // A source other than camera 0 adds the view's quarter turns to the camera's 90 degrees.
  EXPECT_EQ(1, engine_->rotationQuadrant());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 1));
  EXPECT_EQ(2, engine_->rotationQuadrant());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 3));
  EXPECT_EQ(0, engine_->rotationQuadrant());
  engine_->setViewOrientation(0, 0);
}

// An external source on an emulator ("che.android_simulator") is turned by 270 degrees, which
// its pictures carry to the peers; elsewhere it keeps the engine's camera orientation.
TEST_F(LocalSendRoadTest, EmulatorExternalSourceIsTurnedBy270Degrees) {
  for (bool emulator : {false, true}) {
    SCOPED_TRACE(emulator ? "emulator" : "device");
    Set(std::string("{\"che.video.local.camera_index\":1024,\"che.android_simulator\":") +
        (emulator ? "true}" : "false}"));
    MakeEngine();
    ASSERT_EQ(0, engine_->init());
    ASSERT_EQ(0, engine_->setViewOrientation(0, 0));
    ASSERT_EQ(0, engine_->startCapture(nullptr));
    ASSERT_TRUE(engine_->isCapturing());
    EXPECT_EQ(emulator ? 3 : 1, engine_->rotationQuadrant());
    EXPECT_EQ(0, engine_->stopCapture());
    engine_.reset();
  }
}

// The role paths: without apply only the role is kept (an audience role leaves the capture
// running); with apply an audience stops it. A codec family that no longer matches the mode
// rebuilds the engine whatever apply says, so that the new family's packets are taken.
TEST_F(LocalSendRoadTest, ClientRoleHonoursApplyAndRebuildsOnAFamilyChange) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, false));
  EXPECT_EQ(3, engine_->roleMode());
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_FALSE(TavroRTC::VideoFecFrameMode());
  // Back to a broadcaster without apply, then an applied audience role.
  Set("{\"che.audienceMode\":false}");
  EXPECT_EQ(0, engine_->setClientRole(1, false));
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_FALSE(engine_->isCapturing());
  // The mode asks for the own framing now: rebuilt, though apply is false.
  Set("{\"che.audienceMode\":false,\"che.video.standardVP8\":false}");
  collection_->applicationMode = 0;
  EXPECT_EQ(0, engine_->setClientRole(0, false));
  EXPECT_TRUE(TavroRTC::VideoFecFrameMode());
  EXPECT_EQ(0, engine_->roleMode());
  EXPECT_TRUE(engine_->initialized());
}

// The channel's mode changes after init through "che.engine_mode" (the RTC layer's road): a
// communication channel turned live on the same codec family, with the role not applied, rebuilds
// nothing, and the send side still decides by the mode of now. The rate bounds widen, and the
// later audience role stops the capture instead of being refused as "not live".
TEST_F(LocalSendRoadTest, ModeChangesAfterInitReachTheSendDecisions) {
  tavro::media::VideoOnlyChatEngine chat;
  collection_->chatEngine = &chat;
  struct Unhook {
    tavro::media::MediaEngineParameterCollection* collection;
    ~Unhook() { collection->chatEngine = nullptr; }
  } unhook{collection_};
  Set("{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":false}}");
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  chat.video = engine_.get();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // 300 kbit/s at 640 x 360 and 15 fps: inside the communication bounds [t, 3t] (t = 200000),
  // below the live lower bound 2t.
  auto rateFlags = [&] {
    int w = 640, h = 360, fps = 15, rate = 300000;
    return engine_->validateVideoParameters(&w, &h, &fps, &rate);
  };
  EXPECT_EQ(0, rateFlags());

  Set("{\"che.engine_mode\":{\"mode\":1,\"videoEnabled\":false}}");
  EXPECT_FALSE(TavroRTC::VideoFecFrameMode());
  EXPECT_EQ(1, engine_->roleMode());
  EXPECT_EQ(0x80, rateFlags());
  EXPECT_TRUE(engine_->isCapturing());

  tavro::test::TraceCollector traces;
  Set("{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}");
  EXPECT_EQ(3, engine_->roleMode());
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, traces.Count("Cannot switch: only under LIVE mode"));
  EXPECT_EQ(0x80, rateFlags());

  // Back to communication: the own framing again (a rebuild), the narrow bounds again.
  Set("{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":false}}");
  EXPECT_TRUE(TavroRTC::VideoFecFrameMode());
  EXPECT_EQ(0, rateFlags());
}

TEST_F(LocalSendRoadTest, CodecCatalogueTargetBitrateAndResizeRequests) {
  MakeEngine();
  char text[32] = {};
  EXPECT_EQ(-1, engine_->numOfCodecs());
  EXPECT_EQ(0, engine_->getSendTargetBitRate());
  EXPECT_EQ(-1, engine_->setActualSendBitrate(100, 200));
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(2, engine_->numOfCodecs());
  ASSERT_EQ(0, engine_->getCodecInfo(0, text, sizeof(text)));
  EXPECT_STREQ("VP8", text);
  ASSERT_EQ(0, engine_->getCodecInfo(1, text, sizeof(text)));
  EXPECT_STREQ("H264", text);
  EXPECT_EQ(-1, engine_->getCodecInfo(2, text, sizeof(text)));
  const int sizes = engine_->numOfCodecSizes();
  ASSERT_GT(sizes, 0);
  int32_t width = 0, height = 0;
  ASSERT_EQ(0, VideoCodingModule::Resolution(0, &width, &height));
  ASSERT_EQ(0, engine_->getCodecSizeInfo(0, text, sizeof(text)));
  EXPECT_EQ(std::to_string(width) + "*" + std::to_string(height), text);
  EXPECT_EQ(-1, engine_->getCodecSizeInfo(sizes, text, sizeof(text)));
  // The feedback knows no target yet.
  EXPECT_EQ(200, engine_->getSendTargetBitRate());
  EXPECT_EQ(0, engine_->setActualSendBitrate(100, 200));
  EXPECT_EQ(200, engine_->getDefaultLiveVideoDelay());
  // Resize requests of the encoder (codec 640 x 360).
  struct Case {
    const char* settings;
    int width, height, result;
  } cases[] = {
      {"{\"che.video.enableAutoVideoResize\":false}", 320, 180, -1},
      {"{\"che.video.enableAutoVideoResize\":true}", 320, 180, 0},
      {"{\"che.video.enableAutoVideoResize\":true}", 1280, 720, -1},
      {"{\"che.video.enableAutoVideoResize\":true}", 320, 240, -1},
  };
  for (const Case& c : cases) {
    Set(c.settings);
    EXPECT_EQ(c.result, engine_->onRequestVideoFrameResize(c.width, c.height)) << c.settings << " " << c.width;
  }
}

// The listener's SEI payload reaches the encoder when it fits its room, and not at all when not.
TEST_F(LocalSendRoadTest, SeiRequestsAskTheListener) {
  class SeiListener final : public tavro::media::NullVideoListener {
   public:
    int onEncodeVideoSEI(char** data, int* length) override {
      *data = payload.data();
      *length = static_cast<int>(payload.size());
      return 0;
    }
    std::string payload = "layout";
  } listener;
  MakeEngine();
  engine_->registerVideoListener(&listener);
  uint8_t buffer[8] = {};
  ASSERT_EQ(6, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
  EXPECT_EQ(0, memcmp(buffer, "layout", 6));
  listener.payload = "a longer layout";
  EXPECT_EQ(0, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
  engine_->deregisterVideoListener();
  EXPECT_EQ(0, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
}

}  // namespace
}  // namespace TavroRTC
