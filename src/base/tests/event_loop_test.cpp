/*
 * Runs event_loop on real descriptors, timers and signals and checks which callbacks fire, in
 * which order and what run() returns. Callbacks are plain functions or captureless lambdas, so
 * each test passes its state through the context pointer, and that state names the loop for
 * callbacks that stop or change it. A loop stays stopped after stop(), hence a fresh one per test.
 * Where an expected event might fail to come, a guard timer ends the run and the checks after it
 * fail instead of hanging. run(true) serves timers alone, run(false) descriptors as well.
 */
#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

struct counter {
  event_loop* loop = nullptr;
  int calls = 0;
  int stop_at = 0;  // stop the loop on this call (0: never)
};

void count_and_maybe_stop(int, void* ctx) {
  counter* c = static_cast<counter*>(ctx);
  // The count is already 1 on the first call, so a stop_at of 0 never matches and loop may then
  // stay null.
  if (++c->calls == c->stop_at) c->loop->stop();
}

void stop_loop(int, void* ctx) { static_cast<event_loop*>(ctx)->stop(); }

int make_eventfd_readable() {
  // The counter starts at 1 and the callbacks here never read it, so the descriptor stays readable
  // and poll() returns at once on each pass.
  int fd = eventfd(1, EFD_NONBLOCK);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(EventLoop, TimersWithSameIntervalBothFireEveryPeriod) {
  event_loop loop;
  counter a, b;
  timer_event* ta = loop.add_timer(20, &count_and_maybe_stop, &a);
  timer_event* tb = loop.add_timer(20, &count_and_maybe_stop, &b);
  timer_event* stopper = loop.add_timer(300, &stop_loop, &loop);
  EXPECT_EQ(loop.run(false), 0);
  // One 500 ms poll, then every overdue period fires in a row until 300 ms.
  EXPECT_GE(a.calls, 10);
  // Both timers have the same periods, but the stop may fall between their turns, which leaves one
  // of them a call ahead.
  EXPECT_LE(std::abs(a.calls - b.calls), 1);
  // Timers that did not stop the loop were put back after each call, so the loop still holds them
  // and can remove them.
  EXPECT_TRUE(loop.remove_timer(ta));
  EXPECT_TRUE(loop.remove_timer(tb));
  EXPECT_FALSE(loop.remove_timer(stopper));  // stop() came from its callback: not re-inserted
}

TEST(EventLoop, StopFromTimerEndsRunAtOnceAndForGood) {
  event_loop loop;
  counter late;
  late.loop = &loop;
  timer_event* stopper = loop.add_timer(10, &stop_loop, &loop);
  timer_event* later = loop.add_timer(5000, &count_and_maybe_stop, &late);
  EXPECT_EQ(loop.run(true), 0);
  EXPECT_EQ(late.calls, 0);  // run returned before the 5 s timer was due
  // The 5 s timer is still pending, so a run that forgot the stop would wait for it and raise
  // late.calls.
  EXPECT_EQ(loop.run(false), 0);  // stop_ is never cleared
  EXPECT_FALSE(loop.remove_timer(stopper));
  EXPECT_TRUE(loop.remove_timer(later));
}

TEST(EventLoop, TimerBelongsToItsLoopAndRunsOnTheMonotonicClock) {
  event_loop one, two;
  uint64_t before = tick_ms();
  timer_event* t = one.add_timer(250, &stop_loop, &one);
  // The due time is set somewhere between two readings of tick_ms(), so it must lie between each
  // of them plus 250.
  ASSERT_GE(t->next_ms, before + 250);
  ASSERT_LE(t->next_ms, tick_ms() + 250);
  // A refusal by the wrong loop must leave the timer where it is; the removal from its own loop on
  // the next line shows that it did.
  EXPECT_FALSE(two.remove_timer(t));
  EXPECT_TRUE(one.remove_timer(t));

  timer_event* zero = one.add_timer(0, &stop_loop, &one);  // taken as 1 ms
  EXPECT_EQ(zero->interval_ms, 1);
  EXPECT_EQ(one.run(true), 0);
  // The result is ignored because the timer stopped the loop from its own callback and was
  // therefore not put back.
  one.remove_timer(zero);
}

// Shared by the three timers and the one added later. A null timer pointer means that the timer
// has been removed, so that no callback or cleanup passes it to remove_timer() again.
struct timer_game {
  event_loop* loop = nullptr;
  timer_event* pair[2] = {nullptr, nullptr};
  int pair_calls[2] = {0, 0};
  timer_event* self = nullptr;
  int self_calls = 0;
  timer_event* added = nullptr;
  int added_calls = 0;
};

// Whichever of the pair fires first removes the other, which is due as well.
template <int I>
void remove_the_other(int, void* ctx) {
  timer_game* g = static_cast<timer_game*>(ctx);
  ++g->pair_calls[I];
  // The survivor may fire again before the loop stops. By then the other pointer is null, and
  // without this test the second removal would fail the expectation.
  if (g->pair[1 - I] != nullptr) {
    EXPECT_TRUE(g->loop->remove_timer(g->pair[1 - I]));
    g->pair[1 - I] = nullptr;
  }
}

void stop_from_added(int, void* ctx) {
  timer_game* g = static_cast<timer_game*>(ctx);
  ++g->added_calls;
  g->loop->stop();
}

// Removes itself and adds a timer that ends the run.
void replace_self(int, void* ctx) {
  timer_game* g = static_cast<timer_game*>(ctx);
  ++g->self_calls;
  // The timer is removed while its own callback is running, so the loop must not put it back
  // afterwards. self_calls staying at 1 shows this.
  EXPECT_TRUE(g->loop->remove_timer(g->self));
  EXPECT_FALSE(g->loop->remove_timer(g->self)) << "a second removal is refused";
  g->self = nullptr;
  // Added from inside a timer callback, while the loop is working through the timers; the run can
  // end only if this one is picked up later.
  g->added = g->loop->add_timer(1, &stop_from_added, g);
}

TEST(EventLoop, TimerCallbacksMayAddAndRemoveTimers) {
  event_loop loop;
  timer_game g;
  g.loop = &loop;
  g.pair[0] = loop.add_timer(1, &remove_the_other<0>, &g);
  g.pair[1] = loop.add_timer(1, &remove_the_other<1>, &g);
  g.self = loop.add_timer(1, &replace_self, &g);
  // All three are due in the first pass.
  const uint64_t due = std::max(g.pair[0]->next_ms, std::max(g.pair[1]->next_ms, g.self->next_ms));
  while (tick_ms() <= due) std::this_thread::yield();
  // Waiting until the clock is past the latest due time makes all three timers overdue in one
  // pass. Otherwise the removed timer might simply not have been due yet, and the test would prove
  // nothing.
  EXPECT_EQ(loop.run(true), 0);
  EXPECT_EQ(g.pair_calls[0] + g.pair_calls[1] > 0, true);
  // Which of the two goes first is left open; what matters is that they did not both fire.
  EXPECT_TRUE(g.pair_calls[0] == 0 || g.pair_calls[1] == 0)
      << g.pair_calls[0] << " " << g.pair_calls[1] << ": a removed timer fired";
  EXPECT_EQ(g.self_calls, 1);
  EXPECT_EQ(g.added_calls, 1);
  // The timer that won is still in the loop and must be removable; the entry of the loser is null
  // and is skipped.
  for (timer_event* t : g.pair) {
    if (t != nullptr) {
      EXPECT_TRUE(loop.remove_timer(t));
    }
  }
  EXPECT_FALSE(loop.remove_timer(g.added));  // stopped the loop: not re-inserted, now freed
}

struct rw_probe {
  event_loop* loop;
  int reads = 0;
  int writes = 0;
};

TEST(EventLoop, ReadCallbackRemovingItsWatcherSkipsTheWriteCallback) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // A single poll result now reports sv[0] as readable and writable, so both callbacks are due in
  // the same pass, and the loop has to notice the removal between them.
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // sv[0] is now readable and writable
  event_loop loop;
  rw_probe probe{&loop};
  loop.add_watcher(
      sv[0], &probe,
      [](int fd, void* ctx) {
        rw_probe* p = static_cast<rw_probe*>(ctx);
        ++p->reads;
        p->loop->remove_watcher(fd, nullptr, nullptr, nullptr, nullptr);
      },
      [](int, void* ctx) { ++static_cast<rw_probe*>(ctx)->writes; }, nullptr);
  // The loop goes on for 50 ms after the removal, which gives a stray write callback time to show
  // up.
  timer_event* t = loop.add_timer(50, &stop_loop, &loop);
  EXPECT_EQ(loop.run(false), 0);
  EXPECT_EQ(probe.reads, 1);
  EXPECT_EQ(probe.writes, 0);
  // -1 shows that the removal inside the callback took full effect and no entry was left behind.
  EXPECT_EQ(loop.remove_watcher(sv[0], nullptr, nullptr, nullptr, nullptr), -1);
  loop.remove_timer(t);
  close(sv[0]);
  close(sv[1]);
}

