// The recorder's writer: each lane's writes run in the order they were handed in, whichever
// threads hand them in, while the lanes take turns on the writer's one thread; a lane held up by
// a slow write keeps taking writes until its bound, then refuses media, never control steps.
// Media lingers: it runs after the linger, or at once when a control step, a wait, a lane's end
// or too many waiting bytes ask, and handing it in meanwhile does not wake the thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/file_writer.h"

namespace {

using tavro::recording::file_writer;

constexpr auto kGenerous = std::chrono::seconds(60);

// What the writes did, in the order they ran.
class run_log {
 public:
  void add(int lane, int seq) {
    std::lock_guard<std::mutex> g(mutex_);
    runs_.emplace_back(lane, seq);
    changed_.notify_all();
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, kGenerous, [&] { return runs_.size() >= count; });
  }
  std::vector<std::pair<int, int>> runs() {
    std::lock_guard<std::mutex> g(mutex_);
    return runs_;
  }
  size_t count(int lane) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto& r : runs_) n += r.first == lane ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> runs_;
};

// The one thread named "RecorderWriter", seen through /proc.
class writer_thread {
 public:
  writer_thread() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    int found = 0;
    while (dirent* d = readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + d->d_name;
      std::string name;
      std::getline(std::ifstream(task + "/comm"), name);
      if (name != "RecorderWriter") continue;
      ++found;
      task_ = task;
    }
    closedir(tasks);
    if (found != 1) task_.clear();
  }
  bool found() const { return !task_.empty(); }
  // The times it went to sleep (its voluntary context switches).
  long sleeps() const {
    std::ifstream status(task_ + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) return std::stol(line.substr(24));
    }
    return -1;
  }
  // Waits until it sleeps (a thread woken is running or runnable until it sleeps again).
  bool asleep() const {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string stat;
      std::getline(std::ifstream(task_ + "/stat"), stat);
      const size_t name_end = stat.rfind(')');
      if (name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  std::string task_;
};

// Several threads hand writes to two lanes at once: each lane runs its own in order, and a lane
// destroyed (or waited for) has run everything handed to it.
TEST(FileWriter, LanesRunTheirWritesInOrderFromManyThreads) {
  file_writer writer;
  std::vector<int> seen[2];
  std::mutex seen_lock;
  {
    file_writer::lane lanes[2] = {file_writer::lane(writer), file_writer::lane(writer)};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        file_writer::lane& l = lanes[t % 2];
        // Two threads per lane: their writes interleave, each thread's in its own order.
        for (int i = 0; i < 500; ++i) {
          const int value = t * 1000 + i;
          ASSERT_TRUE(l.post_media(16, 0, [&, t, value] {
            std::lock_guard<std::mutex> g(seen_lock);
            seen[t % 2].push_back(value);
          }));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    lanes[0].wait_idle();
    std::lock_guard<std::mutex> g(seen_lock);
    EXPECT_EQ(seen[0].size(), 1000u);
  }
  for (int l = 0; l < 2; ++l) {
    ASSERT_EQ(seen[l].size(), 1000u) << l;
    int last[4] = {-1, -1, -1, -1};
    for (int v : seen[l]) {
      const int t = v / 1000;
      EXPECT_GT(v, last[t]) << "out of order on lane " << l;
      last[t] = v;
    }
  }
}

// A write that stalls holds its lane and the writer; the lane takes media until its oldest write
// waits kMaxWaitMs, or its bytes pass kMaxBytes, then refuses media but still takes control
// steps; once the stall ends everything taken runs, the other lane's writes too.
TEST(FileWriter, AStalledLaneTakesMediaUpToItsBound) {
  file_writer writer;
  std::mutex gate;
  std::unique_lock<std::mutex> stall(gate);
  std::atomic<int> ran{0};
  file_writer::lane slow(writer);
  file_writer::lane other(writer);
  ASSERT_TRUE(slow.post_media(1, 1000, [&] {
    std::lock_guard<std::mutex> wait(gate);
    ++ran;
  }));
  // Nine seconds of media behind it: taken.
  for (uint64_t ms = 1010; ms < 1000 + file_writer::kMaxWaitMs; ms += 10) {
    ASSERT_TRUE(slow.post_media(100, ms, [&] { ++ran; })) << ms;
  }
  ASSERT_TRUE(other.post_media(100, 5000, [&] { ++ran; }));
  // The oldest waits 10 s: refused, however small.
  EXPECT_FALSE(slow.post_media(1, 1000 + file_writer::kMaxWaitMs, [&] { ++ran; }));
  slow.post([&] { ++ran; });
  EXPECT_FALSE(slow.idle());
  stall.unlock();
  slow.wait_idle();
  other.wait_idle();
  EXPECT_EQ(ran.load(), 1 + 999 + 1 + 1);
  EXPECT_TRUE(slow.idle());
  // Caught up: media is taken again; a write past the byte bound is not.
  EXPECT_TRUE(slow.post_media(1, 20000, [&] { ++ran; }));
  EXPECT_FALSE(slow.post_media(file_writer::kMaxBytes + 1, 20000, [] {}));
}

// A writer whose linger never ends runs nothing that two lanes hand in (nor wakes for it) until
// something asks: a control step, a wait for one lane, the waiting bytes passing their threshold,
// or a lane's destruction. Then it runs every lane's waiting writes, each lane's in order.
TEST(FileWriter, LingeringMediaRunsOnlyWhenAskedThenAllInOrder) {
  enum class ask { control_step, wait_idle, byte_threshold, lane_destroyed };
  const struct {
    ask how;
    const char* name;
  } cases[] = {
      {ask::control_step, "a control step"},
      {ask::wait_idle, "a wait for one lane"},
      {ask::byte_threshold, "the waiting bytes"},
      {ask::lane_destroyed, "a lane's destruction"},
  };
  constexpr int kWrites = 400;  // per case, the lanes alternating
  // Just enough that the last of them reaches the threshold, and none before it.
  constexpr size_t kLargeWrite = file_writer::kRunNowBytes / kWrites + 1;
  static_assert((kWrites - 1) * kLargeWrite < file_writer::kRunNowBytes, "");
  static_assert(kWrites * kLargeWrite >= file_writer::kRunNowBytes, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_writer writer(std::chrono::hours(24));
    run_log log;
    std::atomic<bool> asked{false};
    std::atomic<int> early{0};
    std::unique_ptr<file_writer::lane> lanes[2] = {
        std::unique_ptr<file_writer::lane>(new file_writer::lane(writer)),
        std::unique_ptr<file_writer::lane>(new file_writer::lane(writer))};
    // A control step alone runs at once, and leaves the writer idle (its thread named).
    lanes[0]->post([] {});
    lanes[0]->wait_idle();
    const writer_thread thread;
    ASSERT_TRUE(thread.found());
    const size_t bytes = c.how == ask::byte_threshold ? kLargeWrite : 100;
    auto hand_in = [&](int seq) {
      const int l = seq % 2;
      ASSERT_TRUE(lanes[l]->post_media(bytes, 1000, [&, l, seq] {
        if (!asked) ++early;
        log.add(l, seq);
      }));
    };
    // The first hand-in wakes the idle thread to start its linger; the others leave it asleep
    // (each of the first hundred given the time to wake and sleep again, were it woken).
    hand_in(0);
    ASSERT_TRUE(thread.asleep());
    const long slept = thread.sleeps();
    for (int seq = 1; seq < kWrites - 1; ++seq) {
      hand_in(seq);
      if (seq < 100) ASSERT_TRUE(thread.asleep());
    }
    EXPECT_LE(thread.sleeps() - slept, 2) << "the writer woke for media handed in while it lingered";
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(log.runs().size(), 0u);

    asked = true;
    size_t total = kWrites - 1;
    switch (c.how) {
      case ask::control_step:
        lanes[0]->post([&] { log.add(0, -1); });
        ++total;
        break;
      case ask::wait_idle:
        lanes[1]->wait_idle();
        EXPECT_EQ(log.count(1), static_cast<size_t>(kWrites / 2) - 1);
        break;
      case ask::byte_threshold:
        hand_in(kWrites - 1);
        ++total;
        break;
      case ask::lane_destroyed:
        lanes[1].reset();
        EXPECT_EQ(log.count(1), static_cast<size_t>(kWrites / 2) - 1);
        break;
    }
    // The other lane's writes ran in the same pass, unasked.
    ASSERT_TRUE(log.wait_for(total)) << log.runs().size() << " of " << total << " ran";
    EXPECT_EQ(early.load(), 0);
    const std::vector<std::pair<int, int>> runs = log.runs();
    int last[2] = {-2, -2};
    for (const auto& r : runs) {
      const int seq = r.second < 0 ? kWrites : r.second;  // the control step came last
      EXPECT_GT(seq, last[r.first]) << "out of order on lane " << r.first;
      last[r.first] = seq;
    }
  }
}

// Media no one asks about still runs once the linger has passed, and again after a pass.
TEST(FileWriter, MediaRunsAfterTheLingerUnasked) {
  file_writer writer;
  file_writer::lane lane(writer);
  run_log log;
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < 10; ++i) {
      const int seq = batch * 10 + i;
      ASSERT_TRUE(lane.post_media(100, 1000, [&, seq] { log.add(0, seq); }));
    }
    ASSERT_TRUE(log.wait_for(10u * (batch + 1))) << "batch " << batch;
  }
  const std::vector<std::pair<int, int>> runs = log.runs();
  ASSERT_EQ(runs.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(runs[i].second, i);
}

// Threads hand media to two lanes of a writer with a short linger while one of them posts
// control steps and each waits for its lane now and then: every wait returns with the thread's
// own writes run, and each lane runs everything in order.
TEST(FileWriter, HandInsDuringALingerRaceThePassAndTheWaits) {
  file_writer writer(std::chrono::milliseconds(2));
  file_writer::lane lanes[2] = {file_writer::lane(writer), file_writer::lane(writer)};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::mutex seen_lock;
  std::vector<int> seen[2];
  std::atomic<int> ran_of[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      file_writer::lane& l = lanes[t % 2];
      for (int i = 1; i <= kPerThread; ++i) {
        const int value = t * 1000 + i;
        auto write = [&, t, i, value] {
          ran_of[t] = i;
          std::lock_guard<std::mutex> g(seen_lock);
          seen[t % 2].push_back(value);
        };
        if (t == 0 && i % 25 == 0) {
          l.post(write);
        } else {
          ASSERT_TRUE(l.post_media(64, 0, write));
        }
        if (i % 40 == 0) {
          l.wait_idle();
          EXPECT_EQ(ran_of[t].load(), i) << "thread " << t;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (file_writer::lane& l : lanes) l.wait_idle();
  std::lock_guard<std::mutex> g(seen_lock);
  for (int l = 0; l < 2; ++l) {
    ASSERT_EQ(seen[l].size(), static_cast<size_t>(2 * kPerThread)) << l;
    int last[kThreads] = {};
    for (int v : seen[l]) {
      EXPECT_GT(v, last[v / 1000]) << "out of order on lane " << l;
      last[v / 1000] = v;
    }
  }
}

}  // namespace
