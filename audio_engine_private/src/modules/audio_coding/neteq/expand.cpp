/*
 * Conceals lost audio by extending the newest signal one pitch period per Process call. The first
 * call of a loss analyses the last 32 ms of the first sync channel, which yields three lags, two
 * stored cycles, an all-pole noise model, a voicing target and a mute slope; later calls reuse
 * them. A period blends the voiced cycles with filtered noise, applies the falling gain and adds
 * background noise. Mute factors, voiced weight and filter memories carry over between periods,
 * while the scratch buffers are shared by the channels in turn. Reset makes the next Process call
 * analyse afresh.
 */
#include "modules/audio_coding/neteq/expand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const int kMaxFsMult = 6;
// At the 48 kHz multiple these are 1536 samples of history, a lag limit of 720 and an overlap of
// 30.
const size_t kMaxHistory = 256 * kMaxFsMult;
const size_t kMaxLagLimit = 120 * kMaxFsMult;
const size_t kMaxOverlap = 5 * kMaxFsMult;

}  // namespace

// Gains are Q14, so 16384 makes MuteFactor report full gain until a loss has been processed.
Expand::ChannelParameters::ChannelParameters()
    : mute_factor(16384),
      unvoiced_gain(0),
      unvoiced_gain_shift(0),
      voiced_weight_target(0),
      voiced_weight(0),
      onset(false),
      mute_slope(0) {
  std::memset(unvoiced_filter, 0, sizeof(unvoiced_filter));
  std::memset(unvoiced_filter_state, 0, sizeof(unvoiced_filter_state));
}

// The scratch vectors are sized by kMaxFsMult rather than by fs. They hold data of one channel at
// a time, so nothing in them may be expected to survive into the next pass of a channel loop.
Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
               RandomVector* random_vector, int fs, size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      background_noise_(background_noise),
      fs_hz_(fs),
      num_channels_(num_channels),
      fs_mult_(fs / 8000),
      overlap_length_(5 * static_cast<size_t>(fs / 8000)),
      channel_parameters_(new ChannelParameters[num_channels]),
      random_buffer_(kMaxRandomLength),
      history_(kMaxHistory),
      voiced_storage_(kMaxLagLimit + kMaxOverlap),
      unvoiced_storage_(kUnvoicedLpcOrder + kMaxLagLimit),
      mixed_(kMaxLagLimit),
      noise_storage_(BackgroundNoise::kMaxLpcOrder + kMaxRandomLength),
      scaled_random_(kMaxRandomLength),
      lpc_input_(kUnvoicedLpcOrder + kLpcAnalysisLength * kMaxFsMult) {
  TAVRO_CHECK(fs == 8000 || fs == 16000 || fs == 32000 || fs == 48000)
      << "fs == 8000 || fs == 16000 || fs == 32000 || fs == 48000";
  TAVRO_CHECK_GT(num_channels_, 0u) << "num_channels_ > 0";
  TavroRtcSpl_Init();
  // Capacity for the longest expand vectors, so that analysis does not allocate later.
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].expand_vector0.Extend(kMaxLagLimit + kMaxOverlap);
    channel_parameters_[ch].expand_vector1.Extend(kMaxLagLimit + kMaxOverlap);
    channel_parameters_[ch].expand_vector0.Clear();
    channel_parameters_[ch].expand_vector1.Clear();
  }
}

Expand::~Expand() = default;

// Mute factors, voiced weights and the lag walk are left alone here, because the analysis that
// needs_analysis_ triggers restarts them through StartExpandPeriod. Until then MuteFactor still
// returns the value of the last loss.
void Expand::Reset() {
  needs_analysis_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  next_packet_distance_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].expand_vector0.Clear();
    channel_parameters_[ch].expand_vector1.Clear();
  }
}

// The next Process call steps by 0 and so uses lag index 0, the analysed cycle without blending.
// hold_level_ freezes the mute factor, the voiced weight and the ramp of the noise level until
// StartExpandPeriod clears it, which also happens when the next call has to analyse first.
void Expand::PrepareForNormal() {
  lag_index_ = 0;
  lag_step_ = 0;
  hold_level_ = true;
}

// Index -1 plus a step of 1 also lands on lag 0, and following calls go on to the blended lags.
// The level is held as in PrepareForNormal.
void Expand::PrepareForMerge() {
  lag_index_ = -1;
  lag_step_ = 1;
  hold_level_ = true;
}

int16_t Expand::MuteFactor(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].mute_factor;
}

void Expand::SetMuteFactor(size_t channel, int16_t value) {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  channel_parameters_[channel].mute_factor = value;
}

