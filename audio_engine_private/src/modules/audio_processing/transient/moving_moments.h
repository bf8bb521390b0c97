// Running first and second moments (mean and mean square) of a signal over a sliding window.
#pragma once

#include <cstddef>
#include <memory>

namespace TavroRTC {

class MovingMoments {
 public:
  // length: window length in samples, above 0.
  explicit MovingMoments(size_t length);

  // For each input sample, the moments of the window that ends with it. Null arrays or a zero
  // length end the process.
  void CalculateMoments(const float* in, size_t in_length, float* first, float* second);

 private:
  const size_t length_;
  std::unique_ptr<float[]> window_;  // circular; starts as zeros
  size_t front_ = 0;
  float sum_ = 0.f;
  float sum_of_squares_ = 0.f;
};

}  // namespace TavroRTC
