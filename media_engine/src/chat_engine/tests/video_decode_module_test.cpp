#include "chat_engine/video_decode_module.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "media_sources/media_sources.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "trace_collector.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using TavroRTC::VideoCodingModule;
using tavro::talker::VideoPacketizer;
using tavro::talker::VideoPacketizerConfig;
using Packets = std::vector<tavro::rtc::video_packet_t>;
using video_test::FakeFiles;
using video_test::InfoOf;

constexpr uint32_t kUid = 42;

// The engine side of the decode modules: pictures it gets, key frames and lip-sync users it is
// asked for.
class FakeHost : public VideoDecodeHost,
                 public TavroRTC::VCMReceiveCallback,
                 public TavroRTC::VCMFrameTypeCallback,
                 public TavroRTC::VCMReceiveStatisticsCallback,
                 public TavroRTC::VCMDecoderTimingCallback {
 public:
  TavroRTC::VCMReceiveCallback* receiveCallback() override { return this; }
  TavroRTC::VCMFrameTypeCallback* frameTypeCallback() override { return this; }
  TavroRTC::VCMReceiveStatisticsCallback* receiveStatisticsCallback() override { return this; }
  TavroRTC::VCMDecoderTimingCallback* decoderTimingCallback() override { return this; }
  void requestLocalKeyFrame() override { ++key_frame_requests; }
  void addSyncUser(uint32_t uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sync_users.push_back(uid);
  }

  int32_t RenderFrame(uint32_t uid, TavroRTC::I420VideoFrame& picture) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uid == kUid) last_width = picture.width();
    ++pictures;
    return 0;
  }
  int32_t SliceLossIndicationRequest(uint64_t) override { return 0; }
  int32_t OnReceiveStatisticsUpdate(uint32_t, uint32_t) override { return 0; }
  void OnDecoderTiming(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}

  int picturesSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures;
  }

  std::atomic<int> key_frame_requests{0};
  std::vector<uint32_t> sync_users;
  std::atomic<int> last_width{0};

 private:
  std::mutex mutex_;
  int pictures = 0;
};

class LiveView : public TavroRTC::VideoEngineView {
 public:
  int32_t ChannelProfile() const override { return 0; }
};

enum class Road { kEvp, kStandard };

struct Stream {
  Road road;
  tavro::talker::VideoCodec codec;
  const char* name;
  uint8_t payload_type;
  bool live = false;       // live application mode: the standard road decodes with feedback
  bool recording = false;  // "che.video.recording": units are recorded, not decoded
};

// Encoded units and their packets as a sender puts them on the wire.
struct Encoded {
  std::vector<std::vector<uint8_t>> units;
  std::vector<Packets> packets;  // per unit
};

Encoded Encode(const Stream& s, int count, int keyint = 30) {
  VideoPacketizerConfig config;
  config.codec = s.codec;
  config.customRoad = s.road == Road::kEvp;
  config.webInterop = s.road == Road::kStandard;
  config.fecLevel = 3;
  config.rotation = 1;  // the standard road carries it in a header extension
  VideoPacketizer packetizer(config);
  Encoded out;
  tavro::media_sources::H264Source h264(320, 180, keyint);
  tavro::media_sources::Vp8Source vp8(tavro::media_sources::Vp8SourceConfig{320, 180, 30, 400, keyint});
  for (int i = 0; i < count; ++i) {
    auto unit = s.codec == tavro::talker::VideoCodec::kH264 ? h264.next() : vp8.next(i == 0);
    Packets packets;
    EXPECT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 3000), &packets));
    out.units.push_back(unit.bytes);
    out.packets.push_back(packets);
  }
  return out;
}

// Bytes equal to the unit, up to zero padding the FEC framing may add. Annex-B units are
// compared NAL unit by NAL unit: the RTP road writes every start code in its 4-byte form.
bool SameUnit(const std::vector<uint8_t>& unit, const std::vector<uint8_t>& got) {
  if (got.size() < unit.size()) return false;
  std::vector<uint8_t> trimmed = got;
  while (trimmed.size() > unit.size() && trimmed.back() == 0) trimmed.pop_back();
  if (trimmed == unit) return true;
  const auto a = tavro::talker::FindNalUnits(unit.data(), unit.size());
  const auto b = tavro::talker::FindNalUnits(trimmed.data(), trimmed.size());
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::equal(unit.begin() + a[i].offset, unit.begin() + a[i].offset + a[i].length,
                    trimmed.begin() + b[i].offset, trimmed.begin() + b[i].offset + b[i].length)) {
      return false;
    }
  }
  return true;
}

