// The render road of the video engine: decoded pictures of a user bound to a host view reach a
// channel of the host's renderer on the user's render thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/vie_render_manager.h"
#include "system_wrappers/interface/clock.h"
#include "modules/video_render/include/external_video_render.h"
#include "modules/video_render/include/video_render.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "render_test_support.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "trace_collector.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using RenderRoadPackets = std::vector<tavro::rtc::video_packet_t>;
using TavroRTC::render_test::Delivered;
using TavroRTC::render_test::FakeChannel;
using TavroRTC::render_test::FakeRenderFactory;

constexpr uint32_t kRenderUid = 42;
constexpr int64_t kRenderWindow = 0x5000;

struct RenderRoadClip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<RenderRoadPackets> packets;
};

// The x264 640x360 clip on the engine's own FEC road, 15 fps RTP times.
RenderRoadClip MakeRenderRoadClip(int count) {
  TavroRTC::test::X264Config config;
  config.width = 640;
  config.height = 360;
  tavro::talker::VideoPacketizerConfig packetizerConfig;
  packetizerConfig.codec = tavro::talker::VideoCodec::kH264;
  packetizerConfig.customRoad = true;
  packetizerConfig.fecLevel = 3;
  tavro::talker::VideoPacketizer packetizer(packetizerConfig);
  RenderRoadClip clip;
  int i = 0;
  for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, count)) {
    RenderRoadPackets packets;
    EXPECT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(),
                                      unit.type == TavroRTC::test::PictureType::kIdr,
                                      static_cast<uint32_t>(i++ * 6000), &packets));
    clip.units.push_back(unit.bytes);
    clip.packets.push_back(packets);
  }
  return clip;
}

std::string Md5Of(const Delivered& d) {
  const int cw = (d.width + 1) / 2, ch = (d.height + 1) / 2;
  const uint8_t* y = d.pixels.data();
  const uint8_t* u = y + d.width * d.height;
  const uint8_t* v = u + cw * ch;
  return TavroRTC::test::I420Md5(d.width, d.height, y, d.width, u, cw, v, cw);
}


class RenderRoadObserver : public IChatEngineObserver {
 public:
  void OnChatEngineEvent(int) override {}
  void OnChatEngineError(int) override {}
  void OnChatEngineWarning(int) override {}
  void OnChatEngineStatus(int status) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(status);
  }
  void OnAudioDeviceStateChange(const char*, int, int) override {}
  void OnAudioCurrentDeviceChange(const char*, const char*, int) override {}
  void OnVideoDeviceStateChange(const char*, int, int) override {}
  void OnAudioEffectFinished(int) override {}
  void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>&) override {}
  int count(int status) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (int s : statuses) n += s == status;
    return n;
  }
  std::mutex mutex;
  std::vector<int> statuses;
};

class FirstDrawnListener : public NullVideoListener {
 public:
  void onRemoteFirstFrameDrawed(int kind, unsigned int uid, int w, int h) override {
    std::lock_guard<std::mutex> lock(mutex);
    drawn.push_back({kind, static_cast<int>(uid), w, h});
  }
  void onLocalFirstFrameDrawed(int w, int h) override {
    std::lock_guard<std::mutex> lock(mutex);
    local.push_back({w, h});
  }
  std::mutex mutex;
  std::vector<std::vector<int>> drawn;
  std::vector<std::vector<int>> local;
};

class CountingFrameObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return ++frames, true; }
  std::atomic<int> frames{0};
};

class VideoRenderRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
    registerVideoFrameObserver(&frames_);
  }
  void TearDown() override {
    engine_.reset();
    userManagerBindUserView(0, 0, 0, nullptr);
    registerVideoRenderFactory(nullptr);
    registerVideoFrameObserver(nullptr);
    if (collection_) collection_->release();
  }
  void Start(const std::string& json) {
    configEngine_->setParameters(json.c_str());
    engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, &observer_, nullptr)));
    engine_->registerVideoListener(&listener_);
    ASSERT_EQ(0, engine_->init());
    userManagerPendingView(nullptr, kRenderWindow, kRenderUid);
    userManagerBindUserView(kRenderUid, kRenderWindow, 1, nullptr);
  }
  // Feeds the frames one by one, giving each time to come out (a real sender paces them).
  void Feed(const RenderRoadClip& clip, size_t from, size_t to, const std::function<size_t()>& out) {
    for (size_t i = from; i < to; ++i) {
      const size_t before = out();
      for (const auto& p : clip.packets[i]) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        engine_->receiveNetPacket(kRenderUid, video_test::InfoOf(p, bytes.data()));
      }
      TavroRTC::test::WaitUntil([&] { return out() > before; }, 3000);
    }
  }

  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  CountingFrameObserver frames_;
  RenderRoadObserver observer_;
  FirstDrawnListener listener_;
  FakeRenderFactory factory_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

