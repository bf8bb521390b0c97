#include "chat_engine/video_engine_impl.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/streaming_module.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine/vie_remb.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "video_only_chat_engine.h"
#include "media_sources/media_sources.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/tests/h264_packets_testing.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "silent_chat_observer.h"
#include "trace_collector.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using tavro::talker::VideoPacketizer;
using tavro::talker::VideoPacketizerConfig;
using Packets = std::vector<tavro::rtc::video_packet_t>;
using video_test::FakeFiles;
using video_test::InfoOf;

constexpr uint32_t kEngineUid = 42;

// Keeps the MD5 of every picture handed to the recorder's renderer.
class FakeFrameObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int uid, VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uids_.push_back(uid);
    md5s_.push_back(TavroRTC::test::I420Md5(
        frame.width, frame.height, static_cast<const uint8_t*>(frame.yBuffer), frame.yStride,
        static_cast<const uint8_t*>(frame.uBuffer), frame.uStride,
        static_cast<const uint8_t*>(frame.vBuffer), frame.vStride));
    sizes_.push_back({frame.width, frame.height});
    return answer;
  }
  std::vector<std::string> md5s() {
    std::lock_guard<std::mutex> lock(mutex_);
    return md5s_;
  }
  std::vector<std::pair<int, int>> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::vector<unsigned int> uids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uids_;
  }

  std::atomic<bool> answer{true};

 private:
  std::mutex mutex_;
  std::vector<unsigned int> uids_;
  std::vector<std::string> md5s_;
  std::vector<std::pair<int, int>> sizes_;
};

class FakeListener : public NullVideoListener {
 public:
  void onRemoteFirstFrameDecoded(unsigned int uid, int width, int height) override {
    if (uid == kEngineUid && width == 640 && height == 360) ++firstDecoded;
  }
  void onRemoteVideoInterrupted(unsigned int, unsigned int) override { ++interrupted; }
  // The video feedback the engine sends out, as the RTC layer receives it.
  int sendVideoRtcpPacket(unsigned int uid, const void* data, unsigned short length, bool) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.push_back({uid, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
  }
  // A good/bad report (type 8) naming a frame as bad: count, first frame, then status bits.
  bool sawBadFrameReport(uint32_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : rtcp_) {
      if (m.first != uid || m.second.size() < 11 || m.second[0] != 0xAA || m.second[1] != 0xAA ||
          (m.second[2] & 0x7F) != 8) {
        continue;
      }
      for (size_t i = 0; i < m.second[5] && 10 + i / 8 < m.second.size(); ++i) {
        if ((m.second[10 + i / 8] & (0x80 >> (i % 8))) == 0) return true;
      }
    }
    return false;
  }
  void clearRtcp() {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.clear();
  }
  bool sawKeyFrameRequest(uint32_t uid) {
    const std::vector<uint8_t> request = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : rtcp_) {
      if (m.first == uid && m.second == request) return true;
    }
    return false;
  }

  std::atomic<int> firstDecoded{0};
  std::atomic<int> interrupted{0};

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rtcp_;
};

