#include "common_audio/sparse_fir_filter.h"

#include <algorithm>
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
      state_(SparseFirHistoryLength(num_nonzero_coeffs, sparsity, offset), 0.f),
      extended_(2 * state_.size()) {}

namespace {

// out[i] = sum over j of c[j] x[i - j sparsity], x read from src (already moved back by the
// offset); the terms are summed in tap order.
void SparseFirTaps(const float* c, size_t taps, size_t sparsity, const float* src, size_t n,
                   float* dest) {
  if (taps == 4) {
    // The bank's filters, in one pass.
    const float c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    const float* const s1 = src - sparsity;
    const float* const s2 = src - 2 * sparsity;
    const float* const s3 = src - 3 * sparsity;
    for (size_t i = 0; i < n; ++i) dest[i] = c0 * src[i] + c1 * s1[i] + c2 * s2[i] + c3 * s3[i];
    return;
  }
  for (size_t i = 0; i < n; ++i) dest[i] = 0.f;
  for (size_t j = 0; j < taps; ++j) {
    const float* const tap = src - j * sparsity;
    for (size_t i = 0; i < n; ++i) dest[i] += c[j] * tap[i];
  }
}

}  // namespace

void SparseFIRFilter::Filter(const float* in, size_t length, float* out) {
  const size_t taps = nonzero_coeffs_.size();
  const size_t history = state_.size();
  // The first samples' taps reach back into the history: they are computed over the history
  // followed by the block's start, laid out contiguously.
  const size_t head = std::min(length, history);
  if (head > 0) {
    memcpy(extended_.data(), state_.data(), history * sizeof(float));
    memcpy(extended_.data() + history, in, head * sizeof(float));
    SparseFirTaps(nonzero_coeffs_.data(), taps, sparsity_, extended_.data() + history - offset_,
                  head, out);
  }
  // The rest reads the block alone (this is the hot loop of the three-band filter bank).
  if (length > head) {
    SparseFirTaps(nonzero_coeffs_.data(), taps, sparsity_, in + head - offset_, length - head,
                  out + head);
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
