/*
 * Fixed-point building blocks for joining and comparing stretches of audio: gain ramps,
 * cross-fades, downsampling, lag search and peak refinement. Gains are Q14, with 16384 as 1.0, and
 * the ramps step them in Q20 for finer slopes. Nothing is kept between calls: a ramp that spans
 * several blocks carries its gain through the return value or the factor pointer.
 */
#include "modules/audio_coding/neteq/dsp_helper.h"

#include <algorithm>
#include <cstdlib>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// The taps of a filter add up to 4096 or close to it, as in 1229 + 1638 + 1229, which is 1.0 in
// Q12, so the signal level is kept.
const int16_t DspHelper::kDownsample8kHzTbl[3] = {1229, 1638, 1229};
const int16_t DspHelper::kDownsample16kHzTbl[5] = {614, 819, 1229, 819, 614};
const int16_t DspHelper::kDownsample32kHzTbl[7] = {584, 512, 625, 667, 625, 512, 584};
const int16_t DspHelper::kDownsample48kHzTbl[7] = {1019, 390, 427, 440, 427, 390, 1019};

// A row holds 240 * x, 128 * x * x and 128 * x, rounded, for a position x from 0.5 to 1.5, where 1
// is the middle of FitParabola's three points; {360, 288, 192} is x = 1.5.
const int16_t DspHelper::kParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},
    {200, 89, 107},  {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139},
    {270, 162, 144}, {280, 174, 149}, {300, 200, 160}, {320, 228, 171}, {330, 242, 176},
    {340, 257, 181}, {360, 288, 192}};

// Products are shifted before they are added, so low bits are lost term by term; the 64-bit sum is
// clipped to the 32-bit range only at the end.
int32_t DotProductWithScaleSat(const int16_t* a, const int16_t* b, int length, int scaling) {
  int64_t sum = 0;
  for (int i = 0; i < length; ++i) sum += (static_cast<int32_t>(a[i]) * b[i]) >> scaling;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(sum, INT32_MIN), INT32_MAX));
}

DspHelper::OverlapWindows DspHelper::Windows(int fs_hz) {
  switch (fs_hz) {
    case 8000:
      return {kMuteFactorStart8kHz, kMuteFactorIncrement8kHz, kUnmuteFactorStart8kHz,
              kUnmuteFactorIncrement8kHz};
    case 16000:
      return {kMuteFactorStart16kHz, kMuteFactorIncrement16kHz, kUnmuteFactorStart16kHz,
              kUnmuteFactorIncrement16kHz};
    case 32000:
      return {kMuteFactorStart32kHz, kMuteFactorIncrement32kHz, kUnmuteFactorStart32kHz,
              kUnmuteFactorIncrement32kHz};
    case 48000:
      return {kMuteFactorStart48kHz, kMuteFactorIncrement48kHz, kUnmuteFactorStart48kHz,
              kUnmuteFactorIncrement48kHz};
    default:
      TAVRO_CHECK(false) << "unsupported rate " << fs_hz;
      return {0, 0, 0, 0};
  }
}

// Returns the gain for the sample after the last, so passing it on continues the ramp without a
// jump. Stepping keeps the gain between 0 and 16384; at 8192 a sample of 1000 becomes 500. input
// and output may be the same buffer.
int DspHelper::RampSignal(const int16_t* input, size_t length, int factor, int increment,
                          int16_t* output) {
  int factor_q20 = (factor << 6) + 32;  // rounding for the >> 6 below
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor * input[i] + 8192) >> 14);
    factor_q20 += increment;
    factor_q20 = std::max(factor_q20, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  return RampSignal(signal, length, factor, increment, signal);
}

int DspHelper::RampSignal(AudioMultiVector* signal, size_t start_index, size_t length,
                          int factor, int increment) {
  TAVRO_CHECK_LE(start_index + length, signal->Size()) << "start_index + length <= signal->Size()";
  if (start_index + length > signal->Size()) return factor;
  int end_factor = 0;
  for (size_t channel = 0; channel < signal->Channels(); ++channel) {
    // Channels start from the same factor and so end on the same one; the last one's result stands
    // for them all.
    end_factor = RampSignal(&(*signal)[channel][start_index], length, factor, increment);
  }
  return end_factor;
}

