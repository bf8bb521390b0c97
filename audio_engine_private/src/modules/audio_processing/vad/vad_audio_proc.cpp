/*
 * Turns 10 ms chunks into features for blocks of 30 ms. Each chunk is high-pass filtered into a
 * buffer that starts with 80 samples of history, and the third chunk triggers the analysis. The
 * RMS values come first, since they update the background level and decide whether the block is
 * silent; pitch and spectral peaks are computed just for blocks that are not. The newest 80
 * samples then become the history of the next block. Filter, pitch and smoothing state persist
 * between calls, so chunks must arrive in order.
 */
#include "modules/audio_processing/vad/vad_audio_proc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/audio_processing/vad/lpc_double.h"
#include "modules/audio_processing/vad/vad_gmm_tables.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

// Second-order high-pass at about 100 Hz.
const float kHpNumerator[3] = {0.974827f, -1.949650f, 0.974827f};
const float kHpDenominator[3] = {1.0f, -1.971999f, 0.972457f};

constexpr int kFftOrder = 9;  // 512 points
constexpr int kFftBins = 257;
// 16000 Hz spread over 512 points gives 31.25 Hz per bin.
constexpr double kBinHz = 31.25;
constexpr double kSilenceFloor = 200.0;

}  // namespace

VadAudioProc::VadAudioProc()
    : high_pass_filter_(PoleZeroFilter::Create(kHpNumerator, 2, kHpDenominator, 2)),
      fft_(RealFourier::Create(kFftOrder)),
      fft_in_(RealFourier::AllocRealBuffer(1 << kFftOrder)),
      fft_out_(RealFourier::AllocCplxBuffer(kFftBins)) {
  TAVRO_CHECK(high_pass_filter_ != nullptr);
  TAVRO_CHECK(fft_ != nullptr);
  // The first block has no real history, so its first spectral window reads 80 zeros.
  memset(audio_buffer_, 0, sizeof(audio_buffer_));
  TavroRtcPitch_InitSplitState(&split_state_);
  TavroRtcPitch_InitAnalysis(&pitch_state_);
}

VadAudioProc::~VadAudioProc() = default;

// Moves samples 480 to 559 to the front, so the next chunk is written from index 80.
void VadAudioProc::ResetBuffer() {
  memmove(audio_buffer_, &audio_buffer_[kBufferLength - kNumPastSamples],
          kNumPastSamples * sizeof(float));
  num_buffer_samples_ = kNumPastSamples;
}

int VadAudioProc::ExtractFeatures(const int16_t* frame, size_t length, double level_hint,
                                  AudioFeatures* features) {
  features->num_frames = 0;
  // Rejected before the filter runs, so a wrong length leaves the filter state and the buffer as
  // they were.
  if (length != kChunkSamples) return -1;

  high_pass_filter_->Filter(frame, kChunkSamples, &audio_buffer_[num_buffer_samples_]);
  num_buffer_samples_ += kChunkSamples;
  // The fill count goes 240, 400, 560. Until it reaches 560, num_frames is the sole field written.
  if (num_buffer_samples_ < kBufferLength) return 0;

  features->num_frames = kNumSubframes;
  features->silence = false;
  double mean_rms = 0.0;
  for (size_t k = 0; k < kNumSubframes; ++k) {
    const float* x = &audio_buffer_[kNumPastSamples + k * kChunkSamples];
    double sum = 0.0;
    for (size_t i = 0; i < kChunkSamples; ++i) sum += static_cast<double>(x[i]) * x[i];
    features->rms[k] = std::sqrt(sum / kChunkSamples);
    mean_rms += features->rms[k];
  }
  mean_rms /= kNumSubframes;

  if (level_hint > 10.0) {
    // A level_hint of 10 or less freezes the background level. Otherwise it rises fast and falls
    // slowly: from 1000, a block at 2000 lifts it to 1100, while from 3000 a block at 1000 lowers
    // it just to 2998.
    if (!background_initialized_) {
      background_level_ = mean_rms;
      background_initialized_ = true;
    } else if (mean_rms > background_level_) {
      background_level_ = 0.9 * background_level_ + 0.1 * mean_rms;
    } else if (background_level_ < 1.5 * mean_rms) {
      background_level_ = 0.995 * background_level_ + 0.005 * mean_rms;
    } else {
      background_level_ = 0.999 * background_level_ + 0.001 * mean_rms;
    }
  }
  const double threshold = std::max(kSilenceFloor, 0.2 * background_level_);
  for (size_t k = 0; k < kNumSubframes; ++k) {
    // One quiet 10 ms part is enough to mark the whole 30 ms as silent.
    if (features->rms[k] < threshold) {
      features->silence = true;
      break;
    }
  }
  // For a silent block the pitch and peak fields keep their earlier values, so callers must look
  // at silence first. The pitch analysis state does not advance either.
  if (!features->silence) {
    PitchAnalysis(features->log_pitch_gain, features->pitch_lag_hz);
    FindFirstSpectralPeaks(features->spectral_peak);
  }
  ResetBuffer();
  return 0;
}

