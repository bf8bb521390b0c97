// Waits for a condition set by another thread: polls it until it holds or the deadline passes.
// The deadline is generous because test machines are loaded.
#pragma once

#include <chrono>
#include <thread>

namespace tavro {
namespace commons {
namespace testing {

template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testing
}  // namespace commons
}  // namespace tavro