class VideoDecodeModulesTest : public ::testing::Test {
 protected:
  VideoDecodeModulesTest()
      : engine_(tavro::rtc::createConfigEngine()),
        collection_(new MediaEngineParameterCollection(engine_.get())),
        config_(&context_),
        manager_(&view_, nullptr),
        unpacker_(7, &manager_),
        modules_(7, config_, 2, &unpacker_, &manager_, &host_) {
    context_.parameters = collection_;
    ParticipantManager::Instance().ClearAll(true);
    setFileObserver(&files_);
    unpacker_.SetDecodeSink(&modules_);
  }

  ~VideoDecodeModulesTest() override {
    // FEC decode threads first, then the users' threads and modules, while every sink lives.
    unpacker_.ClearDecodeSink();
    unpacker_.RemoveUser(kUid);
    ParticipantManager::Instance().ClearAll(false);
    setFileObserver(nullptr);
    TavroRTC::SetVideoFecFrameMode(true);
    context_.parameters = nullptr;
    collection_->release();
  }

  // JSON through the configuration engine, as the RTC layer sets parameters.
  void Set(const std::string& json) { ASSERT_EQ(0, engine_->setParameters(json.c_str())) << json; }
  void SetLive(bool live) {
    collection_->applicationMode = live ? MediaEngineParameterCollection::kApplicationModeLive
                                        : MediaEngineParameterCollection::kApplicationModeCommunication;
  }

  void UseRoad(Road road) {
    TavroRTC::SetVideoFecFrameMode(road == Road::kEvp);
    unpacker_.SetEvpMode(road == Road::kEvp);
  }

  // What the engine's receiveNetPacket does with one packet, as far as the decode modules go.
  void Feed(const Packets& packets, int stream_type = 0) {
    TavroRTC::Clock* clock = TavroRTC::Clock::GetSystemClock();
    for (const auto& p : packets) {
      std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
      const IVideoListener::PacketInfo info = InfoOf(p, bytes.data());
      const int index = VideoDecodeModules::codecIndexOfPacket(bytes.data(), bytes.size(), info);
      VideoCodingModule* vcm = modules_.GetCodingModule(kUid, true, stream_type, index);
      ASSERT_NE(nullptr, vcm);
      TavroRTC::ViEUnpacker* target = &unpacker_;
      if (!VideoDecodeModules::evpMode()) {
        Participant* user = ParticipantManager::Instance().Acquire(kUid);
        ASSERT_NE(nullptr, user);
        target = user->unpacker.get();
        ParticipantManager::Instance().Release(kUid);
        ASSERT_NE(nullptr, target);
      }
      const int status = target->ReceiveUserPacket(kUid, bytes.data(), static_cast<int32_t>(bytes.size()),
                                                   clock->NowMs(), vcm, 0, info);
      modules_.recoverFromDecodeError(kUid, status);
    }
  }

  bool WaitForWrites(size_t n) {
    return TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= n; });
  }

  std::unique_ptr<tavro::rtc::RtcParameters> engine_;
  MediaEngineParameterCollection* collection_;
  MediaEngineContext context_;
  TavroRTC::Config config_;
  LiveView view_;
  TavroRTC::BcManager manager_;
  FakeFiles files_;
  FakeHost host_;
  TavroRTC::ViEUnpacker unpacker_;
  VideoDecodeModules modules_;
};

