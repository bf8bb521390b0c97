// The send-side estimate: loss-based increase, hold and decrease from receiver reports, capped
// by the receiver's own estimate and the configured range.
//
// No lock: the bitrate controller that owns it serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class SendSideBandwidthEstimation {
 public:
  SendSideBandwidthEstimation();

  void SetSendBitrate(uint32_t bitrate);
  void SetMinMaxBitrate(uint32_t min_bitrate, uint32_t max_bitrate);
  void CurrentEstimate(uint32_t* bitrate, uint8_t* loss, uint32_t* rtt) const;
  void UpdateReceiverEstimate(uint32_t bitrate);
  void UpdateReceiverBlock(uint8_t fraction_loss, uint16_t rtt, int number_of_packets,
                           uint32_t now_ms);
  void UpdateEstimate(uint32_t now_ms);

 private:
  uint32_t CapBitrateToThresholds(uint32_t bitrate);
  // The lowest bitrate of the last second is at the front.
  void UpdateMinHistory(uint32_t now_ms);

  std::deque<std::pair<uint32_t, uint32_t> > min_bitrate_history_;  // (time ms, bit/s)
  // Packets of reports with fewer than 20 packets in all; 64-bit, so reports that claim
  // billions of packets cannot overflow them.
  int64_t accumulate_lost_packets_Q8_;
  int64_t accumulate_expected_packets_;
  uint32_t bitrate_;
  uint32_t min_bitrate_configured_;
  uint32_t max_bitrate_configured_;
  uint32_t time_last_receiver_block_ms_;
  uint8_t last_fraction_loss_;
  uint16_t last_round_trip_time_ms_;
  uint32_t bwe_incoming_;
  uint32_t time_last_decrease_ms_;
  // The below-minimum warning at most once per burst: the estimate runs every 25 ms.
  DropCounter below_min_lines_;
};

// The TCP-friendly rate (RFC 3448 3.1, b = 1, t_RTO = 4R, s = 1000 bytes) in bit/s; rtt in ms,
// loss in 1/255.
uint32_t CalcTfrcBps(uint16_t rtt, uint8_t loss);

}  // namespace TavroRTC
