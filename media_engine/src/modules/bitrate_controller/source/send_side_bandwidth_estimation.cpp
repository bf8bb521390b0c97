#include "modules/bitrate_controller/source/send_side_bandwidth_estimation.h"

#include <cmath>
#include <limits>

#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

const uint32_t kBweIncreaseIntervalMs = 1000;
const uint32_t kBweDecreaseIntervalMs = 300;
const int kLimitNumPackets = 20;
const uint8_t kIncreaseLossLimit = 5;   // below 2 %
const uint8_t kDecreaseLossLimit = 26;  // above 10 %

uint32_t SaturatedBps(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t CalcTfrcBps(uint16_t rtt, uint8_t loss) {
  if (rtt == 0 || loss == 0) {
    // Input variables out of range.
    return 0;
  }
  const double R = static_cast<double>(rtt) / 1000;  // RTT in seconds.
  const int b = 1;  // Number of packets acknowledged by a single TCP acknowledgement.
  const double t_RTO = 4.0 * R;  // TCP retransmission timeout value in seconds.
  const double p = static_cast<double>(loss) / 255;  // Packet loss rate in [0, 1).
  const double s = static_cast<double>(1000);        // Packet size in bytes.
  const double X =
      s / (R * std::sqrt(2 * b * p / 3) + (t_RTO * (3 * std::sqrt(3 * b * p / 8) * p * (1 + 32 * p * p))));
  return SaturatedBps(X * 8);  // bits per second
}

SendSideBandwidthEstimation::SendSideBandwidthEstimation()
    : accumulate_lost_packets_Q8_(0),
      accumulate_expected_packets_(0),
      bitrate_(0),
      min_bitrate_configured_(0),
      max_bitrate_configured_(0),
      time_last_receiver_block_ms_(0),
      last_fraction_loss_(0),
      last_round_trip_time_ms_(0),
      bwe_incoming_(0),
      time_last_decrease_ms_(0) {}

void SendSideBandwidthEstimation::SetSendBitrate(uint32_t bitrate) {
  bitrate_ = bitrate;
  // Clear last sent bitrate history so the new value can be used directly and not capped.
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(uint32_t min_bitrate, uint32_t max_bitrate) {
  min_bitrate_configured_ = min_bitrate;
  max_bitrate_configured_ = max_bitrate;
}

void SendSideBandwidthEstimation::CurrentEstimate(uint32_t* bitrate, uint8_t* loss,
                                                  uint32_t* rtt) const {
  *bitrate = bitrate_;
  *loss = last_fraction_loss_;
  *rtt = last_round_trip_time_ms_;
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(uint32_t bandwidth) {
  bwe_incoming_ = bandwidth;
  bitrate_ = CapBitrateToThresholds(bitrate_);
}

void SendSideBandwidthEstimation::UpdateReceiverBlock(uint8_t fraction_loss, uint16_t rtt,
                                                      int number_of_packets, uint32_t now_ms) {
  last_round_trip_time_ms_ = rtt;
  // Check sequence number diff and weight loss report.
  if (number_of_packets > 0) {
    // Calculate number of lost packets.
    const int64_t num_lost_packets_Q8 = static_cast<int64_t>(fraction_loss) * number_of_packets;
    // Accumulate reports.
    accumulate_lost_packets_Q8_ += num_lost_packets_Q8;
    accumulate_expected_packets_ += number_of_packets;
    // Report loss if the total report is based on sufficiently many packets.
    if (accumulate_expected_packets_ < kLimitNumPackets) return;
    const int64_t loss = accumulate_lost_packets_Q8_ / accumulate_expected_packets_;
    last_fraction_loss_ = static_cast<uint8_t>(loss > 255 ? 255 : loss);
    // Reset accumulators.
    accumulate_lost_packets_Q8_ = 0;
    accumulate_expected_packets_ = 0;
  }
  time_last_receiver_block_ms_ = now_ms;
  UpdateEstimate(now_ms);
}

void SendSideBandwidthEstimation::UpdateEstimate(uint32_t now_ms) {
  UpdateMinHistory(now_ms);
  // Only start updating bitrate when receiving receiver blocks.
  if (time_last_receiver_block_ms_ != 0) {
    if (last_fraction_loss_ <= kIncreaseLossLimit) {
      // Loss < 2%: Increase rate by 8% of the min bitrate in the last kBweIncreaseIntervalMs.
      // Note that by remembering the bitrate over the last second one can rampup up one second
      // faster than if only allowed to start ramping at 8% per second rate now. E.g.:
      //   If sending a constant 100kbps it can rampup immediatly to 108kbps whenever a receiver
      //   report is received with lower packet loss. If instead one would do: bitrate_ *= 1.08
      //   every second, it would take 1.08^N seconds before the rampup.
      bitrate_ = SaturatedBps(min_bitrate_history_.front().second * 1.08 + 0.5);
      bitrate_ = bitrate_ > std::numeric_limits<uint32_t>::max() - 1000
                     ? std::numeric_limits<uint32_t>::max()
                     : bitrate_ + 1000;
    } else if (last_fraction_loss_ <= kDecreaseLossLimit) {
      // Loss between 2% - 10%: Do nothing.
    } else {
      // Loss > 10%: Limit the rate decreases to once a kBweDecreaseIntervalMs + rtt.
      if (now_ms - time_last_decrease_ms_ >=
          static_cast<uint32_t>(kBweDecreaseIntervalMs + last_round_trip_time_ms_)) {
        time_last_decrease_ms_ = now_ms;
        // Reduce rate:
        //   newRate = rate * (1 - 0.5*lossRate);
        //   where packetLoss = 256*lossRate;
        bitrate_ = static_cast<uint32_t>((bitrate_ * static_cast<double>(512 - last_fraction_loss_)) /
                                         512.0);
        // Calculate what rate TFRC would apply in this situation and to not reduce further
        // than it.
        if (last_round_trip_time_ms_ != 0) {
          const uint32_t tfrc = CalcTfrcBps(last_round_trip_time_ms_, last_fraction_loss_);
          if (tfrc > bitrate_) bitrate_ = tfrc;
        }
      }
    }
  }
  bitrate_ = CapBitrateToThresholds(bitrate_);
}

void SendSideBandwidthEstimation::UpdateMinHistory(uint32_t now_ms) {
  // Remove old data points from history. Since history precision is in ms, add one so it is
  // able to increase bitrate if it is off by as little as 0.5ms.
  while (!min_bitrate_history_.empty() &&
         now_ms - min_bitrate_history_.front().first + 1 > kBweIncreaseIntervalMs) {
    min_bitrate_history_.pop_front();
  }
  // Typical minimum sliding-window algorithm: Pop values higher than current bitrate before
  // pushing it.
  while (!min_bitrate_history_.empty() && bitrate_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.push_back(std::make_pair(now_ms, bitrate_));
}

uint32_t SendSideBandwidthEstimation::CapBitrateToThresholds(uint32_t bitrate) {
  if (bwe_incoming_ > 0 && bitrate > bwe_incoming_) bitrate = bwe_incoming_;
  if (bitrate > max_bitrate_configured_) bitrate = max_bitrate_configured_;
  if (bitrate < min_bitrate_configured_) {
    if (below_min_lines_.Count(DropCounter::MonotonicMs())) {
      TAVRO_LOG(LS_WARNING) << "Estimated available bandwidth " << bitrate / 1000
                            << " kbps is below configured min bitrate "
                            << min_bitrate_configured_ / 1000 << " kbps.";
    }
    bitrate = min_bitrate_configured_;
  }
  return bitrate;
}

}  // namespace TavroRTC
