// Drops frames above a target frame rate. The incoming rate is measured from
// the arrival times (monotonic tick clock, milliseconds) of the last two
// seconds; DropFrame then spreads the drops evenly. Not thread-safe: its owner
// serialises the calls. Video coding keeps its own decimator at a maximum of 60.
#pragma once

#include <cstdint>

namespace TavroRTC {

class FrameDecimator {
 public:
  // Arrivals remembered (newest first).
  static const int kFrameCountHistorySize = 90;
  // Arrivals older than this leave the rate measurement.
  static const int kFrameHistoryWindowMs = 2000;

  FrameDecimator();
  ~FrameDecimator();

  // Target 30, maximum 60, no history, enabled.
  void Reset();
  void EnableTemporalDecimation(bool enable);
  // -3 for 0; lowers the target to the new maximum when above it.
  int SetMaxFrameRate(uint32_t max_frame_rate);
  // -3 for 0, the target kept; else the target is limited to the maximum.
  int SetTargetFrameRate(uint32_t frame_rate);
  // Records an arrival now.
  void UpdateIncomingFrameRate();
  bool DropFrame();
  // The rate that leaves the decimator: incoming, limited to the target while enabled.
  uint32_t DecimatedFrameRate();
  uint32_t InputFrameRate();

 private:
  void ProcessIncomingFrameRate(int64_t now_ms);

  int32_t overshoot_modifier_;
  uint32_t drop_count_;
  uint32_t keep_count_;
  uint32_t target_frame_rate_;
  float incoming_frame_rate_;
  uint32_t max_frame_rate_;
  int64_t incoming_frame_times_[kFrameCountHistorySize];
  bool enable_temporal_decimation_;
};

}  // namespace TavroRTC
