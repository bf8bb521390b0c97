// The media-engine loader against a test media engine that exports only createChatEngine and
// createTraceService: every other export is a missing weak reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine_api.h"
#include "common/log.h"
#include "main/chat_engine_lib.h"
#include "main/rtc_engine_impl.h"
#include "temp_dir.h"
#include "IRtcEngine.h"

namespace {

// A trace service that writes down what the log service asks of it.
class TestTraceService final : public tavro::media::ITraceService {
 public:
  // Guards the records below, which the service's methods write from engine, host and writer
  // threads and the tests read. It is not recursive, so a test must let go of it before making a
  // call that ends up in the service.
  static std::mutex lock;
  // The records are static because the tests never hold the service itself, and because they must
  // still be readable after it has deleted itself.
  static int created;
  static int starts;
  static int stops;
  static int releases;
  // The last mask received, whether with a start or from setLogFilter.
  static unsigned filter;
  static std::string file;
  static int maxSize;
  static tavro::media::ITraceCallback* callback;
  static std::vector<std::string> lines;
  // When set, stopping and swapping the callback wait, as the real service does, for the
  // writer's current lines; the writer is inside a host callback that logs. Each such wait
  // records whether the writer finished within a generous deadline.
  static bool writerLogsWhileStopping;
  // One entry for each wait, so a test can check how many calls waited as well as whether the
  // writer got through.
  static std::vector<bool> writerFinished;

  // Plays the writer that a stop or a callback swap has to wait for. It must be called without the
  // lock held: the writer's line ends in log(), which takes the same lock, and would otherwise be
  // stuck until the deadline.
  static void waitForWriter() {
    if (!writerLogsWhileStopping) return;
    // Detached: a writer still blocked at the deadline must not hold the test up.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared with the thread because this function may return at the deadline while
    // the thread still has to set it. A future taken from a promise does not block when it is
    // destroyed, so leaving early works.
    std::future<void> writer = done->get_future();
    std::thread([done] {
      // Goes through the public logging entry, so it blocks if the code that called stopService or
      // setTraceCallback still holds a lock that log lines need.
      tavro::rtc::LogToExternal(2, 256, -1, "host line from the trace writer");
      done->set_value();
    }).detach();
    // True when the line got through within 10 seconds; a blocked writer is recorded as false
    // instead of hanging the test.
    bool finished = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard<std::mutex> g(lock);
    writerFinished.push_back(finished);
  }

  // Puts the shared records back to their starting state; without it, counts and lines of one test
  // would show up in the next.
  static void reset() {
    std::lock_guard<std::mutex> g(lock);
    created = starts = stops = releases = 0;
    filter = 0;
    file.clear();
    maxSize = 0;
    callback = nullptr;
    lines.clear();
    writerLogsWhileStopping = false;
    writerFinished.clear();
  }

  void release() override {
    {
      std::lock_guard<std::mutex> g(lock);
      ++releases;
    }
    delete this;
  }
  // The 7 travels back through open_log and StartLogService, so a test can tell a real start from
  // the 1 that a repeated start answers.
  int startService(const char* f, int size, unsigned int mask) override {
    std::lock_guard<std::mutex> g(lock);
    ++starts;
    // A null name is kept as empty text, since a std::string cannot be assigned from a null
    // pointer.
    file = f ? f : "";
    maxSize = size;
    filter = mask;
    return 7;
  }
  // Starting with a callback leaves the recorded file name and size as they were.
  int startService(tavro::media::ITraceCallback* cb, unsigned int mask) override {
    std::lock_guard<std::mutex> g(lock);
    ++starts;
    callback = cb;
    filter = mask;
    return 7;
  }
  int stopService() override {
    // The wait comes before the lock is taken, so that the writer's line can still be recorded in
    // the meantime.
    waitForWriter();
    std::lock_guard<std::mutex> g(lock);
    ++stops;
    return 0;
  }
  int setLogFile(const char* f, int size) override {
    std::lock_guard<std::mutex> g(lock);
    file = f ? f : "";
    maxSize = size;
    return 0;
  }
  int setTraceCallback(tavro::media::ITraceCallback* cb) override {
    // Installing and removing a callback both pass here, so each of them makes one wait.
    waitForWriter();
    std::lock_guard<std::mutex> g(lock);
    callback = cb;
    return 0;
  }
  int setLogFilter(unsigned int mask) override {
    std::lock_guard<std::mutex> g(lock);
    filter = mask;
    return 0;
  }
  int log(int level, int module, int id, const char* text) override {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(std::to_string(level) + "/" + std::to_string(module) + "/" + std::to_string(id) + " " + text);
    return 0;
  }
  int flush() override { return 0; }
  int getLogFile(char* buffer) override {
    std::lock_guard<std::mutex> g(lock);
    std::strcpy(buffer, file.c_str());
    return 0;
  }