TEST_F(VideoRenderRoadTest, BoundUserIsRenderedAsFfmpegDecodesAfterOneBlackFrame) {
  registerVideoRenderFactory(&factory_);
  Start("{\"che.video.recording\":false, \"che.video.standardVP8\":false,"
        " \"che.video.enableRemoteViewMirror\":true, \"che.video.keepLastFrame\":false}");
  const RenderRoadClip clip = MakeRenderRoadClip(20);
  const auto expected = TavroRTC::test::DecodeAll(clip.units);
  ASSERT_EQ(clip.units.size(), expected.size());
  Feed(clip, 0, clip.units.size(), [&] { return factory_.last() ? factory_.last()->delivered().size() : 0; });
  ASSERT_NE(nullptr, factory_.last());
  FakeChannel* channel = factory_.last();
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return channel->delivered().size() >= expected.size() + 1; }));
  EXPECT_EQ(1, factory_.calls);
  EXPECT_EQ(reinterpret_cast<void*>(kRenderWindow), channel->context.view);
  const std::vector<Delivered> got = channel->delivered();
  ASSERT_EQ(expected.size() + 1, got.size());
  EXPECT_EQ(8, got[0].width);
  EXPECT_EQ(16, got[0].firstY);
  EXPECT_EQ(128, got[0].firstU);
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(expected[i - 1].md5, Md5Of(got[i])) << i;
    EXPECT_TRUE(got[i].mirrored);
    EXPECT_EQ("IncomingVideoSt", got[i].thread.substr(0, 15));
  }
  EXPECT_TRUE(engine_->doesRendererExists(kRenderUid));
  {
    std::lock_guard<std::mutex> lock(listener_.mutex);
    ASSERT_EQ(1u, listener_.drawn.size());
    EXPECT_EQ((std::vector<int>{0, static_cast<int>(kRenderUid), 640, 360}), listener_.drawn[0]);
  }
  RemoteVideoStatRecord stat;
  ASSERT_TRUE(engine_->remoteVideoStat(kRenderUid, &stat));
  EXPECT_EQ(static_cast<int>(expected.size()) - 1, stat.renderedFrames);
  EXPECT_EQ(static_cast<int>(expected.size()), stat.renderIncomingFrames);
  // Stopping releases the channel; without keep-last-frame nothing is kept.
  EXPECT_EQ(0, engine_->stopRemoteRenderWithUid(kRenderUid));
  EXPECT_TRUE(channel->released);
  EXPECT_FALSE(engine_->doesRendererExists(kRenderUid));
  TavroRTC::I420VideoFrame kept;
  EXPECT_EQ(-1, ParticipantManager::Instance().GetLastFrame(kRenderUid, &kept));
  EXPECT_EQ(-1, engine_->stopRemoteRenderWithUid(kRenderUid));
  EXPECT_EQ(1, observer_.count(0x100000E));
}

