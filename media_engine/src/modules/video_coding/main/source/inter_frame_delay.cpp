/*
 * Measures how much later a frame arrived than its RTP timestamp spacing to the last accepted
 * frame says, keeping that frame's timestamp and arrival time as the reference for the next call.
 */
#include "modules/video_coding/main/source/inter_frame_delay.h"

#include <cmath>

namespace TavroRTC {

VCMInterFrameDelay::VCMInterFrameDelay(int64_t currentWallClockMs) { Reset(currentWallClockMs); }

void VCMInterFrameDelay::Reset(int64_t currentWallClockMs) {
  zero_wall_clock_ = currentWallClockMs;
  wrap_arounds_ = 0;
  prev_wall_clock_ = 0;
  prev_timestamp_ = 0;
  d_timestamp_ms_ = 0;
}

bool VCMInterFrameDelay::CalculateDelay(uint32_t timestamp, int64_t* delayMs,
                                        int64_t currentWallClockMs) {
  // A zero arrival time marks that no frame has been accepted since Reset; the first one just
  // becomes the reference.
  if (prev_wall_clock_ == 0) {
    prev_wall_clock_ = currentWallClockMs;
    prev_timestamp_ = timestamp;
    *delayMs = 0;
    return true;
  }
  int64_t extendedTimestamp = timestamp;
  if (timestamp < prev_timestamp_) {
    // The signed difference tells a wrap from reordering: 4294967000 to 2704 is +3000 ticks, 33
    // ms.
    if (static_cast<int32_t>(timestamp - prev_timestamp_) > 0) {
      ++wrap_arounds_;
      extendedTimestamp += int64_t{1} << 32;
    } else {
      *delayMs = 0;
      return false;
    }
  } else if (static_cast<int32_t>(prev_timestamp_ - timestamp) > 0) {
    --wrap_arounds_;
    *delayMs = 0;
    return false;
  }
  d_timestamp_ms_ = static_cast<int64_t>(
      std::floor((extendedTimestamp - static_cast<int64_t>(prev_timestamp_)) / 90.0 + 0.5));
  *delayMs = currentWallClockMs - prev_wall_clock_ - d_timestamp_ms_;
  prev_timestamp_ = timestamp;
  prev_wall_clock_ = currentWallClockMs;
  return true;
}

}  // namespace TavroRTC