// Produces one period of current_lag samples per channel, so the output length varies from call to
// call and the caller has to read it from output. The excitation is drawn once, before the channel
// loop, and is common to the channels.
int Expand::Process(AudioMultiVector* output) {
  int16_t* random_vector = random_buffer_.data();
  if (needs_analysis_) {
    AnalyzeSignal(random_vector);
    needs_analysis_ = false;
  } else {
    // No lag exceeds max_lag_, so this much noise covers whichever one StepLagIndex picks. The
    // first period gets its noise from AnalyzeSignal instead.
    const size_t rand_length = static_cast<size_t>(max_lag_);
    TAVRO_CHECK_LE(rand_length, static_cast<size_t>(kMaxRandomLength))
        << "rand_length <= kMaxSampleRate / 8000 * 120 + 30";
    FillRandomVector(2, rand_length, random_vector);
  }

  StepLagIndex();
  const size_t current_lag = expand_lags_[lag_index_];
  // The stored vectors hold max_lag_ + overlap_length_ samples that end at the newest sample, so a
  // shorter lag must start later to end at the same place. With max_lag_ 80, lag 72 and overlap 5,
  // reading starts at 8 and takes 77 of the 85 samples.
  const size_t expansion_vector_position = static_cast<size_t>(max_lag_) - current_lag;
  const size_t temp_length = current_lag + overlap_length_;
  const DspHelper::OverlapWindows windows = DspHelper::Windows(fs_hz_);

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& p = channel_parameters_[channel];
    int16_t* voiced_storage = voiced_storage_.data();
    TAVRO_CHECK_GE(p.expand_vector0.Size(), expansion_vector_position + temp_length);
    TAVRO_CHECK_GE(p.expand_vector1.Size(), expansion_vector_position + temp_length);
    // Voiced part: the analysed cycle, or a blend of it with the cycle one lag earlier.
    const int16_t* vector0 = &p.expand_vector0[expansion_vector_position];
    const int16_t* vector1 = &p.expand_vector1[expansion_vector_position];
    for (size_t i = 0; i < temp_length; ++i) {
      const int a = vector0[i];
      const int b = vector1[i];
      // The weights of the earlier cycle are 0, 1/4 and 1/2 for lag indices 0, 1 and 2, which
      // makes successive periods differ without a sudden change of waveform.
      if (lag_index_ == 0) {
        voiced_storage[i] = static_cast<int16_t>(a);
      } else if (lag_index_ == 1) {
        voiced_storage[i] = static_cast<int16_t>((3 * a + b + 2) >> 2);
      } else {
        voiced_storage[i] = static_cast<int16_t>((a + b + 1) >> 1);
      }
    }
    // The first overlap_length_ samples are the lead-in to the period. They are used only for the
    // seam below, and the period proper starts after them.
    const int16_t* voiced_vector = &voiced_storage[overlap_length_];

    // Smooth the seam with the end of the sync buffer while the voiced part dominates.
    if (p.mute_factor > 819 && p.voiced_weight > 8192) {
      AudioVector& sync_channel = sync_buffer_->Channel(channel);
      // This rewrites samples already held in the sync buffer, so the output must follow directly
      // after them. The lead-in is scaled by the current mute factor to meet the level of the tail
      // it fades into.
      int16_t* sync = &sync_channel[sync_channel.Size() - overlap_length_];
      int16_t mute = windows.mute_start;
      int16_t unmute = windows.unmute_start;
      for (size_t i = 0; i < overlap_length_; ++i) {
        const int32_t scaled = (p.mute_factor * voiced_storage[i]) >> 14;
        // The two Q15 windows add up to 32768 at each step: at 8 kHz 27307 + 5461, then 21846 +
        // 10922. Matching signals therefore pass the seam at unchanged level.
        sync[i] = static_cast<int16_t>((sync[i] * mute + scaled * unmute + 16384) >> 15);
        mute = static_cast<int16_t>(mute + windows.mute_increment);
        unmute = static_cast<int16_t>(unmute + windows.unmute_increment);
      }
    }

    // Unvoiced part: scaled noise through the all-pole model, its memory in front.
    int16_t* unvoiced_array = unvoiced_storage_.data();
    int16_t* unvoiced_vector = &unvoiced_array[kUnvoicedLpcOrder];
    std::memcpy(unvoiced_array, p.unvoiced_filter_state, sizeof(p.unvoiced_filter_state));
    int32_t add_constant = 0;
    // Half of the final divisor, for rounding. A shift of 0 has no half, and 1 << -1 would be
    // undefined.
    if (p.unvoiced_gain_shift > 0) add_constant = 1 << (p.unvoiced_gain_shift - 1);
    TavroRtcSpl_AffineTransformVector(scaled_random_.data(), random_vector, p.unvoiced_gain,
                                      add_constant, p.unvoiced_gain_shift,
                                      static_cast<int>(current_lag));
    TavroRtcSpl_FilterARFastQ12(scaled_random_.data(), unvoiced_vector, p.unvoiced_filter,
                                kUnvoicedLpcOrder + 1, static_cast<int>(current_lag));
    // The output starts kUnvoicedLpcOrder samples into the array, so the array's last
    // kUnvoicedLpcOrder samples begin at current_lag. Keeping them lets the next period's filter
    // continue without a click.
    std::memcpy(p.unvoiced_filter_state, &unvoiced_array[current_lag], sizeof(p.unvoiced_filter_state));

    // Mix voiced into unvoiced, moving the voiced share towards its target.
    int16_t* temp_data = mixed_.data();
    // The bit length of max_lag_ minus 5 slows the fade for long lags. A lag of 80 has seven bits,
    // so the shift is 2 and the weight falls by 64 per sample. Lags of at least 20 keep the shift
    // from going negative.
    const int temp_shift = (31 - TavroRtcSpl_NormW32(max_lag_)) - 5;
    int16_t mix_factor_increment = static_cast<int16_t>(256 >> temp_shift);
    if (hold_level_) mix_factor_increment = 0;
    int fade_length =
        (p.voiced_weight - p.voiced_weight_target) >> (8 - temp_shift);
    // With a step of 64, going from 16384 to 8192 takes 128 samples. A lag of 80 caps that, and
    // the next period carries on from the weight that CrossFadeInto wrote back.
    fade_length = std::max(0, std::min(fade_length, static_cast<int>(current_lag)));
    DspHelper::CrossFadeInto(voiced_vector, unvoiced_vector, static_cast<size_t>(fade_length),
                             &p.voiced_weight, mix_factor_increment, temp_data);
    if (static_cast<size_t>(fade_length) < current_lag) {
      // The shift that gave fade_length drops a remainder, so the weight is set exactly to its
      // target once the fade is done. With a zero step the level is being held and must stay where
      // it is.
      if (mix_factor_increment != 0) p.voiced_weight = p.voiced_weight_target;
      const int w = p.voiced_weight;
      for (size_t i = static_cast<size_t>(fade_length); i < current_lag; ++i) {
        temp_data[i] = static_cast<int16_t>(
            (voiced_vector[i] * w + unvoiced_vector[i] * (16384 - w) + 8192) >> 14);
      }
    }

    // Mute faster as the loss goes on, and faster still when no packet is near.
    if (consecutive_expands_ == 3) {
      p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(1049 / fs_mult_));
    }
    if (consecutive_expands_ == 7) {
      p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(2097 / fs_mult_));
    }
    // 800 * fs_mult_ samples are 100 ms. In the seventh step this branch raises the slope further,
    // from 2097 to 4195 at 8 kHz.
    if (next_packet_distance_ > 800 * fs_mult_ || next_packet_distance_ == -1) {
      if (consecutive_expands_ == 4) {
        p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(2097 / fs_mult_));
      } else if (consecutive_expands_ == 7) {
        p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(4195 / fs_mult_));
      } else if (consecutive_expands_ == 10) {
        p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(8391 / fs_mult_));
      }
    }

    // After an onset the first period is left at its level, and the mute factor stays at 1.0 for
    // it. Muting starts with the second period.
    if (consecutive_expands_ != 0 || !p.onset) {
      // The gain reached so far is applied first. MuteRamp then starts from 1.0, so the two
      // together continue the fall of the previous period.
      for (size_t i = 0; i < current_lag; ++i) {
        temp_data[i] = static_cast<int16_t>((temp_data[i] * p.mute_factor + 8192) >> 14);
      }
      if (!hold_level_) {
        DspHelper::MuteRamp(temp_data, p.mute_slope, current_lag);
        // Q20 times samples, shifted by 6, gives a Q14 drop. Slope 1049 over 80 samples gives
        // (83920 + 8192) >> 6 = 1439, which takes a gain of 16384 to 14945.
        const int16_t drop = static_cast<int16_t>(
            (p.mute_slope * static_cast<int32_t>(current_lag) + 8192) >> 6);
        int32_t gain = std::max(0, 16384 - drop);
        gain = (gain * p.mute_factor + 8192) >> 14;
        // A gain that no longer falls after a few periods is cut to silence.
        if (consecutive_expands_ < 4 || gain < p.mute_factor) {
          p.mute_factor = static_cast<int16_t>(gain);
        } else {
          p.mute_factor = 0;
        }
      }
    }

    // Background noise under the concealment.
    int16_t* noise = &noise_storage_[BackgroundNoise::kMaxLpcOrder];
    GenerateBackgroundNoise(random_vector, channel, p.mute_slope,
                            consecutive_expands_ >= kMaxConsecutiveExpands, current_lag, noise);
    for (size_t i = 0; i < current_lag; ++i) {
      temp_data[i] = static_cast<int16_t>(temp_data[i] + noise[i]);
    }

    // The first channel sizes the output, and the later ones must find that size.
    if (channel == 0) {
      output->AssertSize(current_lag);
    } else {
      TAVRO_CHECK_EQ(output->Size(), current_lag) << "output->Size() == current_lag";
    }
    (*output)[channel].OverwriteAt(temp_data, current_lag, 0);
  }

  // Counted once after the channel loop, so that the thresholds above see the same value for each
  // channel. The cap keeps the count at the level that signals a long loss.
  consecutive_expands_ = std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
  return 0;
}

