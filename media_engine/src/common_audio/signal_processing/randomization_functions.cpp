// Linear-congruential random numbers, uniform and Gaussian.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

extern "C" {

// The 31-bit mask bounds both shifts below: by 16 leaves 0..32767 for the uniform draw, by 23
// leaves 0..255, exactly the index range of the Gaussian table. A seed of 0 is usable, as it
// advances to 1.
uint32_t TavroRtcSpl_IncreaseSeed(uint32_t* seed) {
  *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
  return *seed;
}

int16_t TavroRtcSpl_RandU(uint32_t* seed) {
  return static_cast<int16_t>(TavroRtcSpl_IncreaseSeed(seed) >> 16);
}

int16_t TavroRtcSpl_RandN(uint32_t* seed) {
  return TavroRTC::spl::kRandNTable[TavroRtcSpl_IncreaseSeed(seed) >> 23];
}

int TavroRtcSpl_RandUArray(int16_t* vector, int length, uint32_t* seed) {
  for (int i = 0; i < length; ++i) vector[i] = TavroRtcSpl_RandU(seed);
  return length;
}

}  // extern "C"
