// The large-group adaptation on scripted summaries: the module reads the text a video engine
// gives and steers it through the engine's operations, on a clock the test moves.
#include "chat_engine/streaming_module.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/video_engine.h"
#include "trace_collector.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "video_only_chat_engine.h"

namespace tavro {
namespace media {
namespace {

// A video engine that answers a scripted summary and records what it is asked to change.
class ScriptedVideoEngine final : public VideoEngine {
 public:
  std::string getUserStatsText() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::lock_guard<std::mutex> lock(mutex);
    readerThread = name;
    readerPolicy = policy;
    readerPriority = param.sched_priority;
    ++reads;
    return summary;
  }
  int requestStreamType(uint32_t uid, int type) override {
    std::lock_guard<std::mutex> lock(mutex);
    streams.push_back({uid, type});
    return 0;
  }
  int setCodecResolution(int width, int height) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("resolution " + std::to_string(width) + "x" + std::to_string(height));
    return 0;
  }
  int setMaxVideoBitrate(int bitrate) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("bitrate " + std::to_string(bitrate));
    return 0;
  }
  int setCodecRates(int bitrate, int frameRate) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("rates " + std::to_string(bitrate) + " " + std::to_string(frameRate));
    return 0;
  }
  void setLargeGroup(bool on) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(on ? "large group on" : "large group off");
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    streams.clear();
    calls.clear();
  }

  std::mutex mutex;
  std::string summary;
  std::vector<std::pair<uint32_t, int>> streams;
  std::vector<std::string> calls;
  std::string readerThread;
  int readerPolicy = -1;
  int readerPriority = -1;
  int reads = 0;
};

struct ScriptedUser {
  uint32_t uid;
  int rendered;  // frames in the period
  bool high;
  int size;  // shown and sent at size x size * 9 / 16
  bool connected;
};

// The text as the engine writes it: the users, then uid 0, then the send settings.
std::string ScriptedSummary(const std::vector<ScriptedUser>& users, int bitrate, int fps, int width,
                            int height) {
  char line[160];
  std::string text;
  snprintf(line, sizeof(line), " users: %d\n", static_cast<int>(users.size()) + 1);
  text += line;
  for (const ScriptedUser& u : users) {
    const int h = u.size * 9 / 16;
    snprintf(line, sizeof(line),
             " size %d x %d rendered %d high %d vedio %d x %d uid %u connected %d \n", u.size, h,
             u.rendered, u.high ? 1 : 0, u.size, h, u.uid, u.connected ? 1 : 0);
    text += line;
  }
  text += " size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 0 connected 0 \n";
  snprintf(line, sizeof(line), " bpscfg %d fpscfg %d sizecfg %d x %d \n", bitrate, fps, width,
           height);
  return text + line;
}

class StreamingModuleTest : public ::testing::Test {
 protected:
  StreamingModuleTest() : module_(&chat_, [this] { return now_.load(); }) {
    // The flag is taken before the engines exist.
    module_.setLargeGroupCall(true);
    chat_.video = &video_;
  }
  // One processed period of 5000 ms on the given summary.
  void Period(const std::string& summary) {
    video_.summary = summary;
    video_.clear();
    module_.tick();
    now_ += 5000;
    module_.tick();
  }
  std::vector<std::pair<uint32_t, int>> streams() {
    std::lock_guard<std::mutex> lock(video_.mutex);
    return video_.streams;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(video_.mutex);
    return video_.calls;
  }

  std::atomic<int64_t> now_{100000};
  ScriptedVideoEngine video_;
  VideoOnlyChatEngine chat_;
  StreamingModule module_;
};

std::vector<ScriptedUser> ScriptedUsers(int n, int rendered = 75) {
  std::vector<ScriptedUser> users;
  for (int i = 0; i < n; ++i)
    users.push_back({static_cast<uint32_t>(10 + i), rendered, true, 320, true});
  return users;
}