 private:
  // Private, so the object can end solely through release(), which counts it.
  ~TestTraceService() = default;
};

std::mutex TestTraceService::lock;
int TestTraceService::created = 0;
int TestTraceService::starts = 0;
int TestTraceService::stops = 0;
int TestTraceService::releases = 0;
unsigned TestTraceService::filter = 0;
std::string TestTraceService::file;
int TestTraceService::maxSize = 0;
tavro::media::ITraceCallback* TestTraceService::callback = nullptr;
std::vector<std::string> TestTraceService::lines;
bool TestTraceService::writerLogsWhileStopping = false;
std::vector<bool> TestTraceService::writerFinished;

}  // namespace

// The test media engine's exports.
extern "C" tavro::media::IChatEngine* createChatEngine(tavro::media::MediaEngineParameterCollection*, unsigned int,
                                                       tavro::rtc::che::chat_engine_context_t*) {
  // These tests need the export to exist, not a working media engine, so null is enough.
  return nullptr;
}
extern "C" tavro::media::ITraceService* createTraceService() {
  std::lock_guard<std::mutex> g(TestTraceService::lock);
  // Counted apart from the starts, so that a second service made and then thrown away would be
  // noticed too.
  ++TestTraceService::created;
  return new TestTraceService();
}

namespace tavro {
namespace rtc {
namespace {

// An extended host that keeps the log lines it is handed as "level text". It cuts the message by
// the given length and does not look for a terminator.
struct LogHost : IRtcEngineEventHandlerEx {
  std::vector<std::string> prints;
  void onLogPrint(int level, const char* message, int length) override {
    prints.push_back(std::to_string(level) + " " + std::string(message, length));
  }
};

class ChatEngineLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are cleared before the log service is set, so nothing from an earlier test is
    // left. From then on commons::open_log, log and close_log reach the trace service through
    // chatEngineLogService().
    TestTraceService::reset();
    commons::set_log_service(&chatEngineLogService());
  }
  // An engine initialised for an extended host, with its folders in `dir`; null on failure.
  static IRtcEngineEx* startEngine(LogHost* host, const std::string& dir) {
    RtcEngineContextEx ctx;
    ctx.eventHandler = host;
    ctx.isExHandler = true;
    ctx.appId = "0123456789abcdef0123456789abcdef";
    ctx.configDir = ctx.dataDir = ctx.pluginDir = dir;
    IRtcEngineEx* engine = static_cast<IRtcEngineEx*>(createTavroRtcEngine());
    if (engine->initializeEx(ctx) != 0) {
      // The caller gets null and so has no pointer to release; the half-started engine has to be
      // ended here.
      engine->release(true);
      return nullptr;
    }
    return engine;
  }
  void TearDown() override {
    // Runs even when an ASSERT has left the test early, so the next test starts without a service.
    // The filter mask is shared by the whole process and is put back for the same reason.
    StopLogService();
    commons::log_config::set_log_filters(0x0F);
  }
};

// The first half holds only while nothing has called LoadChatEngine, which is why this test stands
// first: gtest runs the tests of a suite in the order they are defined unless told to shuffle.
// Both halves expect the same fallbacks: -7 from the calls with an int result, null for pointers,
// and "unknown" or "" for texts.
TEST_F(ChatEngineLib, WrappersAnswerForMissingExports) {
  // Nothing has bound the exports yet in this process.
  EXPECT_STREQ("unknown", GetChatEngineSourceVersion());
  EXPECT_STREQ("", GetChatEngineVersion(nullptr));
  EXPECT_EQ(-7, RegisterAudioFrameObserver(nullptr));
  EXPECT_EQ(-7, RegisterVideoFrameObserver(nullptr));
  EXPECT_EQ(-7, PushAudioFrame(media::AUDIO_PLAYOUT_SOURCE, nullptr, false));
  EXPECT_EQ(nullptr, FindChatEngineProfile("device"));
  EXPECT_FALSE(IsChatEngineLoaded());

  LoadChatEngine();
  // Bound now, but this media engine has only two of the fourteen exports.
  EXPECT_TRUE(IsChatEngineLoaded());
  EXPECT_STREQ("unknown", GetChatEngineSourceVersion());
  // A marker value: it must still be 99 afterwards, which shows that the wrapper leaves the output
  // alone when the export is missing.
  int build = 99;
  EXPECT_STREQ("", GetChatEngineVersion(&build));
  EXPECT_EQ(99, build);
  EXPECT_EQ(-7, RegisterAudioFrameObserver(nullptr));
  EXPECT_EQ(-7, RegisterVideoRenderFactory(nullptr));
  int w = 640, h = 360, f = 15, b = 400;
  EXPECT_EQ(-7, RalidateVideoParameters(w, h, f, b, true));
  EXPECT_EQ(-7, pendingUserView(nullptr, nullptr, 1));
  EXPECT_EQ(-7, bindUserView(1, nullptr, 0, nullptr));
  EXPECT_EQ(-7, clearUserViews(nullptr));
  EXPECT_EQ(nullptr, createMediaEngineParameters(nullptr));
  EXPECT_EQ(nullptr, FindChatEngineProfile("device"));
}

TEST_F(ChatEngineLib, TraceServiceStartsOnceWithTheCurrentMask) {
  LogHost host;
  EXPECT_EQ(0, LogToExternal(1, 256, -1, "dropped")) << "no service yet";
  EXPECT_EQ(nullptr, CreateTraceCallback(&host)) << "no service: nothing made, nothing leaked";

  // Set before any service exists, so the mask has to be remembered and handed over at the start.
  // It arrives below as 0x80F, the 0x0F plus the debug bit.
  commons::log_config::set_log_filters(0x0F | commons::log_debug);
  EXPECT_EQ(7, commons::open_log("/tmp/x/tavrosdk.log", 262144));
  EXPECT_EQ(1, StartLogService("/tmp/other.log", 5)) << "a second start keeps the first service";
  // The cast picks the callback overload; a bare nullptr would fit the file name overload as well.
  EXPECT_EQ(1, StartLogService(static_cast<media::ITraceCallback*>(nullptr)));
  {
    // The block ends the lock before the next log call, which enters the service and takes the
    // same lock.
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(1, TestTraceService::created);
    EXPECT_EQ(1, TestTraceService::starts);
    EXPECT_EQ(0x80Fu, TestTraceService::filter);
    EXPECT_EQ("/tmp/x/tavrosdk.log", TestTraceService::file);
    EXPECT_EQ(262144, TestTraceService::maxSize);
  }

  commons::log(commons::log_warning, "line %d", 5);
  EXPECT_EQ(1, LogToExternal(4, 256, -1, "direct"));
  // With a service running, a new mask is passed on at once: the recorded filter goes from 0x80F
  // to 0x0F without another start.
  commons::log_config::set_log_filters(0x0F);
  char name[64] = {};
  GetLogFileName(name);
  EXPECT_STREQ("/tmp/x/tavrosdk.log", name);
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ((std::vector<std::string>{"2/256/-1 line 5", "4/256/-1 direct"}), TestTraceService::lines);
    EXPECT_EQ(0x0Fu, TestTraceService::filter);
  }

