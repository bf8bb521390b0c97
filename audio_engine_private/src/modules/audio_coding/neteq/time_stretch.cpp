/*
 * Analyses a block for time stretching and leaves the edit to a subclass. Process takes the first
 * channel, downsamples it, picks the strongest lag of its autocorrelation as the pitch period and
 * compares the two periods that meet 15 ms into the block. IsActiveSpeech then decides whether the
 * measured correlation or the subclass's passive parameters go to CheckCriteriaAndStretch. Each
 * analysis step reads members written by the one before, starting with max_input_value_, so their
 * order matters and an instance serves one block at a time.
 */
#include "modules/audio_coding/neteq/time_stretch.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// Master-channel copies up to 120 ms at 48 kHz are kept without allocating.
const size_t kMaxMasterSamples = 5760;

}  // namespace

TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels,
                         const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise),
      temp_vector_(num_channels > 0 ? num_channels : 1) {
  TAVRO_CHECK(sample_rate_hz_ == 8000 || sample_rate_hz_ == 16000 || sample_rate_hz_ == 32000 ||
              sample_rate_hz_ == 48000)
      << "sample_rate_hz_ == 8000 || sample_rate_hz_ == 16000 || sample_rate_hz_ == 32000 || "
         "sample_rate_hz_ == 48000";
  TAVRO_CHECK_GT(num_channels_, 0u) << "num_channels_ > 0";
  TavroRtcSpl_Init();
  std::memset(downsampled_input_, 0, sizeof(downsampled_input_));
  std::memset(auto_correlation_, 0, sizeof(auto_correlation_));
  master_signal_.reserve(kMaxMasterSamples);
  // Capacity for the longest period, so that edits do not allocate.
  temp_vector_.AssertSize(120 * 6);
  temp_vector_.Clear();
}

TimeStretch::~TimeStretch() = default;

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len,
                                              AudioMultiVector* output,
                                              size_t* length_change_samples) {
  // The compared periods lie on either side of this point. At 16 kHz it is sample 240, and a
  // period of 160 compares samples 80 to 239 with 240 to 399. Periods up to 15 ms thus need a
  // block of 30 ms per channel.
  const int fs_mult_120 = fs_mult_ * 120;  // 15 ms
  const int16_t* signal = input;
  size_t signal_len = input_len;
  if (num_channels_ > 1) {
    signal_len = input_len / num_channels_;
    master_signal_.resize(signal_len);
    for (size_t i = 0; i < signal_len; ++i) {
      master_signal_[i] = input[i * num_channels_ + master_channel_];
    }
    signal = master_signal_.data();
  }

  max_input_value_ = TavroRtcSpl_MaxAbsValueW16(signal, static_cast<int>(signal_len));
  DspHelper::DownsampleTo4kHz(signal, static_cast<int>(signal_len),
                              static_cast<int>(kDownsampledLength), sample_rate_hz_, true,
                              downsampled_input_);
  AutoCorrelation();

  int peak_index_int = 0;
  int16_t peak_value = 0;
  DspHelper::FindPeaks(auto_correlation_, static_cast<int>(kCorrelationLength), 1, fs_mult_,
                       &peak_index_int, &peak_value);
  // The correlation starts at lag 10 (4 kHz): 20 * fs_mult samples.
  size_t peak_index = static_cast<size_t>(peak_index_int + 20 * fs_mult_);

  // Right shift that keeps a sum of peak_index squares within 32 bits. A peak of 32767 has one
  // spare bit when squared and a period of 160 has 23, so the shift is 31 - 1 - 23 = 7.
  const int scaling = std::max(
      0, 31 - TavroRtcSpl_NormW32(static_cast<int32_t>(max_input_value_) * max_input_value_) -
             TavroRtcSpl_NormW32(static_cast<int32_t>(peak_index)));
  const int16_t* vec1 = &signal[fs_mult_120 - static_cast<int>(peak_index)];
  const int16_t* vec2 = &signal[fs_mult_120];
  const int32_t vec1_energy =
      TavroRtcSpl_DotProductWithScale(vec1, vec1, static_cast<int>(peak_index), scaling);
  const int32_t vec2_energy =
      TavroRtcSpl_DotProductWithScale(vec2, vec2, static_cast<int>(peak_index), scaling);
  int32_t cross_correlation =
      TavroRtcSpl_DotProductWithScale(vec1, vec2, static_cast<int>(peak_index), scaling);

  const bool active_speech = IsActiveSpeech(vec1_energy, vec2_energy, peak_index, scaling);
  int16_t best_correlation;
  if (!active_speech) {
    SetPassiveSpeechParameters(signal_len, &best_correlation, &peak_index);
  } else {
    int s1 = std::max(0, 16 - TavroRtcSpl_NormW32(vec1_energy));
    const int s2 = std::max(0, 16 - TavroRtcSpl_NormW32(vec2_energy));
    // The square root halves the total shift, so s1 + s2 has to be even. With s1 = 3 and s2 = 4,
    // s1 becomes 4, the root carries a shift of 4 and the cross-correlation is moved by 14 - 4 =
    // 10 bits. The quotient is then the normalised correlation in Q14, where 16384 is 1.0; a
    // negative correlation counts as 0.
    if ((s1 + s2) & 1) s1 += 1;
    const int32_t product = static_cast<int16_t>(vec1_energy >> s1) *
                            static_cast<int16_t>(vec2_energy >> s2);
    const int16_t sqrt_energy_product = static_cast<int16_t>(TavroRtcSpl_SqrtFloor(product));
    cross_correlation = ShiftW32(cross_correlation, 14 - (s1 + s2) / 2);
    cross_correlation = std::max(0, cross_correlation);
    best_correlation = static_cast<int16_t>(std::min<int32_t>(
        TavroRtcSpl_DivW32W16(cross_correlation, sqrt_energy_product), 16384));
  }

  const ReturnCodes result = CheckCriteriaAndStretch(input, input_len, peak_index,
                                                     best_correlation, active_speech, output);
  // The caller may pass null when it does not need the length.
  if (length_change_samples != nullptr) {
    *length_change_samples =
        (result == kStretched || result == kStretchedQuiet) ? peak_index : 0;
  }
  return result;
}

