// Counts what a receive path drops because a sender went past a bound or sent something broken,
// and says when to log it: at most one line per kLineMs while the drops go on, so a flood costs
// one line per burst rather than one per packet. Times are monotonic milliseconds
// (MonotonicMs(), or a test's own clock).
//
// Not locked: a counter belongs to one thread, or its owner's lock guards it; the owner says
// which where it declares the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace TavroRTC {

class DropCounter {
 public:
  static constexpr int64_t kLineMs = 10000;

  // Counts amount drops (packets, samples) at nowMs. True when a line is due; it reports
  // SinceLastLine() and Total().
  bool Count(int64_t nowMs, uint64_t amount = 1) {
    total_ += amount;
    pending_ += amount;
    if (logged_ && nowMs - lastLineMs_ < kLineMs) return false;
    logged_ = true;
    lastLineMs_ = nowMs;
    sinceLastLine_ = pending_;
    pending_ = 0;
    return true;
  }
  uint64_t Total() const { return total_; }
  // The drops the due line covers: these and those since the previous line.
  uint64_t SinceLastLine() const { return sinceLastLine_; }

  // The monotonic clock's milliseconds: drops are counted on it, never on the wall clock.
  static int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  uint64_t total_ = 0;
  uint64_t pending_ = 0;
  uint64_t sinceLastLine_ = 0;
  int64_t lastLineMs_ = 0;
  bool logged_ = false;
};

// For a warning that code without an owner of its own (a parser, on any thread) writes about
// what a sender sent: Due() is true at most once per DropCounter::kLineMs. Lock-free; it
// counts nothing.
class BurstLineGate {
 public:
  bool Due(int64_t nowMs) {
    int64_t last = lastLineMs_.load(std::memory_order_relaxed);
    if (last != kNever && nowMs - last < DropCounter::kLineMs) return false;
    return lastLineMs_.compare_exchange_strong(last, nowMs, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> lastLineMs_{kNever};
};

}  // namespace TavroRTC
