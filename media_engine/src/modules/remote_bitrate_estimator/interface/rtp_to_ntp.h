// RTP timestamp to NTP time conversion from two RTCP sender-report measurements, for
// audio/video synchronisation.
#pragma once

#include <cstdint>
#include <list>

namespace TavroRTC {
namespace synchronization {

struct RtcpMeasurement {
  RtcpMeasurement() : ntp_secs(0), ntp_frac(0), rtp_timestamp(0) {}
  RtcpMeasurement(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t timestamp)
      : ntp_secs(ntp_secs), ntp_frac(ntp_frac), rtp_timestamp(timestamp) {}

  uint32_t ntp_secs;
  uint32_t ntp_frac;
  uint32_t rtp_timestamp;
};

// Exactly two measurements, newest first.
typedef std::list<RtcpMeasurement> RtcpList;

// The NTP time in ms of rtp_timestamp on the line through the two measurements. False (and
// timestamp_in_ms untouched) on reordered timestamps, NTP times that do not advance, a clock
// rate that is not positive, or a time before the NTP epoch or out of range.
bool RtpToNtpMs(int64_t rtp_timestamp, const RtcpList& rtcp, int64_t* timestamp_in_ms);

// new_timestamp unwrapped against old_timestamp: +2^32 after a forward wrap. False on
// reordering (new_timestamp older than old_timestamp), compensated_timestamp untouched.
bool CompensateForWrapAround(uint32_t new_timestamp, uint32_t old_timestamp,
                             int64_t* compensated_timestamp);

}  // namespace synchronization
}  // namespace TavroRTC