// The send settings step down with the group: 4 users take 640x360 and a bitrate within
// min(budget, 400000 / 4); 13 users take 240x240 and 8 fps.
TEST_F(StreamingModuleTest, SendSettingsFollowTheGroupSize) {
  struct Case {
    const char* name;
    int users;
    std::vector<std::string> calls;
  };
  // Budget at 1280x720, 15 fps: 921600 * 15 * 400000 / 3456000 = 1600000, over the share.
  const Case cases[] = {
      {"four users", 4, {"resolution 640x360", "bitrate 100000", "rates 0 15"}},
      {"thirteen users", 13, {"resolution 240x240", "bitrate 30769", "rates 0 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingModule module(&chat_, [this] { return now_.load(); });
    video_.summary = ScriptedSummary(ScriptedUsers(c.users), 500000, 15, 1280, 720);
    video_.clear();
    module.tick();
    now_ += 4001;
    module.tick();
    EXPECT_EQ(c.calls, calls());
  }
}

// Only the best-scoring user gets the high stream; equal scores go to the one listed first; a
// high-stream user at 2 fps is a candidate (0.125 plus its size), at 0.5 fps it is not.
TEST_F(StreamingModuleTest, HighStreamGoesToTheBestScore) {
  struct Case {
    const char* name;
    std::vector<ScriptedUser> users;
    uint32_t high;  // 0: nobody
  };
  const Case cases[] = {
      {"equal scores", ScriptedUsers(4), 10},
      {"a faster user",
       {{10, 10, true, 320, true},
        {11, 75, true, 320, true},
        {12, 10, true, 320, true},
        {13, 10, true, 320, true}},
       11},
      {"2 fps against under 1 fps",
       {{10, 2, true, 320, true},
        {11, 10, true, 320, true},
        {12, 2, true, 320, true},
        {13, 2, true, 320, true}},
       11},
      {"nobody fluent enough",
       {{10, 2, true, 320, true},
        {11, 2, true, 320, true},
        {12, 2, true, 320, true},
        {13, 2, true, 320, true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Period(ScriptedSummary(c.users, 500000, 15, 640, 360));
    std::vector<std::pair<uint32_t, int>> expected;
    for (const ScriptedUser& u : c.users) expected.push_back({u.uid, u.uid == c.high ? 0 : 1});
    EXPECT_EQ(expected, streams());
  }
}

// Three online users (others may be listed offline) change nothing, not even the streams; a
// period of exactly 4000 ms is skipped and 4001 ms processed.
TEST_F(StreamingModuleTest, SmallGroupsAndShortPeriodsChangeNothing) {
  std::vector<ScriptedUser> users = ScriptedUsers(5);
  users[3].connected = false;
  users[4].connected = false;
  Period(ScriptedSummary(users, 500000, 15, 1280, 720));
  EXPECT_TRUE(streams().empty());
  EXPECT_TRUE(calls().empty());

  video_.summary = ScriptedSummary(ScriptedUsers(4), 500000, 15, 1280, 720);
  video_.clear();
  module_.tick();
  const int readsBefore = video_.reads;
  now_ += 4000;
  module_.tick();
  EXPECT_EQ(readsBefore, video_.reads);
  EXPECT_TRUE(streams().empty());
  now_ += 1;  // 4001 ms since the last processing
  module_.tick();
  EXPECT_EQ(readsBefore + 1, video_.reads);
  EXPECT_EQ(4u, streams().size());
}

// The engine's text is logged with its user count once the count is read, also when a later
// line is missing and the period is skipped.
TEST_F(StreamingModuleTest, SummaryIsLoggedBeforeItsLinesAreRead) {
  const std::string whole = ScriptedSummary(ScriptedUsers(4), 500000, 15, 640, 360);
  // Five users named, the settings line and one user line gone.
  std::string cut = whole.substr(0, whole.rfind(" size 0 x 0"));
  // Every user line there, only the settings line gone: the users are counted before it is read.
  std::string noSettings = whole.substr(0, whole.rfind(" bpscfg"));
  struct Case {
    const char* name;
    std::string summary;
    size_t streams;
    int onlineLines;
  };
  const Case cases[] = {
      {"whole", whole, 4, 1}, {"cut short", cut, 0, 0}, {"no settings line", noSettings, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TraceCollector traces;
    Period(c.summary);
    EXPECT_EQ(c.streams, streams().size());
    EXPECT_EQ(1, traces.Count("[STREAMING] video engine parameters:"));
    EXPECT_EQ(1, traces.Count("[STREAMING] total user count 5"));
    EXPECT_EQ(1, traces.Count("[STREAMING]  size 320 x 180 rendered 75 high 1 vedio 320 x 180 uid 10"));
    EXPECT_EQ(c.onlineLines, traces.Count("[STREAMING] online remote users: 4"));
  }
}

// The summary reader takes the engine's text and nothing malformed.
TEST(StreamingModuleSummary, ParsesWhatTheEngineWritesAndRefusesTheRest) {
  StreamingModule::Summary summary;
  ASSERT_TRUE(StreamingModule::ParseSummary(
      " users: 2\n size 320 x 180 rendered 7 high 1 vedio 640 x 360 uid 5 connected 1 \n"
      " size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 0 connected 0 \n bpscfg 500000 fpscfg 15 "
      "sizecfg 640 x 360 \n",
      &summary));
  ASSERT_EQ(2u, summary.users.size());
  EXPECT_EQ(320, summary.users[0].viewWidth);
  EXPECT_EQ(7, summary.users[0].rendered);
  EXPECT_EQ(640, summary.users[0].videoWidth);
  EXPECT_EQ(5u, summary.users[0].uid);
  EXPECT_EQ(1, summary.users[0].connected);
  EXPECT_EQ(500000, summary.bitrate);
  EXPECT_EQ(360, summary.height);
  for (const char* bad :
       {"", " users: 0\n bpscfg 1 fpscfg 1 sizecfg 1 x 1 \n",
        " users: 2\n size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 0 connected 0 \n"
        " bpscfg 1 fpscfg 1 sizecfg 1 x 1 \n",
        " users: 4000000000\n",
        " users: 1\n size 1 x 1 rendered x\n bpscfg 1 fpscfg 1 sizecfg 1 x 1 \n",
        " users: 1\n size 0 x 0 rendered 0 high 0 vedio 0 x 0 uid 0 connected 0 \n"}) {
    EXPECT_FALSE(StreamingModule::ParseSummary(bad, &summary)) << bad;
  }
}

// The worker runs as "StreamingModuleThread" at priority 1, ends promptly when stopped, and a
// start after a stop (the chat engine started again) works on a fresh state.
TEST_F(StreamingModuleTest, WorkerRunsStopsAndStartsAgain) {
  video_.summary = ScriptedSummary(ScriptedUsers(4), 500000, 15, 1280, 720);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    video_.clear();
    module_.startIfLargeGroup();
    ASSERT_TRUE(module_.workerRunning());
    // The first pass stores the time; the clock then passes one period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (streams().size() < 4 && std::chrono::steady_clock::now() < deadline) {
      now_ += 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(4u, streams().size());
    {
      std::lock_guard<std::mutex> lock(video_.mutex);
      EXPECT_EQ(std::string("StreamingModuleThread").substr(0, 15),
                video_.readerThread);  // the OS keeps 15
      if (video_.readerPolicy == SCHED_RR) {
        EXPECT_EQ(TavroRTC::ConvertToSystemPriority(TavroRTC::kLowPriority,
                                                    sched_get_priority_min(SCHED_RR),
                                                    sched_get_priority_max(SCHED_RR)),
                  video_.readerPriority);
      }
    }
    const auto stopStart = std::chrono::steady_clock::now();
    module_.stopWorker();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::milliseconds(250));
    EXPECT_FALSE(module_.workerRunning());
  }
}

// Before the engines exist the flag is taken and the engine is put in large-group mode before
// its init; without the flag nothing starts.
TEST(StreamingModuleLife, FlagDecidesWhetherTheWorkerRuns) {
  ScriptedVideoEngine video;
  VideoOnlyChatEngine chat;
  StreamingModule module(&chat);
  module.setLargeGroupCall(false);
  chat.video = &video;
  module.refreshStreams();
  module.startIfLargeGroup();
  EXPECT_FALSE(module.workerRunning());
  EXPECT_TRUE(video.calls.empty());
  // Once the engines exist the flag stays as it was.
  module.setLargeGroupCall(true);
  EXPECT_FALSE(module.largeGroupCall());
  chat.video = nullptr;
  module.setLargeGroupCall(true);
  chat.video = &video;
  module.refreshStreams();
  EXPECT_EQ(std::vector<std::string>{"large group on"}, video.calls);
}

}  // namespace
}  // namespace media
}  // namespace tavro
