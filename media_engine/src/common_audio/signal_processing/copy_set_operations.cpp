// Fill and copy helpers.
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"

extern "C" {

void TavroRtcSpl_MemSetW16(int16_t* vector, int16_t set_value, int length) {
  for (int i = 0; i < length; ++i) vector[i] = set_value;
}

void TavroRtcSpl_MemSetW32(int32_t* vector, int32_t set_value, int length) {
  for (int i = 0; i < length; ++i) vector[i] = set_value;
}

int TavroRtcSpl_ZerosArrayW16(int16_t* vector, int length) {
  TavroRtcSpl_MemSetW16(vector, 0, length);
  return length;
}

int TavroRtcSpl_ZerosArrayW32(int32_t* vector, int length) {
  TavroRtcSpl_MemSetW32(vector, 0, length);
  return length;
}

int TavroRtcSpl_OnesArrayW16(int16_t* vector, int length) {
  TavroRtcSpl_MemSetW16(vector, 1, length);
  return length;
}

int TavroRtcSpl_OnesArrayW32(int32_t* vector, int length) {
  TavroRtcSpl_MemSetW32(vector, 1, length);
  return length;
}

// dest_end is the last element of the destination, and writing runs downwards from it: src 1, 2, 3
// ends up as 3, 2, 1 in rising addresses. The ranges must not overlap.
void TavroRtcSpl_MemCpyReversedOrder(int16_t* dest_end, const int16_t* src, int length) {
  for (int i = 0; i < length; ++i) dest_end[-i] = src[i];
}

int TavroRtcSpl_CopyFromEndW16(const int16_t* in, int in_length, int samples, int16_t* out) {
  // Taking 2 samples of 5 starts at index 3, so samples must not exceed in_length. The test keeps
  // a negative count from turning into a huge memcpy size.
  if (samples > 0) memcpy(out, in + (in_length - samples), sizeof(int16_t) * samples);
  return samples;
}

}  // extern "C"
