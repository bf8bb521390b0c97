// Smooths the measured buffer level (packets, Q8) so the decision logic can compare it with the
// delay manager's target. Used only under NetEqImpl's lock.
#pragma once

namespace TavroRTC {

class BufferLevelFilter {
 public:
  BufferLevelFilter() { Reset(); }
  virtual ~BufferLevelFilter() {}

  BufferLevelFilter(const BufferLevelFilter&) = delete;
  BufferLevelFilter& operator=(const BufferLevelFilter&) = delete;

  virtual void Reset() {
    filtered_current_level_ = 0;
    level_factor_ = 253;
  }
  // Time-stretched samples since the last update are taken off the level.
  virtual void Update(int buffer_size_packets, int time_stretched_samples,
                      int packet_len_samples);
  // The smoothing follows the target: more smoothing for deeper buffers.
  virtual void SetTargetBufferLevel(int target_buffer_level);
  virtual int filtered_current_level() const { return filtered_current_level_; }
  virtual void AdjustFilteredLevel(int q8_delta) { filtered_current_level_ += q8_delta; }

 private:
  int filtered_current_level_;
  int level_factor_;  // Q8
};

}  // namespace TavroRTC
