// A block-based dynamic-range compressor for 16-bit mono audio: a peak follower with hold
// tracks the envelope, a look-ahead attack smooths it backwards over the current and the
// previous block, and each sample is multiplied by (1 / envelope)^(1 - 1 / ratio), so that
// quiet passages are raised toward full scale.
//
// Output is delayed by one block: every call returns the previous call's samples, processed
// with the envelope of both blocks (the first call returns its input untouched). A block stands
// for 10 ms; a change of block length recomputes the time constants for the new rate. Blocks
// longer than 480 samples (10 ms at 48 kHz) are refused untouched. The envelope work never
// alters audio: only the output multiplication writes samples. The forward pass that limits
// the envelope's rise works on the previous block's envelope only; it leaves the current
// block's envelope (its look-ahead attack) alone, so a loud onset after a quiet passage is not
// given the quiet passage's gain.
//
// Not thread-safe: one owner drives it.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Compressor {
 public:
  static const int kMaxBlockLength = 480;

  // fast_mode: a lower threshold and gate for quicker, stronger compression. ratio >= 1
  // (fatal otherwise).
  Compressor(int fast_mode, float ratio);
  ~Compressor();

  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // ratio >= 1 (fatal otherwise).
  void SetCompressionRatio(float ratio);
  // In place; 0, or -1 with the samples untouched for a length outside 0 .. 480.
  int Process(int16_t* samples, int length);

 private:
  void UpdateFactors(int rate);

  bool initialized_;
  const float threshold_;
  const float gate_level_;
  int hold_counter_ = 100;
  float attack_factor_ = 0.f;
  float inverse_attack_factor_ = 0.f;
  float release_factor_ = 0.f;
  float exponent_ = 0.f;
  float envelope_state_;
  int rate_ = 32000;
  const bool smoothing_ = true;
  bool first_block_ = true;
  float smoothed_gain_ = 1.0f;

  // The previous block's converted samples and the envelopes of the previous and the current
  // block; the pointers swap roles after every block.
  float* delay_line_;
  float* input_;
  float* previous_envelope_;
  float* current_envelope_;
  int previous_length_ = 0;
  float storage_[4][kMaxBlockLength];
};

}  // namespace TavroRTC
