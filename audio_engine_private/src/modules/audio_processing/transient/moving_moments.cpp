/*
 * Updates a running sum and sum of squares from the entering and the leaving sample, so the cost
 * per sample does not depend on the window length.
 */
#include "modules/audio_processing/transient/moving_moments.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

MovingMoments::MovingMoments(size_t length) : length_(length), window_(new float[length]()) {
  TAVRO_CHECK_GT(length_, 0u);
}

void MovingMoments::CalculateMoments(const float* in, size_t in_length, float* first,
                                     float* second) {
  TAVRO_CHECK(in != nullptr && first != nullptr && second != nullptr);
  TAVRO_CHECK_GT(in_length, 0u);
  for (size_t i = 0; i < in_length; ++i) {
    const float old = window_[front_];
    window_[front_] = in[i];
    front_ = front_ + 1 == length_ ? 0 : front_ + 1;
    sum_ += in[i] - old;
    sum_of_squares_ += in[i] * in[i] - old * old;
    // Divides by the full length from the start: with length 4, a first input of 8 gives 2 and 16.
    first[i] = sum_ / length_;
    second[i] = sum_of_squares_ / length_;
  }
}

}  // namespace TavroRTC
