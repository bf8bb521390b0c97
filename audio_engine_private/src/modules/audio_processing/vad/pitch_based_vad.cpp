/*
 * Gives each frame a voicing probability by Bayes' rule over two mixture densities, fuses it with
 * the caller's probability and writes the result back in place. The fused value also enters a
 * 500-entry history whose mean becomes the next frame's prior, so frames must arrive in time order
 * and results depend on earlier calls.
 */
#include "modules/audio_processing/vad/pitch_based_vad.h"

#include <algorithm>
#include <cmath>

#include "modules/audio_processing/vad/vad_gmm_tables.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

constexpr int kPosteriorHistorySize = 500;
constexpr int kMaxGmmDimension = 10;
constexpr double kLimLowLogPitchGain = -2.0;
constexpr double kLimHighLogPitchGain = -0.9;
constexpr double kLimLowSpectralPeak = 200.0;
constexpr double kLimHighSpectralPeak = 2000.0;
constexpr double kEps = 1e-12;
constexpr double kMinProbability = 0.01;
constexpr double kMaxProbability = 0.99;
constexpr int kTransientWidth = 7;
constexpr double kTransientThreshold = 0.2;

double ClampProbability(double p) {
  return std::min(kMaxProbability, std::max(kMinProbability, p));
}

}  // namespace

// The weights are logarithms, so each one joins the exponent. The dimension check guards the
// fixed-size centred array.
double EvaluateGmm(const double* x, const GmmParameters& gmm) {
  if (gmm.dimension > kMaxGmmDimension) return -1.0;
  double density = 0.0;
  double centred[kMaxGmmDimension];
  for (int n = 0; n < gmm.num_mixtures; ++n) {
    const double* mean = &gmm.mean[n * gmm.dimension];
    const double* c = &gmm.covar_inverse[n * gmm.dimension * gmm.dimension];
    for (int i = 0; i < gmm.dimension; ++i) centred[i] = x[i] - mean[i];
    double q = 0.0;
    for (int i = 0; i < gmm.dimension; ++i) {
      double row = 0.0;
      for (int j = 0; j < gmm.dimension; ++j) row += c[i * gmm.dimension + j] * centred[j];
      q += centred[i] * row;
    }
    density += std::exp(gmm.weight[n] - 0.5 * q);
  }
  return density;
}

PitchBasedVad::PitchBasedVad()
    : circular_buffer_(tavro_apm::RingMeanBuffer::Create(kPosteriorHistorySize)) {
  TAVRO_CHECK(circular_buffer_ != nullptr);
  noise_gmm_ = {kVadGmmDimension, kVadGmmComponents, kNoiseGmmWeights, &kNoiseGmmMeans[0][0],
                &kNoiseGmmCovarInverse[0][0][0]};
  voice_gmm_ = {kVadGmmDimension, kVadGmmComponents, kVoiceGmmWeights, &kVoiceGmmMeans[0][0],
                &kVoiceGmmCovarInverse[0][0][0]};
}

PitchBasedVad::~PitchBasedVad() = default;

int PitchBasedVad::VoicingProbability(const AudioFeatures& features, double* p_combined) {
  if (features.num_frames == 0) return 0;
  for (size_t n = 0; n < features.num_frames; ++n) {
    const double x[kVadGmmDimension] = {features.log_pitch_gain[n], features.spectral_peak[n],
                                        features.pitch_lag_hz[n]};
    double pdf_voice = EvaluateGmm(x, voice_gmm_);
    double pdf_noise = EvaluateGmm(x, noise_gmm_);
    // Outside the region where voice can occur the features decide alone.
    if (features.spectral_peak[n] < kLimLowSpectralPeak ||
        features.spectral_peak[n] > kLimHighSpectralPeak ||
        features.log_pitch_gain[n] < kLimLowLogPitchGain) {
      // Scaling the other density settles the ratio whatever the magnitudes: with prior 0.3, p
      // comes to about 4e-13 and is clamped to 0.01.
      pdf_voice = kEps * pdf_noise;
    } else if (features.log_pitch_gain[n] > kLimHighLogPitchGain) {
      pdf_noise = kEps * pdf_voice;
    }
    const double denominator = p_prior_ * pdf_voice + (1.0 - p_prior_) * pdf_noise;
    const double p =
        ClampProbability(denominator > 0.0 ? p_prior_ * pdf_voice / denominator : kMinProbability);
    const double q = p_combined[n];
    // With p held to 0.01 .. 0.99 the denominator cannot be 0 for q in 0 .. 1. Example: p = 0.8
    // and q = 0.6 give 0.48 / 0.56 = 0.86, while q = 0.5 leaves p unchanged.
    const double combined = p * q / (p * q + (1.0 - p) * (1.0 - q));
    p_combined[n] = combined;

    circular_buffer_->Insert(combined);
    // Must run before the mean is taken, so that removed bursts do not lift the next prior. On
    // failure this frame and the earlier ones already hold combined values.
    if (circular_buffer_->SuppressShortPeak(kTransientWidth, kTransientThreshold) < 0) {
      return -1;
    }
    // A prior of 0 or 1 would make p ignore the densities from then on.
    p_prior_ = ClampProbability(circular_buffer_->Mean());
  }
  return 0;
}

}  // namespace TavroRTC
