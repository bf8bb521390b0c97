// Drives an event engine on the test thread until a condition holds or time runs out, and
// waits for work on other threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/event_engine.h"

namespace tavro {
namespace commons {
namespace testing {

inline int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Returns whether done() held when the loop stopped.
inline bool run_until(libevent::event_engine& engine, const std::function<bool()>& done, int timeout_ms) {
  if (done()) return true;
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<timer_base> poll(engine.create_timer(
      [&](timer_base*) {
        if (done() || elapsed_ms(start) >= timeout_ms) engine.break_loop();
      },
      5, true));
  engine.run();
  return done();
}

// Runs the loop for about ms milliseconds.
inline void run_for(libevent::event_engine& engine, int ms) {
  run_until(engine, [] { return false; }, ms);
}

// Polls for work done on other threads; returns whether done() held in the end.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  while (!done() && elapsed_ms(start) < timeout_ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

}  // namespace testing
}  // namespace commons
}  // namespace tavro
