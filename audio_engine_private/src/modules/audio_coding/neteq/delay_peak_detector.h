// Recognises recurring delay spikes in the inter-arrival times so that the delay manager can
// keep its target above them. Used only under NetEqImpl's lock.
#pragma once

#include <cstddef>
#include <list>

namespace TavroRTC {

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
