/*
 * Process first has GetExpandedSignal collect the unplayed samples of the sync buffer and extend
 * them with repeated concealment. SignalScaling then gives each channel a starting gain, while
 * DecimateInputs and CorrelateAndPeakSearch run for channel 0 alone and set one join offset for
 * all channels. The result is built in decoded_output_: concealment up to the offset, a
 * cross-fade, then the new audio rising to full level. Gains are Q14, so 16384 means 1.0. The
 * calls also change the shared Expand and SyncBuffer objects, so their order matters.
 */
#include "modules/audio_coding/neteq/merge.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(fs_hz / 100),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_(num_channels),
      expanded_period_(new AudioMultiVector(num_channels)),
      input_vector_(new AudioMultiVector(num_channels)),
      expanded_channel_(kMaxOldLength + 202 * 6),
      decoded_output_(kWorkLength) {
  // These rates make fs_mult_ 1, 2, 4 or 6, and the fixed buffer sizes rely on 6 being the
  // largest.
  TAVRO_CHECK(fs_hz_ == 8000 || fs_hz_ == 16000 || fs_hz_ == 32000 || fs_hz_ == 48000)
      << "fs_hz_ == 8000 || fs_hz_ == 16000 || fs_hz_ == 32000 || fs_hz_ == 48000";
  TAVRO_CHECK_LE(fs_hz_, kMaxSampleRate);
  TAVRO_CHECK_GT(num_channels_, 0u);
  TavroRtcSpl_Init();
  // Room for the longest history, concealment period and decoded frame (120 ms at 48 kHz), so
  // that merging never allocates.
  expanded_.AssertSize(kMaxOldLength + 120 * 6);
  expanded_.Clear();
  expanded_period_->AssertSize(120 * 6);
  expanded_period_->Clear();
  input_vector_->AssertSize(5760);
  input_vector_->Clear();
  std::memset(expanded_downsampled_, 0, sizeof(expanded_downsampled_));
  std::memset(input_downsampled_, 0, sizeof(input_downsampled_));
}

Merge::~Merge() = default;

// Counts the samples of 10 ms over all channels: 960 for 48 kHz stereo.
int Merge::FutureSamplesNeeded() { return fs_hz_ / 100 * static_cast<int>(num_channels_); }