// The first packet builds the user's module; every access unit then reaches the user's sink
// whole and in order, on both roads and with both codecs, and pictures reach the engine.
TEST_F(VideoDecodeModulesTest, FirstPacketBuildsModuleAndEveryUnitIsRecordedInOrder) {
  using tavro::talker::VideoCodec;
  for (const Stream& s : {Stream{Road::kEvp, VideoCodec::kH264, "evp h264", 107},
                          Stream{Road::kEvp, VideoCodec::kH264, "evp h264 recording", 107, false, true},
                          Stream{Road::kEvp, VideoCodec::kVp8, "evp vp8", 100},
                          Stream{Road::kStandard, VideoCodec::kH264, "std h264", 107},
                          Stream{Road::kStandard, VideoCodec::kVp8, "std vp8", 100},
                          Stream{Road::kStandard, VideoCodec::kH264, "live h264", 107, true},
                          Stream{Road::kStandard, VideoCodec::kVp8, "live vp8 recording", 100, true, true}}) {
    SCOPED_TRACE(s.name);
    SetLive(s.live);
    Set(std::string(R"({"che.video.recording":)") + (s.recording ? "true}" : "false}"));
    FakeFiles files;
    FakeHost host;
    VideoDecodeModules modules(7, config_, 2, &unpacker_, &manager_, &host);
    setFileObserver(&files);
    unpacker_.SetDecodeSink(&modules);
    UseRoad(s.road);
    unpacker_.StartReceive();
    const Encoded encoded = Encode(s, 12);

    for (const auto& packets : encoded.packets) {
      for (const auto& p : packets) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        const IVideoListener::PacketInfo info = InfoOf(p, bytes.data());
        const int index = VideoDecodeModules::codecIndexOfPacket(bytes.data(), bytes.size(), info);
        EXPECT_EQ(static_cast<int>(s.codec), index);
        VideoCodingModule* vcm = modules.GetCodingModule(kUid, true, 0, index);
        ASSERT_NE(nullptr, vcm);
        Participant* user = ParticipantManager::Instance().Acquire(kUid);
        ASSERT_NE(nullptr, user);
        TavroRTC::ViEUnpacker* target = s.road == Road::kEvp ? &unpacker_ : user->unpacker.get();
        EXPECT_EQ(s.road == Road::kStandard, user->decode_thread != nullptr);
        ParticipantManager::Instance().Release(kUid);
        ASSERT_NE(nullptr, target);
        EXPECT_LE(0, target->ReceiveUserPacket(kUid, bytes.data(), static_cast<int32_t>(bytes.size()),
                                               TavroRTC::Clock::GetSystemClock()->NowMs(), vcm, 0, info));
      }
    }
    ASSERT_TRUE(TavroRTC::test::WaitUntil(
        [&] { return files.file.written().size() >= encoded.units.size(); }));
    const auto written = files.file.written();
    ASSERT_EQ(encoded.units.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_TRUE(SameUnit(encoded.units[i], written[i].bytes)) << "unit " << i;
      EXPECT_EQ(s.payload_type, written[i].payloadType) << "unit " << i;
    }
    EXPECT_EQ(2, written[0].info.frame_type);
    EXPECT_EQ(1, files.requestsOf(kUid));
    EXPECT_EQ(1, files.file.enabled.load());
    // One key frame asked of the local encoder and one lip-sync entry for the new user.
    EXPECT_EQ(1, host.key_frame_requests.load());
    EXPECT_EQ(std::vector<uint32_t>{kUid}, host.sync_users);
    EXPECT_GT(modules.lastDecodeModuleTimeMs(), 0);
    if (s.recording) {
      EXPECT_EQ(0, host.picturesSeen());
    } else {
      ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return host.picturesSeen() > 0; }));
      EXPECT_EQ(320, host.last_width);
    }
    if (s.road == Road::kStandard) EXPECT_EQ(90, files.file.rotation.load());

    // The user's reset stops the decode thread and the sink, and the user can start over.
    unpacker_.ClearDecodeSink();
    unpacker_.RemoveUser(kUid);
    unpacker_.StopReceive();
    ParticipantManager::Instance().ClearAll(false);
    EXPECT_EQ(1, files.file.stopped.load());
    ParticipantManager::Instance().ClearAll(true);
  }
}

