/*
 * Measures int16 blocks in two independent ways. Process tracks the zero and small-sample states
 * of a block whether or not it is accumulated, and separately adds its energy and length to a
 * running mean. The Take methods return a result and restart it, so two readers of the same meter
 * would split the signal between them.
 */
#include "modules/audio_processing/level.h"

#include <cmath>
#include <limits>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

// Sample above which the signal is no longer "small".
const int16_t kLevelSmallSampleLimit = 10;

// Adds n to a run count without wrapping: a stream that stays silent for days must not
// turn the count negative.
int32_t LevelAddToRun(int32_t run, int32_t n) {
  return run > std::numeric_limits<int32_t>::max() - n ? std::numeric_limits<int32_t>::max()
                                                       : run + n;
}

}  // namespace

Level::Level() = default;

void Level::Process(const int16_t* data, int length, bool accumulate) {
  TAVRO_CHECK(data != nullptr);
  TAVRO_CHECK_GE(length, 1);

  // Once a nonzero sample ends the state, later blocks skip this scan until TakeSilence re-arms
  // it.
  if (all_zero_) {
    int i = 0;
    while (i < length && data[i] == 0) ++i;
    zero_run_ = LevelAddToRun(zero_run_, i);
    if (i < length) all_zero_ = false;
  }
  if (all_small_) {
    int i = 0;
    while (i < length && data[i] <= kLevelSmallSampleLimit) ++i;
    small_run_ = LevelAddToRun(small_run_, i);
    if (i < length) all_small_ = false;
  }
  if (accumulate) {
    float energy = 0.f;
    for (int i = 0; i < length; ++i) energy += static_cast<float>(data[i]) * data[i];
    if (energy > kEnergyFloor) {
      energy_sum_ += energy;
      sample_count_ = LevelAddToRun(sample_count_, length);
    }
  }
}

void Level::ProcessMuted(int length) {
  TAVRO_CHECK_GE(length, 1);
  sample_count_ = LevelAddToRun(sample_count_, length);
}

int Level::TakeLoudness() {
  int loudness = 0;
  // Muted blocks alone leave a count with zero energy; returning 0 here keeps log10 away from 0.
  if (sample_count_ != 0 && energy_sum_ != 0.f) {
    // Full scale is 2^30 per sample: 160 samples of 3277 average about 0.01 of that, -20 dBFS,
    // which reads 107.
    const double v =
        10.0 * std::log10(energy_sum_ / (static_cast<double>(sample_count_) * (1 << 30))) + 127;
    loudness = v < 0 ? 0 : static_cast<int>(v + 0.5);
  }
  ClearEnergy();
  return loudness;
}

void Level::ClearEnergy() {
  energy_sum_ = 0.f;
  spare_counter_ = 0;
  sample_count_ = 0;
}

bool Level::TakeSilence() {
  const bool silent = all_zero_ && zero_run_ > 0;
  all_zero_ = true;
  zero_run_ = 0;
  return silent;
}

bool Level::TakeSmallLevel() {
  const bool small = all_small_ && small_run_ > 0;
  all_small_ = true;
  small_run_ = 0;
  return small;
}

}  // namespace TavroRTC