class FakeFeedbackSender : public TavroRTC::FeedbackSender {
 public:
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({uid, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
  }
  bool sawKeyFrameRequest(uint32_t uid) {
    const std::vector<uint8_t> request = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : messages_) {
      if (m.first == uid && m.second.size() >= request.size() &&
          std::equal(request.begin(), request.end(), m.second.begin())) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> messages_;
};

enum class EngineRoad { kEvp, kStandardGeneric, kStandardH264 };

struct EngineStream {
  EngineRoad road;
  tavro::talker::VideoCodec codec;
  const char* name;
};

struct EngineEncoded {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  std::vector<Packets> packets;  // per unit
};

// Access units packetised as a sending engine puts them on the wire.
EngineEncoded Packetize(const EngineStream& s, const std::vector<std::vector<uint8_t>>& units,
                  const std::vector<int>& frameTypes, uint16_t firstSequence = 0) {
  VideoPacketizerConfig config;
  config.codec = s.codec;
  config.customRoad = s.road == EngineRoad::kEvp;
  config.webInterop = s.road == EngineRoad::kStandardH264 || s.codec == tavro::talker::VideoCodec::kVp8;
  config.fecLevel = 3;
  VideoPacketizer packetizer(config);
  EngineEncoded out;
  for (size_t i = 0; i < units.size(); ++i) {
    Packets packets;
    EXPECT_EQ(0, packetizer.Packetize(units[i].data(), units[i].size(), frameTypes[i] == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    out.units.push_back(units[i]);
    out.frameTypes.push_back(frameTypes[i]);
    out.packets.push_back(packets);
  }
  if (s.road != EngineRoad::kEvp && firstSequence != 0) {
    // Start the RTP sequence numbers just before the wrap.
    const uint16_t base = video_test::SeqOf(out.packets[0][0]);
    for (auto& packets : out.packets) {
      for (auto& p : packets) video_test::MoveSequence(&p, base, firstSequence);
    }
  }
  return out;
}

// 640x360 at 15 fps from the talker's sources.
EngineEncoded EncodeForEngine(const EngineStream& s, int count, int keyint, uint16_t firstSequence = 0) {
  std::unique_ptr<tavro::media_sources::H264Source> h264;
  std::unique_ptr<tavro::media_sources::Vp8Source> vp8;
  if (s.codec == tavro::talker::VideoCodec::kH264) {
    h264.reset(new tavro::media_sources::H264Source(640, 360, keyint));
  } else {
    vp8.reset(new tavro::media_sources::Vp8Source(
        tavro::media_sources::Vp8SourceConfig{640, 360, 15, 500, keyint}));
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  for (int i = 0; i < count; ++i) {
    auto unit = h264 ? h264->next() : vp8->next(i == 0);
    units.push_back(unit.bytes);
    frameTypes.push_back(unit.frame_type);
  }
  return Packetize(s, units, frameTypes, firstSequence);
}

// 640x360 x264 with the given number of reference frames, for the custom road.
EngineEncoded EncodeX264(int refs, int count, int keyint) {
  TavroRTC::test::X264Config config;
  config.width = 640;
  config.height = 360;
  config.refs = refs;
  config.keyint = keyint;
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, count)) {
    units.push_back(unit.bytes);
    frameTypes.push_back(unit.type == TavroRTC::test::PictureType::kIdr ? 2 : 0);
  }
  return Packetize({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, units, frameTypes);
}

// Bytes equal to the unit, up to zero padding the FEC framing may add.
bool SameRecordedUnit(const std::vector<uint8_t>& unit, const std::vector<uint8_t>& got) {
  return got.size() >= unit.size() && std::equal(unit.begin(), unit.end(), got.begin()) &&
         std::all_of(got.begin() + unit.size(), got.end(), [](uint8_t b) { return b == 0; });
}

class VideoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
    setFileObserver(&files_);
    registerVideoFrameObserver(&frames_);
  }
  void TearDown() override {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
    setFileObserver(nullptr);
    if (collection_) collection_->release();
    TavroRTC::SetVideoFecFrameMode(true);
  }

  void set(const std::string& json) { configEngine_->setParameters(json.c_str()); }

  void StartEngine() {
    engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
    ASSERT_NE(nullptr, engine_);
    engine_->registerVideoListener(&listener_);
    ASSERT_EQ(0, engine_->init());
  }

  // Feeds packets at the stream's pace (15 fps) through receiveNetPacket.
  void Feed(const std::vector<Packets>& frames, std::vector<int>* results = nullptr) {
    for (const auto& packets : frames) {
      for (const auto& p : packets) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        const int result = engine_->receiveNetPacket(kEngineUid, InfoOf(p, bytes.data()));
        if (results) results->push_back(result);
      }
      TavroRTC::SleepMs(1000 / 15);
    }
  }

  bool WaitForWrites(size_t n) {
    return TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= n; });
  }

  struct HeldFramesCase {
    const char* name;
    bool live;
    tavro::talker::VideoCodec codec;
  };
  // One user's 20 frames fed in communication or live mode, then end runs: every complete frame
  // the jitter buffer still held for its render time has reached the sink, in order, when end
  // returns. check then looks at the sink (given the count of frames sent) before the engine goes.
  void CheckHeldFramesWritten(const HeldFramesCase& c, const std::function<void()>& end,
                              const std::function<void(FakeFiles&, size_t)>& check) {
    SCOPED_TRACE(c.name);
    set(c.live ? "{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}"
               : "{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
    set("{\"che.video.standardVP8\":true, \"che.video.recording\":true}");
    FakeFiles files;
    setFileObserver(&files);
    // The engine goes while files lives, whichever way this case ends.
    struct Restore {
      VideoEngineTest* test;
      ~Restore() {
        test->engine_.reset();
        setFileObserver(&test->files_);
      }
    } restore{this};
    StartEngine();
    const EngineEncoded encoded = EncodeForEngine({EngineRoad::kStandardH264, c.codec, c.name}, 20, 10);
    Feed(encoded.packets);
    end();
    const auto written = files.file.written();
    ASSERT_EQ(encoded.units.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      // The jitter buffer puts every H.264 unit behind a 4-byte start code.
      const std::vector<uint8_t> unit = c.codec == tavro::talker::VideoCodec::kH264
                                            ? TavroRTC::test::WithFourByteStartCodes(encoded.units[i])
                                            : encoded.units[i];
      EXPECT_TRUE(SameRecordedUnit(unit, written[i].bytes)) << i;
    }
    check(files, encoded.units.size());
  }

  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  FakeFiles files_;
  FakeFrameObserver frames_;
  FakeListener listener_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

// Within windows of 8 the packets come in a shuffled order and about 5% are lost, never more
// than maxLostPerFrame of one frame.
std::vector<Packets> Disorder(const std::vector<Packets>& frames, int maxLostPerFrame,
                              std::mt19937* random) {
  std::vector<Packets> out;
  std::bernoulli_distribution lose(0.05);
  for (const auto& packets : frames) {
    Packets kept;
    int lost = 0;
    for (const auto& p : packets) {
      if (lost < maxLostPerFrame && lose(*random)) {
        ++lost;
        continue;
      }
      kept.push_back(p);
    }
    for (size_t i = 0; i < kept.size(); i += 8) {
      std::shuffle(kept.begin() + i, kept.begin() + std::min(kept.size(), i + 8), *random);
    }
    out.push_back(kept);
  }
  return out;
}

TEST_F(VideoEngineTest, LifeCycleAnswersWithoutInitAndInitOnce) {
  engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
  tavro::test::TraceCollector traces;
  EXPECT_EQ(0, engine_->terminate());
  EXPECT_EQ(0, engine_->stopCall());
  EXPECT_TRUE(traces.Count("terminate: VideoEngine haven't init") > 0);
  EXPECT_TRUE(traces.Count("stopCall: VideoEngine haven't init") > 0);
  EXPECT_EQ(0, engine_->init());
  EXPECT_TRUE(engine_->initialized());
  EXPECT_EQ(0, engine_->init());
  EXPECT_TRUE(traces.Count("VideoEngine::Init() VideoEngine have already init") > 0);
  EXPECT_EQ(0, engine_->terminate());
  EXPECT_FALSE(engine_->initialized());
  EXPECT_EQ(0, engine_->init());
}

// Each copy of the summary line is the caller's own: a later call leaves it as it was.
TEST_F(VideoEngineTest, RemoteVideoStatsStringIsACopyPerCall) {
  StartEngine();
  ParticipantManager::Instance().CreateParticipant(7);
  engine_->onRenderFrameSize(7, 320, 180);
  engine_->onRenderFrameSize(7, 320, 180);
  const std::string first = engine_->getRemoteVideoStatsString(7);
  const std::string unknown = engine_->getRemoteVideoStatsString(99);
  EXPECT_EQ(" size 0 x 0 rendered 2 high 1 vedio 320 x 180 uid 7 connected 0 ", first);
  EXPECT_EQ(" size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 99 connected 0 ", unknown);
  // The rendered count starts again after each read.
  EXPECT_EQ(" size 0 x 0 rendered 0 high 1 vedio 320 x 180 uid 7 connected 0 ",
            engine_->getRemoteVideoStatsString(7));
  ParticipantManager::Instance().DeleteParticipant(7);
}

// The host's view calls reach the participant table through the exports while engines come and
// go: views let go of before an engine is built are gone once it is, and when an engine ends
// the local user keeps the bindings of its life while the others go with their counter slots.
TEST_F(VideoEngineTest, HostViewsAcrossEngineLifetimes) {
  ParticipantManager& table = ParticipantManager::Instance();
  table.ClearAll(true);  // nothing left from earlier cases
  table.ClearAll(false);
  table.ClearUserViews(nullptr);
  VideoStatistics::enable();
  int windows[3];
  void* const w[3] = {&windows[0], &windows[1], &windows[2]};
  auto handle = [&](int i) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(w[i])); };
  auto bind = [&](uint32_t uid, int i) {
    userManagerPendingView(nullptr, handle(i), uid);
    userManagerBindUserView(uid, handle(i), 1, nullptr);
  };
  auto queued = [&] {
    std::deque<void*> views;
    table.QueuedViews(&views);
    return views;
  };
  auto listed = [&](uint32_t uid) {
    std::vector<void*> views;
    if (Participant* p = table.Acquire(uid)) {
      for (const PendingViewEntry& entry : p->list) views.push_back(entry.pending_view);
      table.Release(uid);
    }
    return views;
  };
  auto holdsSlot = [](uint32_t uid) {
    return VideoStatistics::printReport().find("++++++++Remote: uid=" + std::to_string(uid) + "\n") !=
           std::string::npos;
  };

  bind(0, 0);
  bind(5, 1);
  userManagerBindUserView(5, 0, 0, nullptr);  // a null window unbinds
  EXPECT_EQ(std::deque<void*>({w[1]}), queued());
  EXPECT_TRUE(holdsSlot(5));

  StartEngine();
  EXPECT_TRUE(queued().empty());
  bind(5, 2);
  EXPECT_EQ(std::vector<void*>({w[1], w[2]}), listed(5));
  EXPECT_EQ(w[2], table.Find(5)->view);

  engine_.reset();
  EXPECT_EQ(nullptr, table.Find(5));
  EXPECT_FALSE(holdsSlot(5));
  EXPECT_EQ(std::vector<void*>({w[0]}), listed(0));
  userManagerClearUserViews(nullptr);  // no engine: clears at once
  EXPECT_EQ(nullptr, table.Find(0));
}

TEST_F(VideoEngineTest, RefusesPacketsItCannotTake) {
  struct Case {
    const char* name;
    bool standardEngine;
    int codecKind;
    size_t length;
    int expected;
    const char* trace;
  };
  const Case cases[] = {
      {"1 byte", false, 4, 1, -1, nullptr},
      {"11 bytes", false, 4, 11, -1, nullptr},
      {"evp kind 0 on standard engine", true, 0, 40, -1,
       "receiveNetPacket: recv evp pkgs from 42 but engine configured for standard codec"},
      {"evp kind 3 on standard engine", true, 3, 40, -1,
       "receiveNetPacket: recv evp pkgs from 42 but engine configured for standard codec"},
      {"standard kind 1 on evp engine", false, 1, 40, -1,
       "receiveNetPacket: recv standard codec pkgs from 42 but engine configured for evp codec"},
      {"standard kind 2 on evp engine", false, 2, 40, -1,
       "receiveNetPacket: recv standard codec pkgs from 42 but engine configured for evp codec"},
      {"23-byte evp packet", false, 4, 23, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(std::string("{\"che.video.standardVP8\":") + (c.standardEngine ? "true}" : "false}"));
    StartEngine();
    tavro::test::TraceCollector traces;
    // Exactly the packet's bytes: a read past them is caught by the address sanitizer.
    std::vector<uint8_t> bytes(c.length, 0);
    if (c.length > 1) bytes[1] = 0x80 | 40;
    IVideoListener::PacketInfo info{};
    info.payload = bytes.data();
    info.length = static_cast<uint16_t>(c.length);
    info.codec = c.codecKind;
    info.desc5 = 10;
    EXPECT_EQ(c.expected, engine_->receiveNetPacket(kEngineUid, info));
    if (c.trace) EXPECT_TRUE(traces.Count(c.trace) > 0);
    // Refused before the user's decode path was looked at.
    if (c.length != 23) EXPECT_FALSE(engine_->unpacker()->HasUserDecoder(kEngineUid));
    engine_.reset();
  }
  set("{\"che.video.standardVP8\":false}");
}

TEST_F(VideoEngineTest, FloodOfTheOtherCodecFamilyGivesOneLine) {
  const struct {
    bool standardEngine;
    int codecKind;
    const char* line;
  } floods[] = {
      {true, 3, "receiveNetPacket: recv evp pkgs from 42 but engine configured for standard codec"},
      {false, 1,
       "receiveNetPacket: recv standard codec pkgs from 42 but engine configured for evp codec"},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.line);
    set(std::string("{\"che.video.standardVP8\":") + (f.standardEngine ? "true}" : "false}"));
    StartEngine();
    tavro::test::TraceCollector traces;
    std::vector<uint8_t> bytes(40, 0);
    bytes[1] = 0x80 | 40;
    IVideoListener::PacketInfo info{};
    info.payload = bytes.data();
    info.length = static_cast<uint16_t>(bytes.size());
    info.codec = f.codecKind;
    info.desc5 = 10;
    const int flood = 300;
    const int64_t start = TavroRTC::DropCounter::MonotonicMs();
    for (int i = 0; i < flood; ++i) EXPECT_EQ(-1, engine_->receiveNetPacket(kEngineUid, info));
    // One line, and one more for each full period a loaded machine took.
    const int allowed = 1 + static_cast<int>((TavroRTC::DropCounter::MonotonicMs() - start) /
                                             TavroRTC::DropCounter::kLineMs);
    EXPECT_GE(traces.Count(f.line), 1);
    EXPECT_LE(traces.Count(f.line), allowed);
    EXPECT_EQ(traces.Count(std::string(f.line) + "; 1 dropped since the last line, 1 in all"), 1);
    engine_.reset();
  }
  set("{\"che.video.standardVP8\":false}");
}