// A change of the remote stream type keeps the user's module and resets its decoder once: the
// P frames that follow are not recorded until the next IDR. The P frame after that IDR closes the
// record: units are written in order, so a P frame let through before the IDR would stand
// before it.
TEST_F(VideoDecodeModulesTest, StreamTypeChangeResetsDecoderOnceAndKeepsModule) {
  UseRoad(Road::kEvp);
  unpacker_.StartReceive();
  const Encoded encoded = Encode({Road::kEvp, tavro::talker::VideoCodec::kH264, "", 107}, 6, 4);
  Feed(encoded.packets[0]);
  Feed(encoded.packets[1]);
  ASSERT_TRUE(WaitForWrites(2));
  VideoCodingModule* before = modules_.GetCodingModule(kUid, false, -1, -1);

  test::TraceCollector traces;
  EXPECT_EQ(before, modules_.GetCodingModule(kUid, true, 1, 1));
  EXPECT_EQ(before, modules_.GetCodingModule(kUid, true, 1, 1));
  TavroRTC::Trace::Flush();
  EXPECT_EQ(1, traces.Count("video stream type (1) changed, reset decoder, uid 42"));

  for (int i = 2; i < 6; ++i) Feed(encoded.packets[i], 1);
  ASSERT_TRUE(WaitForWrites(4));
  const auto written = files_.file.written();
  ASSERT_EQ(4u, written.size());
  EXPECT_TRUE(SameUnit(encoded.units[4], written[2].bytes));
  EXPECT_EQ(2, written[2].info.frame_type);
  EXPECT_TRUE(SameUnit(encoded.units[5], written[3].bytes));
}

// The EVP unpacker's decode-error status resets an H.264 user's decoder; a VP8 user is left
// alone. Either way the packet counts as failed; other statuses pass through. The P frame after
// the next IDR closes the record: a P frame of the reset stream let through would stand before
// the IDR.
TEST_F(VideoDecodeModulesTest, DecodeErrorResetsOnlyH264Decoders) {
  UseRoad(Road::kEvp);
  unpacker_.StartReceive();
  EXPECT_EQ(-1, modules_.recoverFromDecodeError(999, -4));
  for (const Stream& s : {Stream{Road::kEvp, tavro::talker::VideoCodec::kH264, "h264", 107},
                          Stream{Road::kEvp, tavro::talker::VideoCodec::kVp8, "vp8", 100}}) {
    SCOPED_TRACE(s.name);
    FakeFiles files;
    setFileObserver(&files);
    // The user goes before its sink, also when an assertion ends the case early.
    std::shared_ptr<void> user(nullptr, [this](void*) {
      unpacker_.RemoveUser(kUid);
      ParticipantManager::Instance().ClearAll(false);
      ParticipantManager::Instance().ClearAll(true);
    });
    const Encoded encoded = Encode(s, 6, 4);
    Feed(encoded.packets[0]);
    Feed(encoded.packets[1]);
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.file.written().size() >= 2; }));
    EXPECT_EQ(-3, modules_.recoverFromDecodeError(kUid, -3));
    EXPECT_EQ(0, modules_.recoverFromDecodeError(kUid, 0));
    EXPECT_EQ(-1, modules_.recoverFromDecodeError(kUid, -4));
    for (int i = 2; i < 6; ++i) Feed(encoded.packets[i]);
    const std::vector<size_t> expected = s.codec == tavro::talker::VideoCodec::kH264
                                             ? std::vector<size_t>{0, 1, 4, 5}
                                             : std::vector<size_t>{0, 1, 2, 3, 4, 5};
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.file.written().size() >= expected.size(); }));
    const auto written = files.file.written();
    ASSERT_EQ(expected.size(), written.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(SameUnit(encoded.units[expected[i]], written[i].bytes)) << expected[i];
    }
  }
}

TEST_F(VideoDecodeModulesTest, PayloadWithoutUserOrModuleIsRefused) {
  TavroRTC::TavroRtcRTPHeader header;
  const uint8_t payload[4] = {0, 0, 0, 1};
  test::TraceCollector traces;
  EXPECT_EQ(-1, modules_.OnReceivePayload(999, payload, sizeof(payload), header, 0));
  // Feedback of a new user creates the participant, but no module.
  uint8_t message[5] = {0xAA, 0xAA, 3, 0, 0};
  modules_.receiveFeedbackPacket(kUid, message, sizeof(message), 0, 1);
  EXPECT_EQ(nullptr, modules_.GetCodingModule(kUid, false, -1, -1));
  EXPECT_EQ(-1, modules_.OnReceivePayload(kUid, payload, sizeof(payload), header, 0));
  TavroRTC::Trace::Flush();
  EXPECT_EQ(1, traces.Count("failed to get participant for uid 999 OnReceivePayload"));
  EXPECT_EQ(1, traces.Count("failed to get video conding module for uid 42 OnReceivePayload"));
}

