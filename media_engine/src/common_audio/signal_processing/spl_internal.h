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

// The 1024-entry table trunc(32767 x sin(2 pi k / 1024)); cosines are read 256 entries on.
const int16_t* SineTable1024();

// The Gaussian table of TavroRtcSpl_RandN.
extern const int16_t kRandNTable[256];

}  // namespace spl
}  // namespace TavroRTC