// A 24-byte own-road packet reaches the user's FEC decoder; the generic payload type 127
// becomes 107 (marker kept) for senders before format version 10 only.
TEST_F(VideoEngineTest, ClassifiesPayloadTypesAndFeedsTheFecDecoder) {
  StartEngine();
  std::vector<uint8_t> evp(24, 0);
  evp[1] = 0x80 | 0x28;
  IVideoListener::PacketInfo info{};
  info.payload = evp.data();
  info.length = 24;
  info.codec = 4;
  engine_->receiveNetPacket(kEngineUid, info);
  EXPECT_TRUE(engine_->unpacker()->HasUserDecoder(kEngineUid));

  for (int version : {1, 10}) {
    std::vector<uint8_t> generic(40, 0);
    generic[0] = 0x80;
    generic[1] = 0x80 | 127;
    info.payload = generic.data();
    info.length = 40;
    info.desc5 = version;
    engine_->receiveNetPacket(kEngineUid, info);
    EXPECT_EQ(version == 1 ? (0x80 | 107) : (0x80 | 127), generic[1]) << version;
  }
  EXPECT_EQ(-1, engine_->decodeModules()->OnReceivePayload(777, evp.data(), 24,
                                                           TavroRTC::TavroRtcRTPHeader(), 0));
}

// Communication profile, recording on: every access unit reaches the user's sink in order,
// none is decoded for the frame observer.
TEST_F(VideoEngineTest, OwnRoadRecordsEveryUnitInOrder) {
  set("{\"che.video.recording\":true}");
  StartEngine();
  std::mt19937 random(42);
  const EngineEncoded encoded = EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 90, 60);
  Feed(Disorder(encoded.packets, 1, &random));
  ASSERT_TRUE(WaitForWrites(encoded.units.size()));
  const auto written = files_.file.written();
  ASSERT_EQ(encoded.units.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(107, written[i].payloadType) << i;
    EXPECT_TRUE(SameRecordedUnit(encoded.units[i], written[i].bytes)) << i;
    EXPECT_EQ(static_cast<int32_t>(encoded.packets[i][0].frameNumber), written[i].info.frame_num) << i;
  }
  EXPECT_EQ(1, files_.requestsOf(kEngineUid));
  EXPECT_EQ(1, files_.file.enabled.load());
  EXPECT_TRUE(frames_.md5s().empty());
  set("{\"che.video.recording\":false}");
}

// Recording off, both roads and both standard formats: one picture per unit reaches the frame
// observer, equal to FFmpeg's decode of the same units; the first is reported once.
TEST_F(VideoEngineTest, DecodedPicturesMatchFfmpeg) {
  for (const EngineStream& s : {EngineStream{EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"},
                          EngineStream{EngineRoad::kStandardGeneric, tavro::talker::VideoCodec::kH264, "generic"},
                          EngineStream{EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"}}) {
    SCOPED_TRACE(s.name);
    set(std::string("{\"che.video.standardVP8\":") + (s.road == EngineRoad::kEvp ? "false}" : "true}"));
    FakeFrameObserver frames;
    registerVideoFrameObserver(&frames);
    FakeFiles files;
    setFileObserver(&files);
    listener_.firstDecoded = 0;
    StartEngine();
    std::mt19937 random(7);
    const EngineEncoded encoded = EncodeForEngine(s, 30, 60, 65500);
    // The standard road carries no FEC of its own here: disorder without loss.
    Feed(s.road == EngineRoad::kEvp ? Disorder(encoded.packets, 1, &random) : Disorder(encoded.packets, 0, &random));
    const auto expected = TavroRTC::test::DecodeAll(encoded.units);
    ASSERT_EQ(encoded.units.size(), expected.size());
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return frames.md5s().size() >= expected.size(); }));
    const auto md5s = frames.md5s();
    ASSERT_EQ(expected.size(), md5s.size());
    for (size_t i = 0; i < md5s.size(); ++i) EXPECT_EQ(expected[i].md5, md5s[i]) << i;
    for (auto size : frames.sizes()) EXPECT_EQ(std::make_pair(640, 360), size);
    for (auto uid : frames.uids()) EXPECT_EQ(kEngineUid, uid);
    EXPECT_EQ(1, listener_.firstDecoded.load());
    EXPECT_EQ(encoded.units.size(), files.file.written().size());
    engine_.reset();
    registerVideoFrameObserver(&frames_);
    setFileObserver(&files_);
  }
  set("{\"che.video.standardVP8\":false}");
}

// A step of the wall clock during video receive changes nothing: every picture is decoded as
// FFmpeg decodes it, the jitter buffer is not reset, no key frame is asked for, and the gaps the
// statistics see between pictures are the stream's own, not the step.
TEST_F(VideoEngineTest, WallClockStepNeitherStallsNorResetsVideoReceive) {
  TavroRTC::test::SteppedWallClock wall;
  tavro::test::TraceCollector traces;
  FakeFeedbackSender feedback;
  StartEngine();
  std::shared_ptr<void> restore(nullptr, [this](void*) {
    if (engine_) engine_->fecManager()->SetRtpSenderVideo(nullptr);
    engine_.reset();
  });
  engine_->fecManager()->SetRtpSenderVideo(&feedback);
  const EngineEncoded encoded =
      EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 60, 60);
  const size_t third = encoded.packets.size() / 3;
  const std::vector<Packets> first(encoded.packets.begin(), encoded.packets.begin() + third);
  const std::vector<Packets> second(encoded.packets.begin() + third,
                                    encoded.packets.begin() + 2 * third);
  const std::vector<Packets> last(encoded.packets.begin() + 2 * third, encoded.packets.end());
  Feed(first);
  wall.Step(10000);
  Feed(second);
  wall.Step(-20000);
  Feed(last);
  const auto expected = TavroRTC::test::DecodeAll(encoded.units);
  ASSERT_EQ(encoded.units.size(), expected.size());
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return frames_.md5s().size() >= expected.size(); }))
      << frames_.md5s().size() << " of " << expected.size();
  const auto md5s = frames_.md5s();
  ASSERT_EQ(expected.size(), md5s.size());
  for (size_t i = 0; i < md5s.size(); ++i) EXPECT_EQ(expected[i].md5, md5s[i]) << i;
  RemoteVideoStatRecord stat;
  ASSERT_TRUE(engine_->remoteVideoStat(kEngineUid, &stat));
  EXPECT_LT(stat.maxFrameInterval, 10000);
  EXPECT_FALSE(feedback.sawKeyFrameRequest(kEngineUid));
  EXPECT_EQ(0, traces.Count("resetting jitter buffer"));
  EXPECT_EQ(0, traces.Count("Flushing jitter buffer"));
}

