// Over-use detection for one incoming stream: a two-state Kalman filter fitted to the growth of
// one-way delay against frame size, whose offset says whether the path is normal, under-used or
// over-used. Frames are told apart and timed by their 90 kHz RTP timestamps.
//
// No lock: the estimator that owns it serialises every call.
#pragma once

#include <cstdint>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"

namespace TavroRTC {

class OveruseDetector {
 public:
  explicit OveruseDetector(const OverUseDetectorOptions& options);

  // One received packet. timestamp_ms -1: frames are timed by rtp_timestamp.
  void Update(uint16_t packet_size, int64_t timestamp_ms, uint32_t rtp_timestamp,
              int64_t arrival_time_ms) {
    // Most packets continue the current frame: that path stays inline.
    if (current_.timestamp != -1 && rtp_timestamp == static_cast<uint32_t>(current_.timestamp)) {
      last_packet_ms_ = arrival_time_ms;
      current_.size += packet_size;
      current_.completion_ms = arrival_time_ms;
      return;
    }
    UpdateNewFrame(packet_size, timestamp_ms, rtp_timestamp, arrival_time_ms);
  }
  BandwidthUsage State() const { return hypothesis_; }
  double NoiseVar() const { return noise_var_; }
  // Near max or above max halves the threshold; max unknown restores it.
  void SetRateControlRegion(RateControlRegion region);
  int64_t last_packet_ms() const { return last_packet_ms_; }
  // Times the filter lost its positive semi-definite covariance and started afresh.
  int resets() const { return resets_; }

 private:
  friend class OveruseDetectorPeer;

  // Update for a packet that does not continue the current frame.
  void UpdateNewFrame(uint16_t packet_size, int64_t timestamp_ms, uint32_t rtp_timestamp,
                      int64_t arrival_time_ms);

  struct FrameSample {
    uint32_t size = 0;
    int64_t completion_ms = -1;
    int64_t timestamp = -1;
    int64_t timestamp_ms = -1;
  };

  // Back to the options, state normal; the last-packet time stays.
  void ResetFilter();
  void TimeDeltas(const FrameSample& current, const FrameSample& previous, int64_t* t_delta,
                  double* ts_delta);
  void UpdateKalman(int64_t t_delta, double ts_delta, uint32_t frame_size, uint32_t previous_size);
  double UpdateMinFramePeriod(double ts_delta);
  void UpdateNoiseEstimate(double residual, double ts_delta, bool stable);
  BandwidthUsage Detect(double ts_delta);

  OverUseDetectorOptions options_;
  FrameSample current_;
  FrameSample previous_;
  uint16_t delta_count_;
  double slope_;
  double offset_;
  double E_[2][2];
  double process_noise_[2];
  double noise_avg_;
  double noise_var_;
  double threshold_;
  // The last kPeriodHistory frame-timestamp deltas, a ring, with their minimum
  // and how often it occurs: a steady frame rate never rescans the ring.
  static constexpr int kPeriodHistory = 60;
  double periods_[kPeriodHistory];
  int period_count_;
  int period_next_;
  double period_min_;
  int period_min_count_;
  // The noise filter's last weight and its inputs: pow() only when the frame period changes.
  double noise_weight_alpha_;
  double noise_weight_period_;
  double noise_weight_;
  double previous_offset_;
  double overuse_time_ms_;
  uint16_t overuse_count_;
  BandwidthUsage hypothesis_;
  int64_t last_packet_ms_;
  int resets_;
};

}  // namespace TavroRTC
