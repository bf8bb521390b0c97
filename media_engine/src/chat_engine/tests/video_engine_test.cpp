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
#include <list>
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
#include "video_engine_test_fixture.h"

namespace tavro {
namespace media {
namespace {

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
    // The channel's mode becomes live only after the engine started.
    bool liveAfterStart = false;
  };
  const Case cases[] = {
      {"communication, quiet 4.5 s", false, 4500, 4500, true, false},
      {"live, quiet 4.5 s", true, 4500, 4500, false, false},
      {"live, quiet 15.5 s", true, 15500, 15500, true, false},
      {"communication, packets stopped", false, 1000, 4500, false, true},
      {"live, packets stopped", true, 1000, 4500, false, false},
      {"communication, active", false, 1000, 1000, false, false},
      {"live since after the start, quiet 4.5 s", false, 4500, 4500, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.live ? "{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}"
               : "{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
    listener_.interrupted = 0;
    StartEngine();
    if (c.liveAfterStart) set("{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}");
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

// The call's video streams set each user's minimum delay through the engine's interface: on the
// standard road it reaches the user's decode module, whose delay the interface reads back and
// whose maximum it caps; an unknown user is refused and has no delay. The interface lists the
// decoded users and switches the QoS log.
TEST_F(VideoEngineTest, UserDelaysAndUsersThroughTheInterface) {
  set("{\"che.video.standardVP8\":true}");
  StartEngine();
  IVideoEngine& api = *engine_;
  EXPECT_EQ(-1, api.SetVideoMinimumDelay(kEngineUid, 300));
  EXPECT_EQ(0, api.getRemoteVideoDelay(kEngineUid));
  std::list<uint32_t> users;
  api.getUsers(&users);
  EXPECT_TRUE(users.empty());
  const EngineEncoded encoded =
      EncodeForEngine({EngineRoad::kStandardH264, tavro::talker::VideoCodec::kH264, "h264 rtp"}, 3, 60);
  Feed(encoded.packets);
  ASSERT_TRUE(WaitForWrites(1));
  api.getUsers(&users);
  EXPECT_EQ(std::list<uint32_t>{kEngineUid}, users);
  EXPECT_EQ(0, api.getRemoteVideoDelay(kEngineUid + 1));
  EXPECT_EQ(0, api.SetVideoMinimumDelay(kEngineUid, 700));
  EXPECT_GE(api.getRemoteVideoDelay(kEngineUid), 700);
  api.setRemoteMaxPlayoutDelay(kEngineUid, 500);
  EXPECT_LE(api.getRemoteVideoDelay(kEngineUid), 500);
  api.setLogcatVideoQoS(3);
  EXPECT_TRUE(engine_->decodeModules()->qosLogEnabled());
  EXPECT_EQ(2, engine_->decodeModules()->qosLogInterval());
  api.setLogcatVideoQoS(0);
  EXPECT_FALSE(engine_->decodeModules()->qosLogEnabled());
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

}  // namespace
}  // namespace media
}  // namespace tavro
