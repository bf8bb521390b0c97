#include "common/async_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/async_task.h"
#include "common/event_engine.h"
#include "common/json_wrapper.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using task_type = std::function<void()>;
using plain_queue = libevent::async_queue<task_type, int>;
using promise_queue = libevent::promise_async_queue2<task_type, cjson::JsonWrapper>;

// An engine whose loop runs on its own thread, as "RtcEngineThread" does.
class loop_thread {
 public:
  loop_thread() : engine_(false) {
    keep_.reset(engine_.create_timer([](timer_base*) {}, 60000, true));
  }
  ~loop_thread() { stop(); }
  event_engine& engine() { return engine_; }
  void start() {
    returned_ = false;
    thread_ = std::thread([this] {
      engine_.run();
      returned_ = true;
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    // A break that comes before the loop has started is lost: repeat it until the loop returns.
    while (!returned_) {
      engine_.break_loop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }

 private:
  event_engine engine_;
  std::unique_ptr<timer_base> keep_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

TEST(AsyncQueue, CapacityDropsTheOldestBeforeTheLoopRuns) {
  testing::log_capture capture;
  event_engine engine(false);
  plain_queue q(engine.base(), [](task_type& t) { t(); });
  q.set_capacity(2);
  std::vector<int> ran;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(q.async_call([&ran, i] { ran.push_back(i); }, 0), 0);
  EXPECT_TRUE(testing::run_until(engine, [&] { return ran.size() == 3; }, 30000));
  testing::run_for(engine, 50);
  EXPECT_EQ(ran, (std::vector<int>{4, 5, 6}));
  // Three drops in one burst: one line, with its count.
  EXPECT_EQ(capture.count("full, dropped the oldest waiting task"), 1u);
  EXPECT_EQ(capture.count("(1 since the last line, 1 in all)"), 1u);
  perf_counter_data d;
  q.get_perf_counter_data(d);
  EXPECT_EQ(d.count, 3);  // the dropped task is not counted as started
  EXPECT_EQ(d.queue_size, 0);
}

TEST(AsyncQueue, WaitStatistics) {
  event_engine engine(false);
  plain_queue q(engine.base(), [](task_type& t) { t(); });
  int ran = 0;
  uint64_t now = steady_now_ms();
  q.async_call([&] { ++ran; }, now - 30);
  q.async_call([&] { ++ran; }, now - 10);
  perf_counter_data before;
  EXPECT_TRUE(q.get_perf_counter_data(before));
  EXPECT_EQ(before.queue_size, 2);
  EXPECT_TRUE(testing::run_until(engine, [&] { return ran == 2; }, 30000));
  perf_counter_data d;
  EXPECT_TRUE(q.get_perf_counter_data(d));
  EXPECT_EQ(d.queue_size, 0);
  EXPECT_EQ(d.count, 2);
  EXPECT_GE(d.max_wait_ms, 30);
  EXPECT_LT(d.max_wait_ms, 30000);
  EXPECT_GE(d.average_wait_ms, 20);
  EXPECT_LE(d.average_wait_ms, d.max_wait_ms);
  EXPECT_GE(q.last_pop_ts(), now);
  perf_counter_data again;
  q.get_perf_counter_data(again);
  EXPECT_EQ(again.count, 0);
  EXPECT_EQ(again.average_wait_ms, 0);
  EXPECT_EQ(again.max_wait_ms, 0);
}

TEST(AsyncQueue, ClearDropsWaitingTasksUnrun) {
  event_engine engine(false);
  plain_queue q(engine.base(), [](task_type& t) { t(); });
  int ran = 0;
  q.async_call([&] { ++ran; }, 0);
  q.clear();
  testing::run_for(engine, 100);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q.size(), 0u);
}

TEST(PromiseAsyncQueue, AwaitedCallsGetTheirOwnAnswers) {
  loop_thread loop;
  std::unique_ptr<promise_queue> q(new promise_queue(loop.engine().base(), [](task_type& t) { t(); }));
  promise_queue* qp = q.get();
  loop.start();

  cjson::JsonWrapper result;
  // Timeout 0: just the post.
  std::atomic<bool> posted{false};
  EXPECT_EQ(q->await_async_call([&] { posted = true; }, result, 0), 0);

  // Answered in time.
  EXPECT_EQ(q->await_async_call(
                [qp] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  qp->set_promise_result(cjson::JsonWrapper(R"({"v":1})"));
                },
                result, 30000),
            0);
  EXPECT_EQ(result.getIntValue("v", 0), 1);

  // Answered too late: -110, and the late value must not reach the next caller. The task
  // answers only once the caller has given up, however slowly the machine runs.
  auto start = std::chrono::steady_clock::now();
  cjson::JsonWrapper late(R"({"untouched":true})");
  std::atomic<bool> gave_up{false};
  EXPECT_EQ(q->await_async_call(
                [qp, &gave_up] {
                  testing::wait_until([&] { return gave_up.load(); }, 30000);
                  qp->set_promise_result(cjson::JsonWrapper(R"({"v":2})"));
                },
                late, 100),
            -110);
  gave_up = true;
  EXPECT_GE(testing::elapsed_ms(start), 100);
  EXPECT_TRUE(late.getBooleanValue("untouched", false));

  // A call whose task never answers leaves nothing behind either.
  EXPECT_EQ(q->await_async_call([] {}, late, 50), -110);

  EXPECT_EQ(q->await_async_call([qp] { qp->set_promise_result(cjson::JsonWrapper(R"({"v":3})")); }, result, 30000), 0);
  EXPECT_EQ(result.getIntValue("v", 0), 3);

  // Tasks posted without waiting may answer: nobody takes it.
  q->async_call([qp] { qp->set_promise_result(cjson::JsonWrapper(R"({"v":4})")); }, 0);
  EXPECT_EQ(q->await_async_call([qp] { qp->set_promise_result(cjson::JsonWrapper(R"({"v":5})")); }, result, 30000), 0);
  EXPECT_EQ(result.getIntValue("v", 0), 5);
  loop.stop();
}

TEST(PromiseAsyncQueue, ConcurrentWaitersEachGetTheirValue) {
  loop_thread loop;
  promise_queue q(loop.engine().base(), [](task_type& t) { t(); });
  loop.start();
  constexpr int kThreads = 4;
  int got[kThreads] = {0};
  int codes[kThreads] = {0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        cjson::JsonWrapper r;
        int want = i * 100 + round;
        codes[i] |= q.await_async_call(
            [&q, want] {
              cjson::JsonWrapper v;
              v.setObjectType();
              v.setIntValue("v", want);
              q.set_promise_result(std::move(v));
            },
            r, 30000);
        if (r.getIntValue("v", -1) == want) ++got[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(got[i], 20);
  }
  loop.stop();
}

TEST(PromiseAsyncQueue, AwaitOnTheLoopThreadTimesOut) {
  event_engine engine(false);
  promise_queue q(engine.base(), [](task_type& t) { t(); });
  int code = 0;
  bool done = false;
  q.async_call(
      [&] {
        cjson::JsonWrapper r;
        code = q.await_async_call([&q] { q.set_promise_result(cjson::JsonWrapper("1")); }, r, 50);
        done = true;
      },
      0);
  EXPECT_TRUE(testing::run_until(engine, [&] { return done; }, 30000));
  EXPECT_EQ(code, -110);
}

TEST(AsyncTask, RunsTasksInOrderOnANamedThread) {
  std::unique_ptr<async_task> task = commons::make_unique<async_task>("RtcAudioThread");
  std::mutex m;
  std::vector<int> order;
  std::string name;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    task->post([&, i] {
      if (i == 0) {
        char buf[32] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
      }
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      ++done;
    });
  }
  testing::wait_until([&] { return done >= 50; }, 30000);
  ASSERT_EQ(done, 50);
  EXPECT_EQ(name, "RtcAudioThread");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  perf_counter_data d;
  task->get_perf_counter_data(d);
  EXPECT_EQ(d.count, 50);
  testing::log_capture capture;
  task.reset();
  EXPECT_TRUE(capture.contains("async task worker thread exited gracefully"));
}

TEST(AsyncTask, FullListDropsTheOldestWaitingTask) {
  std::unique_ptr<async_task> task = commons::make_unique<async_task>("CapacityTest");
  std::mutex gate;
  gate.lock();
  std::atomic<bool> busy{false};
  task->post([&] {
    busy = true;
    std::lock_guard<std::mutex> wait(gate);
  });
  ASSERT_TRUE(testing::wait_until([&] { return busy.load(); }, 30000));
  testing::log_capture capture;
  std::vector<char> ran(1004, 0);
  std::atomic<int> count{0};
  for (int i = 0; i < 1001; ++i) task->post([&, i] { ran[i] = 1; ++count; });
  EXPECT_EQ(task->size(), 1001u);  // capacity 1000 lets 1001 wait
  EXPECT_FALSE(capture.contains("list full"));
  for (int i = 1001; i < 1004; ++i) task->post([&, i] { ran[i] = 1; ++count; });
  EXPECT_EQ(task->size(), 1001u);
  // Three drops in one burst: counted, and one warning line for the burst.
  EXPECT_EQ(capture.count("async task CapacityTest: list full, dropped the oldest waiting task"), 1u);
  gate.unlock();
  testing::wait_until([&] { return count >= 1001; }, 30000);
  EXPECT_EQ(count, 1001);
  EXPECT_EQ(ran[0], 0);  // the oldest waiting tasks were dropped
  EXPECT_EQ(ran[2], 0);
  EXPECT_EQ(ran[3], 1);
  EXPECT_EQ(ran[1003], 1);
  perf_counter_data d;
  task->get_perf_counter_data(d);
  EXPECT_EQ(d.count, 1005);  // unlike the queue's, the worker's dropped tasks count as started
  EXPECT_EQ(d.queue_size, 0);
}

TEST(AsyncTask, DestroyedInsideItsOwnTaskDetachesAndTheTaskEnds) {
  testing::log_capture capture;
  std::unique_ptr<async_task> task = commons::make_unique<async_task>("DeadlockTest");
  std::atomic<bool> done{false};
  // The sentinel lives in the task's closure: it expires once the worker has let go of the task.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> alive = sentinel;
  task->post([&, sentinel] {
    task.reset();  // cannot join itself: detached, and this task runs on
    done = true;
  });
  sentinel.reset();
  ASSERT_TRUE(testing::wait_until([&] { return done.load() && alive.expired(); }, 30000));
  EXPECT_TRUE(capture.contains("!!DEAD LOCKED detected in async task! Don't release RTC engine within its callbacks."));
  EXPECT_FALSE(capture.contains("exited gracefully"));
}

// The owner of a worker frees what the worker's tasks use right after destroying the worker.
// A task that outlasts the 2000 ms warning must still end before the destructor returns.
TEST(AsyncTask, DestructionWaitsForALongRunningTask) {
  struct owner {
    std::vector<int> state = std::vector<int>(16, 0);
    std::unique_ptr<async_task> worker = commons::make_unique<async_task>("LongTask");  // destroyed first
  };
  testing::log_capture capture;
  auto* o = new owner;
  async_task* worker = o->worker.get();
  std::atomic<bool> started{false};
  std::atomic<bool> gate{false};
  std::atomic<bool> finished{false};
  std::atomic<int> dropped_ran{0};
  worker->post([&, o, worker] {
    started = true;
    testing::wait_until([&] { return gate.load(); }, 60000);
    worker->post([&] { ++dropped_ran; });  // the stop has begun: dropped unrun
    o->state[3] = 1;                       // the owner is still alive
    finished = true;
  });
  ASSERT_TRUE(testing::wait_until([&] { return started.load(); }, 30000));
  for (int i = 0; i < 3; ++i) worker->post([&] { ++dropped_ran; });  // waiting at the stop: dropped
  // Opens the gate once the destructor has waited past its warning (or returned early).
  std::atomic<bool> destroyed{false};
  std::thread opener([&] {
    testing::wait_until([&] { return capture.contains("still waiting") || destroyed.load(); }, 60000);
    gate = true;
  });
  delete o;
  destroyed = true;
  bool ended_first = finished.load();
  opener.join();
  EXPECT_TRUE(ended_first) << "the destructor returned while its task was running";
  EXPECT_EQ(dropped_ran.load(), 0);
  EXPECT_TRUE(capture.contains("async task LongTask: its running task has not ended after"));
  EXPECT_TRUE(capture.contains("async task worker thread exited gracefully"));
  EXPECT_FALSE(capture.contains("DEAD LOCKED"));
}

// stop(true) on an idle worker joins it; the destructor then adds nothing, and later tasks are dropped.
TEST(AsyncTask, StopWithWaitJoinsAndTheDestructorAddsNothing) {
  testing::log_capture capture;
  std::unique_ptr<async_task> task = commons::make_unique<async_task>("StopJoin");
  std::atomic<int> ran{0};
  task->post([&] { ++ran; });
  ASSERT_TRUE(testing::wait_until([&] { return ran.load() == 1; }, 30000));
  task->stop(true);
  EXPECT_EQ(capture.count("async task worker thread exited gracefully"), 1u);
  task->post([&] { ++ran; });
  task.reset();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(capture.count("async task worker thread exited gracefully"), 1u);
  EXPECT_FALSE(capture.contains("notify worker thread"));
}

// stop(false) returns at once while a task runs; the waiting tasks are dropped and the running one
// ends on the detached worker, which lets go of it.
TEST(AsyncTask, StopWithoutWaitDetachesAtOnce) {
  testing::log_capture capture;
  std::unique_ptr<async_task> task = commons::make_unique<async_task>("StopDetach");
  std::atomic<bool> inside{false}, release{false}, finished{false};
  std::atomic<int> dropped_ran{0};
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> alive = sentinel;
  task->post([&, sentinel] {
    inside = true;
    testing::wait_until([&] { return release.load(); }, 60000);
    finished = true;
  });
  sentinel.reset();
  task->post([&] { ++dropped_ran; });
  ASSERT_TRUE(testing::wait_until([&] { return inside.load(); }, 30000));
  task->stop(false);
  EXPECT_TRUE(capture.contains("async task notify worker thread to exit and return"));
  task.reset();
  EXPECT_FALSE(finished.load());
  release = true;
  EXPECT_TRUE(testing::wait_until([&] { return finished.load() && alive.expired(); }, 30000));
  EXPECT_EQ(dropped_ran.load(), 0);
  EXPECT_FALSE(capture.contains("exited gracefully"));
}

}  // namespace
}  // namespace commons
}  // namespace tavro
