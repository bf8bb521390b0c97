// A FIR filter whose impulse response is zero except at every sparsity-th tap after an offset:
// y[i] = sum over j of c[j] x[i - j sparsity - offset]. The history of earlier inputs makes it
// streaming: consecutive blocks of any length join without seams.
#pragma once

#include <cstddef>
#include <vector>

namespace TavroRTC {

class SparseFIRFilter {
 public:
  // Copies num_nonzero_coeffs coefficients; both counts must be at least 1 (fatal otherwise).
  SparseFIRFilter(const float* nonzero_coeffs, size_t num_nonzero_coeffs, size_t sparsity,
                  size_t offset);

  // out may not alias in.
  void Filter(const float* in, size_t length, float* out);

 private:
  const size_t sparsity_;
  const size_t offset_;
  const std::vector<float> nonzero_coeffs_;
  // The last (K - 1) sparsity + offset inputs, oldest first.
  std::vector<float> state_;
  // The history followed by the block's first samples, for the samples whose taps reach back.
  std::vector<float> extended_;
};

}  // namespace TavroRTC
