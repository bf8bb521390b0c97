// Splits a 48 kHz signal into three critically sampled 16 kHz bands (0-8, 8-16 and 16-24 kHz)
// and joins three such bands again: a cosine-modulated polyphase bank whose 12 x 4 prototype
// taps run as sparse FIR filters on the decimated signal. The filters keep their histories, so
// consecutive chunks join without seams; the bank's phase is not linear, so a round trip
// returns the signal delayed and slightly phase-shifted rather than sample for sample.
// Single-threaded: each bank belongs to one channel of one stream.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common_audio/sparse_fir_filter.h"

namespace TavroRTC {

class ThreeBandFilterBank {
 public:
  static const size_t kNumBands = 3;

  // length: the full-band chunk of every call; must be a multiple of 3 (fatal otherwise).
  explicit ThreeBandFilterBank(size_t length);
  ~ThreeBandFilterBank();

  // in: length floats in [-1, 1]; out: three arrays of length / 3 floats. length must be the
  // constructor's (fatal otherwise).
  void Analysis(const float* in, size_t length, float* const* out);
  // in: three arrays of split_length floats; out: 3 x split_length floats. split_length must
  // be the constructor's length / 3 (fatal otherwise).
  void Synthesis(const float* const* in, size_t split_length, float* out);

 private:
  std::vector<float> in_buffer_;
  std::vector<float> out_buffer_;
  // The 12 filter outputs of one Analysis (4 of one phase in Synthesis), split length each.
  std::vector<float> filtered_;
  std::vector<std::unique_ptr<SparseFIRFilter>> analysis_filters_;
  std::vector<std::unique_ptr<SparseFIRFilter>> synthesis_filters_;
  // M[r][b] = 2 cos(2 pi r (2b + 1) / 12).
  float dct_modulation_[12][3];
};

}  // namespace TavroRTC
