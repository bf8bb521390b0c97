/*
 * Scores a chunk by splitting it into eight wavelet leaves and summing, over the leaf samples, the
 * squared distance from the leaf's running mean divided by its running mean square. The sum is
 * divided by the leaf length, weighted by the reference energy, mapped to 0 to 1 and held through
 * a short queue of results. Moments, queue and reference average carry over between calls, so
 * chunks must arrive in stream order.
 */
#include "modules/audio_processing/transient/transient_detector.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const float kTdPi = 3.14159265358979323846f;
// Transients are measured over 30 ms windows.
const int kTransientLengthMs = 30;
// Sets how many results the maximum in Detect spans; the startup countdown has its own starting
// value in the header.
const int kChunksAtStartupToDelete = 3;
const float kDetectThreshold = 16.f;
const float kReferenceNonLinearity = 20.f;
const float kEnergyRatioThreshold = 0.2f;
const float kReferenceEnergySmoothing = 0.99f;

size_t RoundDownToMultipleOf8(size_t n) { return n - n % 8; }

}  // namespace

TransientDetector::TransientDetector(int sample_rate_hz) {
  TAVRO_CHECK(sample_rate_hz == ts::kSampleRate8kHz || sample_rate_hz == ts::kSampleRate16kHz ||
              sample_rate_hz == ts::kSampleRate32kHz || sample_rate_hz == ts::kSampleRate48kHz);
  samples_per_chunk_ = RoundDownToMultipleOf8(sample_rate_hz / 100);
  const size_t samples_per_transient =
      RoundDownToMultipleOf8(sample_rate_hz * kTransientLengthMs / 1000);
  // At 16 kHz a chunk of 160 samples gives 20 per leaf, and the 480-sample transient window gives
  // 60, so the moments span three chunks.
  tree_leaves_data_length_ = samples_per_chunk_ / kLeaves;
  wpd_tree_.reset(new WPDTree(samples_per_chunk_, kDaubechies8HighPassCoefficients,
                              kDaubechies8LowPassCoefficients, kDaubechies8CoefficientsLength,
                              kLevels));
  for (int i = 0; i < kLeaves; ++i) {
    moving_moments_[i].reset(new MovingMoments(samples_per_transient / kLeaves));
  }
  first_moments_.reset(new float[tree_leaves_data_length_]());
  second_moments_.reset(new float[tree_leaves_data_length_]());
  previous_results_.assign(kChunksAtStartupToDelete, 0.f);
}

TransientDetector::~TransientDetector() {}

float TransientDetector::Detect(const float* data, size_t data_length,
                                const float* reference_data, size_t reference_length) {
  TAVRO_CHECK(data != nullptr);
  TAVRO_CHECK_EQ(data_length, samples_per_chunk_);

  if (wpd_tree_->Update(data, samples_per_chunk_) != 0) return -1.f;

  float result = 0.f;
  for (int i = 0; i < kLeaves; ++i) {
    const float* leaf = wpd_tree_->Node(kLevels, i)->data();
    moving_moments_[i]->CalculateMoments(leaf, tree_leaves_data_length_, first_moments_.get(),
                                         second_moments_.get());
    // Each sample against the moments up to the sample before it.
    float unbiased = leaf[0] - last_first_moment_[i];
    // FLT_MIN keeps a silent leaf from dividing by zero: 0 over FLT_MIN is 0.
    result += unbiased * unbiased / (last_second_moment_[i] + FLT_MIN);
    for (size_t j = 1; j < tree_leaves_data_length_; ++j) {
      unbiased = leaf[j] - first_moments_[j - 1];
      result += unbiased * unbiased / (second_moments_[j - 1] + FLT_MIN);
    }
    last_first_moment_[i] = first_moments_[tree_leaves_data_length_ - 1];
    last_second_moment_[i] = second_moments_[tree_leaves_data_length_ - 1];
  }
  result /= tree_leaves_data_length_;
  result *= ReferenceDetectionValue(reference_data, reference_length);

  // The moments have already taken in this chunk, so the zeroed chunks still fill the windows.
  if (chunks_at_startup_left_to_delete_ > 0) {
    --chunks_at_startup_left_to_delete_;
    result = 0.f;
  }

  // Beyond the threshold the cosine would turn down again, so larger values are pinned to 1.
  if (result >= kDetectThreshold) {
    result = 1.f;
  } else {
    // Raised cosine from 0 to the threshold, squared for a steeper knee.
    result = (std::cos(result * kTdPi / kDetectThreshold + kTdPi) + 1.f) / 2.f;
    // A result of 8, half the threshold, becomes 0.5 and then 0.25.
    result *= result;
  }

  previous_results_.pop_front();
  previous_results_.push_back(result);
  return *std::max_element(previous_results_.begin(), previous_results_.end());
}

float TransientDetector::ReferenceDetectionValue(const float* data, size_t length) {
  if (data == nullptr || length < 2) {
    using_reference_ = false;
    return 1.f;
  }
  float reference_energy = 0.f;
  for (size_t i = 1; i < length; ++i) reference_energy += data[i] * data[i];
  if (reference_energy == 0.f) {
    using_reference_ = false;
    return 1.f;
  }
  // Logistic weight on the ratio to the average as it stood before this chunk: a ratio of 0 gives
  // about 0.018, 0.2 gives 0.5 and 1 gives nearly 1, so a quiet reference lowers the score.
  const float result =
      1.f / (1.f + std::exp(kReferenceNonLinearity *
                            (kEnergyRatioThreshold - reference_energy / reference_energy_)));
  reference_energy_ = kReferenceEnergySmoothing * reference_energy_ +
                      (1.f - kReferenceEnergySmoothing) * reference_energy;
  using_reference_ = true;
  return result;
}

}  // namespace TavroRTC