void TimeStretch::AutoCorrelation() {
  // Fifty products add at most 6 bits, so 6 less the spare bits of the squared peak keeps each sum
  // within 32 bits.
  const int scaling = std::max(
      0, 6 - TavroRtcSpl_NormW32(static_cast<int32_t>(max_input_value_) * max_input_value_));
  int32_t auto_corr[kCorrelationLength];
  // The reference starts at sample 60 and the compared segment at sample 50, moving back one
  // sample per step, so entry i holds lag 10 + i and the lags run from 10 to 59.
  TavroRtcSpl_CrossCorrelation(auto_corr, &downsampled_input_[kMaxLag],
                               &downsampled_input_[kMaxLag - kMinLag], kCorrelationLength,
                               kMaxLag - kMinLag, scaling, -1);
  const int32_t max_corr = TavroRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLength);
  // Brings the largest magnitude below 2^14 before the values are narrowed to 16 bits.
  const int shift = std::max(0, 17 - TavroRtcSpl_NormW32(max_corr));
  TavroRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLength, auto_corr, shift);
}

bool TimeStretch::IsActiveSpeech(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                 int scaling) const {
  // Active when the mean power of the two periods exceeds 8 times the noise energy.
  // Each energy may come close to 2^31 for loud input; their sum is taken in 64 bits (a
  // wrapped sum would read as negative power and call loud speech quiet).
  int32_t left_side =
      static_cast<int32_t>((static_cast<int64_t>(vec1_energy) + vec2_energy) / 16);
  int32_t right_side =
      background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
  // Cuts the noise energy to 15 bits so that its product with the period fits 32 bits; the left
  // side gets the same shift to keep the comparison fair. The default 75000 is shifted by 2 to
  // 18750.
  const int right_scale = std::max(0, 16 - TavroRtcSpl_NormW32(right_side));
  left_side >>= right_scale;
  right_side = static_cast<int32_t>(peak_index) * (right_side >> right_scale);
  // The left side is shifted up only as far as it has room, and the right side is shifted down by
  // the remainder, which avoids overflow without changing which side is larger beyond rounding.
  if (TavroRtcSpl_NormW32(left_side) < 2 * scaling) {
    const int temp_scale = TavroRtcSpl_NormW32(left_side);
    left_side = ShiftLeftW32(left_side, temp_scale);
    right_side >>= (2 * scaling - temp_scale);
  } else {
    left_side = ShiftLeftW32(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

}  // namespace TavroRTC
