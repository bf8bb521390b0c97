// Conversions between 16-bit samples and floats, with rounding and saturation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

// Floats in the int16 scale to int16: rounded half away from zero, saturated.
void FloatS16ToS16(const float* src, size_t size, int16_t* dest);
// Floats in the +-1 scale to int16: positive values scaled by 32767, others by 32768, rounded
// half away from zero and saturated.
void FloatToS16(const float* src, size_t size, int16_t* dest);
// int16 to the +-1 scale: positive values divided by 32767, others by 32768.
void S16ToFloat(const int16_t* src, size_t size, float* dest);

inline int16_t FloatS16ToS16(float v) {
  if (v > 0.0f) return v >= 32766.5f ? 32767 : static_cast<int16_t>(v + 0.5f);
  return v <= -32767.5f ? -32768 : static_cast<int16_t>(v - 0.5f);
}

inline int16_t FloatToS16(float v) {
  if (v > 0.0f) return v >= 1.0f ? 32767 : static_cast<int16_t>(v * 32767.0f + 0.5f);
  return v <= -1.0f ? -32768 : static_cast<int16_t>(v * 32768.0f - 0.5f);
}

inline float S16ToFloat(int16_t v) { return v > 0 ? v / 32767.0f : v / 32768.0f; }

}  // namespace TavroRTC
