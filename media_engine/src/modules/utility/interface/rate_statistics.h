// Rate over a sliding window of one-millisecond buckets. With a 1000 ms window and scale
// 8000 byte counts come out as bits per second. Not locked: owners use it under their lock.
#pragma once

#include <cstdint>
#include <memory>

namespace TavroRTC {

class RateStatistics {
 public:
  // window_size_ms is also the largest window SetWindowSize accepts.
  RateStatistics(int64_t window_size_ms, float scale);
  ~RateStatistics();

  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  void Reset();
  // Adds count at now_ms; a time before the window's oldest time is ignored.
  void Update(uint64_t count, int64_t now_ms);
  // The rate at now_ms; 0 while it is not available (no samples, a window of at most 1 ms,
  // or a single sample that does not yet span the whole window).
  uint32_t Rate(int64_t now_ms);
  // False unless 0 < window_size_ms <= the maximum window; otherwise drops what falls out.
  bool SetWindowSize(int64_t window_size_ms, int64_t now_ms);
  bool IsInitialized() const;

 private:
  struct Bucket {
    uint64_t sum;
    uint64_t samples;
  };

  void EraseOld(int64_t now_ms);

  std::unique_ptr<Bucket[]> buckets_;
  uint64_t accumulated_count_;
  uint64_t num_samples_;
  int64_t oldest_time_;  // -max_window_size_ms_ until the first update
  uint32_t oldest_index_;
  const float scale_;
  const int64_t max_window_size_ms_;
  int64_t current_window_size_ms_;
};

}  // namespace TavroRTC
