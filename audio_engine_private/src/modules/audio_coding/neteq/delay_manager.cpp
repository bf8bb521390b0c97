/*
 * The gap before a packet, counted in packet times, feeds a histogram of probabilities, and the
 * level that leaves only a small tail above it becomes the target. UpdateCounters advances the gap
 * clock that Update reads and clears, so both must follow the same stream. The peak detector and
 * the long-period predictor can raise the histogram's level but not lower it. LimitTargetLevel
 * then applies the delay bounds and the buffer size, so a bound set from outside shows in the
 * target from the next Update that measures a gap.
 */
#include "modules/audio_coding/neteq/delay_manager.h"

#include <algorithm>
#include <limits>

#include "modules/audio_coding/neteq/delay_peak_detector.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {
// The share of packets that may arrive later than the target; the smaller streaming share costs a
// longer buffer.
const int kLimitProbability = 53687091;          // 1/20 in Q30
const int kLimitProbabilityStreaming = 536871;   // 1/2000 in Q30
const int kMaxStreamingPeakPeriodMs = 600000;    // 10 minutes
const int kCumulativeSumDrift = 2;               // Q8 per update
const int kIatFactorTarget = 32745;              // 0.9993 in Q15
}  // namespace

DelayManager::DelayManager(int max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           Clock* clock)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kMaxIat + 1, 0),
      peak_detector_(*peak_detector),
      long_period_predictor_(clock),
      clock_(clock) {
  TAVRO_CHECK(peak_detector != nullptr);
  Reset();
}

// Probabilities halve from bin to bin. Starting at 16386 gives 8193, 4096, 2048 and so on down to
// 1, which add up to 16384, so after the shift the bins sum to exactly 2^30, the 1.0 that
// UpdateHistogram keeps.
void DelayManager::ResetHistogram() {
  uint16_t p = 16386;
  for (int& element : iat_vector_) {
    p >>= 1;
    element = static_cast<int>(p) << 16;
  }
  base_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
}

int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz,
                         bool late) {
  if (sample_rate_hz <= 0) return -1;
  if (!first_packet_received_) {
    packet_iat_count_ms_ = 0;
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    return 0;
  }

  int packet_len_ms;
  const bool ts_newer = timestamp != last_timestamp_ &&
                        static_cast<int32_t>(timestamp - last_timestamp_) > 0;
  const bool seq_newer = sequence_number != last_seq_no_ &&
                         static_cast<int16_t>(sequence_number - last_seq_no_) > 0;
  if (ts_newer && seq_newer) {
    // Lost packets stretch the timestamp step, so it is divided by the sequence step: 640 samples
    // over 2 packets at 16000 Hz make 320 samples, or 20 ms.
    const uint32_t ts_diff = timestamp - last_timestamp_;
    const uint16_t seq_diff = static_cast<uint16_t>(sequence_number - last_seq_no_);
    packet_len_ms = static_cast<int>(static_cast<int64_t>(ts_diff / seq_diff) * 1000 /
                                     sample_rate_hz);
  } else {
    // A duplicate or reordered packet cannot show the length, so the one from SetPacketAudioLength
    // is used; while that is 0, histogram and target stay unchanged.
    packet_len_ms = packet_len_ms_;
  }

  if (packet_len_ms > 0) {
    int iat_packets = packet_iat_count_ms_ / packet_len_ms;
    // Must run before packet_iat_count_ms_ and last_seq_no_ are overwritten below, as it reads
    // both.
    if (streaming_mode_) UpdateCumulativeSums(packet_len_ms, sequence_number);
    const uint16_t next = static_cast<uint16_t>(last_seq_no_ + 1);
    // Time covered by missing packets is not delay: with 20 ms packets, sequence 12 arriving 60 ms
    // after 9 gives 3 - 2 = 1.
    if (static_cast<int16_t>(sequence_number - next) > 0) {
      iat_packets -= static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
      iat_packets = std::max(iat_packets, 0);
    } else if (sequence_number == last_seq_no_ ||
               static_cast<int16_t>(sequence_number - last_seq_no_) < 0) {
      // Sequence 9 after 10 adds 2, a duplicate adds 1.
      iat_packets += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
    }
    iat_packets = std::min(iat_packets, kMaxIat);
    UpdateHistogram(static_cast<size_t>(iat_packets));
    target_level_ = CalculateTargetLevel(iat_packets, late);
    if (streaming_mode_) target_level_ = std::max(target_level_, max_iat_cumulative_sum_);
    LimitTargetLevel();
  }

  packet_iat_count_ms_ = 0;
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  return 0;
}

