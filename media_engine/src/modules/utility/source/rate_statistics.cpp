/*
 * Counts events in a ring of one-millisecond buckets and keeps running totals, so a rate needs no
 * pass over the window. Update and Rate both call EraseOld first, which moves the window's start
 * forward and takes expired buckets out of the totals. Reading a rate therefore changes the state
 * too. The totals must equal the sums over the buckets at all times.
 */
#include "modules/utility/interface/rate_statistics.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// The initializers run before the check in the body, so the array size falls back to 1 for a
// window that is not positive.
RateStatistics::RateStatistics(int64_t window_size_ms, float scale)
    : buckets_(new Bucket[window_size_ms > 0 ? window_size_ms : 1]()),
      accumulated_count_(0),
      num_samples_(0),
      oldest_time_(-window_size_ms),
      oldest_index_(0),
      scale_(scale),
      max_window_size_ms_(window_size_ms),
      current_window_size_ms_(window_size_ms) {
  TAVRO_CHECK_GT(window_size_ms, 0);
  Reset();
}

RateStatistics::~RateStatistics() {}

void RateStatistics::Reset() {
  accumulated_count_ = 0;
  num_samples_ = 0;
  oldest_time_ = -max_window_size_ms_;
  oldest_index_ = 0;
  // A reset also undoes an earlier SetWindowSize and returns to the maximum window.
  current_window_size_ms_ = max_window_size_ms_;
  for (int64_t i = 0; i < max_window_size_ms_; ++i) buckets_[i] = Bucket{0, 0};
}

void RateStatistics::Update(uint64_t count, int64_t now_ms) {
  if (now_ms < oldest_time_) return;
  // Expired buckets must go first: the slot that now_ms maps to may still hold counts from an
  // earlier turn of the ring.
  EraseOld(now_ms);
  if (!IsInitialized()) oldest_time_ = now_ms;
  const int64_t now_offset = now_ms - oldest_time_;
  TAVRO_CHECK_LT(now_offset, max_window_size_ms_);
  uint32_t index = oldest_index_ + static_cast<uint32_t>(now_offset);
  // Index and offset are both below the ring size, so one subtraction wraps: with 1000 buckets,
  // 600 + 700 gives slot 300.
  if (index >= max_window_size_ms_) index -= static_cast<uint32_t>(max_window_size_ms_);
  buckets_[index].sum += count;
  buckets_[index].samples += 1;
  accumulated_count_ += count;
  num_samples_ += 1;
}

uint32_t RateStatistics::Rate(int64_t now_ms) {
  EraseOld(now_ms);
  const int64_t active_window = now_ms - oldest_time_ + 1;
  if (num_samples_ == 0 || active_window <= 1 ||
      (num_samples_ <= 1 && active_window < current_window_size_ms_)) {
    return 0;
  }
  // The divisor is the time really covered, which is shorter than the window early on: 2000 bytes
  // over 201 ms at scale 8000 give about 79602.
  const float scale = scale_ / static_cast<float>(active_window);
  return static_cast<uint32_t>(static_cast<float>(accumulated_count_) * scale + 0.5f);
}

void RateStatistics::EraseOld(int64_t now_ms) {
  if (!IsInitialized()) return;
  const int64_t new_oldest_time = now_ms - current_window_size_ms_ + 1;
  // The start never moves back, so an earlier now_ms or a widened window brings nothing back.
  if (new_oldest_time <= oldest_time_) return;
  while (num_samples_ > 0 && oldest_time_ < new_oldest_time) {
    Bucket& oldest_bucket = buckets_[oldest_index_];
    TAVRO_CHECK_GE(accumulated_count_, oldest_bucket.sum);
    TAVRO_CHECK_GE(num_samples_, oldest_bucket.samples);
    accumulated_count_ -= oldest_bucket.sum;
    num_samples_ -= oldest_bucket.samples;
    oldest_bucket = Bucket{0, 0};
    if (++oldest_index_ >= max_window_size_ms_) oldest_index_ = 0;
    ++oldest_time_;
  }
  // The loop stops once no samples are left. The buckets it did not visit are then zero already,
  // so the start can jump over a long silence and the ring index may stay where it is.
  oldest_time_ = new_oldest_time;
}

bool RateStatistics::SetWindowSize(int64_t window_size_ms, int64_t now_ms) {
  if (window_size_ms <= 0 || window_size_ms > max_window_size_ms_) return false;
  current_window_size_ms_ = window_size_ms;
  EraseOld(now_ms);
  return true;
}

bool RateStatistics::IsInitialized() const { return oldest_time_ != -max_window_size_ms_; }

}  // namespace TavroRTC