  LogCallback* cb = CreateTraceCallback(&host);
  ASSERT_NE(nullptr, cb);
  // A null host gives no callback and must not disturb the installed one, which is checked next.
  EXPECT_EQ(nullptr, CreateTraceCallback(nullptr));
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(cb, TestTraceService::callback);
  }
  cb->Print(4, "trace line", 10);
  EXPECT_EQ(std::vector<std::string>{"4 trace line"}, host.prints);
  // A second engine's callback takes over; the first engine's end leaves it installed.
  LogHost second;
  LogCallback* cb2 = CreateTraceCallback(&second);
  ASSERT_NE(nullptr, cb2);
  // Ending a callback that has already been replaced must not clear the slot, or the second engine
  // would lose its lines.
  DestroyTraceCallback(cb);
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(cb2, TestTraceService::callback);
  }
  // This one is still installed, so ending it does clear the slot. The null in the next call is
  // accepted and changes nothing.
  DestroyTraceCallback(cb2);
  DestroyTraceCallback(nullptr);
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(nullptr, TestTraceService::callback);
  }

  commons::close_log();
  // 0 again, as before the start: once the log is closed, a line has nowhere to go and is not
  // recorded.
  EXPECT_EQ(0, LogToExternal(1, 256, -1, "after stop"));
  std::lock_guard<std::mutex> g(TestTraceService::lock);
  EXPECT_EQ(1, TestTraceService::stops);
  EXPECT_EQ(1, TestTraceService::releases);
}

