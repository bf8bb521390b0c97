// Features of 30 ms of 16 kHz audio for the pitch-based voice-activity estimator: per 10 ms,
// the log pitch gain and pitch frequency (from the open-loop pitch analysis of the lower half
// band), the first spectral peak of an order-16 LPC envelope, and the RMS. Quiet blocks (any
// 10 ms below max(200, a fifth of the background level)) are only marked as silence.
//
// Single-threaded; the detector owns it. Allocates only at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/real_fourier.h"
#include "modules/audio_processing/vad/half_band_split.h"
#include "modules/audio_processing/vad/pitch_analysis.h"
#include "modules/audio_processing/vad/pole_zero_filter.h"

namespace TavroRTC {

struct AudioFeatures {
  double log_pitch_gain[4];
  double pitch_lag_hz[4];
  double spectral_peak[4];
  double rms[4];
  size_t num_frames;
  bool silence;
};

class VadAudioProc {
 public:
  static constexpr size_t kChunkSamples = 160;
  static constexpr size_t kNumPastSamples = 80;
  static constexpr size_t kNumSubframes = 3;
  static constexpr size_t kBufferLength = kNumPastSamples + kNumSubframes * kChunkSamples;

  VadAudioProc();
  ~VadAudioProc();

  // One 10 ms chunk at 16 kHz; features->num_frames is 3 on every third chunk, else 0. -1 for
  // another length.
  int ExtractFeatures(const int16_t* frame, size_t length, double level_hint,
                      AudioFeatures* features);

 private:
  void PitchAnalysis(double* log_pitch_gains, double* pitch_lags_hz);
  void FindFirstSpectralPeaks(double* f_peak);
  void ResetBuffer();

  float audio_buffer_[kBufferLength];
  size_t num_buffer_samples_ = kNumPastSamples;
  double log_old_gain_ = -2.0;
  double old_lag_ = 50.0;
  double background_level_ = 0.0;
  bool background_initialized_ = false;
  HalfBandSplitState split_state_;
  PitchAnalysisState pitch_state_;
  std::unique_ptr<PoleZeroFilter> high_pass_filter_;
  std::unique_ptr<RealFourier> fft_;
  RealFourier::fft_real_scoper fft_in_;
  RealFourier::fft_cplx_scoper fft_out_;
};

}  // namespace TavroRTC
