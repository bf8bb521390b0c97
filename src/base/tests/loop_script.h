// Drives an event loop from a test: a 10 ms timer on the loop's own thread
// checks the test's condition, so listeners and the check never race.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "base/event_loop.h"

namespace tavro {
namespace testing {

// Runs loop until step returns true; fails the test after timeout_ms.
inline void run_script(base::event_loop& loop, std::function<bool()> step,
                       int timeout_ms = 60000) {
  struct ctx {
    base::event_loop* loop;
    std::function<bool()> step;
    uint64_t deadline;
    bool timed_out;
  } c{&loop, std::move(step), base::tick_ms() + timeout_ms, false};
  base::timer_event* t = loop.add_timer(
      10,
      [](int, void* p) {
        ctx* c = static_cast<ctx*>(p);
        if (c->step()) {
          c->loop->stop();
        } else if (base::tick_ms() > c->deadline) {
          c->timed_out = true;
          c->loop->stop();
        }
      },
      &c);
  EXPECT_EQ(loop.run(false), 0);
  loop.remove_timer(t);
  EXPECT_FALSE(c.timed_out);
}

// Runs loop until done returns true, then settle_ms longer, so that a report
// which must come only once has passes in which to come again.
inline void run_until_then_settle(base::event_loop& loop, std::function<bool()> done,
                                  int settle_ms) {
  uint64_t settle_until = 0;
  run_script(loop, [&] {
    if (settle_until == 0) {
      if (!done()) return false;
      settle_until = base::tick_ms() + settle_ms;
    }
    return base::tick_ms() >= settle_until;
  });
}

}  // namespace testing
}  // namespace tavro
