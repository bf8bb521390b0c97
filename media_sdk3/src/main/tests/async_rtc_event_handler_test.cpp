#include "main/async_rtc_event_handler.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/async_queue.h"
#include "log_capture.h"
#include "loop_runner.h"
#include "recording_host.h"

namespace tavro {
namespace rtc {
namespace {

using commons::perf_counter_data;
using commons::testing::wait_until;
using testing::RecordingHost;

// The thread name as the OS keeps it (15 characters at most).
const std::string kNotificationThread = std::string("RtcEngineNotificationThread").substr(0, 15);

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

perf_counter_data counters(const AsyncRtcEventHandler& h) {
  perf_counter_data d;
  EXPECT_TRUE(h.getQueuePerfCounters(d));
  return d;
}

TEST(AsyncRtcEventHandler, TwoProducersKeepTheirOrderOnTheNotificationThread) {
  RecordingHost host;
  AsyncRtcEventHandler handler(&host, false);
  auto produce = [&handler](uint32_t producer) {
    for (int i = 0; i < 500; ++i) {
      switch (i % 4) {
        case 0:
          handler.onUserJoined(producer, i);
          break;
        case 1:
          handler.onFirstRemoteAudioFrame(producer, i);
          break;
        case 2:
          handler.onStreamMessage(producer, i, "payload", 7);
          break;
        default:
          handler.onStreamMessageError(producer, i, 117, 1, 2);
          break;
      }
    }
  };
  std::thread a(produce, 1u), b(produce, 2u);
  a.join();
  b.join();
  ASSERT_TRUE(host.waitFor(1000));
  std::vector<std::string> lines = host.lines(), threads = host.threads();
  ASSERT_EQ(lines.size(), 1000u);
  std::map<unsigned, int> next;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(threads[i], kNotificationThread);
    unsigned producer = 0;
    int seq = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str() + lines[i].find('('), "(%u,%d", &producer, &seq), 2) << lines[i];
    EXPECT_EQ(seq, next[producer]) << lines[i];
    next[producer] = seq + 1;
  }
  EXPECT_EQ(next[1], 500);
  EXPECT_EQ(next[2], 500);  handler.stop(true);  // the host outlives the notification thread
}

