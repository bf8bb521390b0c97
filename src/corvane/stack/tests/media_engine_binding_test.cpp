// The recorder's binding of the chat-engine bridge to the real media engine: a running RTC engine
// makes the bridge, the bridge makes the media engine's chat engine through its exported C API,
// and the binding installed at start-up carries the call manager's received packets into the
// real audio engine wrapper and video engine. Opus and x264 packets of one user come out at the
// recorder's event handler (the registered file observer) as PCM and as recorded units, and
// become that user's AAC and MP4 files.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ICMFile.h"
#include "call_engine/chat_engine_binding.h"
#include "chat_engine/media_engine_globals.h"
#include "che_test_engine.h"
#include "corvane/event_handler.h"
#include "corvane/stack/media_engine_binding.h"
#include "corvane/stack/rtc_stack.h"
#include "main/rtc_object_makers.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/send_codec_control.h"
#include "chat_engine/video_engine.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "media_engine_recorder.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "trace_collector.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using tavro::recording::event_handler;

constexpr unsigned kUid = 1001;

// 440 Hz in 20 ms Opus frames at 48 kHz mono, as the talker sends them.
std::vector<tavro::rtc::audio_packet_t> TonePackets(int count) {
  SineSource tone(440.0);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  std::vector<tavro::rtc::audio_packet_t> packets;
  for (int i = 0; encoder && i < count; ++i) {
    std::vector<int16_t> pcm = tone.next(tavro::talker::kOpusFrameSamples);
    uint8_t out[1500];
    const int n = opus_encode(encoder, pcm.data(), tavro::talker::kOpusFrameSamples, out, sizeof(out));
    if (n <= 0) break;
    tavro::rtc::audio_packet_t p = tavro::talker::MakeAudioPacket(
        out, static_cast<size_t>(n), static_cast<uint32_t>(i * tavro::talker::kOpusFrameSamples),
        static_cast<uint16_t>(i));
    p.uid = kUid;
    packets.push_back(std::move(p));
  }
  if (encoder) opus_encoder_destroy(encoder);
  return packets;
}

// The start-up fills the makers the recorder's engine needs and puts the binding in force; the
// media engine's exports are part of the program.
TEST(RtcStack, InstallFillsTheMakersAndBindsTheMediaEngine) {
  ASSERT_EQ(tavro::recording::install_rtc_stack(), 0);
  const tavro::rtc::RtcObjectMakers& makers = tavro::rtc::rtcObjectMakers();
  EXPECT_TRUE(static_cast<bool>(makers.mediaEngine));
  EXPECT_TRUE(static_cast<bool>(makers.peerManager));
  EXPECT_TRUE(static_cast<bool>(makers.vosController));
  EXPECT_TRUE(static_cast<bool>(makers.vocsClient));
  EXPECT_NE(dynamic_cast<tavro::recording::media_engine_binding*>(
                &tavro::rtc::che::chatEngineBinding()),
            nullptr);
  // A second call changes nothing.
  EXPECT_EQ(tavro::recording::install_rtc_stack(), 0);
}

