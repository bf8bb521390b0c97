// The generator's own analysis of training speech: per 20 ms frame its LPC (as NLSFs), voicing,
// per-subframe pitch lags, 5-tap LTP filters, residual levels and quantisation offset type. It
// stands in for the encoder's analysis only to count how often the coded symbols occur.
#pragma once

#include <cstdint>
#include <vector>

namespace halc_tablegen {

struct FrameAnalysis {
  bool silent = true;       // too quiet to train spectra on
  bool voiced = false;
  int offset_type = 1;
  std::vector<double> nlsf;           // radians, ascending (empty when not found)
  double lags[4] = {0, 0, 0, 0};      // per-subframe pitch lag, samples at the analysis rate
  double ltp[4][5] = {};              // per-subframe 5-tap LTP filter (voiced frames)
  double residual_rms[4] = {0, 0, 0, 0};
};

struct AnalysisSettings {
  int fs_hz;
  int lpc_order;
};

std::vector<FrameAnalysis> AnalyseSpeech(const std::vector<int16_t>& pcm,
                                         const AnalysisSettings& settings);

// NLSF vectors (order 8, radians) of the upper half band of 16 kHz speech split by the
// split-band layer's QMF prototype, one per 5 ms hop over 20 ms windows, loud frames only.
std::vector<std::vector<double>> HighbandNlsfs(const std::vector<int16_t>& pcm16k,
                                               const std::vector<int>& qmf_taps_Q15);

}  // namespace halc_tablegen