TEST(VideoDecodeModulesClassify, CodecIndexFromPayloadType) {
  struct Case {
    uint8_t byte1;
    bool evp;
    int codec;    // the packet record's codec field
    int version;  // format version
    int index;
    uint8_t byte1_after;
  };
  const Case cases[] = {
      {100, false, 1, 10, 0, 100},        {0x80 | 100, true, 3, 1, 0, 0x80 | 100},
      {0xA4, true, 3, 1, 0, 0xA4},        {0x27, true, 3, 1, 0, 0x27},
      {0x28, true, 4, 1, 1, 0x28},        {0xAB, true, 4, 1, 1, 0xAB},
      // The generic format takes the H.264 payload type up to version 9, marker kept.
      {0xFF, false, 2, 1, 1, 0x80 | 107}, {127, false, 2, 9, 1, 107},
      {0xFF, false, 2, 10, 1, 0xFF},      {107, false, 2, 10, 1, 107},
      {107, true, 4, 1, -1, 107},         {116, false, 1, 10, 0, 116},
      {116, false, 2, 10, 1, 116},        {99, false, 2, 10, -1, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte1 " << int(c.byte1) << " evp " << c.evp << " version "
                                    << c.version);
    TavroRTC::SetVideoFecFrameMode(c.evp);
    uint8_t packet[12] = {0x80, c.byte1};
    IVideoListener::PacketInfo info{};
    info.codec = c.codec;
    info.desc5 = c.version;
    EXPECT_EQ(c.index, VideoDecodeModules::codecIndexOfPacket(packet, sizeof(packet), info));
    EXPECT_EQ(c.byte1_after, packet[1]);
  }
  TavroRTC::SetVideoFecFrameMode(true);
  uint8_t one[1] = {0x80};
  EXPECT_EQ(-1, VideoDecodeModules::codecIndexOfPacket(one, 1, IVideoListener::PacketInfo{}));
}

// Delays reach the user's module on the standard road; bad delays and unknown users are
// refused.
TEST_F(VideoDecodeModulesTest, MinimumDelayReachesStandardModule) {
  UseRoad(Road::kStandard);
  EXPECT_EQ(-1, modules_.SetVideoMinimumDelay(kUid, 300));
  EXPECT_EQ(0, modules_.getRemoteVideoDelay(kUid));
  ASSERT_NE(nullptr, modules_.GetCodingModule(kUid, true, 0, 1));
  EXPECT_EQ(0, modules_.SetVideoMinimumDelay(kUid, 600, true));
  EXPECT_GE(modules_.getRemoteVideoDelay(kUid), 600);
  EXPECT_EQ(-1, modules_.SetVideoMinimumDelay(kUid, -1));
  // Without a render stream the EVP road has nowhere to put the delay.
  UseRoad(Road::kEvp);
  EXPECT_EQ(-1, modules_.SetVideoMinimumDelay(kUid, 300));
  std::list<uint32_t> users;
  modules_.getUsers(&users);
  EXPECT_EQ(std::list<uint32_t>{kUid}, users);
}

// The standard road's minimum receive delay follows the application mode and the audience
// flag; a new module starts with it as its target delay.
TEST_F(VideoDecodeModulesTest, MinimumReceiveDelayFollowsModeAndAudience) {
  struct Case {
    bool live;
    bool audience;
    int default_live_delay;
    int expected;
  };
  for (const Case& c : {Case{false, false, 200, 200}, Case{false, true, 300, 200},
                        Case{true, false, 200, 400}, Case{true, true, 200, 200},
                        Case{true, true, 300, 300}}) {
    SCOPED_TRACE(testing::Message() << "live " << c.live << " audience " << c.audience);
    UseRoad(Road::kStandard);
    SetLive(c.live);
    Set(std::string(R"({"che.audienceMode":)") + (c.audience ? "true}" : "false}"));
    modules_.setDefaultLiveVideoDelay(c.default_live_delay);
    ASSERT_NE(nullptr, modules_.GetCodingModule(kUid, true, 0, 1));
    EXPECT_EQ(c.expected, modules_.getRemoteVideoDelay(kUid));
    ParticipantManager::Instance().ClearAll(false);
    ParticipantManager::Instance().ClearAll(true);
  }
}

