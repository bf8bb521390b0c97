// Helpers private to the signal-processing library.
#pragma once

#include <cstdint>

namespace TavroRTC {
namespace spl {

inline int16_t SatW32ToW16(int32_t v) {
  return v > 32767 ? 32767 : v < -32768 ? -32768 : static_cast<int16_t>(v);
}

// Left shift with two's-complement wrap, also for negative values.
inline int32_t ShiftLeftW32(int32_t v, int shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
}

// Arithmetic shift right for shift >= 0, wrapping left shift for shift < 0.
inline int32_t ShiftW32(int32_t v, int right_shifts) {
  return right_shifts >= 0 ? (v >> right_shifts) : ShiftLeftW32(v, -right_shifts);
}

// Wrapping 32-bit product and sums, as the fixed-point formulas are written.
inline int32_t MulW32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t AddW32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t SubW32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// c x d for a Q16 coefficient, split so that the product cannot overflow.
inline int32_t ScaleQ16(uint16_t c, int32_t d) {
  const int32_t high = MulW32(d >> 16, c);
  const int32_t low = static_cast<int32_t>((static_cast<uint32_t>(d & 0xFFFF) * c) >> 16);
  return AddW32(high, low);
}

// |v| with two's-complement wrap (-2^31 stays -2^31), as the fixed-point formulas are written.
inline int32_t AbsW32(int32_t v) {
  return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v;
}

// The saturating Q12 output of the Q12 filters: the accumulator clamped to
// -134217728 .. 134215679, then rounded and shifted, which always fits int16.
inline int16_t SatQ12(int32_t sum) {
  if (sum < -134217728) sum = -134217728;
  if (sum > 134215679) sum = 134215679;
  return static_cast<int16_t>((sum + 2048) >> 12);
}

// The int16 saturation of the resamplers' Q15 values: v >> 15, clamped.
inline int16_t SatQ15ToW16(int32_t v) {
  if (v > 1073741823) return 32767;
  if (v < -1073741824) return -32768;
  return static_cast<int16_t>(v >> 15);
}

// Fractional FIR stages of the fixed-ratio resamplers (resample_fractional.cpp). Each block
// reads the inputs it names from in + block * step; the outputs of a block may overwrite inputs
// that only earlier blocks read.
// 3 -> 2 over `blocks` blocks; 9 inputs visible per block; int32 Q15 outputs.
void Resample3To2(const int32_t* in, int32_t* out, int blocks);
// 4 -> 3; 10 inputs visible per block.
void Resample4To3(const int32_t* in, int32_t* out, int blocks);
// 11 -> 8; 18 inputs visible per block.
void Resample11To8(const int32_t* in, int32_t* out, int blocks);
// 16 -> 11; 23 inputs visible per block; Q15 int32 outputs, or int16 samples.
void Resample16To11(const int32_t* in, int32_t* out, int blocks);
void Resample16To11(const int32_t* in, int16_t* out, int blocks);

// The 1024-entry table trunc(32767 x sin(2 pi k / 1024)); cosines are read 256 entries on.
const int16_t* SineTable1024();

// The Gaussian table of TavroRtcSpl_RandN.
extern const int16_t kRandNTable[256];

}  // namespace spl
}  // namespace TavroRTC
