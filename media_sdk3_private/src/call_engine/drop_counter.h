// Counts what a receive path drops because a sender went past a bound, and says when to log it:
// at most one line per kLineMs while the drops go on, so a flood costs one line per burst rather
// than one per packet. Times are monotonic milliseconds. Single-threaded, like its owner.
#pragma once

#include <cstdint>

namespace tavro {
namespace rtc {

class DropCounter {
 public:
  static constexpr uint64_t kLineMs = 10000;

  // Counts one drop at nowMs. True when a line is due; it reports sinceLastLine() and total().
  bool count(uint64_t nowMs) {
    ++total_;
    ++pending_;
    if (logged_ && nowMs - lastLineMs_ < kLineMs) return false;
    logged_ = true;
    lastLineMs_ = nowMs;
    sinceLastLine_ = pending_;
    pending_ = 0;
    return true;
  }
  uint64_t total() const { return total_; }
  // The drops the due line covers: this one and those since the previous line.
  uint64_t sinceLastLine() const { return sinceLastLine_; }

 private:
  uint64_t total_ = 0;
  uint64_t pending_ = 0;
  uint64_t sinceLastLine_ = 0;
  uint64_t lastLineMs_ = 0;
  bool logged_ = false;
};

}  // namespace rtc
}  // namespace tavro