// Tracks how far the stream lags behind one packet per packet time, in Q8 packets. With 20 ms
// packets, one arriving after 60 ms adds 768 - 256 - 2 = 510, and one on time takes off 2, down to
// 0. Update uses the largest sum as a floor for the target; it shrinks only after ten minutes
// without a new largest.
void DelayManager::UpdateCumulativeSums(int packet_len_ms, uint16_t sequence_number) {
  // 64-bit: after hours without a packet the Q8 inter-arrival time leaves the int range.
  const int64_t iat_q8 = (static_cast<int64_t>(packet_iat_count_ms_) << 8) / packet_len_ms;
  // Signed in wrap order: a reordered packet counts back by its distance, and a sequence wrap
  // counts as one step instead of 65535 back.
  const int seq_diff = static_cast<int16_t>(sequence_number - last_seq_no_);
  const int64_t sum = static_cast<int64_t>(iat_cumulative_sum_) + iat_q8 -
                      static_cast<int64_t>(seq_diff) * 256 - kCumulativeSumDrift;
  iat_cumulative_sum_ = static_cast<int>(
      std::min<int64_t>(std::max<int64_t>(sum, 0), std::numeric_limits<int>::max()));
  if (iat_cumulative_sum_ > max_iat_cumulative_sum_) {
    max_iat_cumulative_sum_ = iat_cumulative_sum_;
    max_timer_ms_ = 0;
  } else if (max_timer_ms_ > kMaxStreamingPeakPeriodMs) {
    max_iat_cumulative_sum_ -= kCumulativeSumDrift;
  }
}

// Ages the bins by iat_factor_ (Q15) and gives the freed share to the bin of this gap. After a
// reset the factor is 0, so the first gap takes the whole 2^30; the factor then climbs through
// 8187 and 14327 to its target, and new gaps weigh less and less.
void DelayManager::UpdateHistogram(size_t iat_packets) {
  TAVRO_CHECK(iat_packets < iat_vector_.size());
  int vector_sum = 0;
  for (int& element : iat_vector_) {
    element = static_cast<int>((static_cast<int64_t>(element) * iat_factor_) >> 15);
    vector_sum += element;
  }
  iat_vector_[iat_packets] += (32768 - iat_factor_) << 15;
  vector_sum += (32768 - iat_factor_) << 15;

  // The probabilities must sum to 1 (2^30) again: spread the rounding error.
  vector_sum -= 1 << 30;
  while (vector_sum != 0) {
    const int flip_sign = vector_sum > 0 ? -1 : 1;
    bool progress = false;
    for (int& element : iat_vector_) {
      // At most a sixteenth of a bin moves per pass, so no bin can turn negative.
      const int correction = flip_sign * std::min(std::abs(vector_sum), element >> 4);
      element += correction;
      vector_sum += correction;
      progress |= correction != 0;
      if (vector_sum == 0) break;
    }
    if (!progress) break;  // every bin too small to carry a correction
  }
  iat_factor_ += (kIatFactorTarget - iat_factor_ + 3) >> 2;
}

// Finds the smallest level, at least 1, whose tail is within the limit. With shares 0.05, 0.85,
// 0.07 and 0.03 in bins 0 to 3, the tail is 0.10 at level 1 and 0.03 at level 2, so a limit of
// 1/20 gives level 2, or 512 in Q8. A call also feeds the peak detector and the predictor, unless
// the packet is late.
int DelayManager::CalculateTargetLevel(int iat_packets, bool late) {
  const int limit_probability = streaming_mode_ ? kLimitProbabilityStreaming : kLimitProbability;
  int index = 0;
  int sum = (1 << 30) - iat_vector_[0];
  do {
    ++index;
    sum -= iat_vector_[index];
  } while (sum > limit_probability && index < kMaxIat);
  base_target_level_ = index;

  int target_level = index;
  if (!late) {
    if (peak_detector_.Update(iat_packets, index)) {
      target_level = std::max(index, peak_detector_.MaxPeakHeight());
      long_period_predictor_.Update(iat_packets, base_target_level_);
      long_period_predictor_.Predict();  // keeps its lists pruned; the peak wins
    } else {
      long_period_predictor_.Update(iat_packets, base_target_level_);
      target_level = std::max(index, long_period_predictor_.Predict());
    }
  }
  target_level_ = std::max(target_level, 1) << 8;
  return target_level_;
}

