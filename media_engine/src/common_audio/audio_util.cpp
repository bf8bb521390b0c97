#include "common_audio/audio_util.h"

namespace TavroRTC {

// The array forms give exactly the scalar forms' results, written without branches so that
// the compiler can vectorise them (the three-band splitter converts every band of every
// 48 kHz block both ways).

void FloatS16ToS16(const float* src, size_t size, int16_t* dest) {
  for (size_t i = 0; i < size; ++i) dest[i] = FloatS16ToS16(src[i]);
}

void FloatToS16(const float* src, size_t size, int16_t* dest) {
  for (size_t i = 0; i < size; ++i) {
    const float v = src[i];
    // Rounded half away from zero, then truncated; the clamp stands for the saturation
    // branches (at or beyond +-1 the rounded value lies outside the int16 range).
    const float scale = v > 0.0f ? 32767.0f : 32768.0f;
    const float half = v > 0.0f ? 0.5f : -0.5f;
    float rounded = v * scale + half;
    rounded = rounded < 32767.0f ? rounded : 32767.0f;
    rounded = rounded > -32768.0f ? rounded : -32768.0f;
    dest[i] = static_cast<int16_t>(static_cast<int32_t>(rounded));
  }
}

void S16ToFloat(const int16_t* src, size_t size, float* dest) {
  for (size_t i = 0; i < size; ++i) {
    const float v = src[i];
    dest[i] = v / (v > 0.0f ? 32767.0f : 32768.0f);
  }
}

}  // namespace TavroRTC
