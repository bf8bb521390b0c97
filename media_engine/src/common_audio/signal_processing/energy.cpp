// Scaled autocorrelation and energy, and the shift that keeps sums of squares within 32 bits.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;

extern "C" {

int16_t TavroRtcSpl_SquareScaling(const int16_t* vector, int length, int times) {
  const int16_t bits = TavroRtcSpl_GetSizeInBits(static_cast<uint32_t>(times));
  // Taken in int16, |-32768| wraps to -32768 and never becomes the maximum.
  int16_t largest = -1;
  for (int i = 0; i < length; ++i) {
    const int16_t a = static_cast<int16_t>(vector[i] < 0 ? -vector[i] : vector[i]);
    if (a > largest) largest = a;
  }
  if (largest == 0) return 0;
  const int16_t norm = TavroRtcSpl_NormW32(MulW32(largest, largest));
  return bits >= norm ? static_cast<int16_t>(bits - norm) : 0;
}

int32_t TavroRtcSpl_Energy(const int16_t* vector, int length, int* scale) {
  int scaling = TavroRtcSpl_SquareScaling(vector, length, length);
  // The square scaling leaves -32768 out of its maximum, but its square is 2^30: a block of
  // such samples would wrap past 32 bits and read as silence. It takes the full shift.
  for (int i = 0; i < length; ++i) {
    if (vector[i] == -32768) {
      const int bits = TavroRtcSpl_GetSizeInBits(static_cast<uint32_t>(length));
      if (bits > scaling) scaling = bits;
      break;
    }
  }
  int32_t energy = 0;
  for (int i = 0; i < length; ++i) {
    energy = AddW32(energy, MulW32(vector[i], vector[i]) >> scaling);
  }
  *scale = scaling;
  return energy;
}

int TavroRtcSpl_AutoCorrelation(const int16_t* in, int in_length, int order, int32_t* result,
                                int* scale) {
  if (in_length < 0) return -1;
  if (order < 0) order = in_length;
  if (order > in_length) return -1;

  int scaling = 0;
  const int16_t smax = TavroRtcSpl_MaxAbsValueW16(in, in_length);
  if (smax != 0) {
    const int16_t nbits = TavroRtcSpl_GetSizeInBits(static_cast<uint32_t>(in_length));
    const int16_t t = TavroRtcSpl_NormW32(MulW32(smax, smax));
    scaling = nbits >= t ? nbits - t : 0;
  }
  for (int i = 0; i <= order; ++i) {
    int32_t sum = 0;
    for (int j = 0; j < in_length - i; ++j) sum = AddW32(sum, MulW32(in[j], in[j + i]) >> scaling);
    result[i] = sum;
  }
  *scale = scaling;
  return order + 1;
}

}  // extern "C"