// A frame observer that refuses the pictures stops them before the first-frame report.
TEST_F(VideoEngineTest, RefusedPictureGoesNoFurther) {
  frames_.answer = false;
  StartEngine();
  const EngineEncoded encoded = EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 4, 60);
  Feed(encoded.packets);
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return frames_.md5s().size() >= 4; }));
  EXPECT_EQ(0, listener_.firstDecoded.load());
  RemoteVideoStatRecord stat;
  ASSERT_TRUE(engine_->remoteVideoStat(kEngineUid, &stat));
  EXPECT_EQ(4, stat.decodedFrames);  // counted before the observer was asked
}

// Recording: a P frame is lost beyond repair. It and the frames after it are not recorded
// until the next IDR; the user's FEC decoder reports the first unusable frame as bad at once, and
// the sender is asked for a key frame once 2000 ms of the engine's clock
// (the injected one, which follows the stream: 1/15 s per frame, 100 ms per frame from the loss
// to the IDR) have passed with missing references, and not before; both leave through the
// engine's RTP module to the listener's video RTCP road. Neither stream names its
// references in an SEI: the talker's source has one reference frame, the other x264 stream
// three, which the reference check cannot follow and which no decoder judges in recording. x264
// counts frame_num modulo 16, so frames after the loss come round to look like the lost one's
// successors before the IDR. What was written decodes in FFmpeg without a damaged picture.
TEST_F(VideoEngineTest, BrokenReferenceWaitsForNextIdrAndAsksForKeyFrame) {
  const int kKeyint = 40;
  const size_t kLost = 3;
  // 1500 ms of the engine's clock after the loss: too early for a request.
  const size_t kEarly = kLost + 15;
  struct Case {
    const char* name;
    int refs;  // 0: the talker's source
  };
  for (const Case& c :
       {Case{"x264, three references", 3}, Case{"talker source, one reference", 0}}) {
    SCOPED_TRACE(c.name);
    listener_.clearRtcp();
    tavro::test::TraceCollector traces;
    FakeFiles files;
    TavroRTC::TickTime::UseFakeClock(1000000);
    // The engine goes before what it was given, also when an assertion ends the case early.
    std::shared_ptr<void> restore(nullptr, [this](void*) {
      engine_.reset();
      setFileObserver(&files_);
      TavroRTC::TickTime::use_fake_clock_ = false;
    });
    setFileObserver(&files);
    set("{\"che.video.recording\":true}");
    StartEngine();
    EngineEncoded encoded =
        c.refs == 0 ? EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 45, kKeyint)
                    : EncodeX264(c.refs, 45, kKeyint);
    ASSERT_EQ(2, encoded.frameTypes[kKeyint]);
    encoded.packets[kLost].clear();
    for (size_t i = 0; i < encoded.packets.size(); ++i) {
      if (i == kEarly) {
        EXPECT_FALSE(listener_.sawKeyFrameRequest(kEngineUid));
        // The user's FEC decoder has reported the first frame it could not use at once.
        EXPECT_TRUE(listener_.sawBadFrameReport(kEngineUid));
      }
      for (const auto& p : encoded.packets[i]) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        engine_->receiveNetPacket(kEngineUid, InfoOf(p, bytes.data()));
      }
      TavroRTC::TickTime::AdvanceFakeClock(i >= kLost && i < static_cast<size_t>(kKeyint) ? 100 : 1000 / 15);
      TavroRTC::SleepMs(1000 / 15);  // the sender's pace
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < encoded.units.size(); ++i) {
      if (i < kLost || i >= static_cast<size_t>(kKeyint)) expected.push_back(i);
    }
    ASSERT_TRUE(
        TavroRTC::test::WaitUntil([&] { return files.file.written().size() >= expected.size(); }));
    EXPECT_TRUE(TavroRTC::test::WaitUntil([&] { return listener_.sawKeyFrameRequest(kEngineUid); }));
    // Units are written in order, so a held frame let through would stand in another's place.
    const auto written = files.file.written();
    ASSERT_EQ(expected.size(), written.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(SameRecordedUnit(encoded.units[expected[i]], written[i].bytes)) << expected[i];
      units.push_back(written[i].bytes);
    }
    const auto pictures = TavroRTC::test::DecodeAll(units);
    EXPECT_EQ(units.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_FALSE(pictures[i].corrupt) << i;
    // One line as the hold begins and one as it ends, with the frames it kept back.
    EXPECT_EQ(1, traces.Count("frames held back until the next IDR picture, uid (42)"));
    EXPECT_EQ(1, traces.Count("IDR picture at frame"));
    EXPECT_EQ(1, traces.Count("after 36 held back frame(s), uid (42)"));
  }
  set("{\"che.video.recording\":false}");
}

// A refusing RTC layer (the call is not connected): the feedback is not counted as sent.
class RefusingListener : public NullVideoListener {
 public:
  int sendVideoRtcpPacket(unsigned int, const void*, unsigned short, bool) override { return -3; }
};

// A decode module's key-frame request names its user and goes through the shared unpacker, the
// user's FEC decoder, the feedback manager and the engine's RTP module to the listener; the
// RTP module's message transport answers the bytes sent, 0 without a listener, -1 when the
// listener refuses them. The send RTP module joins REMB only once init made both.
TEST_F(VideoEngineTest, KeyFrameRequestsLeaveThroughTheListener) {
  {
    std::unique_ptr<VideoEngineImpl> idle(
        static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
    EXPECT_FALSE(idle->addSendModuleToRemb());
  }
  StartEngine();
  Feed(EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 4, 60).packets);
  ASSERT_TRUE(engine_->unpacker()->HasUserDecoder(kEngineUid));
  UserFrameTypeCallback user(engine_->decodeModules(), engine_.get(), kEngineUid);
  EXPECT_EQ(0, user.RequestKeyFrame());
  EXPECT_TRUE(listener_.sawKeyFrameRequest(kEngineUid));
  EXPECT_EQ(0, user.SliceLossIndicationRequest(3));
  UserFrameTypeCallback stranger(engine_->decodeModules(), engine_.get(), kEngineUid + 1);
  EXPECT_EQ(-2, stranger.RequestKeyFrame());
  EXPECT_FALSE(listener_.sawKeyFrameRequest(kEngineUid + 1));

  const uint8_t message[5] = {0xAA, 0xAA, 0x03, 0x00, 0x00};
  EXPECT_EQ(5, engine_->SendMessage(kEngineUid, message, sizeof(message)));
  RefusingListener refusing;
  engine_->registerVideoListener(&refusing);
  EXPECT_EQ(-1, engine_->SendMessage(kEngineUid, message, sizeof(message)));
  engine_->deregisterVideoListener();
  EXPECT_EQ(0, engine_->SendMessage(kEngineUid, message, sizeof(message)));

  EXPECT_FALSE(engine_->remb()->InUse());
  EXPECT_TRUE(engine_->addSendModuleToRemb());
  EXPECT_TRUE(engine_->remb()->InUse());
  engine_.reset();
}

// A terminated engine sends no feedback; once it is initialised again (as a client-role change
// rebuilds it, keeping its RTP module) the feedback manager's requests leave through the
// listener again.
TEST_F(VideoEngineTest, FeedbackLeavesAgainAfterTheEngineIsRebuilt) {
  StartEngine();
  ASSERT_EQ(0, engine_->terminate());
  EXPECT_EQ(0, engine_->fecManager()->RequestKeyFrame(kEngineUid));
  EXPECT_FALSE(listener_.sawKeyFrameRequest(kEngineUid));
  ASSERT_EQ(0, engine_->init());
  EXPECT_GT(engine_->fecManager()->RequestKeyFrame(kEngineUid), 0);
  EXPECT_TRUE(listener_.sawKeyFrameRequest(kEngineUid));
  listener_.clearRtcp();
  ASSERT_EQ(0, engine_->setClientRole(5, true));
  EXPECT_GT(engine_->fecManager()->RequestKeyFrame(kEngineUid), 0);
  EXPECT_TRUE(listener_.sawKeyFrameRequest(kEngineUid));
  engine_.reset();
}

