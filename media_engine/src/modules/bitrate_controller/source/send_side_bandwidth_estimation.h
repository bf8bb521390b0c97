// The sender's own bandwidth estimate. Receiver reports move it (loss drives it up, holds it or
// cuts it); the receiver's REMB/TMMBR value and the encoders' summed range bound it.
//
// No lock: the bitrate controller that owns it serialises every call.
#pragma once

#include <cstdint>
#include <deque>

#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class SendSideBandwidthEstimation {
 public:
  SendSideBandwidthEstimation();

  // Restarts from bitrate: the increase may build on it at once.
  void SetSendBitrate(uint32_t bitrate);
  void SetMinMaxBitrate(uint32_t min_bitrate, uint32_t max_bitrate);
  void CurrentEstimate(uint32_t* bitrate, uint8_t* loss, uint32_t* rtt) const;
  // 0 lifts the receiver's cap.
  void UpdateReceiverEstimate(uint32_t bitrate);
  void UpdateReceiverBlock(uint8_t loss, uint16_t rtt, int packets, uint32_t now_ms);
  void UpdateEstimate(uint32_t now_ms);

 private:
  struct Sample {
    uint32_t at_ms;
    uint32_t bps;
  };

  uint32_t CapBitrateToThresholds(uint32_t bitrate);
  // Keeps recent_ ascending in bitrate, so its front is the lowest of the last second.
  void UpdateMinHistory(uint32_t now_ms);

  std::deque<Sample> recent_;
  // Reports too small to judge loss on wait here until they add up. 64-bit, so a reporter
  // claiming billions of packets cannot overflow them.
  int64_t pending_lost_q8_;
  int64_t pending_packets_;
  uint32_t estimate_bps_;
  uint32_t floor_bps_;
  uint32_t ceiling_bps_;
  uint32_t last_block_ms_;  // 0 until the first receiver block
  uint8_t loss_;            // 1/256
  uint16_t rtt_ms_;
  uint32_t receiver_cap_bps_;  // 0: none
  uint32_t last_cut_ms_;
  // Runs every 25 ms while the floor holds the estimate up: one warning per burst.
  DropCounter floor_warnings_;
};

// TCP-friendly rate in bit/s for a 1000-byte packet; rtt in ms, loss in 1/255. 0 when either
// is 0.
uint32_t CalcTfrcBps(uint16_t rtt, uint8_t loss);

}  // namespace TavroRTC
