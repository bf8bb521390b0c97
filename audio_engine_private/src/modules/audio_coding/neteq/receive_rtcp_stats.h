// RTP receive statistics NetEq reports for RTCP: highest sequence number with its wrap-arounds,
// cumulative and interval loss, and RFC 3550 inter-arrival jitter. Used only under NetEqImpl's
// lock.
#pragma once

#include <cstdint>

namespace TavroRTC {

struct RtcpReceiveReport {
  uint8_t loss_fraction = 0;  // 1/256 units
  uint32_t total_lost = 0;    // at most 0xFFFFFF
  uint32_t highest_sequence = 0;  // cycles in the high 16 bits
  uint32_t jitter = 0;        // samples
};

class ReceiveRtcpStats {
 public:
  ReceiveRtcpStats() { Init(0); }

  void Init(uint16_t start_sequence_number);
  // receive_timestamp is the arrival time in the payload's sample clock.
  void Update(uint16_t sequence_number, uint32_t rtp_timestamp, uint32_t receive_timestamp);
  // Unless no_reset, the interval for the next loss fraction starts now.
  void GetStatistics(bool no_reset, RtcpReceiveReport* report);

 private:
  uint16_t cycles_ = 0;
  uint16_t max_seq_no_ = 0;
  uint16_t base_seq_no_ = 0;
  uint32_t received_packets_ = 0;
  uint32_t received_packets_prior_ = 0;
  uint32_t expected_prior_ = 0;
  uint32_t jitter_ = 0;  // Q4 samples
  int32_t transit_ = 0;
};

}  // namespace TavroRTC