TEST_F(VideoRenderRoadTest, KeptLastFrameIsShownFirstOnTheNextView) {
  registerVideoRenderFactory(&factory_);
  Start("{\"che.video.recording\":false, \"che.video.standardVP8\":false, \"che.video.keepLastFrame\":true}");
  const RenderRoadClip clip = MakeRenderRoadClip(10);
  Feed(clip, 0, 5, [&] { return factory_.last() ? factory_.last()->delivered().size() : 0; });
  ASSERT_NE(nullptr, factory_.last());
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return factory_.last()->delivered().size() >= 5; }));
  const Delivered last = factory_.last()->delivered().back();
  EXPECT_EQ(640, factory_.last()->delivered().front().width);  // no black frame
  ASSERT_EQ(0, engine_->stopRemoteRenderWithUid(kRenderUid));
  TavroRTC::I420VideoFrame kept;
  ASSERT_EQ(0, ParticipantManager::Instance().GetLastFrame(kRenderUid, &kept));
  // A new view for the user: its first picture is the saved one.
  userManagerPendingView(nullptr, kRenderWindow + 1, kRenderUid);
  userManagerBindUserView(kRenderUid, kRenderWindow + 1, 1, nullptr);
  ASSERT_EQ(0, engine_->startRemoteRender(kRenderUid));
  ASSERT_EQ(2u, factory_.channels.size());
  FakeChannel* second = factory_.last();
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return !second->delivered().empty(); }));
  EXPECT_EQ(Md5Of(last), Md5Of(second->delivered().front()));
  EXPECT_EQ(reinterpret_cast<void*>(kRenderWindow + 1), second->context.view);
}

TEST_F(VideoRenderRoadTest, WithoutFactoryFramesStillReachTheObserver) {
  tavro::test::TraceCollector traces;
  Start("{\"che.video.recording\":false, \"che.video.standardVP8\":false}");
  const RenderRoadClip clip = MakeRenderRoadClip(8);
  Feed(clip, 0, clip.units.size(), [&] { return static_cast<size_t>(frames_.frames.load()); });
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return frames_.frames.load() >= 8; }));
  EXPECT_EQ(8, frames_.frames.load());
  EXPECT_LE(1, traces.Count("External video renderer factory is not specified"));
  EXPECT_LE(1, traces.Count("Could not create new render stream"));
  EXPECT_LE(1, observer_.count(0x1000012));
  EXPECT_FALSE(engine_->doesRendererExists(kRenderUid));
}

// A user bound to a view that no renderer can draw: a flood of its packets tries the stream
// once a second at most and logs the failed try once, not per packet; a renderer registered
// later is taken up by a following packet and draws the user's pictures.
TEST_F(VideoRenderRoadTest, FailedAutoStartIsLoggedOncePerBurstAndRetriedLater) {
  tavro::test::TraceCollector traces;
  Start("{\"che.video.recording\":false, \"che.video.standardVP8\":false}");
  const RenderRoadClip clip = MakeRenderRoadClip(150);
  size_t frame = 0;
  int fed = 0;
  auto feedFrame = [&] {
    for (const auto& p : clip.packets[frame]) {
      std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
      engine_->receiveNetPacket(kRenderUid, video_test::InfoOf(p, bytes.data()));
      ++fed;
    }
    ++frame;
  };
  while (fed < 200 && frame < clip.packets.size()) feedFrame();
  ASSERT_LE(200, fed);
  EXPECT_EQ(1, traces.Count("Auto start remote renderer")) << fed << " packets";
  EXPECT_EQ(1, traces.Count("doStartRemoteRender: uid 42"));
  EXPECT_EQ(1, traces.Count("External video renderer factory is not specified"));
  EXPECT_EQ(1, traces.Count("Could not create new render stream"));
  EXPECT_EQ(1, traces.Count("Add render stream failed"));
  EXPECT_EQ(1, traces.Count(
                   "no render stream for uid 42: 1 starts failed since the last line (1 in all)"))
      << traces.Lines("receiveNetPacket");
  EXPECT_FALSE(engine_->doesRendererExists(kRenderUid));

  registerVideoRenderFactory(&factory_);
  auto drawing = [&] {
    FakeChannel* channel = factory_.last();
    if (!channel) return false;
    for (const Delivered& d : channel->delivered()) {
      if (d.width == 640) return true;
    }
    return false;
  };
  while (!drawing() && frame < clip.packets.size()) {
    feedFrame();
    TavroRTC::test::WaitUntil(drawing, 100);
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil(drawing)) << frame << " frames fed";
  EXPECT_EQ(1, factory_.calls);
  EXPECT_TRUE(engine_->doesRendererExists(kRenderUid));
  // The try that started the stream is logged.
  EXPECT_EQ(2, traces.Count("Auto start remote renderer"));
}