// The periodic check by the age of a user's last activity and last packet: outside live mode
// 4000 ms without activity disconnects; in live mode only 15000 ms do. A user whose packets
// stopped but whose module is still asked for is reported interrupted (not in live mode).
TEST_F(VideoEngineTest, PeriodicCheckDisconnectsByMode) {
  struct Case {
    const char* name;
    bool live;
    int64_t activityAge;
    int64_t packetAge;
    bool disconnected;
    bool interrupted;
  };
  const Case cases[] = {
      {"communication, quiet 4.5 s", false, 4500, 4500, true, false},
      {"live, quiet 4.5 s", true, 4500, 4500, false, false},
      {"live, quiet 15.5 s", true, 15500, 15500, true, false},
      {"communication, packets stopped", false, 1000, 4500, false, true},
      {"live, packets stopped", true, 1000, 4500, false, false},
      {"communication, active", false, 1000, 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.live ? "{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}"
               : "{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
    listener_.interrupted = 0;
    StartEngine();
    ParticipantManager& table = ParticipantManager::Instance();
    table.CreateParticipant(kEngineUid);
    const int64_t now = TavroRTC::TickTime::MillisecondTimestamp();
    Participant* user = table.Acquire(kEngineUid);
    ASSERT_NE(nullptr, user);
    user->last_activity_ms = now - c.activityAge;
    user->last_packet_time_ms = now - c.packetAge;
    user->first_frame_decoded = true;
    table.Release(kEngineUid);
    engine_->onTimer();
    user = table.Acquire(kEngineUid);
    ASSERT_NE(nullptr, user);
    EXPECT_EQ(c.disconnected, user->last_activity_ms == 0);
    EXPECT_EQ(c.interrupted, !user->first_frame_decoded && !c.disconnected);
    table.Release(kEngineUid);
    EXPECT_EQ(c.interrupted ? 1 : 0, listener_.interrupted.load());
    engine_.reset();
  }
  set("{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
}

// No packet for over 4000 ms: the next check disconnects the user (its sink stopped once, its
// FEC decoder gone); the next packet builds a new module and enables the sink again.
TEST_F(VideoEngineTest, StalledUserIsDisconnectedAndComesBack) {
  StartEngine();
  const EngineEncoded encoded = EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 8, 4);
  std::vector<Packets> first(encoded.packets.begin(), encoded.packets.begin() + 4);
  std::vector<Packets> second(encoded.packets.begin() + 4, encoded.packets.end());
  Feed(first);
  ASSERT_TRUE(WaitForWrites(4));
  engine_->onTimer();
  EXPECT_EQ(0, files_.file.stopped.load());
  tavro::test::TraceCollector traces;
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
    engine_->onTimer();
    return files_.file.stopped.load() > 0;
  }));
  EXPECT_EQ(1, files_.file.stopped.load());
  EXPECT_TRUE(traces.Count("uid (42) disconnect, ") > 0);
  EXPECT_FALSE(engine_->unpacker()->HasUserDecoder(kEngineUid));
  Participant* user = ParticipantManager::Instance().Acquire(kEngineUid);
  ASSERT_NE(nullptr, user);
  EXPECT_FALSE(user->coding_module);
  EXPECT_FALSE(user->decode_thread);
  ParticipantManager::Instance().Release(kEngineUid);

  Feed(second);
  ASSERT_TRUE(WaitForWrites(8));
  EXPECT_EQ(2, files_.file.enabled.load());
  engine_->onTimer();
  EXPECT_EQ(1, files_.file.stopped.load());
}

