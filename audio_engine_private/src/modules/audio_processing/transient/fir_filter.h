// Finite impulse response filter over a stream of float blocks: the history of the previous
// block carries over, so consecutive blocks filter as one signal.
#pragma once

#include <cstddef>

namespace TavroRTC {

class FIRFilter {
 public:
  // coefficients: coefficients_length taps; max_input_length: the longest block Filter takes.
  // Null coefficients or zero lengths end the process.
  static FIRFilter* Create(const float* coefficients, size_t coefficients_length,
                           size_t max_input_length);

  virtual ~FIRFilter() {}

  // out[i] = sum over k of h[k] in[i - k]; length > 0 and at most the construction's maximum.
  virtual void Filter(const float* in, size_t length, float* out) = 0;
};

}  // namespace TavroRTC