TEST(MediaEngineBinding, BridgePacketsReachTheRecorderAsPcmAndUnits) {
  ASSERT_EQ(tavro::recording::install_rtc_stack(), 0);
  RecorderOverEngine r;
  HandlerFiles files(*r.handler);
  tavro::media::setFileObserver(&files);

  const int kUnits = 45;         // 3 s of H.264 at 15 fps
  const int kAudioPackets = 150;  // 3 s of Opus
  {
    tavro::rtc::testing::CheEngine e;
    ASSERT_TRUE(e.started);
    // The recorder's settings (event_handler::apply_settings) that the engines read.
    for (const char* json :
         {"{\"rtc.video.enabled\":true}", "{\"che.audio.external_device\":true}",
          "{\"che.audio.audioSampleRate\":48000}", "{\"che.audienceMode\":true}",
          "{\"che.video.recording\":true}",
          "{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
          "\"mode\":0,\"samplesPerCall\":480}}"}) {
      // As the engine's setParameters takes them: "che." keys wait for the chat engine.
      const std::string text = json;
      e.runInt([text](tavro::rtc::CallContext& c) {
        return c.rtcContext().parameters().onSetParameters(text.c_str(), true, true);
      });
    }
    ASSERT_EQ(0, e.join());
    // The recorder's settings, made before the media engine existed, hold in its parameters.
    for (const auto& want : std::vector<std::pair<const char*, int>>{
             {"che.audio.external_device", 1}, {"che.audio.audioSampleRate", 48000},
             {"che.video.recording", 1}}) {
      int value = -1;
      e.run([&](tavro::rtc::CallContext& c) {
        tavro::config::IParameter* p = c.rtcContext().parameters().getParameter(want.first);
        tavro::config::AnyValue v;
        if (p && p->getValue(v)) {
          value = v.type == tavro::config::AnyValue::TYPE_BOOL ? (v.value.boolValue ? 1 : 0)
                                                               : v.value.intValue;
        }
      });
      EXPECT_EQ(want.second, value) << want.first;
    }
    ASSERT_TRUE(e.withBridge([](tavro::rtc::che::ChatEngine& b, tavro::rtc::CallContext&) {
      EXPECT_TRUE(b.hasChatEngine());
    }));

    std::vector<tavro::rtc::audio_packet_t> audio = TonePackets(kAudioPackets);
    ASSERT_EQ(static_cast<int>(audio.size()), kAudioPackets);
    tavro::talker::VideoPacketizerConfig config;
    config.codec = tavro::talker::VideoCodec::kH264;
    config.customRoad = true;
    config.fecLevel = 3;
    tavro::talker::VideoPacketizer packetizer(config);
    H264Source h264(640, 360, 30);

    // Real-time pace: the playout pulls 10 ms blocks from the jitter buffer as a device would.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kAudioPackets; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
      std::vector<tavro::rtc::video_packet_t> video;
      if (i % 10 == 0 || i % 10 == 3 || i % 10 == 7) {  // 15 units a second
        const AccessUnit unit = h264.next();
        ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                          static_cast<uint32_t>(packetizer.frameNumber() * 6000),
                                          &video));
        for (auto& p : video) p.uid = kUid;
      }
      tavro::rtc::audio_packet_t& a = audio[i];
      e.run([&](tavro::rtc::CallContext& c) {
        c.callManager()->onRecvAudioPacket(a);
        for (auto& p : video) c.callManager()->onRecvVideoPacket(p);
      });
    }
    ASSERT_EQ(static_cast<int>(packetizer.frameNumber()), kUnits);
    // Every unit reaches the user's file, and the tone plays out as PCM.
    EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return files.of(kUid).units.load() >= kUnits; }))
        << files.of(kUid).units.load();
    EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return files.of(kUid).loudBlocks.load() >= 200; }))
        << files.of(kUid).loudBlocks.load() << " of " << files.of(kUid).pcmBlocks.load()
        << " blocks; engine result " << audio.back().engineResult;
    // The call started whole: no error reached the host (a camera it does not have, a device).
    for (const std::string& line : e.host.lines()) {
      EXPECT_EQ(line.find("onError("), std::string::npos) << line;
    }
    EXPECT_EQ(0, e.leave());
  }
  tavro::media::setFileObserver(nullptr);
  r.finish();  // closes the files

  EXPECT_EQ(files.of(kUid).units.load(), kUnits);
  const std::vector<std::string> mp4 = listFiles(r.dir.path(), ".mp4");
  ASSERT_EQ(mp4.size(), 1u);
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  ASSERT_TRUE(readPackets(r.dir.file(mp4[0]), &packets, &streams));
  EXPECT_EQ(static_cast<int>(packets.size()), kUnits);
  const std::vector<std::string> aac = listFiles(r.dir.path(), ".aac");
  ASSERT_EQ(aac.size(), 1u);
  std::vector<float> samples;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(r.dir.file(aac[0]), &samples, &rate));
  EXPECT_EQ(rate, 48000);
  EXPECT_GT(static_cast<double>(samples.size()) / rate, 2.0);
}

