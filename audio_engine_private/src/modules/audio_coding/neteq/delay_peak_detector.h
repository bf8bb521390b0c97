// Recognises recurring delay spikes in the inter-arrival times so that the delay manager can
// keep its target above them. Used only under NetEqImpl's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>

namespace TavroRTC {

// Adds elapsed time to a millisecond counter that stops at the int range instead of wrapping
// (the playout clock keeps counting while a user stays silent for weeks).
inline int SaturatingAddMs(int counter_ms, int inc_ms) {
  const int64_t sum = static_cast<int64_t>(counter_ms) + inc_ms;
  if (sum > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (sum < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(sum);
}

class DelayPeakDetector {
 public:
  DelayPeakDetector() { Reset(); }
  virtual ~DelayPeakDetector() {}

  DelayPeakDetector(const DelayPeakDetector&) = delete;
  DelayPeakDetector& operator=(const DelayPeakDetector&) = delete;

  virtual void Reset();
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool peak_found() const { return peak_found_; }
  // -1 while no peak is recorded.
  virtual int MaxPeakHeight() const;
  virtual int MaxPeakPeriod() const;
  // Records iat (packets) as a peak when it clearly exceeds target_level; returns peak_found().
  virtual bool Update(int inter_arrival_time, int target_level);
  virtual void IncrementCounter(int inc_ms);

 private:
  static constexpr size_t kMaxNumPeaks = 8;
  static constexpr int kMaxPeakPeriodMs = 10000;
  static constexpr int kPeakResetPeriodMs = 20000;

  struct Peak {
    int period_ms;
    int peak_height_packets;
  };

  std::list<Peak> peak_history_;
  bool peak_found_ = false;
  int peak_detection_threshold_ = 0;
  int peak_period_counter_ms_ = -1;
};

}  // namespace TavroRTC
