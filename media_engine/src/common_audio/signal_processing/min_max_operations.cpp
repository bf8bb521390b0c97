// Minimum and maximum searches.
#include <climits>
#include <cstdlib>

#include "common_audio/signal_processing/include/signal_processing_library.h"

extern "C" {

// Linear scans find the extreme value of an int16 or int32 vector, or the position of that
// extreme. The value searches are the generic routines behind the library's function pointers,
// while the index searches are called directly. Each scan rejects a null or empty vector before
// reading it, then replaces its running best only on a strict comparison. Nothing is shared
// between calls.
int16_t TavroRtcSpl_MaxAbsValueW16C(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int32_t maximum = 0;
  for (int i = 0; i < length; ++i) {
    const int32_t a = std::abs(static_cast<int32_t>(vector[i]));
    if (a > maximum) maximum = a;
  }
  // |-32768| does not fit int16.
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t TavroRtcSpl_MaxAbsValueW32C(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  uint32_t maximum = 0;
  for (int i = 0; i < length; ++i) {
    // Negating in 64 bits keeps -2147483648 exact: it becomes 2147483648, which fits the unsigned
    // maximum but not int32.
    const int64_t v = vector[i];
    const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    if (a > maximum) maximum = a;
  }
  // Without this clamp, a magnitude of 2147483648 would turn negative in the cast.
  return maximum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(maximum);
}

int16_t TavroRtcSpl_MaxValueW16C(const int16_t* vector, int length) {
  // The starting value doubles as the empty result, so callers cannot tell an empty vector from
  // one holding only -32768.
  int16_t maximum = INT16_MIN;
  if (vector == nullptr || length <= 0) return maximum;
  for (int i = 0; i < length; ++i) {
    if (vector[i] > maximum) maximum = vector[i];
  }
  return maximum;
}

int32_t TavroRtcSpl_MaxValueW32C(const int32_t* vector, int length) {
  int32_t maximum = INT32_MIN;
  if (vector == nullptr || length <= 0) return maximum;
  for (int i = 0; i < length; ++i) {
    if (vector[i] > maximum) maximum = vector[i];
  }
  return maximum;
}

int16_t TavroRtcSpl_MinValueW16C(const int16_t* vector, int length) {
  int16_t minimum = INT16_MAX;
  if (vector == nullptr || length <= 0) return minimum;
  for (int i = 0; i < length; ++i) {
    if (vector[i] < minimum) minimum = vector[i];
  }
  return minimum;
}

int32_t TavroRtcSpl_MinValueW32C(const int32_t* vector, int length) {
  // Starting at the top of the range lets any smaller element replace it.
  int32_t minimum = INT32_MAX;
  if (vector == nullptr || length <= 0) return minimum;
  for (int i = 0; i < length; ++i) {
    if (vector[i] < minimum) minimum = vector[i];
  }
  return minimum;
}

int TavroRtcSpl_MaxAbsIndexW16(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  // Starting below every magnitude makes element 0 the first best. Magnitudes stay unclamped here,
  // so {32767, -32768} gives index 1, although the value search reports 32767 for either.
  int32_t maximum = -1;
  for (int i = 0; i < length; ++i) {
    const int32_t a = std::abs(static_cast<int32_t>(vector[i]));
    if (a > maximum) {
      maximum = a;
      index = i;
    }
  }
  return index;
}

int TavroRtcSpl_MaxIndexW16(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  // Element 0 is already the best so far; {3, 7, 7} gives 1.
  for (int i = 1; i < length; ++i) {
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

int TavroRtcSpl_MaxIndexW32(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  for (int i = 1; i < length; ++i) {
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

int TavroRtcSpl_MinIndexW16(const int16_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  for (int i = 1; i < length; ++i) {
    if (vector[i] < vector[index]) index = i;
  }
  return index;
}

int TavroRtcSpl_MinIndexW32(const int32_t* vector, int length) {
  if (vector == nullptr || length <= 0) return -1;
  int index = 0;
  for (int i = 1; i < length; ++i) {
    // An equal later minimum is ignored, so {5, -2, -2} gives 1.
    if (vector[i] < vector[index]) index = i;
  }
  return index;
}

}  // extern "C"
