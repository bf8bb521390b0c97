#include "common_audio/sparse_fir_filter.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

// The checks run before the history is sized, so that a count of 0 cannot wrap the size.
size_t SparseFirHistoryLength(size_t num_nonzero_coeffs, size_t sparsity, size_t offset) {
  TAVRO_CHECK_GE(num_nonzero_coeffs, 1u);
  TAVRO_CHECK_GE(sparsity, 1u);
  return sparsity * (num_nonzero_coeffs - 1) + offset;
}

}  // namespace

SparseFIRFilter::SparseFIRFilter(const float* nonzero_coeffs, size_t num_nonzero_coeffs,
                                 size_t sparsity, size_t offset)
    : sparsity_(sparsity),
      offset_(offset),
      nonzero_coeffs_(nonzero_coeffs, nonzero_coeffs + num_nonzero_coeffs),
      state_(SparseFirHistoryLength(num_nonzero_coeffs, sparsity, offset), 0.f) {}

void SparseFIRFilter::Filter(const float* in, size_t length, float* out) {
  const size_t taps = nonzero_coeffs_.size();
  for (size_t i = 0; i < length; ++i) {
    float sum = 0.f;
    size_t j = 0;
    // Taps that reach into this block...
    for (; j < taps && i >= j * sparsity_ + offset_; ++j) {
      sum += in[i - j * sparsity_ - offset_] * nonzero_coeffs_[j];
    }
    // ...and those that reach back into the history (index of x[i - j S - O] counted from its
    // end).
    for (; j < taps; ++j) {
      sum += state_[i + (taps - j - 1) * sparsity_] * nonzero_coeffs_[j];
    }
    out[i] = sum;
  }

  if (state_.empty()) return;
  if (length >= state_.size()) {
    memcpy(state_.data(), &in[length - state_.size()], state_.size() * sizeof(*in));
  } else {
    memmove(state_.data(), &state_[length], (state_.size() - length) * sizeof(state_[0]));
    memcpy(&state_[state_.size() - length], in, length * sizeof(*in));
  }
}

}  // namespace TavroRTC