// The engine's FrameToRender takes the participant table lock: a user's decode thread stopped
// while it hands out a frame must be able to finish that frame.
class LockingHost : public FakeHost {
 public:
  int32_t RenderFrame(uint32_t uid, TavroRTC::I420VideoFrame& picture) override {
    if (hold_next.exchange(false)) {
      inside = true;
      TavroRTC::test::WaitUntil([&] { return release.load(); }, 10000);
    }
    ParticipantManager& table = ParticipantManager::Instance();
    if (table.Acquire(uid) != nullptr) table.Release(uid);
    return FakeHost::RenderFrame(uid, picture);
  }
  std::atomic<bool> hold_next{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

// Feeds kUid a standard-road H.264 clip until its decode thread holds a frame inside the host.
void FeedUntilAFrameIsHeld(VideoDecodeModules& modules, LockingHost& host) {
  const Encoded encoded = Encode({Road::kStandard, tavro::talker::VideoCodec::kH264, "", 107}, 6);
  host.hold_next = true;
  for (const auto& packets : encoded.packets) {
    for (const auto& p : packets) {
      std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
      const IVideoListener::PacketInfo info = InfoOf(p, bytes.data());
      VideoCodingModule* vcm = modules.GetCodingModule(kUid, true, 0, 1);
      ASSERT_NE(nullptr, vcm);
      Participant* user = ParticipantManager::Instance().Acquire(kUid);
      TavroRTC::ViEUnpacker* own = user->unpacker.get();
      ParticipantManager::Instance().Release(kUid);
      own->ReceiveUserPacket(kUid, bytes.data(), static_cast<int32_t>(bytes.size()), 0, vcm, 0, info);
    }
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return host.inside.load(); }));
}

// Runs `call` on a thread of its own while the held frame waits. Once that thread sleeps (on the
// lock under test) the frame goes on and needs the table; the call must then end.
void CallWhileTheFrameNeedsTheTable(LockingHost& host, const char* what, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::atomic<uint32_t> tid{0};
  std::thread caller([&] {
    tid = static_cast<uint32_t>(syscall(SYS_gettid));
    call();
    done = true;
  });
  EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(TavroRTC::test::WaitUntilAsleep(tid.load()));
  host.release = true;
  if (!TavroRTC::test::WaitUntil([&] { return done.load(); }, 20000)) {
    ADD_FAILURE() << what << " did not end";
    caller.detach();
    std::_Exit(1);  // deadlocked: nothing can be torn down
  }
  caller.join();
}

TEST_F(VideoDecodeModulesTest, UserDecodeThreadStopsWhileItsFrameNeedsTheTable) {
  LockingHost host;
  VideoDecodeModules modules(7, config_, 2, &unpacker_, &manager_, &host);
  UseRoad(Road::kStandard);
  ASSERT_NO_FATAL_FAILURE(FeedUntilAFrameIsHeld(modules, host));
  CallWhileTheFrameNeedsTheTable(host, "stopUserDecodeThread",
                                 [&] { EXPECT_EQ(0, modules.stopUserDecodeThread(kUid)); });
  Participant* user = ParticipantManager::Instance().Acquire(kUid);
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(nullptr, user->decode_thread);
  EXPECT_NE(nullptr, user->coding_module);
  ParticipantManager::Instance().Release(kUid);
  EXPECT_EQ(-1, modules.stopUserDecodeThread(999));
  ParticipantManager::Instance().ClearAll(false);
}

// The decode thread holds its module's receive lock while a decoded frame takes the table lock;
// a FEC manager handed to the module meanwhile must wait for that lock with the table released.
TEST_F(VideoDecodeModulesTest, FecManagerSetWhileAFrameNeedsTheTable) {
  LockingHost host;
  VideoDecodeModules modules(7, config_, 2, &unpacker_, &manager_, &host);
  UseRoad(Road::kStandard);
  ASSERT_NO_FATAL_FAILURE(FeedUntilAFrameIsHeld(modules, host));
  CallWhileTheFrameNeedsTheTable(host, "setUserFecManager", [&] { modules.setUserFecManager(kUid, &manager_); });
  ParticipantManager::Instance().ClearAll(false);
}