// Swapping the callback and stopping wait for the trace writer; a host whose log callback calls
// the engine (which logs) must not find the log lines' lock held by that wait.
TEST_F(ChatEngineLib, StopAndCallbackSwapDoNotBlockAWriterThatLogs) {
  ASSERT_EQ(7, StartLogService("/tmp/x/tavrosdk.log", 1024));
  // Switched on after the start, so the waits counted below come from the three calls that follow:
  // installing the callback, removing it and stopping.
  TestTraceService::writerLogsWhileStopping = true;
  LogHost host;
  LogCallback* cb = CreateTraceCallback(&host);
  ASSERT_NE(nullptr, cb);
  DestroyTraceCallback(cb);
  StopLogService();
  std::lock_guard<std::mutex> g(TestTraceService::lock);
  // Three waits, yet only two recorded lines below. The writer started during the stop also
  // finishes, but by then the service no longer receives lines, so its line is dropped without
  // blocking.
  EXPECT_EQ((std::vector<bool>{true, true, true}), TestTraceService::writerFinished);
  EXPECT_EQ(1, TestTraceService::stops);
  EXPECT_EQ(1, TestTraceService::releases);
  // The writer's lines while the service ran reached it.
  EXPECT_EQ((std::vector<std::string>{"2/256/-1 host line from the trace writer",
                                      "2/256/-1 host line from the trace writer"}),
            TestTraceService::lines);
}

// Host threads switching the engine's log callback at once: each callback is made and ended
// once, and the last switch leaves none installed.
TEST_F(ChatEngineLib, EngineLogCallbackSwitchedFromSeveralHostThreads) {
  LogHost host;
  commons::testing::temp_dir dir;
  IRtcEngineEx* engine = startEngine(&host, dir.path());
  ASSERT_NE(nullptr, engine);
  // Holds the threads back until they have all been started, so that their switches overlap as
  // much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&go, engine] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        engine->setLogCallback(true);
        // On for even i and off for odd i. The last round has i = 49, so each thread's final call
        // switches off, and whichever call comes last overall leaves no callback.
        engine->setLogCallback(i % 2 == 0);
      }
    });
  }
  go = true;
  for (std::thread& t : hosts) t.join();
  // Switching off when it is already off still answers 0.
  EXPECT_EQ(0, engine->setLogCallback(false));
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(nullptr, TestTraceService::callback);
  }
  // The engine is released while the host and the folder, both locals of this test, still exist.
  engine->release(true);
}

TEST_F(ChatEngineLib, EngineLogCallbackHandsTraceLinesToAnExtendedHost) {
  LogHost host;
  commons::testing::temp_dir dir;
  IRtcEngineEx* engine = startEngine(&host, dir.path());
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(0, engine->setLogCallback(true));
  media::ITraceCallback* cb = nullptr;
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    // Only the pointer is copied under the lock; the line is printed after it is released, as
    // Print runs the host's code.
    cb = TestTraceService::callback;
  }
  ASSERT_NE(nullptr, cb);
  cb->Print(2, "codec line", 10);
  EXPECT_EQ(std::vector<std::string>{"2 codec line"}, host.prints);
  // Must take the callback out of the service as well, since the service outlives this engine's
  // use of it.
  EXPECT_EQ(0, engine->setLogCallback(false));
  {
    std::lock_guard<std::mutex> g(TestTraceService::lock);
    EXPECT_EQ(nullptr, TestTraceService::callback);
  }
  engine->release(true);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