// stopRemoteVideo ends a standard-road user whose decode thread is running: the thread is
// stopped before the record's modules go, and the sink is stopped once.
TEST_F(VideoEngineTest, StopRemoteVideoEndsStandardRoadUser) {
  set("{\"che.video.standardVP8\":true}");
  StartEngine();
  const EngineEncoded encoded =
      EncodeForEngine({EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"}, 6, 60);
  Feed(encoded.packets);
  ASSERT_TRUE(WaitForWrites(5));
  EXPECT_EQ(0, engine_->stopRemoteVideo(kEngineUid));
  EXPECT_EQ(1, files_.file.stopped.load());
  Participant* user = ParticipantManager::Instance().Acquire(kEngineUid);
  if (user) {
    EXPECT_FALSE(user->decode_thread);
    EXPECT_FALSE(user->coding_module);
    ParticipantManager::Instance().Release(kEngineUid);
  }
  set("{\"che.video.standardVP8\":false}");
}

// A user whose video stops right after its last frame: the complete frames the jitter buffer
// still held for their render time (200 ms in communication, 400 ms in live mode) reach the
// sink, in order, before the sink is stopped.
TEST_F(VideoEngineTest, StopRemoteVideoWritesTheFramesStillHeldForTheirRenderTime) {
  const HeldFramesCase cases[] = {
      {"communication, H.264", false, tavro::talker::VideoCodec::kH264},
      {"communication, VP8", false, tavro::talker::VideoCodec::kVp8},
      {"live, H.264", true, tavro::talker::VideoCodec::kH264},
      {"live, VP8", true, tavro::talker::VideoCodec::kVp8},
  };
  for (const HeldFramesCase& c : cases) {
    CheckHeldFramesWritten(
        c, [&] { EXPECT_EQ(0, engine_->stopRemoteVideo(kEngineUid)); },
        [](FakeFiles& files, size_t sent) {
          EXPECT_EQ(1, files.file.stopped.load());
          EXPECT_EQ(static_cast<int>(sent), files.file.writtenWhenStopped.load());
        });
  }
  set("{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
  set("{\"che.video.standardVP8\":false, \"che.video.recording\":false}");
}

// Ending a user's video (its remote video stopped, or the user gone quiet) closes its recording,
// where the recorder writes the file's trailer, with the participant table released: the other
// users' packets and decoded frames need the table meanwhile.
TEST_F(VideoEngineTest, ClosingAUsersRecordingLeavesTheTableFree) {
  struct Case {
    const char* name;
    std::function<void(VideoEngineImpl&)> end;
  };
  const Case cases[] = {
      {"stopRemoteVideo", [](VideoEngineImpl& e) { e.stopRemoteVideo(kEngineUid); }},
      {"disconnect",
       [](VideoEngineImpl& e) {
         ParticipantManager& table = ParticipantManager::Instance();
         Participant* user = table.Acquire(kEngineUid);
         ASSERT_NE(nullptr, user);
         user->last_activity_ms = TavroRTC::TickTime::MillisecondTimestamp() - 60000;
         table.Release(kEngineUid);
         e.onTimer();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFiles files;
    bool tableFree = false;
    std::thread prober;  // joined once the end has returned: it may need the table held meanwhile
    files.file.onStopVideo = [&tableFree, &prober] {
      auto used = std::make_shared<std::promise<void>>();
      std::future<void> reached = used->get_future();
      prober = std::thread([used] {
        ParticipantManager::Instance().CountRemoteUsers();
        used->set_value();
      });
      tableFree = reached.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    setFileObserver(&files);
    StartEngine();
    Feed(EncodeForEngine({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, 2, 60).packets);
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.file.written().size() >= 2; }));
    c.end(*engine_);
    if (prober.joinable()) prober.join();
    EXPECT_EQ(1, files.file.stopped.load());
    EXPECT_TRUE(tableFree) << "the recording was closed under the table lock";
    engine_.reset();
    setFileObserver(&files_);
  }
}

// The call's video streams set each user's minimum delay through the engine's own entry: on the
// standard road it reaches the user's decode module; an unknown user is refused.
TEST_F(VideoEngineTest, MinimumDelayThroughTheEngineReachesTheUsersModule) {
  set("{\"che.video.standardVP8\":true}");
  StartEngine();
  EXPECT_EQ(-1, engine_->SetVideoMinimumDelay(kEngineUid, 300));
  const EngineEncoded encoded =
      EncodeForEngine({EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"}, 3, 60);
  Feed(encoded.packets);
  ASSERT_TRUE(WaitForWrites(1));
  EXPECT_EQ(0, engine_->SetVideoMinimumDelay(kEngineUid, 700));
  EXPECT_GE(engine_->decodeModules()->getRemoteVideoDelay(kEngineUid), 700);
  EXPECT_EQ(0, engine_->stopRemoteVideo(kEngineUid));
  set("{\"che.video.standardVP8\":false}");
}

// Holds the decode thread inside the frame observer until released.
class BlockingFrameObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return true;
  }
  bool waitBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
};

// A stop that comes while the user's decode thread is handing out a picture waits for it
// without holding the participant table, which the picture still needs: the stop ends.
TEST_F(VideoEngineTest, StopWaitsForPictureInFlight) {
  set("{\"che.video.standardVP8\":true}");
  BlockingFrameObserver blocking;
  registerVideoFrameObserver(&blocking);
  StartEngine();
  const EngineEncoded encoded =
      EncodeForEngine({EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"}, 3, 60);
  Feed(encoded.packets);
  ASSERT_TRUE(blocking.waitBlocked());
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> stopperTid{0};
  std::thread stopper([&] {
    stopperTid = static_cast<uint32_t>(syscall(SYS_gettid));
    engine_->stopRemoteVideo(kEngineUid);
    stopped = true;
  });
  // The stop waits for the blocked thread before the frame goes on.
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return stopperTid.load() != 0; }));
  EXPECT_TRUE(TavroRTC::test::WaitUntilAsleep(stopperTid.load()));
  blocking.release();
  const bool ended = TavroRTC::test::WaitUntil([&] { return stopped.load(); }, 20000);
  if (!ended) {
    ADD_FAILURE() << "stopRemoteVideo did not end";
    stopper.detach();
    std::_Exit(1);  // the engine is deadlocked: nothing can be torn down
  }
  stopper.join();
  EXPECT_EQ(1, files_.file.stopped.load());
  engine_.reset();
  registerVideoFrameObserver(&frames_);
  set("{\"che.video.standardVP8\":false}");
}

// What the participant record of kEngineUid holds of its decode path.
struct DecodePath {
  bool user = false;
  bool thread = false;
  bool module = false;
  bool unpacker = false;
};

DecodePath DecodePathOf(uint32_t uid) {
  DecodePath path;
  ParticipantManager& table = ParticipantManager::Instance();
  if (Participant* user = table.Acquire(uid)) {
    path.user = true;
    path.thread = static_cast<bool>(user->decode_thread);
    path.module = static_cast<bool>(user->coding_module);
    path.unpacker = static_cast<bool>(user->unpacker);
    table.Release(uid);
  }
  return path;
}

// A switch of the codec family (index 6 and up: the engine's own framing; below: standard
// RTP) ends every user's decode path. A decode thread handing out a picture is waited for
// before its module goes; the next packet of the new family builds the user's path again,
// there and back.
TEST_F(VideoEngineTest, CodecFamilySwitchStopsDecodeThreadBeforeItsModuleGoes) {
  set("{\"che.video.standardVP8\":true}");
  BlockingFrameObserver blocking;
  registerVideoFrameObserver(&blocking);
  StartEngine();
  const EngineStream rtp{EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"};
  const EngineStream evp{EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"};
  Feed(EncodeForEngine(rtp, 3, 60).packets);
  ASSERT_TRUE(blocking.waitBlocked());
  {
    const DecodePath path = DecodePathOf(kEngineUid);
    EXPECT_TRUE(path.thread && path.module && path.unpacker);
  }
  std::atomic<bool> switched{false};
  std::atomic<int> result{-100};
  std::atomic<uint32_t> switcherTid{0};
  std::thread switcher([&] {
    switcherTid = static_cast<uint32_t>(syscall(SYS_gettid));
    result = engine_->setCodec(6);
    switched = true;
  });
  // The switch waits for the thread inside the picture; the module it runs on stays.
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return switcherTid.load() != 0; }));
  EXPECT_TRUE(TavroRTC::test::WaitUntilAsleep(switcherTid.load()));
  EXPECT_FALSE(switched.load());
  blocking.release();
  const bool ended = TavroRTC::test::WaitUntil([&] { return switched.load(); }, 20000);
  if (!ended) {
    ADD_FAILURE() << "setCodec did not end";
    switcher.detach();
    std::_Exit(1);  // the engine is deadlocked: nothing can be torn down
  }
  switcher.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(TavroRTC::VideoFecFrameMode());
  {
    const DecodePath path = DecodePathOf(kEngineUid);
    EXPECT_TRUE(path.user);
    EXPECT_FALSE(path.thread || path.module || path.unpacker);
  }

  // The engine's own framing: the module comes back, without a thread of its own.
  size_t before = files_.file.written().size();
  Feed(EncodeForEngine(evp, 6, 60).packets);
  EXPECT_TRUE(WaitForWrites(before + 6)) << files_.file.written().size() - before;
  {
    const DecodePath path = DecodePathOf(kEngineUid);
    EXPECT_TRUE(path.module);
    EXPECT_FALSE(path.thread || path.unpacker);
  }

  // And back to standard RTP: module, thread and unpacker are built again.
  EXPECT_EQ(0, engine_->setCodec(0));
  EXPECT_FALSE(TavroRTC::VideoFecFrameMode());
  EXPECT_FALSE(DecodePathOf(kEngineUid).module);
  before = files_.file.written().size();
  Feed(EncodeForEngine(rtp, 6, 60).packets);
  EXPECT_TRUE(WaitForWrites(before + 5)) << files_.file.written().size() - before;
  {
    const DecodePath path = DecodePathOf(kEngineUid);
    EXPECT_TRUE(path.thread && path.module && path.unpacker);
  }
  engine_.reset();
  registerVideoFrameObserver(&frames_);
  set("{\"che.video.standardVP8\":false}");
}

// A switch of the codec family in the middle of a user's stream drops the user's module: the
// complete frames it still held for their render time reach the sink first, in order, and the
// sink stays open for the module the next packet builds.
TEST_F(VideoEngineTest, CodecFamilySwitchWritesTheFramesStillHeld) {
  const HeldFramesCase cases[] = {
      {"communication, H.264", false, tavro::talker::VideoCodec::kH264},
      {"live, VP8", true, tavro::talker::VideoCodec::kVp8},
  };
  for (const HeldFramesCase& c : cases) {
    CheckHeldFramesWritten(
        c, [&] { EXPECT_EQ(0, engine_->setCodec(6)); },
        [](FakeFiles& files, size_t) { EXPECT_EQ(0, files.file.stopped.load()); });
  }
  set("{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
  set("{\"che.video.standardVP8\":false, \"che.video.recording\":false}");
}

// VP8 on both roads: every frame reaches the sink in order with payload type 100, key frames
// as kind 2 with their size.
TEST_F(VideoEngineTest, Vp8IsRecordedOnBothRoads) {
  for (const EngineStream& s : {EngineStream{EngineRoad::kEvp, tavro::talker::VideoCodec::kVp8, "evp vp8"},
                          EngineStream{EngineRoad::kStandardH264, tavro::talker::VideoCodec::kVp8, "rtp vp8"}}) {
    SCOPED_TRACE(s.name);
    set(std::string("{\"che.video.standardVP8\":") + (s.road == EngineRoad::kEvp ? "false}" : "true}"));
    FakeFiles files;
    setFileObserver(&files);
    StartEngine();
    const EngineEncoded encoded = EncodeForEngine(s, 45, 30, 65520);
    Feed(encoded.packets);
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return files.file.written().size() >= encoded.units.size(); }));
    const auto written = files.file.written();
    ASSERT_EQ(encoded.units.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(100, written[i].payloadType) << i;
      EXPECT_TRUE(SameRecordedUnit(encoded.units[i], written[i].bytes)) << i;
      if (encoded.frameTypes[i] == 2) {
        EXPECT_EQ(2, written[i].info.frame_type) << i;
        EXPECT_EQ(640, written[i].info.width) << i;
        EXPECT_EQ(360, written[i].info.height) << i;
      }
    }
    engine_.reset();
    setFileObserver(&files_);
  }
  set("{\"che.video.standardVP8\":false}");
}


// ---- Statistics report ----------------------------------------------------------------------

