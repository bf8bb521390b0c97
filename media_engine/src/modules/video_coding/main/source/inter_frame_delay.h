// Turns a frame's RTP timestamp and arrival time into a frame delay: how much later the frame
// arrived than its timestamp spacing says.
#pragma once

#include <cstdint>

namespace TavroRTC {

class VCMInterFrameDelay {
 public:
  explicit VCMInterFrameDelay(int64_t currentWallClockMs);

  void Reset(int64_t currentWallClockMs);
  // False for a reordered frame (no delay sample).
  bool CalculateDelay(uint32_t timestamp, int64_t* delayMs, int64_t currentWallClockMs);

 private:
  int64_t zero_wall_clock_;
  int32_t wrap_arounds_;
  int64_t prev_wall_clock_;
  uint32_t prev_timestamp_;
  int64_t d_timestamp_ms_;
};

}  // namespace TavroRTC
