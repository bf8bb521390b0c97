// Learns the packet inter-arrival behaviour and turns it into a target buffer level (packets,
// Q8), kept above recurring delay spikes (peak detector, long-period predictor) and within the
// minimum and maximum delays set from outside. Used only under NetEqImpl's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_decoder.h"
#include "modules/audio_coding/neteq/long_period_predictor.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class DelayPeakDetector;

class DelayManager {
 public:
  typedef std::vector<int> IATVector;
  static constexpr int kMaxIat = 64;

  // peak_detector is required and not owned; clock drives the long-period predictor.
  DelayManager(int max_packets_in_buffer, DelayPeakDetector* peak_detector, Clock* clock);
  virtual ~DelayManager() {}

  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  virtual const IATVector& iat_vector() const { return iat_vector_; }
  // -1 for sample_rate_hz <= 0 (nothing updated).
  virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz,
                     bool late);
  virtual int CalculateTargetLevel(int iat_packets, bool late);
  virtual int SetPacketAudioLength(int length_ms);
  virtual void Reset();
  // Deviation from one packet per packet time, parts per million.
  virtual int AverageIAT() const;
  virtual bool PeakFound() const;
  virtual void UpdateCounters(int elapsed_time_ms);
  virtual void ResetPacketIatCount() { packet_iat_count_ms_ = 0; }
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  virtual int TargetLevel() const { return target_level_; }
  virtual void LastDecoderType(NetEqDecoder decoder_type);
  virtual bool SetPacketDurationFloor(int ms);
  virtual bool SetMinimumDelay(int delay_ms);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual int least_required_delay_ms() const { return least_required_delay_ms_; }
  virtual int base_target_level() const { return base_target_level_; }
  virtual void set_streaming_mode(bool value) { streaming_mode_ = value; }
  virtual int last_pack_cng_or_dtmf() const { return last_pack_cng_or_dtmf_; }
  virtual void set_last_pack_cng_or_dtmf(int value) { last_pack_cng_or_dtmf_ = value; }
  virtual bool SetExternalMinimumDelay(int delay_ms);
  virtual int minimum_delay_ms() const { return minimum_delay_ms_; }
  virtual int external_minimum_delay_ms() const { return external_minimum_delay_ms_; }

  int packet_len_ms() const { return packet_len_ms_; }

 private:
  void ResetHistogram();
  void UpdateHistogram(size_t iat_packets);
  void UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number);
  void LimitTargetLevel();
  bool MinimumDelayAllowed(int delay_ms) const;

  bool first_packet_received_ = false;
  const int max_packets_in_buffer_;
  IATVector iat_vector_;
  int iat_factor_ = 0;
  int packet_iat_count_ms_ = 0;
  int base_target_level_ = 4;
  int target_level_ = 1024;
  int packet_len_ms_ = 0;
  bool streaming_mode_ = false;
  uint16_t last_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int minimum_delay_ms_ = 0;
  int packet_duration_floor_ms_ = 0;
  int external_minimum_delay_ms_ = 0;
  int least_required_delay_ms_ = 0;
  int maximum_delay_ms_ = 0;
  int iat_cumulative_sum_ = 0;
  int max_iat_cumulative_sum_ = 0;
  int max_timer_ms_ = 0;
  DelayPeakDetector& peak_detector_;
  int last_pack_cng_or_dtmf_ = 1;
  LongPeriodPredictor long_period_predictor_;
  // A sender's packets can make the measured length 0 ms over and over: its line is written
  // once per burst, on the clock below.
  Clock* const clock_;
  BurstLineGate bad_length_lines_;
};

}  // namespace TavroRTC