// Keeps a copy of every period report.
class StatsReportListener final : public NullVideoListener {
 public:
  struct Report {
    LocalVideoStat local;
    bool nullArray;
    std::vector<RemoteVideoStat> remote;
  };
  void onVideoStat(const LocalVideoStat& local, RemoteVideoStat* remote, int count) override {
    Report report{local, remote == nullptr, {}};
    for (int i = 0; i < count; ++i) report.remote.push_back(remote[i]);
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;
};

class ErrorCodeObserver final : public TavroRTC::test::SilentChatObserver {
 public:
  void OnChatEngineError(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
  }
  std::vector<int> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    out.swap(codes_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;
};

// uid 42's x264 stream on the own road, recording off, one report per 1000 ms of the engine's
// fake clock. Each frame is fed and seen through FrameToRender before the clock moves, so the
// gaps between pictures are exactly the clock's steps.
TEST_F(VideoEngineTest, PeriodReportOverTheReceiveRoad) {
  using Local = IVideoListener::LocalVideoStat;
  TavroRTC::TickTime::UseFakeClock(1000000);
  StatsReportListener stats;
  std::shared_ptr<void> restore(nullptr, [this](void*) {
    engine_.reset();
    TavroRTC::TickTime::use_fake_clock_ = false;
  });
  engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
  engine_->registerVideoListener(&stats);
  ASSERT_EQ(0, engine_->init());
  // init reports once: nobody yet, a null array.
  ASSERT_EQ(1u, stats.reports().size());
  EXPECT_TRUE(stats.reports()[0].nullArray);
  EXPECT_TRUE(stats.reports()[0].remote.empty());
  const int32_t flags = stats.reports()[0].local.value[Local::kFlags];
  EXPECT_NE(0, flags & (1 << 27));
  EXPECT_NE(0, flags & (1 << 28));
  EXPECT_EQ(engine_->codecIndex() + 3, (flags >> 21) & 0xF);
  EXPECT_EQ(0x1FFF, flags & 0x1FFF);
  EXPECT_EQ(640, stats.reports()[0].local.value[Local::kWidth]);
  EXPECT_EQ(360, stats.reports()[0].local.value[Local::kHeight]);

  const EngineEncoded encoded = EncodeX264(1, 13, 30);
  size_t next = 0;
  // Feeds one frame, waits for its picture, then moves the clock by stepMs.
  auto feedFrame = [&](int64_t stepMs, int* packets, int* bytes, uint32_t* minFrame, uint32_t* maxFrame) {
    for (const auto& p : encoded.packets[next]) {
      std::vector<uint8_t> copy(p.payload.begin(), p.payload.end());
      engine_->receiveNetPacket(kEngineUid, InfoOf(p, copy.data()));
      *packets += 1;
      *bytes += static_cast<int>(p.payload.size());
      *minFrame = std::min(*minFrame, p.frameNumber);
      *maxFrame = std::max(*maxFrame, p.frameNumber);
    }
    ++next;
    const uint32_t now = static_cast<uint32_t>(TavroRTC::TickTime::MillisecondTimestamp());
    RemoteVideoStatRecord r;
    EXPECT_TRUE(TavroRTC::test::WaitUntil(
        [&] { return engine_->remoteVideoStat(kEngineUid, &r) && r.lastFrameTimeMs == now; }))
        << "frame " << next - 1;
    TavroRTC::TickTime::AdvanceFakeClock(stepMs);
  };
  struct Period {
    const char* name;
    int64_t longGap;
    int freezes;
  };
  engine_->onTimer();  // the first period starts
  const int64_t periodStart = TavroRTC::TickTime::MillisecondTimestamp();
  int64_t start = periodStart;
  for (const Period& period : {Period{"601 ms gap", 601, 1}, Period{"600 ms gap", 600, 0}}) {
    SCOPED_TRACE(period.name);
    int packets = 0, bytes = 0;
    uint32_t minFrame = 0xFFFFFFFF, maxFrame = 0;
    TavroRTC::TickTime::AdvanceFakeClock(66);
    for (int i = 0; i < 6; ++i) feedFrame(i == 2 ? period.longGap : 66, &packets, &bytes, &minFrame, &maxFrame);
    const int64_t now = TavroRTC::TickTime::MillisecondTimestamp();
    ASSERT_LT(now, start + 1000);
    TavroRTC::TickTime::AdvanceFakeClock(start + 1000 - now);
    start += 1000;
    const size_t before = stats.reports().size();
    engine_->onTimer();
    const auto reports = stats.reports();
    ASSERT_EQ(before + 1, reports.size());
    const StatsReportListener::Report& report = reports.back();
    ASSERT_FALSE(report.nullArray);
    ASSERT_EQ(1u, report.remote.size());
    const IVideoListener::RemoteVideoStat& r = report.remote[0];
    EXPECT_EQ(kEngineUid, r.uid);
    EXPECT_EQ(1000, r.periodMs);
    EXPECT_EQ(packets, r.receivedPackets);
    EXPECT_EQ(bytes, r.receivedBytes);
    EXPECT_EQ(6, r.decodedFrames);
    EXPECT_EQ(640, r.width);
    EXPECT_EQ(360, r.height);
    EXPECT_EQ(period.freezes, r.freezeCount);
    EXPECT_EQ(period.freezes ? 601 : 0, r.freezeTimeMs);
    EXPECT_EQ(period.longGap, r.maxFrameInterval);
    EXPECT_EQ(minFrame, r.minFrameNumber);
    EXPECT_EQ(maxFrame, r.maxFrameNumber);
    EXPECT_EQ(1000, report.local.value[Local::kPeriodMs]);
    // The entry starts again for the next period.
    RemoteVideoStatRecord fresh;
    ASSERT_TRUE(engine_->remoteVideoStat(kEngineUid, &fresh));
    EXPECT_EQ(0, fresh.receivedPackets);
    EXPECT_EQ(0xFFFFFFFFu, fresh.minFrameNumber);
  }
  // A period with a single picture was frozen all through.
  {
    int packets = 0, bytes = 0;
    uint32_t minFrame = 0xFFFFFFFF, maxFrame = 0;
    TavroRTC::TickTime::AdvanceFakeClock(66);
    feedFrame(66, &packets, &bytes, &minFrame, &maxFrame);
    TavroRTC::TickTime::AdvanceFakeClock(start + 1000 - TavroRTC::TickTime::MillisecondTimestamp());
    engine_->onTimer();
    const auto r = stats.reports().back().remote.at(0);
    EXPECT_EQ(1, r.decodedFrames);
    EXPECT_EQ(1, r.freezeCount);
    EXPECT_EQ(1000, r.freezeTimeMs);
  }
}

// The sender's error index is reported every period while it lasts; the QoS log writes its two
// lines every second period with che.video.LogcatVideoQoS 3; the decode modules' figures land in
// the user's record, and a user without one is ignored.
TEST_F(VideoEngineTest, PeriodReportErrorsQosLogAndDecodeFigures) {
  ErrorCodeObserver errors;
  StatsReportListener stats;
  // The engine goes before the observer and listener it was given.
  std::shared_ptr<void> engineFirst(nullptr, [this](void*) { engine_.reset(); });
  engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, &errors, nullptr)));
  engine_->registerVideoListener(&stats);
  std::atomic<int> errorIndex{0};
  engine_->SetSendStatisticsSourceForTesting([&errorIndex](int32_t* values) {
    values[2] = 31;  // QP
    values[8] = 14;  // encoded frames
    values[14] = errorIndex.load();
    return 0;
  });
  ASSERT_EQ(0, engine_->init());
  errors.take();
  struct Case {
    int index;
    std::vector<int> codes;
  };
  engine_->onTimer();
  for (const Case& c : {Case{0, {}}, Case{1, {1601}}, Case{2, {1602}}, Case{3, {1603}}, Case{9, {1600}}}) {
    errorIndex = c.index;
    engine_->onTimer();
    EXPECT_EQ(c.codes, errors.take()) << c.index;
  }
  errorIndex = 0;
  EXPECT_EQ(14, stats.reports().back().local.value[IVideoListener::LocalVideoStat::kSendFrames]);
  EXPECT_EQ(31, stats.reports().back().local.value[IVideoListener::LocalVideoStat::kSendQp]);

  // Decode figures: uid 42 has a record once a packet came; uid 43 has none.
  const EngineEncoded encoded = EncodeX264(1, 1, 30);
  for (const auto& p : encoded.packets[0]) {
    std::vector<uint8_t> copy(p.payload.begin(), p.payload.end());
    engine_->receiveNetPacket(kEngineUid, InfoOf(p, copy.data()));
  }
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
    RemoteVideoStatRecord r;
    return engine_->remoteVideoStat(kEngineUid, &r) && r.decodedFrames == 1;
  }));
  RemoteVideoStatRecord before;
  ASSERT_TRUE(engine_->remoteVideoStat(kEngineUid, &before));
  engine_->OnDecodeResult(kEngineUid, true, 5, 30, 7);
  engine_->OnDecodeResult(kEngineUid, false, 3, 99, 9);
  engine_->OnReferenceMissing(kEngineUid, 1);
  engine_->OnFrameToDecode(kEngineUid, 4, 2);
  engine_->OnDecodeResult(43, false, 3, 0, 0);
  RemoteVideoStatRecord after;
  ASSERT_TRUE(engine_->remoteVideoStat(kEngineUid, &after));
  EXPECT_EQ(before.decodeValueAverage + 30, after.decodeValueAverage);
  EXPECT_EQ(7, after.lastDecoderFlag);
  EXPECT_EQ(before.decodeFailures + 1, after.decodeFailures);
  EXPECT_EQ(before.decoderValueSum + 8, after.decoderValueSum);
  EXPECT_EQ(before.missingReferences + 3, after.missingReferences);
  EXPECT_EQ(before.decodeEventSum + 4, after.decodeEventSum);
  RemoteVideoStatRecord none;
  EXPECT_FALSE(engine_->remoteVideoStat(43, &none));

  // QoS log: interval (3 + 1) / 2 = 2 periods.
  tavro::test::TraceCollector traces;
  engine_->decodeModules()->setLogcatVideoQoS(3);
  for (int i = 0; i < 4; ++i) {
    TavroRTC::SleepMs(2);  // a period of at least 1 ms
    engine_->onTimer();
  }
  EXPECT_EQ(2, traces.Count("Sender Side :: Target Kbitrate = "));
  EXPECT_EQ(2, traces.Count("Receiver Side :: UID = 42, Bytes = "));
}

