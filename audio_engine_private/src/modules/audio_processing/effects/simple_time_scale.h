// The voice-over time scaler: speech is played faster (scale 0.85) while a backlog of at least
// one block waits, and pauses are stretched (scale 1.4) while the backlog is below what was
// pre-filled; in between the input passes with a constant delay. Starts in pass-through, so the
// pre-filled samples come out first. Built for 16 kHz chunks of 160 samples.
//
// Single-threaded: the voice-over handler owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/int16_ring_buffer.h"

namespace TavroRTC {

class SimpleTimeScale {
 public:
  explicit SimpleTimeScale(int sample_rate_hz);
  ~SimpleTimeScale();

  SimpleTimeScale(const SimpleTimeScale&) = delete;
  SimpleTimeScale& operator=(const SimpleTimeScale&) = delete;

  // Samples queued ahead of the input (at most the input buffer).
  void Prefill(const int16_t* samples, int count);
  // One chunk of n samples in, n out; output may be the input array.
  void Process(bool voiced, const int16_t* chunk, int n, int16_t* output);

  // The segment parameters of the chunk length and scale.
  void SetParameters(int window, float scale);

  int window() const { return window_; }
  int synthesis_length() const { return synthesis_length_; }
  int input_hop() const { return input_hop_; }
  int output_hop() const { return output_hop_; }
  int threshold() const { return threshold_; }
  // Input samples waiting: the backlog behind the output.
  int backlog() const { return input_count_; }
  bool pass_through() const { return pass_through_; }

 private:
  void AppendInput(const int16_t* samples, int count);
  void DropInput(int count);
  void OverlapAddStep();

  const int input_capacity_;
  const int synthesis_capacity_;
  std::vector<int16_t> input_;
  int input_count_ = 0;
  std::vector<int16_t> synthesis_;
  Int16RingBuffer output_fifo_;
  int window_ = 0;
  int synthesis_length_ = 0;
  int input_hop_ = 0;
  int output_hop_ = 0;
  int threshold_ = 0;
  int last_overlap_ = 0;
  int last_threshold_ = 0;
  bool pass_through_ = true;
  int prefill_count_ = 0;
  int call_counter_ = 0;
};

}  // namespace TavroRTC