// Paints every captured picture with one luma, so that the preview shows where it came from.
class FlatPaintingObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    uint8_t* y = static_cast<uint8_t*>(frame.yBuffer);
    for (int row = 0; row < frame.height; ++row) memset(y + row * frame.yStride, kPreviewLuma, frame.width);
    ++painted;
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  static constexpr uint8_t kPreviewLuma = 77;
  std::atomic<int> painted{0};
};

constexpr int64_t kPreviewWindow = 0x6000;

// The external source's captured pictures reach the local view's channel through the capturer
// the preview's stream is registered with; the preview starts with the capture, reports the
// local user's first frame once, and a stop releases the channel, also after the capture ended.
TEST_F(VideoRenderRoadTest, LocalPreviewShowsTheCapturedPicturesUntilStopped) {
  registerVideoRenderFactory(&factory_);
  FlatPaintingObserver painter;
  registerVideoFrameObserver(&painter);
  Start("{\"che.video.standardVP8\":false, \"che.video.local.camera_index\":1024,"
        " \"che.video.local.capture\":true, \"che.video.local.render\":true}");
  userManagerPendingView(nullptr, kPreviewWindow, 0);
  userManagerBindUserView(0, kPreviewWindow, 1, nullptr);
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  ASSERT_TRUE(engine_->isLocalRendering());
  ASSERT_TRUE(engine_->doesRendererExists(0));
  FakeChannel* channel = factory_.last();
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ(reinterpret_cast<void*>(kPreviewWindow), channel->context.view);
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return channel->delivered().size() >= 3; }, 30000));
  for (const Delivered& d : channel->delivered()) {
    EXPECT_EQ(FlatPaintingObserver::kPreviewLuma, d.firstY);
    EXPECT_LT(0, d.width);
    EXPECT_EQ("IncomingVideoSt", d.thread.substr(0, 15));
    EXPECT_FALSE(d.mirrored);  // an external source is never mirrored
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(listener_.mutex);
    return !listener_.local.empty();
  }));
  // Stopping releases the view's channel; a second stop finds nothing.
  EXPECT_EQ(0, engine_->stopLocalRender());
  EXPECT_TRUE(channel->released);
  EXPECT_FALSE(engine_->isLocalRendering());
  EXPECT_FALSE(engine_->doesRendererExists(0));
  const int noStream = observer_.count(0x1000001);
  EXPECT_EQ(-1, engine_->stopLocalRender());
  EXPECT_EQ(noStream + 1, observer_.count(0x1000001));
  // Started again on a new channel, then the capture goes first: the stop still releases it.
  ASSERT_EQ(0, engine_->doStartLocalRender());
  FakeChannel* second = factory_.last();
  ASSERT_NE(channel, second);
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return !second->delivered().empty(); }, 30000));
  EXPECT_EQ(0, engine_->doStartLocalRender());
  EXPECT_EQ(1, observer_.count(0x1000003));
  ASSERT_EQ(0, engine_->stopCapture());
  EXPECT_EQ(0, engine_->stopLocalRender());
  EXPECT_EQ(1, observer_.count(0x1000002));
  EXPECT_TRUE(second->released);
  EXPECT_FALSE(engine_->doesRendererExists(0));
  std::lock_guard<std::mutex> lock(listener_.mutex);
  ASSERT_LE(1u, listener_.local.size());
  EXPECT_LT(0, listener_.local[0][0]);
  EXPECT_TRUE(listener_.drawn.empty());
}