// A host renderer factory whose channels take every frame; it counts the channels it made.
struct CountingRenderFactory : tavro::media::IExternalVideoRenderFactory {
  struct Channel : tavro::media::ExternalVideoRenderChannel {
    void release() override { delete this; }
    int Init() override { return 0; }
    int deliverFrame(const tavro::media::ExternalVideoFrame&, int, bool) override { return 0; }
  };
  tavro::media::ExternalVideoRenderChannel* createRenderInstance(
      const tavro::media::ExternalVideoRenderContext&) override {
    ++channels;
    return new Channel();
  }
  int channels = 0;
};

// The bridge's start of a user's renderer reaches the video engine: a user bound to a view of the
// host's renderer gets its render stream; without an engine or for the local user it answers -1.
// A user without a view (every user of a recorder, whose mixing renderer takes the pictures from
// the frame observer) has nothing to start: no stream, and no error line for the missing view.
TEST(MediaEngineBinding, StartRenderStartsTheUsersRenderStream) {
  tavro::test::TraceCollector traces;
  CountingRenderFactory factory;
  std::unique_ptr<tavro::rtc::RtcParameters> config(tavro::rtc::createConfigEngine());
  tavro::media::MediaEngineParameterCollection* collection = createParameterCollection(config.get());
  ASSERT_NE(nullptr, collection);
  tavro::media::MediaEngineContext context;
  context.parameters = collection;
  registerVideoRenderFactory(&factory);
  {
    std::unique_ptr<tavro::media::VideoEngine> video(
        tavro::media::createVideoEngine(&context, nullptr, nullptr));
    ASSERT_EQ(0, video->init());
    tavro::recording::media_engine_binding binding;
    EXPECT_EQ(-1, binding.startRender(nullptr, kUid));
    EXPECT_EQ(-1, binding.startRender(video.get(), 0));
    tavro::ParticipantManager::Instance().CreateParticipant(kUid + 1);
    EXPECT_EQ(0, binding.startRender(video.get(), kUid + 1));
    EXPECT_EQ(0, factory.channels);
    EXPECT_EQ(traces.Lines("with empty view"), "");
    userManagerPendingView(nullptr, 0x77, kUid);
    userManagerBindUserView(kUid, 0x77, 1, nullptr);
    EXPECT_EQ(0, binding.startRender(video.get(), kUid));
    EXPECT_EQ(1, factory.channels);
    EXPECT_TRUE(binding.isRemoteRendering(video.get()));
    EXPECT_EQ(0, binding.audioVideoSync(video.get(), kUid, 120, 300));
  }
  registerVideoRenderFactory(nullptr);
  collection->release();
}

// The media server's uplink report reaches the wrapper: while AAC-LC sends, a loss of 12 % takes
// its rate from 128000 to 83000 bit/s (0.65, whole kbit/s); without a wrapper nothing happens.
TEST(MediaEngineBinding, UplinkStatisticsSteerTheAacRate) {
  std::unique_ptr<tavro::rtc::RtcParameters> config(tavro::rtc::createConfigEngine());
  tavro::media::MediaEngineParameterCollection* collection = createParameterCollection(config.get());
  ASSERT_NE(nullptr, collection);
  tavro::media::MediaEngineContext context;
  context.parameters = collection;
  {
    std::unique_ptr<tavro::media::AudioEngineWrapper> audio(
        tavro::media::AudioEngineWrapper::Create(&context, nullptr));
    ASSERT_EQ(0, audio->init());
    ASSERT_EQ(0, config->setParameters("{\"che.audio.specify.codec\":\"AACLC\"}"));
    auto* control = dynamic_cast<tavro::media::SendCodecControl*>(audio->codecControl());
    ASSERT_NE(nullptr, control);
    ASSERT_TRUE(control->aacInUse());
    ASSERT_EQ(128000, control->aacBitrate());
    tavro::recording::media_engine_binding binding;
    binding.uplinkStatistics(nullptr, 100, 10, 10, 0, 20, 12, 30);
    binding.uplinkStatistics(audio.get(), 100, 10, 10, 0, 20, 12, 30);
    EXPECT_EQ(83000, control->aacBitrate());
  }
  collection->release();
}