// Each caller of the summary text gets its own copy: a later call, with other figures, leaves
// an earlier text as it was. The text is what the streaming module reads.
TEST_F(VideoEngineTest, UserStatsTextIsEachCallersOwn) {
  StartEngine();
  ParticipantManager::Instance().CreateParticipant(7);
  engine_->onRenderFrameSize(7, 320, 180);
  const auto first = engine_->getUserStatsText();
  ParticipantManager::Instance().CreateParticipant(8);
  const auto second = engine_->getUserStatsText();
  EXPECT_EQ(std::string(" users: 2\n"
                        " size 0 x 0 rendered 1 high 1 vedio 320 x 180 uid 7 connected 0 \n"
                        " size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 0 connected 0 \n"
                        " bpscfg ") +
                std::to_string(engine_->codecBitrate()) + " fpscfg " + std::to_string(engine_->codecFrameRate()) +
                " sizecfg 640 x 360 \n",
            std::string(first));
  EXPECT_NE(std::string::npos, std::string(second).find(" users: 3\n"));
  ParticipantManager::Instance().DeleteParticipant(7);
  ParticipantManager::Instance().DeleteParticipant(8);
}


// The streaming module reads back, field for field, the summary the engine writes.
TEST_F(VideoEngineTest, UserStatsTextParsesBackFieldForField) {
  StartEngine();
  ParticipantManager& table = ParticipantManager::Instance();
  struct User {
    uint32_t uid;
    int width, height, rendered, renderedWidth, renderedHeight, streamType;
    bool decoded;
  };
  const User users[] = {{21, 640, 360, 3, 320, 180, 0, true}, {22, 1280, 720, 0, 0, 0, 1, false}};
  for (const User& u : users) {
    table.CreateParticipant(u.uid);
    for (int i = 0; i < u.rendered; ++i) engine_->onRenderFrameSize(u.uid, u.renderedWidth, u.renderedHeight);
    Participant* p = table.Acquire(u.uid);
    ASSERT_NE(nullptr, p);
    p->width = u.width;
    p->height = u.height;
    p->stream_type = u.streamType;
    p->first_frame_decoded = u.decoded;
    table.Release(u.uid);
  }
  StreamingModule::Summary summary;
  ASSERT_TRUE(StreamingModule::ParseSummary(engine_->getUserStatsText(), &summary));
  ASSERT_EQ(3u, summary.users.size());
  for (size_t i = 0; i < 2; ++i) {
    const User& u = users[i];
    const StreamingModule::UserLine& line = summary.users[i];
    EXPECT_EQ(u.uid, line.uid);
    EXPECT_EQ(u.width, line.viewWidth);
    EXPECT_EQ(u.height, line.viewHeight);
    EXPECT_EQ(u.rendered, line.rendered);
    EXPECT_EQ(u.streamType == 1 ? 0 : 1, line.high);
    EXPECT_EQ(u.renderedWidth, line.videoWidth);
    EXPECT_EQ(u.renderedHeight, line.videoHeight);
    EXPECT_EQ(u.decoded ? 1 : 0, line.connected);
  }
  EXPECT_EQ(0u, summary.users[2].uid);
  EXPECT_EQ(engine_->codecBitrate(), summary.bitrate);
  EXPECT_EQ(engine_->codecFrameRate(), summary.frameRate);
  EXPECT_EQ(engine_->codecWidth(), summary.width);
  EXPECT_EQ(engine_->codecHeight(), summary.height);
  for (const User& u : users) table.DeleteParticipant(u.uid);
}


// The streaming worker's view of the real engine: its summary reads go to the engine and each
// text is checked whole; what the worker would change is not passed on.
class SummaryCheckingEngine final : public VideoEngine {
 public:
  explicit SummaryCheckingEngine(VideoEngineImpl* engine) : engine_(engine) {}
  std::string getUserStatsText() override {
    const std::string text = engine_->getUserStatsText();
    StreamingModule::Summary summary;
    (StreamingModule::ParseSummary(text, &summary) ? whole : broken) += 1;
    return text;
  }
  int requestStreamType(uint32_t, int) override { return 0; }
  std::atomic<int> whole{0};
  std::atomic<int> broken{0};

 private:
  VideoEngineImpl* engine_;
};

// The summary text read at once on the streaming worker, on another thread and through the
// parameter helper, while a render thread's reports change the figures: every text is whole (a
// race case of scripts/tsan.sh).
TEST_F(VideoEngineTest, UserStatsTextWholeOnTheStreamingThreadAndAnother) {
  StartEngine();
  ParticipantManager& table = ParticipantManager::Instance();
  const uint32_t uids[] = {31, 32, 33, 34, 35};
  for (uint32_t uid : uids) table.CreateParticipant(uid);
  SummaryCheckingEngine checking(engine_.get());
  VideoOnlyChatEngine chat;
  std::atomic<int64_t> clock{0};
  // Every worker pass is a new period.
  StreamingModule streaming(&chat, [&clock] { return clock += 5000; });
  streaming.setLargeGroupCall(true);
  chat.video = &checking;
  std::atomic<bool> done{false};
  std::atomic<int> otherWhole{0};
  std::atomic<int> otherBroken{0};
  std::thread render([&] {
    int n = 0;
    while (!done) {
      for (uint32_t uid : uids) engine_->onRenderFrameSize(uid, 160 + (n % 7) * 16, 90 + (n % 5) * 9);
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread other([&] {
    while (!done) {
      StreamingModule::Summary summary;
      (StreamingModule::ParseSummary(engine_->getUserStatsText(), &summary) ? otherWhole : otherBroken) += 1;
    }
  });
  // The parameter helper answers "che.video.user.params" from the same per-user line meanwhile.
  std::atomic<int> helperWhole{0};
  std::atomic<int> helperBroken{0};
  std::thread asking([&] {
    ChatEngineParameterHelper helper(nullptr, engine_.get(), collection_);
    while (!done) {
      std::string answer;
      int w, h, rendered, high, vw, vh, connected;
      unsigned uid = 0;
      const bool whole =
          helper.getParameter("che.video.user.params", "33", answer) == 0 &&
          std::sscanf(answer.c_str(),
                      "\" size %d x %d rendered %d high %d vedio %d x %d uid %u connected %d \"",
                      &w, &h, &rendered, &high, &vw, &vh, &uid, &connected) == 8 &&
          uid == 33;
      (whole ? helperWhole : helperBroken) += 1;
    }
  });
  streaming.startIfLargeGroup();
  EXPECT_TRUE(streaming.workerRunning());
  EXPECT_TRUE(TavroRTC::test::WaitUntil(
      [&] { return checking.whole >= 5 && helperWhole.load() > 0; }));
  streaming.stopWorker();
  done = true;
  render.join();
  other.join();
  asking.join();
  EXPECT_EQ(0, checking.broken.load());
  EXPECT_EQ(0, otherBroken.load());
  EXPECT_GT(otherWhole.load(), 0);
  EXPECT_EQ(0, helperBroken.load());
  for (uint32_t uid : uids) table.DeleteParticipant(uid);
}

}  // namespace
}  // namespace media
}  // namespace tavro