int Merge::Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                   AudioMultiVector* output) {
  int old_length = 0;
  int expand_period = 0;
  // Must come first: it may move the sync buffer's read position, and it runs Expand once more
  // before the loop reads Expand's mute factors.
  const int expanded_length = GetExpandedSignal(&old_length, &expand_period);

  input_vector_->Clear();
  input_vector_->PushBackInterleaved(input, input_length);
  const size_t input_length_per_channel = input_vector_->Size();
  TAVRO_CHECK_EQ(input_length_per_channel, input_length / num_channels_)
      << "input_length_per_channel == input_length / num_channels_";
  const int len = static_cast<int>(input_length_per_channel);

  int best_correlation_index = 0;
  size_t output_length = 0;
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    int16_t* input_channel = &(*input_vector_)[channel][0];
    // The whole borrowed history: with a long future it reaches beyond the analysed span.
    const int expanded_size = static_cast<int>(expanded_.Size());
    int16_t* expanded_channel = expanded_channel_.data();
    std::memcpy(expanded_channel, &expanded_[channel][0], sizeof(int16_t) * expanded_size);

    int16_t expanded_max = 0;
    int16_t input_max = 0;
    const int16_t new_mute_factor =
        SignalScaling(input_channel, len, expanded_channel, &expanded_max, &input_max);
    int16_t* external_mute_factor = &external_mute_factor_array[channel];
    *external_mute_factor =
        static_cast<int16_t>((*external_mute_factor * expand_->MuteFactor(channel)) >> 14);
    // The starting gain is the larger of the running mute factor and the energy match, at most
    // 1.0. If the caller's 16384 meets an Expand factor of 8192, the product is 8192; a match of
    // 12000 then replaces it.
    if (new_mute_factor > *external_mute_factor) {
      *external_mute_factor = std::min<int16_t>(new_mute_factor, 16384);
    }

    // One offset serves all channels, which keeps them aligned and gives them the equal output
    // length checked below.
    if (channel == 0) {
      DecimateInputs(input_channel, len, expanded_channel, expanded_length);
      best_correlation_index = CorrelateAndPeakSearch(expanded_max, input_max, old_length, len);
    }

    // An offset past the analysed span (long future, no search window left) joins at the end
    // of the borrowed history instead of reading past it.
    const int available =
        best_correlation_index > expanded_length ? expanded_size : expanded_length;
    // The fade takes 7.5 ms unless the concealment after the offset or the new audio is shorter.
    // At 8 kHz with 202 samples and an offset of 150, it is 52 instead of 60.
    const int interpolation_length = std::max(
        0, std::min(std::min(60 * fs_mult_, available - best_correlation_index), len));
    TAVRO_CHECK_LE(best_correlation_index, expanded_size);
    TAVRO_CHECK_LE(best_correlation_index + len, kWorkLength);

    int16_t* decoded_output = decoded_output_.data();
    // The samples under the fade are ramped in place, because the cross-fade below reads them from
    // input_channel. The rest continues from the gain reached there, and the final gain goes back
    // to the caller.
    if (*external_mute_factor < 16384) {
      // Ramp the new audio up from the concealment's level.
      const int increment = 4194 / fs_mult_;
      *external_mute_factor = static_cast<int16_t>(DspHelper::RampSignal(
          input_channel, static_cast<size_t>(interpolation_length), *external_mute_factor,
          increment));
      DspHelper::UnmuteRamp(&input_channel[interpolation_length],
                            static_cast<size_t>(len - interpolation_length), external_mute_factor,
                            static_cast<int16_t>(increment),
                            &decoded_output[best_correlation_index + interpolation_length]);
    } else {
      std::memcpy(&decoded_output[best_correlation_index + interpolation_length],
                  &input_channel[interpolation_length],
                  sizeof(int16_t) * static_cast<size_t>(len - interpolation_length));
    }

    // Concealment up to the offset, then the cross-fade into the new audio.
    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));
    // A fade of 60 samples has a step of 16384 / 61 = 268 and starts at 16116; 60 steps take
    // 16080, so the weight does not fall below zero. The added 1 also keeps the division defined
    // for a fade of length 0.
    int16_t mute_factor = static_cast<int16_t>(16384 - increment);
    std::memmove(decoded_output, expanded_channel,
                 sizeof(int16_t) * static_cast<size_t>(best_correlation_index));
    DspHelper::CrossFadeInto(&expanded_channel[best_correlation_index], input_channel,
                             static_cast<size_t>(interpolation_length), &mute_factor, increment,
                             &decoded_output[best_correlation_index]);

    output_length = static_cast<size_t>(best_correlation_index + len);
    if (channel == 0) {
      TAVRO_CHECK(output->Empty()) << "output->Empty()";
      output->AssertSize(output_length);
    } else {
      TAVRO_CHECK_EQ(output->Size(), output_length) << "output->Size() == output_length";
    }
    (*output)[channel].OverwriteAt(decoded_output, output_length, 0);
  }

  // The first old_length samples replace what the sync buffer had not played yet.
  sync_buffer_->ReplaceAtIndex(*output, static_cast<size_t>(old_length),
                               sync_buffer_->next_index());
  // The search start guarantees offset + len >= old_length, so the output covers the part written
  // back and the returned count is not negative. The write-back has to precede this removal.
  output->PopFront(static_cast<size_t>(old_length));
  return static_cast<int>(output_length) - old_length;
}

