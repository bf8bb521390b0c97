// The video engine's period report over the receive road, its error and QoS lines, and the
// summary text the streaming module reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/streaming_module.h"
#include "chat_engine/video_engine_impl.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "silent_chat_observer.h"
#include "trace_collector.h"
#include "video_engine_test_fixture.h"
#include "video_only_chat_engine.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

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
  StatsReportListener stats;
  const std::shared_ptr<void> restore = FakeClockForTheEngine();
  ASSERT_NO_FATAL_FAILURE(StartEngine(&stats));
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

// A user whose packets keep arriving but whose first picture never comes is frozen: from the
// second period on, every period without a picture counts as one freeze of the whole period.
TEST_F(VideoEngineTest, StreamWithoutAPictureIsFrozenFromTheSecondPeriod) {
  StatsReportListener stats;
  const std::shared_ptr<void> restore = FakeClockForTheEngine();
  ASSERT_NO_FATAL_FAILURE(StartEngine(&stats));
  // Frames after the key frame only: nothing can be decoded.
  const EngineEncoded encoded = EncodeX264(1, 3, 30);
  ASSERT_EQ(2, encoded.frameTypes[0]);
  engine_->onTimer();  // the first period starts
  for (size_t frame : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(frame);
    for (const auto& p : encoded.packets[frame]) {
      std::vector<uint8_t> copy(p.payload.begin(), p.payload.end());
      engine_->receiveNetPacket(kEngineUid, InfoOf(p, copy.data()));
    }
    TavroRTC::TickTime::AdvanceFakeClock(1000);
    engine_->onTimer();
    const auto report = stats.reports().back();
    ASSERT_EQ(1u, report.remote.size());
    const IVideoListener::RemoteVideoStat& r = report.remote[0];
    EXPECT_EQ(0, r.renderedFrames);
    EXPECT_EQ(frame == 1 ? 0 : 1, r.freezeCount);
    EXPECT_EQ(frame == 1 ? 0 : 1000, r.freezeTimeMs);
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
