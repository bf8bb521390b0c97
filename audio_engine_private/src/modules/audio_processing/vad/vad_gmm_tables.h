// Fixed data of the pitch-based voice-activity estimator: the analysis window and the lag
// window of the spectral-peak search, and the voice and noise mixtures over (log pitch gain,
// spectral peak in Hz, pitch frequency in Hz). Written by tools/vad_gmm_fit into
// vad_gmm_tables.cpp.
#pragma once

namespace TavroRTC {

constexpr int kVadAnalysisWindowLength = 240;
constexpr int kVadLpcOrder = 16;
constexpr int kVadGmmComponents = 12;
constexpr int kVadGmmDimension = 3;

extern const double kVadAnalysisWindow[kVadAnalysisWindowLength];
extern const double kVadLagWindow[kVadLpcOrder + 1];

// Per component: log-weight (including the normalisation), mean, inverse covariance
// (row-major 3 x 3).
extern const double kVoiceGmmWeights[kVadGmmComponents];
extern const double kVoiceGmmMeans[kVadGmmComponents][kVadGmmDimension];
extern const double kVoiceGmmCovarInverse[kVadGmmComponents][kVadGmmDimension][kVadGmmDimension];
extern const double kNoiseGmmWeights[kVadGmmComponents];
extern const double kNoiseGmmMeans[kVadGmmComponents][kVadGmmDimension];
extern const double kNoiseGmmCovarInverse[kVadGmmComponents][kVadGmmDimension][kVadGmmDimension];

}  // namespace TavroRTC