// Restarts the level state for a new loss: concealment at full gain and fully voiced, background
// noise at zero gain. GenerateBackgroundNoise then raises the noise while the concealment falls.
void Expand::StartExpandPeriod() {
  lag_step_ = 1;
  lag_index_ = -1;
  hold_level_ = false;
  random_vector_->set_step(1);
  consecutive_expands_ = 0;
  next_packet_distance_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].voiced_weight = 16384;
    channel_parameters_[ch].mute_factor = 16384;
    background_noise_->SetMuteFactor(ch, 0);
  }
}

// Correlates the newest signal with its own past at 4 kHz. The last 60 of 124 samples are compared
// with segments that start 10 samples earlier and move back by one per output element, so element
// k belongs to lag 10 + k. The return value is the total right shift of the output.
int Expand::DownsampledCorrelation(const int16_t* input, int input_length, int16_t* output) {
  const int16_t* filter = nullptr;
  int filter_length = 0;
  int factor = 0;
  switch (fs_hz_) {
    case 8000: filter = DspHelper::kDownsample8kHzTbl, filter_length = 3, factor = 2; break;
    case 16000: filter = DspHelper::kDownsample16kHzTbl, filter_length = 5, factor = 4; break;
    case 32000: filter = DspHelper::kDownsample32kHzTbl, filter_length = 7, factor = 8; break;
    default: filter = DspHelper::kDownsample48kHzTbl, filter_length = 7, factor = 12; break;
  }
  const int kDownsampledLength = 124;
  int16_t downsampled[kDownsampledLength];
  const int decimation_input = kDownsampledLength * factor;
  TavroRtcSpl_DownsampleFast(&input[input_length - decimation_input], decimation_input,
                             downsampled, kDownsampledLength, filter, filter_length, factor, 0);
  const int16_t peak = TavroRtcSpl_MaxAbsValueW16(downsampled, kDownsampledLength);
  // Scales the peak to 15 bits; a negative shift moves left. A peak of 1000 gives a shift of -5
  // and becomes 32000, so quiet signals keep their precision.
  const int norm_shift = 16 - TavroRtcSpl_NormW32(peak);
  TavroRtcSpl_VectorBitShiftW16(downsampled, kDownsampledLength, downsampled, norm_shift);

  int32_t correlation[kCorrelationLength];
  TavroRtcSpl_CrossCorrelation(correlation, &downsampled[64], &downsampled[54], 60,
                               kCorrelationLength, 6, -1);
  const int32_t max_correlation = TavroRtcSpl_MaxAbsValueW32(correlation, kCorrelationLength);
  // Brings the largest correlation down to at most 13 bits. Smaller values are not scaled up.
  const int output_shift = std::max(18 - TavroRtcSpl_NormW32(max_correlation), 0);
  TavroRtcSpl_VectorBitShiftW32ToW16(output, kCorrelationLength, correlation, output_shift);
  // The input shift counts twice because both factors of each product were scaled.
  return 2 * norm_shift + 6 + output_shift;
}