// The engine's period report as the call's record: bitrates are bytes * 8 / interval and rates
// (count + 1) * 1000 / interval, both 0 below 1 ms; every record becomes an entry.
TEST(MediaEngineBinding, VideoStatsBecomeTheCallsRecord) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  tavro::recording::media_engine_binding binding;
  struct Case {
    int interval;
    int bitrate;  // kbit/s of 5000 main bytes
    int rate;     // of 29 main packets
  };
  for (const Case& c : {Case{1000, 40, 30}, Case{500, 80, 60}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.interval);
    Local local{};
    local.value[Local::kWidth] = 640;
    local.value[Local::kHeight] = 360;
    local.value[Local::kMainBytes] = 5000;
    local.value[Local::kMainPackets] = 29;
    local.value[Local::kPeriodMs] = c.interval;
    local.value[Local::kTargetKbps] = 300;
    local.value[Local::kCapturedWidth] = 1280;
    local.value[Local::kFlags] = 3 << 27;
    tavro::media::IVideoListener::RemoteVideoStat remote[2];
    remote[0].uid = 5;
    remote[0].receivedBytes = 10000;
    remote[0].decodedFrames = 14;
    remote[0].width = 320;
    remote[0].height = 180;
    remote[0].streamType = 1;
    remote[0].periodMs = c.interval;
    remote[1].uid = 6;
    tavro::rtc::protocol::PVideoStats out;
    ASSERT_TRUE(binding.readVideoStats(local, remote, 2, out));
    EXPECT_EQ(640, out.local.value1);
    EXPECT_EQ(360, out.local.value2);
    EXPECT_EQ(c.bitrate, out.local.value4);
    EXPECT_EQ(c.rate, out.local.value7);
    EXPECT_EQ(c.interval, out.local.value21);
    EXPECT_EQ(300, out.local.value17);
    EXPECT_EQ(1280, out.local.value22);
    EXPECT_EQ(3 << 27, out.local.value32);
    ASSERT_EQ(2u, out.remotes.size());
    EXPECT_EQ(5u, out.remotes[0].uid);
    EXPECT_EQ(10000, out.remotes[0].value2);
    EXPECT_EQ(c.interval ? 10000 * 8 / c.interval : 0, out.remotes[0].value3);
    EXPECT_EQ(c.interval ? 15000 / c.interval : 0, out.remotes[0].value4);
    EXPECT_EQ(320, out.remotes[0].value6);
    EXPECT_EQ(180, out.remotes[0].value7);
    EXPECT_EQ(0, out.remotes[0].value10 & 1);  // the low stream
    EXPECT_EQ(1, out.remotes[0].value27);
    EXPECT_EQ(6u, out.remotes[1].uid);
    EXPECT_EQ(1, out.remotes[1].value10 & 1);
  }
  // No records: a null array.
  tavro::rtc::protocol::PVideoStats none;
  Local local{};
  ASSERT_TRUE(binding.readVideoStats(local, nullptr, 0, none));
  EXPECT_TRUE(none.remotes.empty());
}

