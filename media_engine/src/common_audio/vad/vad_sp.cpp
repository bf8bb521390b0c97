// Rate halving and the per-band minimum tracker of the voice activity detector.
#include "common_audio/vad/vad_sp.h"

#include "system_wrappers/interface/checks.h"

namespace {

// All-pass coefficients (Q13) of the even and the odd branch of the rate halving.
const int16_t kAllPassCoefsQ13[2] = {5243, 1392};
// Kept small values per band and their lifetime in frames.
const int kSmallestValues = 16;
const int16_t kMaxAge = 100;
// Smoothing of the tracked minimum (Q15), down and up.
const int16_t kSmoothingDown = 6553;
const int16_t kSmoothingUp = 32439;

}  // namespace

extern "C" {

void TavroRtcVad_HalveRate(const int16_t* in, int16_t* out, int32_t* state, int in_length) {
  int32_t s0 = state[0];
  int32_t s1 = state[1];
  for (int i = 0; i < in_length / 2; ++i) {
    const int16_t a = static_cast<int16_t>((s0 >> 1) + ((kAllPassCoefsQ13[0] * in[2 * i]) >> 14));
    s0 = in[2 * i] - ((kAllPassCoefsQ13[0] * a) >> 12);
    const int16_t b =
        static_cast<int16_t>((s1 >> 1) + ((kAllPassCoefsQ13[1] * in[2 * i + 1]) >> 14));
    s1 = in[2 * i + 1] - ((kAllPassCoefsQ13[1] * b) >> 12);
    out[i] = static_cast<int16_t>(a + b);
  }
  state[0] = s0;
  state[1] = s1;
}

int16_t TavroRtcVad_FindMinimum(VadCore* self, int16_t feature, int channel) {
  constexpr int kNumChannels = TAVRO_VAD_NUM_CHANNELS;
  TAVRO_CHECK(channel < kNumChannels);
  TAVRO_CHECK(channel >= 0);
  int16_t* age = &self->ages[kSmallestValues * channel];
  int16_t* smallest = &self->smallest_values[kSmallestValues * channel];

  // Age the kept values; one kMaxAge frames old leaves, and the larger ones move down.
  for (int i = 0; i < kSmallestValues; ++i) {
    if (age[i] != kMaxAge) {
      ++age[i];
      continue;
    }
    for (int j = i; j < kSmallestValues - 1; ++j) {
      smallest[j] = smallest[j + 1];
      age[j] = age[j + 1];
    }
    age[kSmallestValues - 1] = kMaxAge + 1;
    smallest[kSmallestValues - 1] = TAVRO_VAD_EMPTY_VALUE;
  }

  // Insert the new value in order, behind equal ones.
  if (feature < smallest[kSmallestValues - 1]) {
    int p = 0;
    while (smallest[p] <= feature) ++p;
    for (int j = kSmallestValues - 1; j > p; --j) {
      smallest[j] = smallest[j - 1];
      age[j] = age[j - 1];
    }
    smallest[p] = feature;
    age[p] = 1;
  }

  // The third smallest once enough frames were seen, a plain minimum before.
  int16_t current = TAVRO_VAD_INITIAL_MINIMUM;
  if (self->frame_counter > 2) {
    current = smallest[2];
  } else if (self->frame_counter > 0) {
    current = smallest[0];
  }

  int32_t alpha = 0;
  if (self->frame_counter > 0)
    alpha = current < self->smoothed_minimum[channel] ? kSmoothingDown : kSmoothingUp;
  const int32_t smoothed =
      (alpha + 1) * self->smoothed_minimum[channel] + (32767 - alpha) * current + 16384;
  self->smoothed_minimum[channel] = static_cast<int16_t>(smoothed >> 15);
  return self->smoothed_minimum[channel];
}

}  // extern "C"