void DspHelper::UnmuteRamp(const int16_t* input, size_t length, int16_t* factor,
                           int16_t increment, int16_t* output) {
  *factor = static_cast<int16_t>(RampSignal(input, length, *factor, increment, output));
}

// mute_slope is Q20 per sample: 1024 takes 16 off the Q14 gain each time, so the signal is zero
// from sample 1024 on.
void DspHelper::MuteRamp(int16_t* signal, int16_t mute_slope, size_t length) {
  int32_t factor = 1048608;  // 1.0 in Q20 plus rounding for the >> 6
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>((signal[i] * (factor >> 6) + 8192) >> 14);
    factor = std::max(factor - mute_slope, 0);
  }
}

// The two weights add up to 16384, and *mix_factor is left at the weight for the next block.
// Nothing clips them, so length * factor_decrement must stay within the starting factor: from
// 16384 in steps of 1024, that is 16 samples.
void DspHelper::CrossFadeInto(const int16_t* input1, const int16_t* input2, size_t length,
                              int16_t* mix_factor, int16_t factor_decrement, int16_t* output) {
  int16_t factor = *mix_factor;
  int16_t complement = static_cast<int16_t>(16384 - factor);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((input1[i] * factor + input2[i] * complement + 8192) >> 14);
    factor = static_cast<int16_t>(factor - factor_decrement);
    complement = static_cast<int16_t>(complement + factor_decrement);
  }
  *mix_factor = factor;
}