struct chain {
  event_loop* loop;
  int second_fd;
  bool second_called = false;
};

TEST(EventLoop, WatcherAddedFromCallbackIsPolledFromTheNextPass) {
  int first = make_eventfd_readable();
  int second = make_eventfd_readable();
  event_loop loop;
  chain c{&loop, second};
  // The callback changes the set of watchers twice while the loop is still handling the results of
  // a poll: it removes the current entry and adds one that was not part of that poll.
  loop.add_watcher(
      first, &c,
      [](int fd, void* ctx) {
        chain* ch = static_cast<chain*>(ctx);
        ch->loop->remove_watcher(fd, nullptr, nullptr, nullptr, nullptr);
        ch->loop->add_watcher(
            ch->second_fd, ch,
            [](int, void* ctx2) {
              chain* c2 = static_cast<chain*>(ctx2);
              c2->second_called = true;
              c2->loop->stop();
            },
            nullptr, nullptr);
      },
      nullptr, nullptr);
  timer_event* guard = loop.add_timer(5000, &stop_loop, &loop);
  EXPECT_EQ(loop.run(false), 0);
  // The second descriptor was readable all along, so its callback running shows that a later pass
  // polled it; if it were never polled, the guard would end the run after 5 s with this still
  // false.
  EXPECT_TRUE(c.second_called);
  loop.remove_timer(guard);
  close(first);
  close(second);
}

