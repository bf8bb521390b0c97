// Changes the duration of mono 16-bit audio without changing its pitch by synchronised
// overlap-add: input is consumed in hops of Ha samples, output emitted in hops of Hs samples,
// and consecutive segments are joined at the overlap that correlates best. Recap replays the
// recent past faster with it; the pitch-shift effect combines it with resampling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

// Joins a new block onto a synthesis of `length` samples: finds the overlap k (odd steps from
// length - window + 1) where the block's start best matches the synthesis' end, cross-fades the
// k samples there (the synthesis' tail into input[0..k)) and returns k; the caller appends
// input[k..). Shared by the jitter buffer's stretcher and the voice-over time scaler.
int OverlapAddAtBestMatch(int16_t* synthesis, int length, int window, const int16_t* input);

class TimeScaleModification {
 public:
  static constexpr int kBufferSize = 4000;

  TimeScaleModification();
  ~TimeScaleModification();
  TimeScaleModification(const TimeScaleModification&) = delete;
  TimeScaleModification& operator=(const TimeScaleModification&) = delete;

  // window W (overlap search span), adaptive (scale follows the input's level), scale < 1
  // shortens and > 1 lengthens. Returns 0, or -1 with the parameters unchanged for a scale of 1,
  // a window below 4 or a block that would not fit the buffers.
  int SetParameters(int window, bool adaptive, float scale);
  // Restarts at the first-block behaviour; the parameters are kept.
  void Reset();
  // Appends length samples (none when input is null or length is 0) and emits at most one
  // block of Hs samples into output (*output_length = Hs or 0). Returns whether enough input
  // remains for another block. A call whose input would overflow the 4000-sample input buffer
  // is refused: nothing is copied or emitted and false is returned.
  bool Process(const int16_t* input, int length, int16_t* output, int* output_length);

  void set_sample_rate(int rate) { sample_rate_ = rate; }
  int sample_rate() const { return sample_rate_; }
  int input_hop() const { return input_hop_; }
  int output_hop() const { return output_hop_; }
  int window() const { return window_; }
  int block_count() const { return block_count_; }
  int input_count() const { return input_count_; }

 private:
  int block_count_ = 0;
  int16_t input_[kBufferSize];
  int input_count_ = 0;
  int16_t synthesis_[kBufferSize];
  int window_ = 0;
  int synthesis_length_ = 0;
  int input_hop_ = 0;
  int output_hop_ = 0;
  int block_threshold_ = 0;
  bool adaptive_ = false;
  int sample_rate_ = 16000;
};

}  // namespace TavroRTC
