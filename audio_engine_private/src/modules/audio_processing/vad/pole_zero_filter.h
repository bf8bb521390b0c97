// Direct-form pole-zero filter of int16 input into float output, with the past inputs and
// outputs kept across calls. The voice-activity processor high-passes its input with one.
// Single-threaded; the creator owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace TavroRTC {

class PoleZeroFilter {
 public:
  static constexpr size_t kMaxFilterOrder = 24;

  // Null for an order above 24, a null numerator or denominator, or a zero first denominator
  // coefficient. Coefficients are normalised by denominator[0].
  static std::unique_ptr<PoleZeroFilter> Create(const float* numerator, size_t order_numerator,
                                                const float* denominator, size_t order_denominator);

  // y[i] = sum num[j] x[i - j] - sum den[j] y[i - j]; -1 for null pointers, else 0.
  int Filter(const int16_t* in, size_t num_input_samples, float* output);

 private:
  PoleZeroFilter(const float* numerator, size_t order_numerator, const float* denominator,
                 size_t order_denominator);

  int16_t past_input_[kMaxFilterOrder] = {};  // newest first
  float past_output_[kMaxFilterOrder] = {};   // newest first
  float numerator_[kMaxFilterOrder + 1] = {};
  float denominator_[kMaxFilterOrder + 1] = {};
  size_t order_numerator_;
  size_t order_denominator_;
  size_t highest_order_;
};

}  // namespace TavroRTC