struct hup_probe {
  event_loop* loop = nullptr;
  std::vector<std::string> seen;
  int revents = 0;
};

TEST(EventLoop, HangUpWithDataGivesErrorThenReadInOnePass) {
  testing::syslog_capture logs;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // One unread byte and a closed write end make poll() report data and hang-up together.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  close(p[1]);
  event_loop loop;
  hup_probe probe;
  probe.loop = &loop;
  loop.add_watcher(
      p[0], &probe,
      [](int fd, void* ctx) {
        hup_probe* h = static_cast<hup_probe*>(ctx);
        h->seen.push_back("read");
        // The hang-up condition does not go away, so a watcher left in place would be reported
        // again on each poll.
        h->loop->remove_watcher(fd, nullptr, nullptr, nullptr, nullptr);
        h->loop->stop();
      },
      nullptr,
      [](int, void* ctx, int events) {
        // This callback only records and leaves the watcher registered, so the read callback is
        // still due in the same pass.
        hup_probe* h = static_cast<hup_probe*>(ctx);
        h->seen.push_back("error");
        h->revents = events;
      });
  timer_event* guard = loop.add_timer(5000, &stop_loop, &loop);
  EXPECT_EQ(loop.run(false), 0);
  EXPECT_EQ(probe.seen, (std::vector<std::string>{"error", "read"}));
  EXPECT_EQ(probe.revents, POLLIN | POLLHUP);
  // The log gives the event bits in decimal: POLLIN (1) plus POLLHUP (16) is 17.
  EXPECT_TRUE(logs.contains("Error fd:" + std::to_string(p[0]) + ", 17"));
  loop.remove_timer(guard);
  close(p[0]);
}

// Atomic because the handler adds to it on the loop's thread while the test thread reads it.
std::atomic<int> g_usr1_count{0};
void on_usr1(int) { g_usr1_count.fetch_add(1); }

TEST(EventLoop, SignalDuringPollDoesNotEndRun) {
  testing::syslog_capture logs;
  struct sigaction sa = {};
  sa.sa_handler = &on_usr1;  // no SA_RESTART: poll fails with EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_usr1_count = 0;

  event_loop loop;
  counter ticks;
  ticks.loop = &loop;
  ticks.stop_at = 1;
  // Ten signals 50 ms apart take about 500 ms, so they all fall into the wait for this timer, with
  // ample room on a slow machine.
  timer_event* t = loop.add_timer(1500, &count_and_maybe_stop, &ticks);
  std::atomic<bool> in_run{false};
  // Neither 0 nor -1, the values run() gives in these tests, so a result that was never stored is
  // noticed.
  int rc = -2;
  std::thread runner([&] {
    in_run = true;
    rc = loop.run(false);
  });
  while (!in_run) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) {
    // in_run is set just before run() is entered; the sleep gives the thread time to be inside
    // poll() when the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Aimed at the loop's thread: a signal sent to the process could be handled by this thread and
    // leave poll() undisturbed.
    pthread_kill(runner.native_handle(), SIGUSR1);
  }
  // rc and ticks are plain variables written by the other thread, so they may be read only after
  // the join.
  runner.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GT(g_usr1_count.load(), 0);
  EXPECT_EQ(ticks.calls, 1);  // run went on to the timer that stopped it
  EXPECT_FALSE(logs.contains("Failed to call poll"));
  loop.remove_timer(t);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(EventLoop, WithoutTimersEveryPassLogs) {
  testing::syslog_capture logs;
  int fd = make_eventfd_readable();
  event_loop loop;
  counter reads;
  reads.loop = &loop;
  reads.stop_at = 3;
  loop.add_watcher(fd, &reads, &count_and_maybe_stop, nullptr, nullptr);
  EXPECT_EQ(loop.run(false), 0);
  // The line is logged after the callbacks of a pass, so the passes with calls 1 and 2 log it and
  // the one with call 3 does not.
  EXPECT_EQ(logs.count("unexpected:timers size is 0"), 2u);  // the third pass stopped first
  close(fd);
}