void VadAudioProc::PitchAnalysis(double* log_pitch_gains, double* pitch_lags_hz) {
  float low[TAVRO_HALF_BAND_OUT], high[TAVRO_HALF_BAND_OUT];
  double low_la[TAVRO_HALF_BAND_OUT], high_la[TAVRO_HALF_BAND_OUT];
  TavroRtcPitch_HalfBandSplit(&audio_buffer_[kNumPastSamples], low, high, low_la, high_la,
                              &split_state_);
  double out[TAVRO_PITCH_FRAME_LA];
  double lags[4], gains[4];
  TavroRtcPitch_Analyze(low_la, out, &pitch_state_, lags, gains);

  double lg[4];
  // The small constant keeps the logarithm finite when a gain is zero.
  for (int k = 0; k < 4; ++k) lg[k] = std::log(1e-12 + gains[k]);
  // Four analysis subframes of 7.5 ms onto three of 10 ms.
  log_pitch_gains[0] = log_old_gain_ / 6.0 + 5.0 / 6.0 * lg[0];
  log_pitch_gains[1] = 5.0 / 6.0 * lg[1] + lg[2] / 6.0;
  log_pitch_gains[2] = 0.5 * (lg[2] + lg[3]);
  log_old_gain_ = lg[3];
  const double lag[3] = {old_lag_ / 6.0 + 5.0 / 6.0 * lags[0], 5.0 / 6.0 * lags[1] + lags[2] / 6.0,
                         0.5 * (lags[2] + lags[3])};
  // Saved after use, because the first output frame blends in the last lag of the previous
  // analysis. With an old lag of 50 and a new one of 56, that frame gets 55, and 8000 / 55 is
  // about 145 Hz.
  old_lag_ = lags[3];
  for (int k = 0; k < 3; ++k) pitch_lags_hz[k] = 8000.0 / lag[k];
}

void VadAudioProc::FindFirstSpectralPeaks(double* f_peak) {
  const int n_fft = 1 << kFftOrder;
  for (size_t k = 0; k < kNumSubframes; ++k) {
    double windowed[kVadAnalysisWindowLength];
    // The windows cover samples 0 to 239, 160 to 399 and 320 to 559, each taking in the 80 samples
    // before its 10 ms.
    const float* x = &audio_buffer_[k * kChunkSamples];
    for (int i = 0; i < kVadAnalysisWindowLength; ++i) windowed[i] = x[i] * kVadAnalysisWindow[i];
    double r[kVadLpcOrder + 1];
    TavroRtcLpc_AutoCorrelation(r, windowed, kVadAnalysisWindowLength, kVadLpcOrder);
    r[0] *= 1.0001;  // a little white noise keeps the recursion stable
    for (int i = 0; i <= kVadLpcOrder; ++i) r[i] *= kVadLagWindow[i];
    double a[kVadLpcOrder + 1], reflection[kVadLpcOrder];
    TavroRtcLpc_LevinsonDurbin(a, reflection, r, kVadLpcOrder);

    float* in = fft_in_.get();
    for (int i = 0; i < n_fft; ++i) in[i] = i <= kVadLpcOrder ? static_cast<float>(a[i]) : 0.0f;
    fft_->Forward(in, fft_out_.get());
    auto power = [this](int bin) { return static_cast<double>(std::norm(fft_out_[bin])); };

    // The envelope 1 / |A|^2 peaks where |A|^2 has its first minimum.
    const double kEps = 1e-12;
    double prev = power(0);
    double curr = power(1);
    bool found = false;
    for (int j = 2; j < kFftBins - 1; ++j) {
      const double next = power(j);
      // The candidate is bin j - 1, and it must lie strictly below both neighbours.
      if (curr < prev && curr < next) {
        const double inv_prev = 1.0 / (prev + kEps);
        const double inv_curr = 1.0 / (curr + kEps);
        const double inv_next = 1.0 / (next + kEps);
        const double denominator = inv_prev + inv_next - 2.0 * inv_curr;
        // Vertex of the parabola through the three envelope values. Values 2, 4, 3 give -(3 - 2) *
        // 0.5 / -3, about 0.17 bins above the middle one.
        double offset = denominator != 0.0 ? -(inv_next - inv_prev) * 0.5 / denominator : 0.0;
        offset = std::min(0.999, std::max(-0.999, offset));
        f_peak[k] = (j - 1 + offset) * kBinHz;
        found = true;
        break;
      }
      prev = curr;
      curr = next;
    }
    // The loop stops after testing bin 254, so bin 255 is compared with the last bin here. With no
    // minimum there either, the peak is reported as 0.
    if (!found) {
      const double nyquist = power(kFftBins - 1);
      f_peak[k] = (curr < prev && curr < nyquist) ? 8000.0 : 0.0;
    }
  }
}

}  // namespace TavroRTC