// A user's module is rebuilt while the decode thread of its earlier module still runs (that
// module was taken out of the record meanwhile, as a decoder reset on another thread does) and
// hands out a frame that needs the table: the rebuild stops that thread with the table released,
// and the frames the earlier module still held reach the recording before the new module's.
TEST_F(VideoDecodeModulesTest, RebuildStopsTheEarlierThreadWithTheTableReleasedAndWritesItsFrames) {
  LockingHost host;
  VideoDecodeModules modules(7, config_, 2, &unpacker_, &manager_, &host);
  UseRoad(Road::kStandard);
  ASSERT_NO_FATAL_FAILURE(FeedUntilAFrameIsHeld(modules, host));
  OwnedModule<VideoCodingModule> earlier;
  {
    Participant* user = ParticipantManager::Instance().Acquire(kUid);
    ASSERT_NE(nullptr, user);
    earlier = std::move(user->coding_module);
    user->coding_module = NoModule<VideoCodingModule>();
    ParticipantManager::Instance().Release(kUid);
  }
  CallWhileTheFrameNeedsTheTable(host, "GetCodingModule",
                                 [&] { EXPECT_NE(nullptr, modules.GetCodingModule(kUid, true, 0, 1)); });
  // The six units fed: the one being handed out and the five held behind it.
  EXPECT_EQ(6u, files_.file.written().size());
  Participant* user = ParticipantManager::Instance().Acquire(kUid);
  ASSERT_NE(nullptr, user);
  EXPECT_NE(nullptr, user->decode_thread);
  EXPECT_NE(earlier, user->coding_module);
  ParticipantManager::Instance().Release(kUid);
  earlier.reset();
  ParticipantManager::Instance().ClearAll(false);
}

// Every wait of the decode modules' frame receivers: the time allowed and the waiting thread.
class DecodeWaitLog {
 public:
  struct Wait {
    uint32_t tid;
    uint64_t maxMs;
  };
  void Add(uint64_t maxMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back(Wait{TavroRTC::CurrentThreadId(), maxMs});
  }
  std::vector<Wait> Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::vector<Wait> waits_;
};

class LoggedDecodeEvent : public TavroRTC::EventWrapper {
 public:
  explicit LoggedDecodeEvent(DecodeWaitLog* log) : log_(log), event_(TavroRTC::EventWrapper::Create()) {}
  bool Set() override { return event_->Set(); }
  bool Reset() override { return event_->Reset(); }
  TavroRTC::EventWaitResult Wait(uint64_t maxMs) override {
    log_->Add(maxMs);
    return event_->Wait(maxMs);
  }
  bool StartTimer(bool periodic, uint64_t ms) override { return event_->StartTimer(periodic, ms); }
  bool StopTimer() override { return event_->StopTimer(); }

 private:
  DecodeWaitLog* log_;
  std::unique_ptr<TavroRTC::EventWrapper> event_;
};

class LoggingDecodeHost : public FakeHost, public TavroRTC::EventFactory {
 public:
  TavroRTC::EventFactory* decodeEventFactory() override { return this; }
  TavroRTC::EventWrapper* CreateEvent() override { return new LoggedDecodeEvent(&log); }
  DecodeWaitLog log;
};

