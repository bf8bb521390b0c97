/*
 * Runs a recursive filter: each output is a weighted sum of current and past inputs minus a
 * weighted sum of past outputs. Creation checks the coefficients and scales them so that the
 * leading denominator term is 1. Input and output history is kept between calls, so a signal may
 * be split into blocks of any length as long as they come in order.
 */
#include "modules/audio_processing/vad/pole_zero_filter.h"

#include <algorithm>

namespace TavroRTC {

// An order is one less than the number of coefficients, so each array must hold order + 1 values.
// denominator[0] must not be 0 because the constructor divides by it.
std::unique_ptr<PoleZeroFilter> PoleZeroFilter::Create(const float* numerator,
                                                       size_t order_numerator,
                                                       const float* denominator,
                                                       size_t order_denominator) {
  if (order_numerator > kMaxFilterOrder || order_denominator > kMaxFilterOrder ||
      numerator == nullptr || denominator == nullptr || denominator[0] == 0.0f) {
    return nullptr;
  }
  return std::unique_ptr<PoleZeroFilter>(
      new PoleZeroFilter(numerator, order_numerator, denominator, order_denominator));
}

PoleZeroFilter::PoleZeroFilter(const float* numerator, size_t order_numerator,
                               const float* denominator, size_t order_denominator)
    : order_numerator_(order_numerator),
      order_denominator_(order_denominator),
      highest_order_(std::max(order_numerator, order_denominator)) {
  for (size_t i = 0; i <= order_numerator; ++i) numerator_[i] = numerator[i] / denominator[0];
  for (size_t i = 0; i <= order_denominator; ++i) {
    denominator_[i] = denominator[i] / denominator[0];
  }
}

int PoleZeroFilter::Filter(const int16_t* in, size_t num_input_samples, float* output) {
  if (in == nullptr || output == nullptr) return -1;
  for (size_t n = 0; n < num_input_samples; ++n) {
    float y = numerator_[0] * in[n];
    // Taps that reach back before this block read the stored history (newest first).
    for (size_t j = 1; j <= order_numerator_; ++j) {
      // Example: n = 1 and j = 3 need the sample two before this block, which is past_input_[1].
      y += numerator_[j] * (n >= j ? in[n - j] : past_input_[j - n - 1]);
    }
    for (size_t j = 1; j <= order_denominator_; ++j) {
      y -= denominator_[j] * (n >= j ? output[n - j] : past_output_[j - n - 1]);
    }
    output[n] = y;
  }
  // Keep the newest samples, newest first, for the next block; a block shorter than the order
  // keeps the older history behind its own samples.
  int16_t new_input[kMaxFilterOrder];
  float new_output[kMaxFilterOrder];
  // With order 4 and a block of 2, slots 0 and 1 take the block's samples and slots 2 and 3 the
  // old slots 0 and 1. The temporaries keep those old slots from being overwritten before they are
  // read. An empty block leaves the history as it was.
  for (size_t k = 0; k < highest_order_; ++k) {
    const bool inside = k < num_input_samples;
    new_input[k] = inside ? in[num_input_samples - 1 - k] : past_input_[k - num_input_samples];
    new_output[k] =
        inside ? output[num_input_samples - 1 - k] : past_output_[k - num_input_samples];
  }
  std::copy(new_input, new_input + highest_order_, past_input_);
  std::copy(new_output, new_output + highest_order_, past_output_);
  return 0;
}

}  // namespace TavroRTC