// The order decides which bound wins: the minimums raise the target, the maximum may cut it again,
// then the buffer share, and one packet is the final floor. least_required_delay_ms_ is taken
// before them, so it shows what the arrivals alone ask for. A 50 ms bound with 20 ms packets is
// 12800 / 20 = 640, or 2.5 packets.
void DelayManager::LimitTargetLevel() {
  // 64-bit: in streaming mode the drift may have pushed the target far above the buffer.
  least_required_delay_ms_ = static_cast<int>(
      std::min<int64_t>((static_cast<int64_t>(target_level_) * packet_len_ms_) >> 8,
                        std::numeric_limits<int>::max()));
  if (packet_len_ms_ > 0) {
    for (int bound : {minimum_delay_ms_, packet_duration_floor_ms_, external_minimum_delay_ms_}) {
      if (bound > 0) target_level_ = std::max(target_level_, (bound << 8) / packet_len_ms_);
    }
    if (maximum_delay_ms_ > 0)
      target_level_ = std::min(target_level_, (maximum_delay_ms_ << 8) / packet_len_ms_);
  }
  // At most three quarters of the buffer.
  target_level_ = std::min(target_level_, max_packets_in_buffer_ * 768 / 4);
  target_level_ = std::max(target_level_, 1 << 8);
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) {
    if (bad_length_lines_.Due(clock_ ? clock_->NowMs() : DropCounter::MonotonicMs())) {
      TAVRO_LOG(LS_ERROR) << "SetPacketAudioLength" << ": " << "length_ms = " << length_ms;
    }
    return -1;
  }
  packet_len_ms_ = length_ms;
  peak_detector_.SetPacketAudioLength(length_ms);
  long_period_predictor_.SetPacketAudioLength(length_ms);
  packet_iat_count_ms_ = 0;
  last_pack_cng_or_dtmf_ = 1;
  return 0;
}

void DelayManager::Reset() {
  streaming_mode_ = false;
  peak_detector_.Reset();
  ResetHistogram();
  iat_factor_ = 0;  // adapt fast after a reset
  packet_iat_count_ms_ = 0;
  max_timer_ms_ = 0;
  iat_cumulative_sum_ = 0;
  max_iat_cumulative_sum_ = 0;
  last_pack_cng_or_dtmf_ = 1;
}

// The histogram mean less one packet, scaled by 10^6 / 2^24 = 15625 / 2^18, with the shift split
// into 7 and 11. A mean of 1.5 leaves 8388608 in Q24 and returns 500000.
int DelayManager::AverageIAT() const {
  TAVRO_CHECK_EQ(iat_vector_.size(), static_cast<size_t>(kMaxIat + 1));
  int64_t sum_q24 = 0;
  for (size_t i = 0; i < iat_vector_.size(); ++i)
    sum_q24 += static_cast<int64_t>(iat_vector_[i] >> 6) * static_cast<int64_t>(i);
  sum_q24 -= (1 << 24);
  return static_cast<int>(((sum_q24 >> 7) * 15625) >> 11);
}

bool DelayManager::PeakFound() const { return peak_detector_.peak_found(); }

void DelayManager::UpdateCounters(int elapsed_time_ms) {
  // The counters saturate: a user who stays silent for weeks must not wrap them negative (a
  // negative inter-arrival time has no histogram bin).
  packet_iat_count_ms_ = SaturatingAddMs(packet_iat_count_ms_, elapsed_time_ms);
  peak_detector_.IncrementCounter(elapsed_time_ms);
  max_timer_ms_ = SaturatingAddMs(max_timer_ms_, elapsed_time_ms);
}

void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  TAVRO_CHECK(lower_limit != nullptr && higher_limit != nullptr);
  // The window above the target is 20 ms in Q8 packets, 512 for 10 ms packets; it stays wide open
  // while the length is unknown.
  int window_20ms = 0x7FFF;
  if (packet_len_ms_ > 0) window_20ms = (20 << 8) / packet_len_ms_;
  *lower_limit = packet_len_ms_ > 0 ? std::max(target_level_, 4 * target_level_ / 5)
                                    : target_level_;
  *higher_limit = target_level_ + window_20ms;
}

void DelayManager::LastDecoderType(NetEqDecoder decoder_type) {
  if (decoder_type == kDecoderTelephoneEvent ||
      (decoder_type >= kDecoderCNG8kHz && decoder_type <= kDecoderCNG48kHz)) {
    // Speech that follows turns this 1 into -1, while a 0 set from outside is left alone by
    // speech.
    last_pack_cng_or_dtmf_ = 1;
  } else if (last_pack_cng_or_dtmf_ != 0) {
    last_pack_cng_or_dtmf_ = -1;
  }
}

bool DelayManager::SetPacketDurationFloor(int ms) {
  packet_duration_floor_ms_ = ms;
  return true;
}

// A buffer of 50 packets of 20 ms allows up to 750 ms, the same three quarters that
// LimitTargetLevel grants. A maximum of 0 means there is none.
bool DelayManager::MinimumDelayAllowed(int delay_ms) const {
  if (maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) return false;
  if (packet_len_ms_ > 0 && delay_ms > 3 * max_packets_in_buffer_ * packet_len_ms_ / 4)
    return false;
  return true;
}

bool DelayManager::SetMinimumDelay(int delay_ms) {
  if (!MinimumDelayAllowed(delay_ms)) return false;
  minimum_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetExternalMinimumDelay(int delay_ms) {
  if (!MinimumDelayAllowed(delay_ms)) return false;
  external_minimum_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_ ||
      delay_ms < packet_duration_floor_ms_)
    return false;
  maximum_delay_ms_ = delay_ms;
  return true;
}

}  // namespace TavroRTC