// The decode thread sleeps on its module's frame event: each frame is recorded once it is
// complete (on the live road, once it is due), and between frames, and after the last, the
// thread sleeps with no deadline, so nothing wakes it while nothing arrives. Stopping the user
// ends that sleep.
TEST_F(VideoDecodeModulesTest, DecodeThreadSleepsUntilAFrameIsComplete) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live road" : "plain road");
    SetLive(live);
    Set(R"({"che.video.recording":true})");
    FakeFiles files;
    LoggingDecodeHost host;
    VideoDecodeModules modules(7, config_, 2, &unpacker_, &manager_, &host);
    setFileObserver(&files);
    unpacker_.SetDecodeSink(&modules);
    UseRoad(Road::kStandard);
    unpacker_.StartReceive();
    const Encoded encoded =
        Encode(Stream{Road::kStandard, tavro::talker::VideoCodec::kH264, "std h264", 107}, 6);
    TavroRTC::Clock* clock = TavroRTC::Clock::GetSystemClock();
    uint32_t tid = 0;
    for (size_t unit = 0; unit < encoded.packets.size(); ++unit) {
      for (const auto& p : encoded.packets[unit]) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        const IVideoListener::PacketInfo info = InfoOf(p, bytes.data());
        const int index = VideoDecodeModules::codecIndexOfPacket(bytes.data(), bytes.size(), info);
        VideoCodingModule* vcm = modules.GetCodingModule(kUid, true, 0, index);
        ASSERT_NE(nullptr, vcm);
        Participant* user = ParticipantManager::Instance().Acquire(kUid);
        ASSERT_NE(nullptr, user);
        TavroRTC::ViEUnpacker* target = user->unpacker.get();
        ParticipantManager::Instance().Release(kUid);
        ASSERT_NE(nullptr, target);
        EXPECT_LE(0, target->ReceiveUserPacket(kUid, bytes.data(), static_cast<int32_t>(bytes.size()),
                                               clock->NowMs(), vcm, 0, info));
      }
      // The frame completed with its last packet: it is recorded without any other wake-up.
      ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.file.written().size() > unit; })) << unit;
      // Then the thread sleeps until the next frame, with no deadline.
      ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
        const std::vector<DecodeWaitLog::Wait> waits = host.log.Waits();
        return !waits.empty() && waits.back().maxMs == TavroRTC::kEventInfinite;
      })) << "after unit " << unit << " the decode thread sleeps with a deadline";
      if (tid == 0) tid = host.log.Waits().front().tid;
      ASSERT_TRUE(TavroRTC::test::WaitUntilAsleep(tid));
      EXPECT_EQ(TavroRTC::kEventInfinite, host.log.Waits().back().maxMs);
    }
    const std::vector<DecodeWaitLog::Wait> waits = host.log.Waits();
    std::string sequence;
    size_t endless = 0;
    for (const DecodeWaitLog::Wait& w : waits) {
      EXPECT_EQ(tid, w.tid) << "only the decode thread waits";
      const bool forever = w.maxMs == TavroRTC::kEventInfinite;
      endless += forever ? 1 : 0;
      sequence += forever ? " inf" : " " + std::to_string(w.maxMs);
    }
    // One sleep without deadline per frame (and the last one); sleeps with a deadline only
    // while a frame is held until it is due, which a busy machine can make a few per frame as
    // the timing estimate moves, but never a poll between frames.
    EXPECT_LE(endless, encoded.packets.size() + 1) << sequence;
    EXPECT_LE(waits.size(), 4 * encoded.packets.size() + 1) << sequence;
    EXPECT_EQ(encoded.packets.size(), files.file.written().size());

    // Stopping the user ends the sleep without deadline.
    unpacker_.ClearDecodeSink();
    unpacker_.RemoveUser(kUid);
    unpacker_.StopReceive();
    ParticipantManager::Instance().ClearAll(false);
    EXPECT_EQ(1, files.file.stopped.load());
    ParticipantManager::Instance().ClearAll(true);
  }
}

// A thread that finishes its pass only after a few polls; it records whether it was deleted
// while still running.
class SlowThread : public TavroRTC::ThreadWrapper {
 public:
  SlowThread(int polls, bool* deleted_running, bool* deleted)
      : polls_(polls), deleted_running_(deleted_running), deleted_(deleted) {}
  ~SlowThread() override {
    *deleted_running_ = polls_ > 0;
    *deleted_ = true;
  }
  void SetNotAlive() override { not_alive_ = true; }
  bool Start(unsigned int&) override { return true; }
  bool Stop() override { return not_alive_ && --polls_ <= 0; }

 private:
  int polls_;
  bool not_alive_ = false;
  bool* deleted_running_;
  bool* deleted_;
};

TEST(VideoDecodeModulesStopDecodeThread, DeletesOnlyOnceStopped) {
  bool deleted_running = true;
  bool deleted = false;
  std::unique_ptr<TavroRTC::ThreadWrapper> thread(new SlowThread(3, &deleted_running, &deleted));
  test::TraceCollector traces;
  VideoDecodeModules::StopDecodeThread(7, &thread);
  EXPECT_EQ(nullptr, thread);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(deleted_running);
  EXPECT_EQ(1, traces.Count("could not stop video decode thread"));
  VideoDecodeModules::StopDecodeThread(7, &thread);  // nothing left to stop
}

}  // namespace
}  // namespace media
}  // namespace tavro