// Finds lag candidates by correlation, refines them by distortion and then derives the parameters
// of each channel. The lags are common to the channels, which is what gives them equal output
// lengths in Process.
void Expand::AnalyzeSignal(int16_t* random_vector) {
  const int fs_mult = fs_mult_;
  const int signal_length = 256 * fs_mult;
  const AudioVector& sync0 = sync_buffer_->Channel(0);
  TAVRO_CHECK_GE(sync0.Size(), static_cast<size_t>(signal_length));
  int16_t* h = history_.data();
  std::memcpy(h, &sync0[sync0.Size() - signal_length], sizeof(int16_t) * signal_length);

  // Must come before the channel loop, which sets the new targets and slopes next to the weights
  // and gains restarted here.
  StartExpandPeriod();
  int16_t correlation_vector[kCorrelationLength];
  DownsampledCorrelation(h, signal_length, correlation_vector);

  int best_correlation_index[kNumCorrelationCandidates];
  int16_t best_correlation[kNumCorrelationCandidates];
  DspHelper::FindPeaks(correlation_vector, 51, kNumCorrelationCandidates, fs_mult,
                       best_correlation_index, best_correlation);
  // Element 0 of the correlation is lag 10 at 4 kHz, which is 20 * fs_mult at the full rate.
  for (int i = 0; i < kNumCorrelationCandidates; ++i) best_correlation_index[i] += 20 * fs_mult;

  // Refine each candidate by the least distortion near it.
  int best_distortion_index[kNumCorrelationCandidates];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  for (int i = 0; i < kNumCorrelationCandidates; ++i) {
    // The search covers 0.5 ms to either side, clamped to lags of 2.5 ms up to just under 15 ms.
    // At 8 kHz a candidate of 60 is searched from 56 to 64.
    const int min_index = std::max(20 * fs_mult, best_correlation_index[i] - 4 * fs_mult);
    const int max_index = std::min(120 * fs_mult - 1, best_correlation_index[i] + 4 * fs_mult);
    best_distortion_index[i] = DspHelper::MinDistortionLag(
        &h[signal_length - kDistortionLength * fs_mult], min_index, max_index,
        kDistortionLength * fs_mult, &best_distortion_w32[i]);
  }
  // One shift for the whole set, taken from the largest distortion, brings the values down to 15
  // bits and keeps the ratios comparable.
  int distortion_scale = 0;
  for (int i = 0; i < kNumCorrelationCandidates; ++i) {
    distortion_scale =
        std::max(16 - TavroRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
  }
  int16_t best_distortion[kNumCorrelationCandidates];
  for (int i = 0; i < kNumCorrelationCandidates; ++i) {
    best_distortion[i] = static_cast<int16_t>(best_distortion_w32[i] >> distortion_scale);
  }

  // The candidate with the best correlation-to-distortion ratio.
  int32_t best_ratio = -2147483647 - 1;
  int best_index = 0;
  for (int i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    // Correlation 4000 over distortion 1000 gives 262144, a ratio of 4 in Q16. Zero distortion is
    // a perfect match and wins outright, unless the correlation is zero too, as in silence. Equal
    // ratios keep the earlier candidate.
    if (best_distortion[i] > 0) {
      ratio = ShiftLeftW32(best_correlation[i], 16) / best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = 0x7FFFFFFF;
    }
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }
  const int distortion_lag = best_distortion_index[best_index];
  const int correlation_lag = best_correlation_index[best_index];
  max_lag_ = static_cast<int16_t>(std::max(distortion_lag, correlation_lag));

  // The window spans 7.5 to 15 ms. At 8 kHz a lag of 80 gives 90 samples and a lag of 30 is raised
  // to 60.
  int correlation_length = std::min(distortion_lag + 10, 120 * fs_mult);
  correlation_length = std::max(correlation_length, 60 * fs_mult);
  // Lags 78 and 80 give start 78 and three lags to try.
  const int start_index = std::min(distortion_lag, correlation_lag);
  const int correlation_lags = std::abs(distortion_lag - correlation_lag) + 1;
  TAVRO_CHECK_LE(correlation_lags, 99 * fs_mult + 1) << "correlation_lags <= 99 * fs_mult + 1";

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& p = channel_parameters_[channel];
    // Correlation over the lags between the two candidates.
    const int span = correlation_length + start_index + correlation_lags - 1;
    const int16_t peak = TavroRtcSpl_MaxAbsValueW16(
        &h[signal_length - correlation_length - start_index - correlation_lags], span);
    // Bits of the squared peak plus bits of the length, less the 31 available. A peak of 32767
    // over 90 samples gives 30 + 7 - 31 = 6, and the sum then stays below 2^31. The energies below
    // use the same scale, so it cancels in the coefficient.
    const int correlation_scale =
        std::max(0, (31 - TavroRtcSpl_NormW32(static_cast<int32_t>(peak) * peak)) +
                        (31 - TavroRtcSpl_NormW32(correlation_length)) - 31);
    int32_t correlation_vector2[99 * kMaxFsMult + 1];
    TavroRtcSpl_CrossCorrelation(correlation_vector2, &h[signal_length - correlation_length],
                                 &h[signal_length - correlation_length - start_index],
                                 correlation_length, correlation_lags, correlation_scale, -1);
    const int max_index = TavroRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
    const int best = start_index + max_index;
    int32_t max_correlation = correlation_vector2[max_index];

    const int32_t energy1 = TavroRtcSpl_DotProductWithScale(
        &h[signal_length - correlation_length], &h[signal_length - correlation_length],
        correlation_length, correlation_scale);
    const int32_t energy2 = TavroRtcSpl_DotProductWithScale(
        &h[signal_length - correlation_length - best],
        &h[signal_length - correlation_length - best], correlation_length, correlation_scale);
    int16_t corr_coefficient = 0;
    // Normalized correlation in Q14, the correlation over the root of the energy product. If
    // either segment has no energy the coefficient stays 0 and the period is treated as unvoiced.
    if (energy1 > 0 && energy2 > 0) {
      int s1 = std::max(16 - TavroRtcSpl_NormW32(energy1), 0);
      const int s2 = std::max(16 - TavroRtcSpl_NormW32(energy2), 0);
      // An even total lets the square root halve the scale exactly. Shifts of 3 and 2 become 4 and
      // 2, the root is then scaled down by 3 bits, and the correlation is shifted left by 14 - 3 =
      // 11 to give a Q14 quotient.
      if ((s1 + s2) & 1) s1 += 1;
      const int32_t product = static_cast<int16_t>(energy1 >> s1) *
                              static_cast<int16_t>(energy2 >> s2);
      const int16_t sqrt_energy = static_cast<int16_t>(TavroRtcSpl_SqrtFloor(product));
      max_correlation = ShiftW32(max_correlation, 14 - (s1 + s2) / 2);
      corr_coefficient = static_cast<int16_t>(
          std::min<int32_t>(16384, TavroRtcSpl_DivW32W16(max_correlation, sqrt_energy)));
    }

    // The last cycle and the one a lag earlier, energy-matched.
    const int expansion_length = max_lag_ + static_cast<int>(overlap_length_);
    const int16_t* vector1 = &h[signal_length - expansion_length];
    const int16_t* vector2 = vector1 - distortion_lag;
    const int32_t e1 =
        TavroRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
    const int32_t e2 =
        TavroRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;  // Q13
    p.expand_vector0.Clear();
    p.expand_vector0.PushBack(vector1, static_cast<size_t>(expansion_length));
    p.expand_vector1.Clear();
    // Energies more than a factor of four apart are not matched: the last cycle serves as both
    // vectors. The ratio is then fixed at 2.0 for a rising level and 0.5 for a falling one in Q13,
    // with a silent earlier cycle also taking 0.5.
    if (e2 <= e1 / 4 || e1 <= e2 / 4) {
      amplitude_ratio = (e2 <= e1 / 4 && e2 != 0) ? 16384 : 4096;
      p.expand_vector1.PushBack(vector1, static_cast<size_t>(expansion_length));
    } else {
      const int s2 = std::max(16 - TavroRtcSpl_NormW32(e2), 0);
      // The offset of 13 makes the energy quotient Q13. Shifting it by another 13 gives Q26, whose
      // root is Q13 again: an energy ratio of 2 yields 16384 and then 11585, which is 1.414.
      const int s1 = s2 - 13;
      const int32_t ratio = TavroRtcSpl_DivW32W16(ShiftW32(e1, -s1),
                                                  static_cast<int16_t>(e2 >> s2));
      amplitude_ratio = static_cast<int16_t>(TavroRtcSpl_SqrtFloor(ShiftLeftW32(ratio, 13)));
      // Borrowed as scratch. Process fills this buffer with the voiced part only after the
      // analysis has finished.
      int16_t* scaled = voiced_storage_.data();  // max_lag + overlap samples
      for (int i = 0; i < expansion_length; ++i) {
        scaled[i] = static_cast<int16_t>((vector2[i] * amplitude_ratio + 4096) >> 13);
      }
      p.expand_vector1.PushBack(scaled, static_cast<size_t>(expansion_length));
    }

    // Index 0 is the distortion lag, and the others lie near the middle, the last leaning towards
    // the correlation lag. Lags 78 and 81 give 78, 79 and 80. None may exceed max_lag_, or the
    // unsigned start position in Process would wrap.
    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = static_cast<size_t>(distortion_lag);
    } else {
      expand_lags_[0] = static_cast<size_t>(distortion_lag);
      expand_lags_[1] = static_cast<size_t>((distortion_lag + correlation_lag) / 2);
      if (distortion_lag > correlation_lag) {
        expand_lags_[2] = static_cast<size_t>((distortion_lag + correlation_lag - 1) / 2);
      } else {
        expand_lags_[2] = static_cast<size_t>((distortion_lag + correlation_lag + 1) / 2);
      }
    }

    // All-pole model of the unvoiced part from the last 160 * fs_mult samples.
    const int lpc_length = kLpcAnalysisLength * fs_mult;
    int16_t* lpc_buffer = lpc_input_.data();
    // The correlation below reads up to kUnvoicedLpcOrder samples before the segment. Zeros there
    // keep older audio out of the model.
    std::memset(lpc_buffer, 0, kUnvoicedLpcOrder * sizeof(int16_t));
    std::memcpy(&lpc_buffer[kUnvoicedLpcOrder], &h[signal_length - lpc_length],
                lpc_length * sizeof(int16_t));
    const int16_t lpc_peak =
        TavroRtcSpl_MaxAbsValueW16(&lpc_buffer[kUnvoicedLpcOrder], lpc_length);
    // Quiet blocks are shifted less to keep precision: a peak of 30000 gives 7, 5000 gives 3 and
    // 1000 gives 0.
    const int lpc_scale =
        lpc_peak == 0
            ? 7
            : std::max(2 * std::min(16 - TavroRtcSpl_NormW32(lpc_peak), 0) + 7, 0);
    int32_t auto_correlation[kUnvoicedLpcOrder + 1];
    TavroRtcSpl_CrossCorrelation(auto_correlation, &lpc_buffer[kUnvoicedLpcOrder],
                                 &lpc_buffer[kUnvoicedLpcOrder], lpc_length,
                                 kUnvoicedLpcOrder + 1, lpc_scale, -1);
    // With no energy the channel keeps its previous filter. If the recursion reports anything but
    // a stable result, the filter becomes 1.0 in Q12 with no feedback, so the noise passes
    // uncoloured.
    if (auto_correlation[0] > 0) {
      int16_t reflection[kUnvoicedLpcOrder];
      if (TavroRtcSpl_LevinsonDurbin(auto_correlation, p.unvoiced_filter, reflection,
                                     kUnvoicedLpcOrder) != 1) {
        p.unvoiced_filter[0] = 4096;
        std::memset(&p.unvoiced_filter[1], 0, kUnvoicedLpcOrder * sizeof(int16_t));
      }
    }

    // Drawn once, as the channels share it. The length covers the distortion lag, which is the lag
    // of the first period, plus 30 samples.
    if (channel == 0) {
      // Noise excitation for the first period.
      const size_t noise_length = distortion_lag < 40
                                      ? static_cast<size_t>(2 * distortion_lag + 30)
                                      : static_cast<size_t>(distortion_lag + 30);
      if (noise_length <= RandomVector::kRandomTableSize) {
        std::memcpy(random_vector, RandomVector::kRandomTable, noise_length * sizeof(int16_t));
      } else {
        TAVRO_CHECK_LE(noise_length, static_cast<size_t>(kMaxRandomLength))
            << "noise_length <= kMaxSampleRate / 8000 * 120 + 30";
        std::memcpy(random_vector, RandomVector::kRandomTable,
                    RandomVector::kRandomTableSize * sizeof(int16_t));
        random_vector_->AdvanceStep(2);
        random_vector_->Fill(noise_length - RandomVector::kRandomTableSize,
                             &random_vector[RandomVector::kRandomTableSize]);
      }
    }

    // Gain of the unvoiced part from the model's residual over the last 128 samples.
    std::memcpy(p.unvoiced_filter_state, &h[signal_length - kUnvoicedLpcOrder],
                sizeof(p.unvoiced_filter_state));
    const int kResidualLength = 128;
    int16_t residual[kResidualLength];
    TavroRtcSpl_FilterMAFastQ12(&h[signal_length - kResidualLength], residual, p.unvoiced_filter,
                                kUnvoicedLpcOrder + 1, kResidualLength);
    // Without the prescale, a peak of 4000 gives at most 4000 * 4000 * 128 = 2048000000, which
    // still fits int32.
    const int prescale =
        TavroRtcSpl_MaxAbsValueW16(residual, kResidualLength) > 4000 ? 4 : 0;
    int32_t unvoiced_energy =
        TavroRtcSpl_DotProductWithScale(residual, residual, kResidualLength, prescale);
    int unvoiced_shift = TavroRtcSpl_NormW32(unvoiced_energy) - 3;
    if ((unvoiced_shift & 1) == 0) unvoiced_shift += 1;  // odd, so the root keeps its scale
    unvoiced_energy = ShiftW32(unvoiced_energy, unvoiced_shift);
    p.unvoiced_gain = static_cast<int16_t>(TavroRtcSpl_SqrtFloor(unvoiced_energy));
    // The 7 divides by the 128 samples, and 13 treats the noise as Q13. A residual of RMS 100 has
    // energy 1280000, shift 7, gain 12800 and gain shift 20, so noise at 8192 comes out at 8192 *
    // 12800 >> 20 = 100.
    p.unvoiced_gain_shift = static_cast<int16_t>(13 + (unvoiced_shift + 7 - prescale) / 2);

    // Share of the voiced part from the correlation coefficient (a cubic fit).
    if (corr_coefficient < 7876) {
      p.voiced_weight_target = 0;
    } else {
      const int32_t x1 = corr_coefficient;
      const int32_t x2 = (x1 * x1) >> 14;
      const int32_t x3 = (x1 * x2) >> 14;
      int32_t mix = (19931 * x1 - 16422 * x2 + 5776 * x3 - 5179 * 16384) / 4096;
      mix = std::min<int32_t>(std::max<int32_t>(mix, 0), 16384);
      p.voiced_weight_target = static_cast<int16_t>(mix);
    }

    // Mute slope from the amplitude ratio of the last two cycles.
    if (amplitude_ratio > 12288) {
      const int32_t t = TavroRtcSpl_DivW32W16(
          ShiftLeftW32(amplitude_ratio - 8192, 12),
          static_cast<int16_t>((distortion_lag * amplitude_ratio) >> 8));
      p.mute_slope = static_cast<int16_t>(amplitude_ratio > 14746 ? (t + 1) / 2 : (t + 4) / 8);
      p.onset = true;
    } else {
      // Continues the decay at the rate just seen: ratio 4096 and lag 80 give 6553 per sample in
      // Q20, which halves the gain over one lag.
      p.mute_slope = static_cast<int16_t>(TavroRtcSpl_DivW32W16(
          ShiftLeftW32(8192 - amplitude_ratio, 7), static_cast<int16_t>(distortion_lag)));
      // Up to a voiced share of 0.8 the slope is at least about 0.005 per sample at 8 kHz.
      // Strongly voiced signals that hold their level start without a slope. Either way, the
      // negative slope computed for a ratio above 1.0 is replaced.
      if (p.voiced_weight_target <= 13107) {
        p.mute_slope = std::max<int16_t>(p.mute_slope, static_cast<int16_t>(5243 / fs_mult));
      } else if (amplitude_ratio > 8028) {
        p.mute_slope = 0;
      }
      p.onset = false;
    }
  }
}

