#include "modules/bitrate_controller/source/send_side_bandwidth_estimation.h"

#include <cmath>
#include <limits>

#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

constexpr uint32_t kMaxBps = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kLowWindowMs = 1000;
constexpr uint32_t kCutSpacingMs = 300;
constexpr int64_t kMinPacketsForLoss = 20;
constexpr uint8_t kGrowMaxLoss = 5;   // under 2 %
constexpr uint8_t kHoldMaxLoss = 26;  // up to 10 %
constexpr uint32_t kGrowStepBps = 1000;

// Made-up reports can push the doubles past what a bitrate holds; saturate, never wrap.
uint32_t ClampToBps(double bps) {
  if (!(bps > 0)) return 0;
  if (bps >= static_cast<double>(kMaxBps)) return kMaxBps;
  return static_cast<uint32_t>(bps);
}

}  // namespace

uint32_t CalcTfrcBps(uint16_t rtt, uint8_t loss) {
  if (rtt == 0 || loss == 0) return 0;
  // One packet per acknowledgement, retransmission timeout 4 round trips.
  const double packet_bytes = 1000;
  const double rtt_s = rtt / 1000.0;
  const double timeout_s = 4.0 * rtt_s;
  const double p = loss / 255.0;
  const double seconds_per_packet =
      rtt_s * std::sqrt(2 * p / 3) + timeout_s * (3 * std::sqrt(3 * p / 8) * p * (1 + 32 * p * p));
  return ClampToBps(packet_bytes / seconds_per_packet * 8);
}

SendSideBandwidthEstimation::SendSideBandwidthEstimation()
    : pending_lost_q8_(0),
      pending_packets_(0),
      estimate_bps_(0),
      floor_bps_(0),
      ceiling_bps_(0),
      last_block_ms_(0),
      loss_(0),
      rtt_ms_(0),
      receiver_cap_bps_(0),
      last_cut_ms_(0) {}

void SendSideBandwidthEstimation::SetSendBitrate(uint32_t bitrate) {
  estimate_bps_ = bitrate;
  // Older lows would hold the next increase below the new value.
  recent_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(uint32_t min_bitrate, uint32_t max_bitrate) {
  floor_bps_ = min_bitrate;
  ceiling_bps_ = max_bitrate;
}

void SendSideBandwidthEstimation::CurrentEstimate(uint32_t* bitrate, uint8_t* loss,
                                                  uint32_t* rtt) const {
  *bitrate = estimate_bps_;
  *loss = loss_;
  *rtt = rtt_ms_;
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(uint32_t bitrate) {
  receiver_cap_bps_ = bitrate;
  estimate_bps_ = CapBitrateToThresholds(estimate_bps_);
}

void SendSideBandwidthEstimation::UpdateReceiverBlock(uint8_t loss, uint16_t rtt, int packets,
                                                      uint32_t now_ms) {
  rtt_ms_ = rtt;
  if (packets > 0) {
    pending_lost_q8_ += static_cast<int64_t>(loss) * packets;
    pending_packets_ += packets;
    // A handful of packets says too little about loss; wait for more.
    if (pending_packets_ < kMinPacketsForLoss) return;
    const int64_t mean = pending_lost_q8_ / pending_packets_;
    loss_ = static_cast<uint8_t>(mean > 255 ? 255 : mean);
    pending_lost_q8_ = 0;
    pending_packets_ = 0;
  }
  last_block_ms_ = now_ms;
  UpdateEstimate(now_ms);
}

void SendSideBandwidthEstimation::UpdateEstimate(uint32_t now_ms) {
  UpdateMinHistory(now_ms);
  // Without any receiver block there is no loss to act on; only the bounds apply.
  if (last_block_ms_ != 0) {
    if (loss_ <= kGrowMaxLoss) {
      // Based on the last second's low rather than the estimate itself: however often this
      // runs, growth stays within 8 % a second.
      const uint32_t grown = ClampToBps(recent_.front().bps * 1.08 + 0.5);
      estimate_bps_ = grown > kMaxBps - kGrowStepBps ? kMaxBps : grown + kGrowStepBps;
    } else if (loss_ > kHoldMaxLoss &&
               now_ms - last_cut_ms_ >= static_cast<uint32_t>(kCutSpacingMs + rtt_ms_)) {
      // Spaced by a round trip and more, so a cut is seen in the reports before the next one.
      last_cut_ms_ = now_ms;
      estimate_bps_ =
          static_cast<uint32_t>(estimate_bps_ * static_cast<double>(512 - loss_) / 512.0);
      // Never below what a TCP flow would keep under the same loss and round trip.
      if (rtt_ms_ != 0) {
        const uint32_t tcp_fair = CalcTfrcBps(rtt_ms_, loss_);
        if (tcp_fair > estimate_bps_) estimate_bps_ = tcp_fair;
      }
    }
  }
  estimate_bps_ = CapBitrateToThresholds(estimate_bps_);
}

void SendSideBandwidthEstimation::UpdateMinHistory(uint32_t now_ms) {
  // The + 1 keeps a sample exactly one second old out of the window.
  while (!recent_.empty() && now_ms - recent_.front().at_ms + 1 > kLowWindowMs) {
    recent_.pop_front();
  }
  // A sample at or above the current rate can never again be the window's low.
  while (!recent_.empty() && recent_.back().bps >= estimate_bps_) recent_.pop_back();
  recent_.push_back(Sample{now_ms, estimate_bps_});
}

uint32_t SendSideBandwidthEstimation::CapBitrateToThresholds(uint32_t bitrate) {
  if (receiver_cap_bps_ != 0 && bitrate > receiver_cap_bps_) bitrate = receiver_cap_bps_;
  if (bitrate > ceiling_bps_) bitrate = ceiling_bps_;
  if (bitrate >= floor_bps_) return bitrate;
  if (floor_warnings_.Count(DropCounter::MonotonicMs())) {
    TAVRO_LOG(LS_WARNING) << "Estimated available bandwidth " << bitrate / 1000
                          << " kbps is below configured min bitrate " << floor_bps_ / 1000
                          << " kbps.";
  }
  return floor_bps_;
}

}  // namespace TavroRTC
