// Noise excitation for concealment: a fixed table of 256 zero-mean values read with a moving
// position and a step that the caller advances between periods, so that consecutive concealment
// periods get different noise without a random generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  static const int16_t kRandomTable[kRandomTableSize];

  RandomVector() { Reset(); }
  RandomVector(const RandomVector&) = delete;
  RandomVector& operator=(const RandomVector&) = delete;

  void Reset();
  // For each sample: position += step, output table[position & 255].
  void Fill(size_t length, int16_t* output);
  // step = (step + increase_by) & 255.
  void AdvanceStep(int increase_by);

  uint32_t position() const { return position_; }
  int16_t step() const { return step_; }
  void set_step(int16_t value) { step_ = value; }

 private:
  uint32_t position_;
  int16_t step_;
};

}  // namespace TavroRTC
