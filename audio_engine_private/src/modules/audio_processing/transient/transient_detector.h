// Measures, per 10 ms chunk, how transient a signal is: the chunk is decomposed by a three-level
// wavelet-packet tree and every leaf sample is compared with the running moments of its leaf up
// to the previous sample. The result lies in [0, 1]; one strong transient is reported for three
// consecutive chunks, and the first three chunks after construction always give 0.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "modules/audio_processing/transient/moving_moments.h"
#include "modules/audio_processing/transient/wpd_tree.h"

namespace TavroRTC {

namespace ts {
const int kSampleRate8kHz = 8000;
const int kSampleRate16kHz = 16000;
const int kSampleRate32kHz = 32000;
const int kSampleRate48kHz = 48000;
}  // namespace ts

class TransientDetector {
 public:
  // sample_rate_hz: one of the four ts rates, else the process ends.
  explicit TransientDetector(int sample_rate_hz);
  ~TransientDetector();

  // data: samples_per_chunk() samples (anything else ends the process); reference: optional
  // (null or shorter than 2 samples means none). Returns [0, 1], or -1 when the tree fails.
  float Detect(const float* data, size_t data_length, const float* reference_data,
               size_t reference_length);

  bool using_reference() const { return using_reference_; }
  size_t samples_per_chunk() const { return samples_per_chunk_; }

 private:
  static const int kLevels = 3;
  static const int kLeaves = 1 << kLevels;

  float ReferenceDetectionValue(const float* data, size_t length);

  size_t samples_per_chunk_;
  size_t tree_leaves_data_length_;
  std::unique_ptr<WPDTree> wpd_tree_;
  std::unique_ptr<MovingMoments> moving_moments_[kLeaves];
  std::unique_ptr<float[]> first_moments_;
  std::unique_ptr<float[]> second_moments_;
  float last_first_moment_[kLeaves] = {};
  float last_second_moment_[kLeaves] = {};
  int chunks_at_startup_left_to_delete_ = 3;
  float reference_energy_ = 1.f;
  bool using_reference_ = false;
  std::deque<float> previous_results_;
};

}  // namespace TavroRTC