// The last value is not searched and serves only as a right neighbour; for a single peak the
// length grows by one, so data needs a readable element past its end. With fs_mult 2, a peak at 10
// comes back as about 40, or as 42 when met halfway to 11.
void DspHelper::FindPeaks(int16_t* data, int data_length, int num_peaks, int fs_mult,
                          int* peak_index, int16_t* peak_value) {
  int min_index = 0;
  int max_index = 0;
  // A single peak may be refined against the element after the nominal end.
  if (num_peaks == 1) ++data_length;
  for (int i = 0; i < num_peaks; ++i) {
    const int peak = TavroRtcSpl_MaxIndexW16(data, data_length - 1);
    if (i != num_peaks - 1) {
      min_index = std::max(0, peak - 2);
      max_index = std::min(data_length - 1, peak + 2);
    }
    // A peak on the last value that the value after it does not undercut is met halfway; a
    // parabola needs a point on each side, so a peak on the first value is taken as it is.
    const bool on_last = peak == data_length - 2;
    if (peak != 0 && (!on_last || data[peak] > data[peak + 1])) {
      peak_index[i] = peak;
      FitParabola(&data[peak - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else if (on_last && data[peak] <= data[peak + 1]) {
      peak_value[i] = static_cast<int16_t>((data[peak] + data[peak + 1]) >> 1);
      peak_index[i] = (peak * 2 + 1) * fs_mult;
    } else {
      peak_value[i] = data[peak];
      peak_index[i] = peak * 2 * fs_mult;
    }
    if (i != num_peaks - 1) {
      // Clears the neighbourhood so that the next search finds another peak; the caller's data is
      // changed by this.
      for (int k = min_index; k <= max_index; ++k) data[k] = 0;
    }
  }
}

// Evaluates the parabola through the three points on a grid of 2 * fs_mult steps per input sample,
// near its top. Points 0, 10, 8 with fs_mult 1 give num 32, den -12 and t = 3840, above 12 * 300,
// so the index becomes 2 * peak + 1 and the value (-12 * 288 + 32 * 192) / 256 = 10.
void DspHelper::FitParabola(const int16_t* signal_points, int fs_mult, int* peak_index,
                            int16_t* peak_value) {
  static const int kFit1[] = {0, 8, 16};
  static const int kFit2[] = {0, 4, 8, 12, 16};
  static const int kFit4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
  static const int kFit6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};
  const int* fit = fs_mult == 1 ? kFit1 : fs_mult == 2 ? kFit2 : fs_mult == 4 ? kFit4 : kFit6;
  const int p0 = signal_points[0];
  const int p1 = signal_points[1];
  const int p2 = signal_points[2];
  const int num = 4 * p1 - 3 * p0 - p2;
  const int den = p0 - 2 * p1 + p2;
  const int t = 120 * num;
  const int16_t(*table)[3] = kParabolaCoefficients;
  const int stp = table[fit[fs_mult]][0] - table[fit[fs_mult - 1]][0];
  const int strt = (table[fit[fs_mult]][0] + table[fit[fs_mult - 1]][0]) / 2;
  if (t < -den * strt) {
    int lmt = strt - stp;
    int k = 1;
    // Stopping at fs_mult keeps the row inside fit and the shift within half an input sample.
    while (k != fs_mult && t <= -den * lmt) {
      ++k;
      lmt -= stp;
    }
    const int16_t* row = table[fit[fs_mult - k]];
    *peak_value = static_cast<int16_t>((den * row[1] + num * row[2] + 256 * p0) / 256);
    *peak_index = *peak_index * 2 * fs_mult - k;
  } else if (t > -den * (strt + stp)) {
    int lmt = strt + 2 * stp;
    int k = 1;
    while (k != fs_mult && t >= -den * lmt) {
      ++k;
      lmt += stp;
    }
    const int16_t* row = table[fit[fs_mult + k]];
    *peak_value = static_cast<int16_t>((den * row[1] + num * row[2] + 256 * p0) / 256);
    *peak_index = *peak_index * 2 * fs_mult + k;
  } else {
    *peak_value = static_cast<int16_t>(p1);
    *peak_index = *peak_index * 2 * fs_mult;
  }
}

// Compares signal with itself lag samples earlier, so max_lag samples must be readable before it.
// The smallest lag wins a tie, and an empty range gives -1 with 0x7FFFFFFF. The 32-bit sum holds
// for a length of up to 32768, as a term is at most 65535.
int DspHelper::MinDistortionLag(const int16_t* signal, int min_lag, int max_lag, int length,
                                int32_t* distortion) {
  int best_lag = -1;
  int32_t best = 0x7FFFFFFF;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    int32_t sum = 0;
    const int16_t* delayed = &signal[-lag];
    for (int j = 0; j < length; ++j) sum += std::abs(signal[j] - delayed[j]);
    if (sum < best) {
      best = sum;
      best_lag = lag;
    }
  }
  *distortion = best;
  return best_lag;
}

// The factor is the input rate over 4000, so 12 at 48000 Hz. input must begin with the filter's
// history, 6 samples for 7 taps, which is taken off the length passed on.
int DspHelper::DownsampleTo4kHz(const int16_t* input, int input_length, int output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output) {
  const int16_t* filter = nullptr;
  int filter_length = 0;
  int factor = 0;
  int delay = 0;
  switch (input_rate_hz) {
    case 8000:
      filter = kDownsample8kHzTbl, filter_length = 3, factor = 2, delay = 2;
      break;
    case 16000:
      filter = kDownsample16kHzTbl, filter_length = 5, factor = 4, delay = 3;
      break;
    case 32000:
      filter = kDownsample32kHzTbl, filter_length = 7, factor = 8, delay = 4;
      break;
    case 48000:
      filter = kDownsample48kHzTbl, filter_length = 7, factor = 12, delay = 4;
      break;
    default:
      TAVRO_CHECK(false) << "unsupported rate " << input_rate_hz;
      return -1;
  }
  if (!compensate_delay) delay = 0;
  // The filter reads filter_length - 1 samples of history before its first output.
  return TavroRtcSpl_DownsampleFast(&input[filter_length - 1], input_length - (filter_length - 1),
                                    output, output_length, filter, filter_length, factor, delay);
}

}  // namespace TavroRTC
