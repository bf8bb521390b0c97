// A loudness meter over int16 blocks that also tracks whether the signal has been entirely zero,
// or entirely small (no sample above +10), since those states were last re-armed.
//
// Loudness is 127 plus the mean level in dBFS of the blocks accumulated since the last
// reading; blocks whose energy does not exceed the energy floor (about -33 dBFS over 160
// samples) are left out, so quiet passages do not pull the reading down. Muted blocks count
// their samples without energy and do pull it down.
//
// Not thread-safe: the owning module's lock (or the single caller) serialises every use.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Level {
 public:
  // Blocks whose energy (sum of squares) does not exceed this add nothing.
  static constexpr float kEnergyFloor = 214748368.0f;

  Level();

  // data and length >= 1 are required (fatal otherwise).
  void Process(const int16_t* data, int length, bool accumulate);
  void ProcessMuted(int length);

  // 127 + mean dBFS of what was accumulated (0 for nothing, or below -127 dBFS); clears the
  // energy sum, the spare counter and the sample count.
  int TakeLoudness();
  // Clears the energy sum, the spare counter and the sample count; the run states are kept.
  void ClearEnergy();

  // True when every sample since the last re-arm was 0 and at least one was seen; re-arms.
  bool TakeSilence();
  // True when no sample since the last re-arm was above +10 and at least one was seen;
  // re-arms.
  bool TakeSmallLevel();

  int32_t spare_counter() const { return spare_counter_; }
  int32_t sample_count() const { return sample_count_; }
  float energy_sum() const { return energy_sum_; }
  int32_t zero_run() const { return zero_run_; }
  bool all_zero() const { return all_zero_; }
  int32_t small_run() const { return small_run_; }
  bool all_small() const { return all_small_; }

 private:
  float energy_sum_ = 0.f;
  int32_t spare_counter_ = 0;
  int32_t sample_count_ = 0;
  int32_t zero_run_ = 0;
  bool all_zero_ = true;
  int32_t small_run_ = 0;
  bool all_small_ = true;
};

}  // namespace TavroRTC
