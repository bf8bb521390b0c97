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
    if (current_frame_.timestamp != -1 &&
        rtp_timestamp == static_cast<uint32_t>(current_frame_.timestamp)) {
      time_of_last_received_packet_ = arrival_time_ms;
      current_frame_.size += packet_size;
      current_frame_.complete_time_ms = arrival_time_ms;
      return;
    }
    UpdateNewFrame(packet_size, timestamp_ms, rtp_timestamp, arrival_time_ms);
  }
  BandwidthUsage State() const { return hypothesis_; }
  double NoiseVar() const { return var_noise_; }
  // Near max or above max halves the threshold; max unknown restores it.
  void SetRateControlRegion(RateControlRegion region);
  int64_t time_of_last_received_packet() const { return time_of_last_received_packet_; }
  // Times the filter lost its positive semi-definite covariance and started afresh.
  int resets() const { return resets_; }

 private:
  friend class OveruseDetectorPeer;

  // Update for a packet that does not continue the current frame.
  void UpdateNewFrame(uint16_t packet_size, int64_t timestamp_ms, uint32_t rtp_timestamp,
                      int64_t arrival_time_ms);

  struct FrameSample {
    uint32_t size = 0;
    int64_t complete_time_ms = -1;
    int64_t timestamp = -1;
    int64_t timestamp_ms = -1;
  };

  // Back to the options, state normal; the last-packet time stays.
  void ResetFilter();
  void TimeDeltas(const FrameSample& current_frame, const FrameSample& prev_frame,
                  int64_t* t_delta, double* ts_delta);
  void UpdateKalman(int64_t t_delta, double ts_delta, uint32_t frame_size,
                    uint32_t prev_frame_size);
  double UpdateMinFramePeriod(double ts_delta);
  void UpdateNoiseEstimate(double residual, double ts_delta, bool stable_state);
  BandwidthUsage Detect(double ts_delta);

  OverUseDetectorOptions options_;
  FrameSample current_frame_;
  FrameSample prev_frame_;
  uint16_t num_of_deltas_;
  double slope_;
  double offset_;
  double E_[2][2];
  double process_noise_[2];
  double avg_noise_;
  double var_noise_;
  double threshold_;
  // The last kMinFramePeriodHistoryLength frame-timestamp deltas, a ring, with their minimum
  // and how often it occurs: a steady frame rate never rescans the ring.
  static constexpr int kMinFramePeriodHistoryLength = 60;
  double ts_delta_hist_[kMinFramePeriodHistoryLength];
  int ts_delta_hist_size_;
  int ts_delta_hist_next_;
  double ts_delta_min_;
  int ts_delta_min_count_;
  // The noise filter's last weight and its inputs: pow() only when the frame period changes.
  double noise_beta_alpha_;
  double noise_beta_period_;
  double noise_beta_;
  double prev_offset_;
  double time_over_using_;
  uint16_t over_use_counter_;
  BandwidthUsage hypothesis_;
  int64_t time_of_last_received_packet_;
  int resets_;
};

}  // namespace TavroRTC