// What reaches the host over the real thread; a final marker shows that nothing else came first.
TEST(AsyncRtcEventHandler, DeliveryRulesOverTheThread) {
  struct Case {
    const char* name;
    bool isEx;
    bool raw;  // the host writes down the raw records too
    std::function<void(AsyncRtcEventHandler&)> raise;
    std::vector<std::string> expected;
  } cases[] = {
      {"an Ex host consuming user joined", true, false, [](auto& h) { h.onUserJoined(4, 5); }, {}},
      {"plain host, Ex-only records",
       false,
       false,
       [](auto& h) {
         h.onAudioTransportQuality(1, 2, 3, 4);
         h.onRecap("r", 1);
         h.onMediaEngineEvent(11);
       },
       {}},
      {"null and empty records arrive as null",
       true,
       true,
       [](auto& h) {
         h.onCameraReady();
         std::string empty;
         EXPECT_TRUE(h.onEvent(RTC_EVENT_VIDEO_STOPPED, &empty));
       },
       {"onEvent(1005,null)", "onCameraReady()", "onEvent(1007,null)", "onVideoStopped()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    host.consume = {RTC_EVENT_USER_JOINED};
    host.recordRaw = c.raw;
    AsyncRtcEventHandler handler(&host, c.isEx);
    c.raise(handler);
    handler.onActiveSpeaker(99);
    ASSERT_TRUE(host.waitForLine("onActiveSpeaker(99)"));
    std::vector<std::string> lines = host.lines();
    lines.erase(lines.begin() + static_cast<long>(lines.size()) - (c.raw ? 2 : 1), lines.end());
    EXPECT_EQ(lines, c.expected);
    handler.stop(true);
  }
}

// With the host stuck in a callback, 1000 waiting records plus one are kept; one more drops the
// oldest waiting record, which is counted as taken and never delivered.
TEST(AsyncRtcEventHandler, FullQueueDropsTheOldestWaitingRecord) {
  RecordingHost host;
  std::atomic<bool> inside{false}, release{false};
  host.hook = [&](const std::string& line) {
    if (line != "onUserJoined(0,0)") return;
    inside = true;
    wait_until([&] { return release.load(); }, 60000);
  };
  AsyncRtcEventHandler handler(&host, false);
  handler.onUserJoined(0, 0);
  ASSERT_TRUE(wait_until([&] { return inside.load(); }, 30000));
  for (uint32_t i = 1; i <= 1001; ++i) handler.onUserJoined(i, 0);
  perf_counter_data d = counters(handler);
  EXPECT_EQ(d.queue_size, 1001);
  EXPECT_EQ(d.count, 1);  // the record being delivered
  handler.onUserJoined(1002, 0);
  d = counters(handler);
  EXPECT_EQ(d.queue_size, 1001);
  EXPECT_EQ(d.count, 1);  // the dropped one
  release = true;
  ASSERT_TRUE(host.waitForLine("onUserJoined(1002,0)"));
  EXPECT_EQ(host.size(), 1002u);
  EXPECT_FALSE(host.contains("onUserJoined(1,0)"));
  EXPECT_TRUE(host.contains("onUserJoined(2,0)"));
  d = counters(handler);
  EXPECT_EQ(d.queue_size, 0);
  EXPECT_EQ(d.count, 1001);
  d = counters(handler);  // read again at once: the counters started afresh
  EXPECT_EQ(d.queue_size, 0);
  EXPECT_EQ(d.count, 0);
  EXPECT_EQ(d.average_wait_ms, 0);
  EXPECT_EQ(d.max_wait_ms, 0);
  handler.stop(true);
}

// A host that releases the engine with waiting from inside its callback: the stop gives up after
// 2000 ms with the dead-lock warning, and the callback then finishes on its own.
TEST(AsyncRtcEventHandler, StopWithWaitFromInsideACallbackDetachesAfter2000ms) {
  commons::testing::log_capture capture;
  int before = threadCount();
  RecordingHost host;
  auto* handler = new AsyncRtcEventHandler(&host, false);
  std::atomic<long long> stopMs{-1};
  host.hook = [&](const std::string&) {
    auto start = std::chrono::steady_clock::now();
    handler->stop(true);
    stopMs = commons::testing::elapsed_ms(start);
  };
  handler->onUserJoined(1, 1);
  ASSERT_TRUE(wait_until([&] { return stopMs.load() >= 0; }, 30000));
  EXPECT_GE(stopMs.load(), 2000);
  EXPECT_TRUE(capture.contains("!!DEAD LOCKED detected in async task!"));
  EXPECT_FALSE(capture.contains("exited gracefully"));
  delete handler;
  EXPECT_FALSE(capture.contains("notify worker thread to exit"));  // the destructor adds nothing
  EXPECT_TRUE(wait_until([&] { return threadCount() == before; }, 30000));
}

// stop(true) from another thread waits for the running callback and joins; records that were
// waiting at the stop, or come after it, are never delivered.
TEST(AsyncRtcEventHandler, StopWithWaitFromAnotherThreadJoins) {
  commons::testing::log_capture capture;
  RecordingHost host;
  std::atomic<bool> inside{false}, release{false};
  host.hook = [&](const std::string&) {
    inside = true;
    wait_until([&] { return release.load(); }, 60000);
  };
  auto handler = std::make_unique<AsyncRtcEventHandler>(&host, false);
  handler->onUserJoined(1, 1);
  handler->onUserJoined(2, 2);
  ASSERT_TRUE(wait_until([&] { return inside.load(); }, 30000));
  std::thread stopper([&] { handler->stop(true); });
  ASSERT_TRUE(wait_until([&] { return counters(*handler).queue_size == 0; }, 30000));
  release = true;
  stopper.join();
  EXPECT_EQ(capture.count("async task worker thread exited gracefully"), 1u);
  EXPECT_FALSE(capture.contains("DEAD LOCKED"));
  handler->onUserJoined(3, 3);
  handler.reset();
  EXPECT_EQ(host.lines(), std::vector<std::string>{"onUserJoined(1,1)"});
  EXPECT_EQ(capture.count("async task worker thread exited gracefully"), 1u);
  EXPECT_FALSE(capture.contains("notify worker thread to exit"));
}

// stop(false) while an Ex host is inside its raw-record slot, then the handler object is deleted:
// the running delivery goes on to the typed callback without touching the freed object (ASan).
TEST(AsyncRtcEventHandler, StopWithoutWaitThenDeleteWhileADeliveryRuns) {
  commons::testing::log_capture capture;
  int before = threadCount();
  RecordingHost host;
  std::atomic<bool> inside{false}, release{false};
  host.rawHook = [&](RTC_EVENT) {
    inside = true;
    wait_until([&] { return release.load(); }, 60000);
  };
  auto* handler = new AsyncRtcEventHandler(&host, true);
  handler->onUserJoined(1, 1);
  handler->onUserJoined(2, 2);  // waiting at the stop: dropped
  ASSERT_TRUE(wait_until([&] { return inside.load(); }, 30000));
  handler->stop(false);
  EXPECT_TRUE(capture.contains("async task notify worker thread to exit and return"));
  delete handler;
  release = true;
  ASSERT_TRUE(host.waitForLine("onUserJoined(1,1)"));
  EXPECT_TRUE(wait_until([&] { return threadCount() == before; }, 30000));
  EXPECT_EQ(host.lines(), std::vector<std::string>{"onUserJoined(1,1)"});
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