// The preview's answers where it cannot or need not start (startLocalRender: stop, then start).
TEST_F(VideoRenderRoadTest, LocalPreviewStartAnswersTable) {
  struct Case {
    const char* settings;
    bool factory;
    bool view;
    bool capture;
    int result;
    int status;  // 0: none expected
    bool rendering;
  } cases[] = {
      {"{\"che.video.local.render\":false}", true, true, true, 0, 0, false},
      {"{\"che.video.local.render\":true}", true, true, false, -1, 0x1000005, false},
      {"{\"che.video.local.render\":true}", false, false, true, -1, 0x1000007, false},
      {"{\"che.video.local.render\":true}", false, true, true, -1, 0x1000008, false},
      // A host with its own renderer and no view draws from the frame observer.
      {"{\"che.video.local.render\":true}", true, false, true, 0, 0, false},
      {"{\"che.video.local.render\":true, \"che.video.localViewMirrorSetting\":\"forceMirror\"}", true,
       true, true, 0, 0, true},
      {"{\"che.video.local.render\":true, \"che.audienceMode\":true}", true, true, false, 0, 0x1000004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    registerVideoRenderFactory(c.factory ? &factory_ : nullptr);
    configEngine_->setParameters(c.settings);
    Start("{\"che.video.standardVP8\":false, \"che.video.local.camera_index\":1024,"
          " \"che.video.local.capture\":true}");
    if (c.view) {
      userManagerPendingView(nullptr, kPreviewWindow, 0);
      userManagerBindUserView(0, kPreviewWindow, 1, nullptr);
    } else {
      userManagerBindUserView(0, 0, 0, nullptr);  // the local user's record outlives engines
    }
    if (c.capture) ASSERT_EQ(0, engine_->startCapture(nullptr));
    const size_t channels = factory_.channels.size();
    {
      std::lock_guard<std::mutex> lock(observer_.mutex);
      observer_.statuses.clear();
    }
    EXPECT_EQ(c.result, engine_->startLocalRender());
    if (c.status) EXPECT_EQ(1, observer_.count(c.status));
    EXPECT_EQ(c.rendering, engine_->isLocalRendering());
    EXPECT_EQ(c.rendering, engine_->doesRendererExists(0));
    if (c.rendering) {
      ASSERT_EQ(channels + 1, factory_.channels.size());
      FakeChannel* channel = factory_.last();
      ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return !channel->delivered().empty(); }, 30000));
      EXPECT_TRUE(channel->delivered().front().mirrored);
    }
    engine_.reset();
    configEngine_->setParameters(
        "{\"che.audienceMode\":false, \"che.video.localViewMirrorSetting\":\"default\"}");
  }
}

// Remote render control's answers and status words where no stream can be made or found.
TEST_F(VideoRenderRoadTest, RenderControlAnswersAndStatuses) {
  registerVideoRenderFactory(&factory_);
  Start("{\"che.video.standardVP8\":false}");
  ParticipantManager& table = ParticipantManager::Instance();
  table.CreateParticipant(7);   // no view
  table.CreateParticipant(8);   // disabled
  table.SetEnabled(8, false);
  // Before any stream started, a stop only reports.
  EXPECT_EQ(0, engine_->stopRemoteRenderWithUid(kRenderUid));
  EXPECT_EQ(1, observer_.count(0x100000D));
  EXPECT_EQ(-22, engine_->EnableRemoteVideo(kRenderUid, true));  // remote rendering not enabled
  EXPECT_EQ(-22, engine_->EnableRemoteVideo(99, true));          // no participant
  const struct {
    uint32_t uid;
    int result;
    int status;
  } starts[] = {{99, -1, 0x100000F}, {8, 0, 0x1000010}, {7, -1, 0x1000011}};
  for (const auto& c : starts) {
    EXPECT_EQ(c.result, engine_->doStartRemoteRender(c.uid)) << c.uid;
    EXPECT_EQ(1, observer_.count(c.status)) << c.uid;
  }
  EXPECT_EQ(-22, engine_->SwitchViewByUid(5, 5));
  EXPECT_EQ(1, observer_.count(0x1000015));
  EXPECT_EQ(-22, engine_->SwitchViewByUid(7, 99));
  EXPECT_EQ(1, observer_.count(0x1000017));
  EXPECT_EQ(-1, engine_->setRenderMode(99, 1));
  // The bound user gets its stream; the rest of the control reaches it. The start first stops
  // every user without a view (7 and 8): before any stream ran, each stop only reports.
  ASSERT_EQ(0, engine_->startRemoteRender(kRenderUid));
  ASSERT_TRUE(engine_->doesRendererExists(kRenderUid));
  EXPECT_EQ(3, observer_.count(0x100000D));
  EXPECT_TRUE(engine_->isRemoteRendering());
  EXPECT_EQ(0, engine_->setRenderMode(kRenderUid, 2));
  EXPECT_EQ(-1, engine_->setRenderMode(7, 2));  // no stream
  EXPECT_EQ(0, engine_->setViewOrientation(kRenderUid, 90));
  // Process-wide: the send road of the tests after would turn its pictures by it.
  EXPECT_EQ(0, engine_->setViewOrientation(kRenderUid, 0));
  EXPECT_EQ(0, engine_->setRenderRotation(180));
  EXPECT_EQ(0, engine_->setRenderStreamDelay(kRenderUid, 200));
  EXPECT_EQ(200, engine_->renderStreamDelay(kRenderUid));
  EXPECT_EQ(-1, engine_->setRenderStreamDelay(7, 200));
  // The user's view goes (the host unbinds it): the next start stops its stream.
  // Users 7 and 8, never rendered, report that they have no stream to stop.
  userManagerBindUserView(kRenderUid, 0, 0, nullptr);
  engine_->startRemoteRender(7);
  EXPECT_FALSE(engine_->doesRendererExists(kRenderUid));
  EXPECT_EQ(2, observer_.count(0x100000E));
  EXPECT_EQ(-1, engine_->stopRemoteRenderWithUid(kRenderUid));
  EXPECT_EQ(3, observer_.count(0x100000E));
}

}  // namespace
}  // namespace media
}  // namespace tavro