int Merge::GetExpandedSignal(int* old_length, int* expand_period) {
  *old_length = static_cast<int>(sync_buffer_->FutureLength());
  const int overlap = static_cast<int>(expand_->overlap_length());
  // With too little unplayed audio the read position goes back to overlap samples before the end,
  // so Expand's overlap region exists.
  if (*old_length < overlap) {
    Trace::Add(kTraceWarning, kTraceVoice, 0,
               "%s buffer size(%d) future len(%d) expand overlap len(%d)", "GetExpandedSignal",
               static_cast<int>(sync_buffer_->Size()), *old_length, overlap);
    sync_buffer_->AssertSize(static_cast<size_t>(overlap));
    sync_buffer_->set_next_index(sync_buffer_->Size() - static_cast<size_t>(overlap));
    *old_length = static_cast<int>(sync_buffer_->FutureLength());
  }
  TAVRO_CHECK_GE(*old_length, overlap)
      << "*old_length >= static_cast<int>(expand_->overlap_length())";
  expand_->PrepareForMerge();

  // A future of 1500 samples gets 240 zeros and counts as 1260 from here on, which the size check
  // below confirms. That bound is what the history buffers are sized for.
  if (*old_length >= kMaxOldLength) {
    // Keep at most kMaxOldLength samples of history: pad with zeros in front of the rest.
    sync_buffer_->InsertZerosAtIndex(static_cast<size_t>(*old_length - kMaxOldLength),
                                     sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }

  expanded_period_->Clear();
  expand_->Process(expanded_period_.get());
  *expand_period = static_cast<int>(expanded_period_->Size());

  expanded_.Clear();
  expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
  TAVRO_CHECK_EQ(expanded_.Size(), static_cast<size_t>(*old_length));
  // An empty period would keep the fill loop below from ending.
  TAVRO_CHECK_GT(*expand_period, 0);

  // This is what 100 samples at 4 kHz need once the filter's lead-in is skipped: (202 - 2) / 2 =
  // 100 at 8 kHz, and (1212 - 6) / 12 = 100 at 48 kHz.
  const size_t required_length = static_cast<size_t>(202 * fs_mult_);
  if (expanded_.Size() < required_length) {
    while (expanded_.Size() < required_length) expanded_.PushBack(*expanded_period_);
    expanded_.PopBack(expanded_.Size() - required_length);
  }
  return static_cast<int>(required_length);
}

int16_t Merge::SignalScaling(const int16_t* input, int input_length,
                             const int16_t* expanded_signal, int16_t* expanded_max,
                             int16_t* input_max) const {
  const int n = std::min(64 * fs_mult_, input_length);
  *expanded_max = TavroRtcSpl_MaxAbsValueW16(expanded_signal, n);
  *input_max = TavroRtcSpl_MaxAbsValueW16(input, n);
  // The base is log2 of the 64 * fs_mult_ summed terms, rounded down: 6, 7, 8 and 8 for the four
  // rates. A peak of 8192 at 8 kHz squares to 2^26, which has 4 spare bits, so a shift of 2 keeps
  // 64 terms within 2^30.
  const int base = 6 + (30 - TavroRtcSpl_NormW32(fs_mult_));
  const int expanded_shift = std::max(
      base - TavroRtcSpl_NormW32(static_cast<int32_t>(*expanded_max) * *expanded_max), 0);
  const int input_shift =
      std::max(base - TavroRtcSpl_NormW32(static_cast<int32_t>(*input_max) * *input_max), 0);
  int32_t energy_expanded =
      DotProductWithScaleSat(expanded_signal, expanded_signal, n, expanded_shift);
  int32_t energy_input = DotProductWithScaleSat(input, input, n, input_shift);

  // Bring both energies to the same scale.
  if (input_shift > expanded_shift) {
    energy_expanded >>= (input_shift - expanded_shift);
  } else {
    energy_input >>= (expanded_shift - input_shift);
  }

  if (energy_input <= energy_expanded) return 16384;  // not louder: no scaling
  // The input energy is brought to 14 bits and the other to 14 bits more, which makes the quotient
  // Q14. For energies 2^20 and 2^18, t is -7: 2^25 / 2^13 = 4096, or 0.25, and the root of 4096 <<
  // 14 is 8192, a gain of 0.5.
  const int t = TavroRtcSpl_NormW32(energy_input) - 17;
  energy_input = ShiftW32(energy_input, t);
  energy_expanded = ShiftW32(energy_expanded, t + 14);
  if (energy_input == 0) {
    Trace::Add(kTraceWarning, kTraceVoice, 0, "%s in merger energy input is 0, energy_exp %d",
               "SignalScaling", static_cast<int>(energy_expanded));
    return energy_expanded != 0 ? 16384 : 0;
  }
  const int32_t ratio = energy_expanded / energy_input;  // Q14
  return static_cast<int16_t>(TavroRtcSpl_SqrtFloor(ShiftLeftW32(ratio, 14)));
}

void Merge::DecimateInputs(const int16_t* input, int input_length,
                           const int16_t* expanded_signal, int expanded_length) {
  const int16_t* filter = nullptr;
  int filter_length = 0;
  switch (fs_hz_) {
    case 8000: filter = DspHelper::kDownsample8kHzTbl, filter_length = 3; break;
    case 16000: filter = DspHelper::kDownsample16kHzTbl, filter_length = 5; break;
    case 32000: filter = DspHelper::kDownsample32kHzTbl, filter_length = 7; break;
    default: filter = DspHelper::kDownsample48kHzTbl, filter_length = 7; break;
  }
  const int factor = fs_hz_ / 4000;
  // Output starts this far into the signal, so the filter finds real samples behind its first
  // position.
  const int skip = filter_length - 1;
  TavroRtcSpl_DownsampleFast(&expanded_signal[skip], expanded_length - skip,
                             expanded_downsampled_, kExpandDownsampLength, filter, filter_length,
                             factor, 0);
  if (input_length <= fs_hz_ / 100) {
    // Short input: what it yields, then zeros.
    const int16_t downsampled_length = static_cast<int16_t>((input_length - skip) / factor);
    // An exact 10 ms input yields 39 of the 40 samples at any of the four rates. An input shorter
    // than the filter yields none. Zeroing the remainder keeps samples of an earlier call out of
    // the correlation.
    const int produced = std::max<int>(0, std::min<int>(downsampled_length, kInputDownsampLength));
    if (produced > 0) {
      TavroRtcSpl_DownsampleFast(&input[skip], input_length - skip, input_downsampled_, produced,
                                 filter, filter_length, factor, 0);
    }
    std::memset(&input_downsampled_[produced], 0,
                sizeof(int16_t) * static_cast<size_t>(kInputDownsampLength - produced));
  } else {
    TavroRtcSpl_DownsampleFast(&input[skip], input_length - skip, input_downsampled_,
                               kInputDownsampLength, filter, filter_length, factor, 0);
  }
}

int Merge::CorrelateAndPeakSearch(int16_t expanded_max, int16_t input_max, int start_position,
                                  int input_length) {
  // At most 60 lags over 40 input samples stay within the 100 decimated concealment samples.
  const int max_corr_length = kMaxCorrelationLength;
  const int stop_position_downsamp =
      std::min(max_corr_length, expand_->max_lag() / (fs_mult_ * 2) + 1);
  // Forty products of 26843546 add up to about 2^30; peaks whose product is larger are shifted
  // down by 3 bits.
  const int correlation_shift =
      (static_cast<int32_t>(expanded_max) * input_max > 26843546) ? 3 : 0;

  int32_t correlation[kMaxCorrelationLength];
  TavroRtcSpl_CrossCorrelation(correlation, input_downsampled_, expanded_downsampled_,
                               kInputDownsampLength, stop_position_downsamp, correlation_shift,
                               1);

  // Normalised into a zero-padded buffer so that peak refinement may read past both ends.
  const int pad_length = static_cast<int>(expand_->overlap_length()) - 1;
  const int correlation_buffer_length = 2 * pad_length + kMaxCorrelationLength;
  // One more zero: a single-peak search reads the element after its range.
  int16_t correlation16[2 * 29 + kMaxCorrelationLength + 1] = {0};
  int16_t* correlation_ptr = &correlation16[pad_length];
  const int32_t max_correlation =
      TavroRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
  // Leaves the largest value below 2^14, so the results fit 16 bits.
  const int norm_shift = std::max(0, 17 - TavroRtcSpl_NormW32(max_correlation));
  TavroRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation,
                                     norm_shift);

  // The 10 ms call plus the overlap must never run dry.
  int start_index = timestamps_per_call_ + static_cast<int>(expand_->overlap_length());
  // The joined signal must also reach the end of the unplayed history. With 100 old samples, 80
  // new ones and an overlap of 5 at 8 kHz: max(100, 85) - 80 = 20, which is lag 10 at 4 kHz.
  start_index = std::max(start_position, start_index);
  start_index = std::max(start_index - input_length, 0);
  const int start_index_downsamp = start_index / (fs_mult_ * 2);
  const int modified_stop_pos =
      std::min(stop_position_downsamp,
               kMaxCorrelationLength + pad_length - start_index_downsamp);
  TAVRO_CHECK(modified_stop_pos <= 0 ||
              pad_length + start_index_downsamp + modified_stop_pos <= correlation_buffer_length);
  int best_correlation_index = 0;
  int16_t best_correlation = 0;
  // With a long future the earliest allowed start can lie past the correlation window; the
  // new audio then joins right there.
  if (modified_stop_pos > 0) {
    DspHelper::FindPeaks(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1, fs_mult_,
                         &best_correlation_index, &best_correlation);
  }
  // The peak position counts from the start of the search, so the start is added back in full-rate
  // samples.
  return best_correlation_index + start_index;
}

}  // namespace TavroRTC