// The video engine's period report reaches the call's video-stat signal through the real bridge
// and the recorder's binding; a user the peer table does not know is online is left out, and
// the stream type is the peer table's (-1 when it has none).
TEST(MediaEngineBinding, VideoStatsReachTheCallsSignalForOnlineUsers) {
  ASSERT_EQ(tavro::recording::install_rtc_stack(), 0);
  constexpr unsigned kOnline = 1001;
  constexpr unsigned kOffline = 1002;
  std::mutex mutex;
  std::vector<tavro::rtc::protocol::PVideoStats> seen;
  sigslot::has_slots<sigslot::thread::st> listener;
  int sent = 0;
  {
    tavro::rtc::testing::CheEngine e;
    ASSERT_TRUE(e.started);
    e.runInt([](tavro::rtc::CallContext& c) {
      return c.rtcContext().parameters().onSetParameters("{\"rtc.video.enabled\":true}", true, true);
    });
    {
      std::lock_guard<std::mutex> g(e.world.m);
      e.world.onlinePeers = {kOnline};
    }
    ASSERT_EQ(0, e.join());
    e.run([&](tavro::rtc::CallContext& c) {
      c.signals().videoStatSignal.connect(&listener, [&](const tavro::rtc::protocol::PVideoStats& s) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(s);
      });
    });
    // The first step starts the engine's period; packets of both users follow it on the
    // bridge's video worker.
    ASSERT_TRUE(e.withBridge([](tavro::rtc::che::ChatEngine& b, tavro::rtc::CallContext&) { b.onTimer(); }));
    tavro::talker::VideoPacketizerConfig config;
    config.codec = tavro::talker::VideoCodec::kH264;
    config.customRoad = true;
    config.fecLevel = 3;
    H264Source h264(640, 360, 30);
    tavro::talker::VideoPacketizer onlineSender(config);
    tavro::talker::VideoPacketizer offlineSender(config);
    tavro::talker::VideoPacketizer* packetizers[2] = {&onlineSender, &offlineSender};
    for (int i = 0; i < 5; ++i) {
      const AccessUnit unit = h264.next();
      for (unsigned k = 0; k < 2; ++k) {
        std::vector<tavro::rtc::video_packet_t> video;
        ASSERT_EQ(0, packetizers[k]->Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                              static_cast<uint32_t>(i * 6000), &video));
        for (auto& p : video) p.uid = k == 0 ? kOnline : kOffline;
        if (k == 0) sent += static_cast<int>(video.size());
        e.run([&](tavro::rtc::CallContext& c) {
          for (auto& p : video) c.callManager()->onRecvVideoPacket(p);
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(66));
    }
    // The bridge's video worker may still be handing packets in: step the period until the
    // records have counted every packet sent for the online user.
    auto allCounted = [&] {
      e.withBridge([](tavro::rtc::che::ChatEngine& b, tavro::rtc::CallContext&) { b.onTimer(); });
      std::lock_guard<std::mutex> g(mutex);
      int counted = 0;
      for (const auto& s : seen)
        for (const auto& r : s.remotes)
          if (r.uid == kOnline) counted += r.value25;
      return counted >= sent;
    };
    EXPECT_TRUE(TavroRTC::test::WaitUntil(allCounted));
    EXPECT_EQ(0, e.leave());
  }
  std::lock_guard<std::mutex> g(mutex);
  int packets = 0;
  for (const auto& s : seen) {
    for (const auto& r : s.remotes) {
      EXPECT_NE(kOffline, r.uid);
      if (r.uid != kOnline) continue;
      packets += r.value25;
      // The peer table does not know which stream the user's video comes on.
      EXPECT_EQ(-1, r.value27);
    }
  }
  EXPECT_EQ(sent, packets);
}