TEST(EventLoop, PipeDisabledRunServicesOnlyTimers) {
  int fd = make_eventfd_readable();
  event_loop loop;
  counter reads, ticks;
  ticks.loop = &loop;
  ticks.stop_at = 3;
  loop.add_watcher(fd, &reads, &count_and_maybe_stop, nullptr, nullptr);
  timer_event* t = loop.add_timer(5, &count_and_maybe_stop, &ticks);
  EXPECT_EQ(loop.run(true), 0);
  EXPECT_EQ(ticks.calls, 3);
  // The descriptor was readable throughout, so 0 calls means that run(true) left it out and not
  // that there was nothing to read.
  EXPECT_EQ(reads.calls, 0);
  loop.remove_timer(t);
  close(fd);
}

uint64_t thread_cpu_us() {
  struct timespec ts;
  // Counts the CPU time of the calling thread alone, so other threads of the test program do not
  // disturb the measurement. 1 s and 500,000 ns give 1,000,500 us.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The recorder's debug mode runs its loop without watchers: between timers the
// loop sleeps rather than spinning a core that the media threads need.
TEST(EventLoop, PipeDisabledRunSleepsBetweenTimers) {
  event_loop loop;
  counter ticks;
  ticks.loop = &loop;
  ticks.stop_at = 3;
  const uint64_t wall_start = tick_us();
  const uint64_t cpu_start = thread_cpu_us();
  timer_event* t = loop.add_timer(200, &count_and_maybe_stop, &ticks);
  EXPECT_EQ(loop.run(true), 0);
  const uint64_t cpu = thread_cpu_us() - cpu_start;
  const uint64_t wall = tick_us() - wall_start;
  EXPECT_EQ(ticks.calls, 3);
  // Three periods are 600,000 us; the 1,000 us less allow for due times kept in whole
  // milliseconds.
  EXPECT_GE(wall, 599000u);  // three 200 ms periods of the millisecond clock
  // For a run of about 600 ms this permits 60 ms of CPU; a spinning loop would use nearly the
  // whole time.
  EXPECT_LT(cpu, wall / 10) << "the loop used " << cpu << " us of CPU in " << wall << " us";
  loop.remove_timer(t);
}

TEST(EventLoop, PollFailureReturnsMinusOne) {
  // More poll entries than the descriptor limit make poll fail with EINVAL;
  // done in a child so the limit does not touch the other tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {8, 8};
    setrlimit(RLIMIT_NOFILE, &lim);
    event_loop loop;
    // Sixteen entries against a limit of 8. poll() rejects the count itself, so it does not matter
    // that these descriptors are not open.
    for (int fd = 100; fd < 116; ++fd) loop.add_watcher(fd, nullptr, &stop_loop, nullptr, nullptr);
    // _exit() keeps the forked copy from running exit handlers or flushing output buffers
    // inherited from the test program. The status carries the verdict to the parent.
    _exit(loop.run(false) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Clock, WallAndMonotonicScales) {
  uint64_t us = now_us();
  uint64_t ms = now_ms();
  uint64_t s = now_seconds();
  // ms is read after us, so it cannot be below us cut to milliseconds unless the wall clock is set
  // back in between.
  EXPECT_GE(ms, us / 1000);
  EXPECT_LE(ms - us / 1000, 1000u);
  // The values are unsigned, so the smaller is taken from the larger; the other way round a
  // difference of 1 would wrap to a huge number.
  EXPECT_LE(s > static_cast<uint64_t>(time(nullptr)) ? s - time(nullptr) : time(nullptr) - s, 2u);

  uint64_t t1 = tick_us();
  uint64_t t2 = tick_ms();
  uint64_t t3 = tick_seconds();
  EXPECT_GT(t1, 0u);
  EXPECT_GE(t2, t1 / 1000);
  EXPECT_GE(t3, t1 / 1000000);
  EXPECT_LE(t3, t2 / 1000);
}

}  // namespace
}  // namespace base
}  // namespace tavro
