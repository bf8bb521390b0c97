// Counts what a receive path drops because a sender went past a bound or sent something broken,
// and says when to log it: at most one line per kLineMs while the drops go on, so a flood costs
// one line per burst rather than one per packet. Times are monotonic milliseconds
// (steady_now_ms()).
//
// Not locked: a counter belongs to one thread (its owner's), or its owner's lock guards it; the
// owner says which where it declares the counter.
#pragma once

#include <cstdint>

namespace tavro {
namespace commons {

class drop_counter {
 public:
  static constexpr uint64_t kLineMs = 10000;

  // Counts one drop at now_ms. True when a line is due; it reports since_last_line() and total().
  bool count(uint64_t now_ms) {
    ++total_;
    ++pending_;
    if (logged_ && now_ms - last_line_ms_ < kLineMs) return false;
    logged_ = true;
    last_line_ms_ = now_ms;
    since_last_line_ = pending_;
    pending_ = 0;
    return true;
  }
  // count(), with what a due line reports, for an owner that counts under its lock and logs
  // after releasing it.
  struct line {
    bool due = false;
    uint64_t since_last_line = 0;
    uint64_t total = 0;
  };
  line count_line(uint64_t now_ms) {
    line l;
    l.due = count(now_ms);
    l.since_last_line = since_last_line_;
    l.total = total_;
    return l;
  }
  uint64_t total() const { return total_; }
  // The drops the due line covers: this one and those since the previous line.
  uint64_t since_last_line() const { return since_last_line_; }

 private:
  uint64_t total_ = 0;
  uint64_t pending_ = 0;
  uint64_t since_last_line_ = 0;
  uint64_t last_line_ms_ = 0;
  bool logged_ = false;
};

}  // namespace commons
}  // namespace tavro