// The bridge's local preview reaches the engine: the capture start shows it on the local view,
// the stop and a second start reach the stream; one the engine cannot show is answered 0.
TEST(MediaEngineBinding, LocalRenderReachesTheEnginesPreview) {
  CountingRenderFactory factory;
  std::unique_ptr<tavro::rtc::RtcParameters> config(tavro::rtc::createConfigEngine());
  tavro::media::MediaEngineParameterCollection* collection = createParameterCollection(config.get());
  ASSERT_NE(nullptr, collection);
  ASSERT_EQ(0, config->setParameters("{\"che.video.local.camera_index\":1024,\"che.video.local.capture\":true,"
                                     "\"che.video.local.render\":true}"));
  tavro::media::MediaEngineContext context;
  context.parameters = collection;
  registerVideoRenderFactory(&factory);
  {
    std::unique_ptr<tavro::media::VideoEngine> video(
        tavro::media::createVideoEngine(&context, nullptr, nullptr));
    ASSERT_EQ(0, video->init());
    tavro::recording::media_engine_binding binding;
    userManagerPendingView(nullptr, 0x78, 0);
    userManagerBindUserView(0, 0x78, 1, nullptr);
    EXPECT_EQ(0, binding.startCapture(video.get(), 0));
    EXPECT_TRUE(video->isLocalRendering());
    EXPECT_EQ(1, factory.channels);
    EXPECT_EQ(0, binding.stopLocalRender(video.get()));
    EXPECT_FALSE(video->isLocalRendering());
    EXPECT_EQ(0, binding.startLocalRender(video.get()));
    EXPECT_EQ(2, factory.channels);
    // No view and no host renderer: nothing to show, and the bridge is not told of a failure.
    userManagerBindUserView(0, 0, 0, nullptr);
    registerVideoRenderFactory(nullptr);
    EXPECT_EQ(0, binding.startLocalRender(video.get()));
    EXPECT_FALSE(video->isLocalRendering());
    EXPECT_EQ(-1, binding.startLocalRender(nullptr));
    EXPECT_EQ(0, binding.stopCapture(video.get()));
  }
  registerVideoRenderFactory(nullptr);
  collection->release();
}

// The bridge's stream switch, target bitrate and measured send rates reach the engine instead
// of being answered by the binding.
TEST(MediaEngineBinding, StreamSwitchAndSendRatesReachTheEngine) {
  std::unique_ptr<tavro::rtc::RtcParameters> config(tavro::rtc::createConfigEngine());
  tavro::media::MediaEngineParameterCollection* collection = createParameterCollection(config.get());
  ASSERT_NE(nullptr, collection);
  tavro::media::MediaEngineContext context;
  context.parameters = collection;
  {
    std::unique_ptr<tavro::media::VideoEngine> video(
        tavro::media::createVideoEngine(&context, nullptr, nullptr));
    tavro::recording::media_engine_binding binding;
    unsigned target = 7;
    // Before init the engine knows no target and takes no rates.
    EXPECT_EQ(0, binding.getTargetSendBitrate(video.get(), target));
    EXPECT_EQ(0u, target);
    EXPECT_EQ(-1, binding.setActualSendBitrate(video.get(), 300, 40));
    ASSERT_EQ(0, video->init());
    EXPECT_EQ(0, binding.getTargetSendBitrate(video.get(), target));
    EXPECT_EQ(200u, target);
    EXPECT_EQ(0, binding.setActualSendBitrate(video.get(), 300, 40));
    // A user asks for the low stream: the engine keeps the request in the user's record.
    EXPECT_EQ(0, binding.switchStream(video.get(), kUid + 7, 1));
    tavro::Participant* participant = tavro::ParticipantManager::Instance().Acquire(kUid + 7);
    ASSERT_NE(nullptr, participant);
    EXPECT_EQ(1, participant->requested_stream_type);
    tavro::ParticipantManager::Instance().Release(kUid + 7);
    EXPECT_EQ(-1, binding.switchStream(nullptr, kUid + 7, 1));
    EXPECT_EQ(-1, binding.getTargetSendBitrate(nullptr, target));
  }
  collection->release();
}

}  // namespace
}  // namespace corvane_test
