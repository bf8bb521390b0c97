// Fixed-point helpers shared by Normal, Expand, Merge, the time stretchers and the comfort-noise
// generators: gain ramps, cross-fades, peak picking with parabolic refinement, the
// minimum-distortion lag search and decimation to 4 kHz. Audio is int16 with 32-bit
// intermediates; gains are Q14 (16384 = 1.0) and ramp slopes Q20.
//
// fs_mult is the sample rate / 8000 (1, 2, 4 or 6). Peak indices are in samples of the full rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/audio_coding/neteq/audio_multi_vector.h"

namespace TavroRTC {

// Shifts of signed fixed-point values: left for a positive count, right (arithmetic) for a
// negative one. The left shift goes through unsigned so that negative values wrap as the
// fixed-point code expects instead of being undefined.
inline int32_t ShiftLeftW32(int32_t value, int shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
}
inline int32_t ShiftW32(int32_t value, int shift) {
  return shift >= 0 ? ShiftLeftW32(value, shift) : (value >> -shift);
}

// Sum of (a[i] * b[i]) >> scaling like TavroRtcSpl_DotProductWithScale, but summed in 64 bits and
// saturated to int32: at 48 kHz the scalings of the level estimates leave too little headroom
// for loud blocks, and a wrapped sum would read as a negative energy.
int32_t DotProductWithScaleSat(const int16_t* a, const int16_t* b, int length, int scaling);

class DspHelper {
 public:
  // Decimation filters to 4 kHz (Q12), per rate.
  static const int16_t kDownsample8kHzTbl[3];
  static const int16_t kDownsample16kHzTbl[5];
  static const int16_t kDownsample32kHzTbl[7];
  static const int16_t kDownsample48kHzTbl[7];

  // Rows of {position, a, b} for the parabolic peak refinement.
  static const int16_t kParabolaCoefficients[17][3];

  // Overlap windows (Q15): start and step of the muting window, start and step of the
  // unmuting window.
  static constexpr int16_t kMuteFactorStart8kHz = 27307;
  static constexpr int16_t kMuteFactorIncrement8kHz = -5461;
  static constexpr int16_t kUnmuteFactorStart8kHz = 5461;
  static constexpr int16_t kUnmuteFactorIncrement8kHz = 5461;
  static constexpr int16_t kMuteFactorStart16kHz = 29789;
  static constexpr int16_t kMuteFactorIncrement16kHz = -2979;
  static constexpr int16_t kUnmuteFactorStart16kHz = 2979;
  static constexpr int16_t kUnmuteFactorIncrement16kHz = 2979;
  static constexpr int16_t kMuteFactorStart32kHz = 31208;
  static constexpr int16_t kMuteFactorIncrement32kHz = -1560;
  static constexpr int16_t kUnmuteFactorStart32kHz = 1560;
  static constexpr int16_t kUnmuteFactorIncrement32kHz = 1560;
  static constexpr int16_t kMuteFactorStart48kHz = 31711;
  static constexpr int16_t kMuteFactorIncrement48kHz = -1057;
  static constexpr int16_t kUnmuteFactorStart48kHz = 1057;
  static constexpr int16_t kUnmuteFactorIncrement48kHz = 1057;

  struct OverlapWindows {
    int16_t mute_start;
    int16_t mute_increment;
    int16_t unmute_start;
    int16_t unmute_increment;
  };
  // The overlap windows of a rate (8000, 16000, 32000, 48000; others are a fatal check).
  static OverlapWindows Windows(int fs_hz);

  // Ramps the gain from factor (Q14) by increment (Q20) per sample; returns the final factor.
  static int RampSignal(const int16_t* input, size_t length, int factor, int increment,
                        int16_t* output);
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);
  // Every channel from start_index; returns the last channel's final factor (0 without
  // channels).
  static int RampSignal(AudioMultiVector* signal, size_t start_index, size_t length, int factor,
                        int increment);

  // The same ramp; the final factor is written back.
  static void UnmuteRamp(const int16_t* input, size_t length, int16_t* factor, int16_t increment,
                         int16_t* output);
  // Decaying gain from 1.0 by mute_slope (Q20) per sample, in place.
  static void MuteRamp(int16_t* signal, int16_t mute_slope, size_t length);

  // output = input1 * mix + input2 * (1 - mix), mix falling by factor_decrement per sample;
  // the final mix factor is written back.
  static void CrossFadeInto(const int16_t* input1, const int16_t* input2, size_t length,
                            int16_t* mix_factor, int16_t factor_decrement, int16_t* output);

  // num_peaks peaks of data (at 4 kHz) with sub-sample refinement. With one peak the element
  // data[data_length] is read too; callers provide it.
  static void FindPeaks(int16_t* data, int data_length, int num_peaks, int fs_mult,
                        int* peak_index, int16_t* peak_value);
  // Refines the peak at the middle of signal_points[0..2]; *peak_index is the 4 kHz index on
  // entry and the full-rate index on return.
  static void FitParabola(const int16_t* signal_points, int fs_mult, int* peak_index,
                          int16_t* peak_value);

  // The lag in min_lag .. max_lag with the least sum of |signal[j] - signal[j - lag]| over
  // j < length (earliest on ties); -1 and 0x7FFFFFFF when max_lag < min_lag.
  static int MinDistortionLag(const int16_t* signal, int min_lag, int max_lag, int length,
                              int32_t* distortion);

  // Decimates to 4 kHz; returns the decimator's result (0, or -1 when the input is short).
  static int DownsampleTo4kHz(const int16_t* input, int input_length, int output_length,
                              int input_rate_hz, bool compensate_delay, int16_t* output);
};

}  // namespace TavroRTC
