// Conversion of 16-bit audio between the common speech rates by rational ratios composed from
// stages: halving, doubling, and the fixed-ratio converters 16 <-> 48, 16 <-> 22, 8 <-> 22 and
// 22 -> 8 kHz. The ratio of the two rates in Hz picks one of 21 modes; the stages' states carry
// over between calls, so blocks join without seams.
//
// Push converts whole blocks at once, mono or interleaved stereo. A mode that contains a
// fixed-ratio converter takes only inputs that are whole multiples of that converter's block
// (160, 80, 40, 110, 220, 240 or 480 samples, see resampler.cpp); anything else, or an output
// area too small for the result, is refused with -1 and nothing written. The asynchronous mode
// (Insert / Pull) buffers any input length and hands out any output length.
//
// Not thread-safe: one owner drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace TavroRTC {

class Resampler {
 public:
  // Types: the low four bits choose synchronous (0) or asynchronous (1), the high four bits the
  // channel count.
  enum ResamplerType {
    kResamplerSynchronous = 0x10,
    kResamplerAsynchronous = 0x11,
    kResamplerSynchronousStereo = 0x20,
    kResamplerAsynchronousStereo = 0x21,
    kResamplerInvalid = 0xff,
  };

  Resampler();
  Resampler(int in_hz, int out_hz, int type);
  ~Resampler();

  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Frees every state and chooses the mode anew; -1 (and the invalid type, which refuses every
  // later call) for a ratio outside the table.
  int Reset(int in_hz, int out_hz, int type);
  // 0 and nothing changed when the rates in whole kHz and the type are the stored ones; else
  // Reset.
  int ResetIfNeeded(int in_hz, int out_hz, int type);

  // Synchronous types only. length input samples (interleaved for stereo) into at most
  // max_length output samples; out_length receives the count written. -1 and nothing written
  // when the type, the input length or the capacity does not fit.
  int Push(const int16_t* in, int length, int16_t* out, int max_length, int& out_length);

  // Asynchronous mono only: buffers length samples and converts every whole 10 ms of them.
  int Insert(const int16_t* in, int length);
  // Asynchronous mono only: takes length converted samples from the front, or -1 when fewer
  // are buffered.
  int Pull(int16_t* out, int length);

 private:
  // The mode's stages on one mono block; -1 when the length or the capacity does not fit.
  int PushMono(const int16_t* in, int length, int16_t* out, int max_length, int& out_length);
  // Makes v hold at least size elements (it only grows: no allocation per block once warm).
  static int16_t* Scratch(std::vector<int16_t>& v, size_t size);

  int type_ = kResamplerInvalid;
  int in_khz_ = 0;
  int out_khz_ = 0;
  int mode_ = 0;

  std::vector<int32_t> state1_, state2_, state3_;
  std::vector<int32_t> converter_scratch_;
  std::vector<int16_t> temp1_, temp2_;

  // Stereo: one mono resampler per channel and the deinterleaved halves.
  std::unique_ptr<Resampler> left_, right_;
  std::vector<int16_t> left_in_, right_in_, left_out_, right_out_;

  // Asynchronous mode.
  std::vector<int16_t> in_buffer_;
  int in_buffer_fill_ = 0;
  std::vector<int16_t> out_buffer_;
  int out_buffer_fill_ = 0;
};

}  // namespace TavroRTC