// Walks up and down the lag table, turning at each end: 0, 1, 2, 1, 0 and so on. The direction is
// set after the step, so it already applies to the next call.
void Expand::StepLagIndex() {
  lag_index_ += lag_step_;
  if (lag_index_ <= 0) {
    lag_step_ = 1;
  } else if (lag_index_ >= kNumLags - 1) {
    lag_step_ = -1;
  }
}

// Requests longer than the random table are split, so that no single Fill asks for more than a
// table's length. The step is advanced before each piece.
void Expand::FillRandomVector(int increment, size_t length, int16_t* random_vector) {
  size_t filled = 0;
  while (filled < length) {
    const size_t chunk = std::min(length - filled, RandomVector::kRandomTableSize);
    random_vector_->AdvanceStep(increment);
    random_vector_->Fill(chunk, &random_vector[filled]);
    filled += chunk;
  }
}

// Writes noise at the background level to buffer, which needs kMaxLpcOrder writable samples in
// front of it. mute_slope is the slope by which the concealment falls, used here to bring the
// noise up.
void Expand::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel,
                                     int16_t mute_slope, bool too_many_expands,
                                     size_t num_noise_samples, int16_t* buffer) {
  const size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  TAVRO_CHECK_LE(num_noise_samples, static_cast<size_t>(kMaxSampleRate / 8000 * 125))
      << "static_cast<size_t>(kMaxSampleRate / 8000 * 125) >= num_noise_samples";
  int16_t* noise_samples = buffer;
  if (!background_noise_->initialized()) {
    // Silence, but its level still follows the period below: an estimate that comes later in
    // the period starts where the ramp got to.
    std::memset(noise_samples, 0, num_noise_samples * sizeof(int16_t));
  } else {
    // The filter's memory sits in the kNoiseLpcOrder samples before buffer.
    std::memcpy(noise_samples - kNoiseLpcOrder, background_noise_->FilterState(channel),
                kNoiseLpcOrder * sizeof(int16_t));
    const int scale_shift = background_noise_->ScaleShift(channel);
    const int32_t dc_offset = scale_shift > 1 ? (1 << (scale_shift - 1)) : 0;
    TavroRtcSpl_AffineTransformVector(scaled_random_.data(), random_vector,
                                      background_noise_->Scale(channel), dc_offset, scale_shift,
                                      static_cast<int>(num_noise_samples));
    TavroRtcSpl_FilterARFastQ12(scaled_random_.data(), noise_samples,
                                background_noise_->Filter(channel),
                                static_cast<int>(kNoiseLpcOrder + 1),
                                static_cast<int>(num_noise_samples));
    // The last output samples become the filter memory, so the noise runs on smoothly into the
    // next period.
    background_noise_->SetFilterState(channel,
                                      &noise_samples[num_noise_samples - kNoiseLpcOrder],
                                      kNoiseLpcOrder);
  }

  int16_t mute = background_noise_->MuteFactor(channel);
  const int mode = background_noise_->mode();
  if (mode == BackgroundNoise::kBgnFade && too_many_expands && mute > 0) {
    // Long loss in fade mode: the noise itself fades out at a fixed per-rate slope.
    int16_t slope;
    // In Q20 these take the noise from full gain to silence in about 4 seconds: at 8 kHz 1048576 /
    // 32 = 32768 samples.
    switch (fs_hz_) {
      case 8000: slope = -32; break;
      case 16000: slope = -16; break;
      case 32000: slope = -8; break;
      default: slope = -5; break;
    }
    DspHelper::UnmuteRamp(noise_samples, num_noise_samples, &mute, slope, noise_samples);
  } else if (mute < 16384) {
    // The gain stays fixed while the level is held, when noise is off, or when fade mode has
    // already reached zero. At full gain neither branch runs and the noise passes unscaled.
    if (hold_level_ || mode == BackgroundNoise::kBgnOff ||
        (mode == BackgroundNoise::kBgnFade && too_many_expands)) {
      for (size_t i = 0; i < num_noise_samples; ++i) {
        noise_samples[i] = static_cast<int16_t>((noise_samples[i] * mute + 8192) >> 14);
      }
    } else {
      DspHelper::UnmuteRamp(noise_samples, num_noise_samples, &mute, mute_slope, noise_samples);
    }
  }
  // Stored so that the next period resumes from the gain reached here.
  background_noise_->SetMuteFactor(channel, mute);
}

Expand* ExpandFactory::Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                              RandomVector* random_vector, int fs, size_t num_channels) const {
  // The caller owns the returned object; the three pointers passed in are kept in it and must
  // outlive its use.
  return new Expand(background_noise, sync_buffer, random_vector, fs, num_channels);
}

}  // namespace TavroRTC