namespace TavroRTC {
namespace {

using render_test::FakeChannel;
using render_test::FakeRenderFactory;

// The host's renderer reports view sizes and releases views on its own thread while the engine's
// thread adds and removes render streams and a decode thread hands frames to them.
TEST(ViERenderManagerThreads, HostViewCallsWhileStreamsAreAddedAndRemoved) {
  FakeRenderFactory factory;
  SetExternalVideoRenderFactory(&factory);
  {
    ViERenderManager manager(0);
    std::atomic<bool> done{false};
    std::thread host([&] {
      int n = 0;
      while (!done) {
        std::vector<FakeChannel*> channels;
        {
          std::lock_guard<std::mutex> lock(factory.mutex);
          channels = factory.channels;
        }
        for (FakeChannel* c : channels) {
          c->callView([&](tavro::media::ExternalRenderViewCallback* view) {
            view->onViewSizeChanged(320 + (n++ % 4) * 16, 240);
            if (n % 7 == 0) view->onViewDestroyed();
          });
        }
      }
    });
    std::thread decoder([&] {
      I420VideoFrame frame;
      uint32_t ts = 0;
      while (!done) {
        render_test::MakeFrame(&frame, ts += 3000, RenderClock()->NowMs());
        for (int32_t id = 1; id <= 3; ++id) manager.DeliverFrame(id, &frame);
      }
    });
    static int window = 0;
    for (int i = 0; i < 60; ++i) {
      const int32_t id = 1 + i % 3;
      if (ViERenderer* renderer = manager.AddRenderStream(nullptr, id, &window, 0, 0, 0, 0, 1, 1)) {
        renderer->StartRender();
        renderer->SetRegistered(true);
      }
      if (i % 2 == 1) manager.RemoveRenderStream(1 + (i - 1) % 3);
    }
    done = true;
    host.join();
    decoder.join();
  }
  SetExternalVideoRenderFactory(nullptr);
  EXPECT_LT(0, factory.calls);
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

TEST(ViERenderManager, OneModulePerStreamAndModuleRegistration) {
  render_test::FakeRenderFactory factory;
  SetExternalVideoRenderFactory(&factory);
  {
    tavro::test::TraceCollector traces;
    ViERenderManager manager(0);
    static int window = 0;
    ViERenderer* a = manager.AddRenderStream(nullptr, 1, &window, 0, 0, 0, 0, 1, 1);
    ViERenderer* b = manager.AddRenderStream(nullptr, 2, &window, 0, 0, 0, 0, 1, 1);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(&a->RenderModule(), &b->RenderModule());
    EXPECT_EQ(nullptr, manager.AddRenderStream(nullptr, 1, &window, 0, 0, 0, 0, 1, 1));
    EXPECT_EQ(1, traces.Count("Render stream already exists"));
    // A module of a window already listed is refused; one with streams cannot leave.
    std::unique_ptr<ModuleVideoRenderImpl> other(CreateVideoRenderModule(9, &window, false, 0));
    EXPECT_EQ(-1, manager.RegisterVideoRenderModule(other.get()));
    EXPECT_EQ(-1, manager.DeRegisterVideoRenderModule(&a->RenderModule()));
    EXPECT_EQ(-1, manager.DeRegisterVideoRenderModule(other.get()));
    EXPECT_EQ(1, traces.Count("Module not registered"));
    EXPECT_EQ(&a->RenderModule(), manager.FindRenderModule(&window));
    EXPECT_EQ(0, manager.RemoveRenderStream(7));
    EXPECT_EQ(1, traces.Count("No renderer for this stream found"));
    EXPECT_EQ(-1, manager.SetRenderOverflowMode(7, 1));
    EXPECT_EQ(0, manager.RemoveRenderStream(1));
    EXPECT_FALSE(manager.HasRenderer(1));
    EXPECT_TRUE(manager.HasRenderer(2));
  }
  SetExternalVideoRenderFactory(nullptr);
}

// A stream that cannot be made leaves no module behind, however often it is tried.
TEST(ViERenderManager, FailedStreamLeavesNoModuleBehind) {
  SetExternalVideoRenderFactory(nullptr);
  tavro::test::TraceCollector traces;
  ViERenderManager manager(0);
  static int window = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(nullptr, manager.AddRenderStream(nullptr, 1, &window, 0, 0, 0, 0, 1, 1));
  }
  EXPECT_EQ(3, traces.Count("Could not create new render stream"));
  EXPECT_EQ(nullptr, manager.FindRenderModule(&window));
  EXPECT_FALSE(manager.HasRenderer(1));
}

// A module registered from outside stays its owner's; the modules the manager made for its
// streams end with the manager all the same (the leak check of the sanitizer build sees them).
TEST(ViERenderManager, ItsOwnModulesEndWithItBesideAnOutsideModule) {
  render_test::FakeRenderFactory factory;
  SetExternalVideoRenderFactory(&factory);
  {
    static int window = 0;
    static int outsideWindow = 0;
    std::unique_ptr<ModuleVideoRenderImpl> outside(
        CreateVideoRenderModule(9, &outsideWindow, false, 0));
    {
      ViERenderManager manager(0);
      ASSERT_EQ(0, manager.RegisterVideoRenderModule(outside.get()));
      ASSERT_NE(nullptr, manager.AddRenderStream(nullptr, 1, &window, 0, 0, 0, 0, 1, 1));
      // With an outside module registered, a stream's own module stays listed when it goes.
      EXPECT_EQ(0, manager.RemoveRenderStream(1));
      ViERenderer* second = manager.AddRenderStream(nullptr, 2, &window, 0, 0, 0, 0, 1, 1);
      ASSERT_NE(nullptr, second);
      EXPECT_NE(outside.get(), &second->RenderModule());
    }
    // The outside module outlives the manager, untouched.
    EXPECT_EQ(0u, outside->GetNumIncomingRenderStreams());
    EXPECT_EQ(&outsideWindow, outside->Window());
  }
  SetExternalVideoRenderFactory(nullptr);
}

TEST(ViEExternalRendererImpl, ConvertsToTheRawFormat) {
  I420VideoFrame frame;
  render_test::MakeFrame(&frame, 1, 1, 4, 2, 77);
  const struct {
    int format;
    int result;
    size_t length;
  } cases[] = {
      {0, 0, 4 * 2 + 2 * 2 * 1},  // I420 rows without padding
      {5, 0, 4 * 2 * 4},          // ARGB
      {4, 0, 0},                  // IYUV: nothing converted
      {10, -1, 0},                // outside the raw types
      {ViEExternalRendererImpl::kFormatNotSet, -1, 0},
  };
  for (const auto& c : cases) {
    ViEExternalRendererImpl adapter;
    adapter.SetViEExternalRenderer(nullptr, c.format);
    EXPECT_EQ(c.result, adapter.RenderFrame(1, frame)) << c.format;
    EXPECT_EQ(c.length, adapter.bufferLength()) << c.format;
    if (c.format == 0) EXPECT_EQ(77, adapter.buffer()[0]);
    EXPECT_EQ(c.result == 0 ? 4 : 0, adapter.lastWidth()) << c.format;
  }
}

}  // namespace
}  // namespace TavroRTC
