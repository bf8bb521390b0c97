/*
 * Convolves by keeping one working array in which the tail of earlier input sits directly before
 * the current block. Each output is a dot product of the reversed taps with a stretch of that
 * array that slides by one sample. Create checks its arguments and returns the class below as a
 * raw pointer that the caller owns.
 */
#include "modules/audio_processing/transient/fir_filter.h"

#include <algorithm>
#include <memory>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

class FIRFilterC : public FIRFilter {
 public:
  FIRFilterC(const float* coefficients, size_t coefficients_length, size_t max_input_length)
      : coefficients_length_(coefficients_length),
        state_length_(coefficients_length - 1),
        max_input_length_(max_input_length),
        coefficients_(new float[coefficients_length_]),
        state_(new float[state_length_ + max_input_length_]()) {
    // Reversed, so that the inner loop walks both arrays forward.
    for (size_t i = 0; i < coefficients_length_; ++i) {
      coefficients_[i] = coefficients[coefficients_length_ - i - 1];
    }
  }

  void Filter(const float* in, size_t length, float* out) override {
    TAVRO_CHECK_GT(length, 0u);
    TAVRO_CHECK_LE(length, max_input_length_);
    // state_ holds the previous inputs followed by this block.
    std::copy(in, in + length, state_.get() + state_length_);
    for (size_t i = 0; i < length; ++i) {
      float sum = 0.f;
      for (size_t j = 0; j < coefficients_length_; ++j) sum += coefficients_[j] * state_[i + j];
      out[i] = sum;
    }
    // Keeps the newest inputs for the next call: with 4 taps and a block of 2, entries 2 to 4 move
    // to 0 to 2. The source starts after the destination, so a forward copy is right even when
    // they overlap.
    std::copy(state_.get() + length, state_.get() + length + state_length_, state_.get());
  }

 private:
  const size_t coefficients_length_;
  const size_t state_length_;
  const size_t max_input_length_;
  std::unique_ptr<float[]> coefficients_;
  std::unique_ptr<float[]> state_;
};

}  // namespace

FIRFilter* FIRFilter::Create(const float* coefficients, size_t coefficients_length,
                             size_t max_input_length) {
  TAVRO_CHECK(coefficients != nullptr);
  TAVRO_CHECK_GT(coefficients_length, 0u);
  TAVRO_CHECK_GT(max_input_length, 0u);
  return new FIRFilterC(coefficients, coefficients_length, max_input_length);
}

}  // namespace TavroRTC
