/*
 * Converts an RTP timestamp to milliseconds on the sender's NTP clock, using the straight line
 * through two RTCP reports. Both the newer report and the timestamp are first unwrapped against
 * the older report, so all three share one 64-bit axis. Input that gives no usable line or time
 * returns false and leaves the output unwritten.
 */
#include "modules/remote_bitrate_estimator/interface/rtp_to_ntp.h"

#include <cmath>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace synchronization {

bool CompensateForWrapAround(uint32_t new_timestamp, uint32_t old_timestamp,
                             int64_t* compensated_timestamp) {
  TAVRO_CHECK(compensated_timestamp) << "compensated_timestamp";
  int64_t wraps = 0;
  // The signed 32-bit difference tells a wrap from reordering: old 0xFFFFFFF0 and new 0x10 differ
  // by +0x20, giving 0x100000010, while old 1000 and new 400 stay unwrapped.
  if (new_timestamp < old_timestamp &&
      static_cast<int32_t>(new_timestamp - old_timestamp) > 0) {
    // Forward wrap around.
    wraps = 1;
  } else if (new_timestamp >= old_timestamp &&
             static_cast<int32_t>(old_timestamp - new_timestamp) > 0) {
    // Backward wrap around: a reordered packet.
    wraps = -1;
  }
  if (wraps < 0) return false;
  *compensated_timestamp = static_cast<int64_t>(new_timestamp) + (wraps << 32);
  return true;
}

// The list must hold exactly two reports, newest first. With RTP 90000 at 1000 ms and 180000 at
// 2000 ms, the slope is 90 ticks per ms and the offset 0, so 135000 maps to 1500.
bool RtpToNtpMs(int64_t rtp_timestamp, const RtcpList& rtcp, int64_t* rtp_timestamp_in_ms) {
  TAVRO_CHECK(rtcp.size() == 2) << "rtcp.size() == 2";
  const int64_t rtcp_ntp_ms_new = NtpToMilliseconds(rtcp.front().ntp_secs, rtcp.front().ntp_frac);
  const int64_t rtcp_ntp_ms_old = NtpToMilliseconds(rtcp.back().ntp_secs, rtcp.back().ntp_frac);
  int64_t rtcp_timestamp_new = rtcp.front().rtp_timestamp;
  const int64_t rtcp_timestamp_old = rtcp.back().rtp_timestamp;
  if (!CompensateForWrapAround(rtcp.front().rtp_timestamp, rtcp.back().rtp_timestamp,
                               &rtcp_timestamp_new)) {
    return false;
  }
  const double timestamp_diff = static_cast<double>(rtcp_timestamp_new - rtcp_timestamp_old);
  // Rejects equal or reversed report times before they become the divisor.
  if (rtcp_ntp_ms_new <= rtcp_ntp_ms_old) return false;
  const double ntp_diff = static_cast<double>(rtcp_ntp_ms_new - rtcp_ntp_ms_old);
  const double freq_khz = timestamp_diff / ntp_diff;
  // Both measurements come from a sender's reports: equal timestamps would make every
  // conversion a division by zero.
  if (!(freq_khz > 0)) return false;
  const double offset = rtcp_timestamp_new - freq_khz * rtcp_ntp_ms_new;
  int64_t rtp_timestamp_unwrapped = 0;
  if (!CompensateForWrapAround(static_cast<uint32_t>(rtp_timestamp), rtcp.back().rtp_timestamp,
                               &rtp_timestamp_unwrapped)) {
    return false;
  }
  // Adding 0.5 makes the later truncation round to the nearest millisecond.
  const double rtp_timestamp_ntp_ms = (rtp_timestamp_unwrapped - offset) / freq_khz + 0.5;
  // A time before the epoch, or one no 64-bit millisecond count can hold.
  if (!(rtp_timestamp_ntp_ms >= 0) || rtp_timestamp_ntp_ms >= 9.2e18) return false;
  *rtp_timestamp_in_ms = static_cast<int64_t>(rtp_timestamp_ntp_ms);
  return true;
}

}  // namespace synchronization
}  // namespace TavroRTC
