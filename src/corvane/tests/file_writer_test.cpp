// The recorder's writer: each lane's writes run in the order they were handed in, whichever
// threads hand them in, while the lanes take turns on the writer's one thread; a lane held up by
// a slow write keeps taking writes until its bound, then refuses media, never control steps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/file_writer.h"

namespace {

using tavro::recording::file_writer;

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

}  // namespace
