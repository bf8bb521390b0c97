// Voicing probability from pitch and spectral features: a voice and a noise Gaussian mixture
// over (log pitch gain, first spectral peak, pitch frequency), a prior taken from the mean of
// the recent probabilities (with short bursts removed), and the incoming probability of the
// frame classifier combined as independent evidence.
// Single-threaded; the detector owns it.
#pragma once

#include <cstddef>
#include <memory>

#include "modules/audio_processing/vad/ring_mean_buffer.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"

namespace TavroRTC {

struct GmmParameters {
  int dimension;
  int num_mixtures;
  const double* weight;         // num_mixtures log-weights
  const double* mean;           // num_mixtures x dimension
  const double* covar_inverse;  // num_mixtures x dimension x dimension
};

// Sum over components of exp(weight - 0.5 (x - mean)' C (x - mean)); -1 for more than 10
// dimensions.
double EvaluateGmm(const double* x, const GmmParameters& gmm);

class PitchBasedVad {
 public:
  PitchBasedVad();
  ~PitchBasedVad();

  // p_combined[n] holds the incoming probability of frame n and receives the combined one.
  // 0, or -1 when the prior update fails.
  int VoicingProbability(const AudioFeatures& features, double* p_combined);

 private:
  double p_prior_ = 0.3;
  std::unique_ptr<tavro_apm::RingMeanBuffer> circular_buffer_;
  GmmParameters noise_gmm_;
  GmmParameters voice_gmm_;
};

}  // namespace TavroRTC
