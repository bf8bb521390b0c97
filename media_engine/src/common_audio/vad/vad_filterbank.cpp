// Band splitting and log energies: the features of the voice activity detector.
#include "common_audio/vad/vad_filterbank.h"

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "system_wrappers/interface/checks.h"

namespace {

// All-pass coefficients (Q15) of the upper and the lower branch of a band split.
const int16_t kAllPassCoefsQ15[2] = {20972, 5571};
// High-pass on the lowest band (Q14): zeros, then the feedback of y[n-1] and y[n-2].
const int16_t kHpZeroCoefs[3] = {6631, -13262, 6631};
const int16_t kHpPoleCoefs[2] = {7756, -5620};
// 10 log10(2) in Q13.
const int16_t kLogConst = 24660;
// log2 of a 15-bit value with its top bit at 2^14, in Q10.
const int16_t kLogEnergyIntPart = 14336;
// Offsets (Q4) of the band log energies: 0-250 and 250-500 Hz, 500-1000 Hz, the rest.
const int16_t kOffsetLow = 368;
const int16_t kOffsetMid = 272;
const int16_t kOffsetHigh = 176;
const int kMaxFrameLength = 240;

// The second-order high-pass with a double zero at DC; state x[n-1], x[n-2], y[n-1], y[n-2].
void HighPass(const int16_t* in, int length, int16_t* state, int16_t* out) {
  for (int i = 0; i < length; ++i) {
    int32_t t = kHpZeroCoefs[0] * in[i] + kHpZeroCoefs[1] * state[0] + kHpZeroCoefs[2] * state[1];
    state[1] = state[0];
    state[0] = in[i];
    t += kHpPoleCoefs[0] * state[2] + kHpPoleCoefs[1] * state[3];
    state[3] = state[2];
    state[2] = static_cast<int16_t>(t >> 14);
    out[i] = state[2];
  }
}

// First-order all-pass on every second sample of in, count outputs; state in Q0 between calls.
void AllPassDecimate(const int16_t* in, int count, int16_t coefficient, int16_t* state,
                     int16_t* out) {
  int32_t s = static_cast<int32_t>(static_cast<uint32_t>(*state) << 16);
  for (int i = 0; i < count; ++i) {
    const int32_t t = s + coefficient * in[2 * i];
    out[i] = static_cast<int16_t>(t >> 16);
    s = static_cast<int32_t>(static_cast<uint32_t>((in[2 * i] * (1 << 14)) - coefficient * out[i])
                             << 1);
  }
  *state = static_cast<int16_t>(s >> 16);
}

// Splits length samples into a high and a low half band of length / 2 samples each.
void SplitBands(const int16_t* in, int length, int16_t* upper_state, int16_t* lower_state,
                int16_t* high, int16_t* low) {
  const int half = length / 2;
  AllPassDecimate(in, half, kAllPassCoefsQ15[0], upper_state, high);
  AllPassDecimate(in + 1, half, kAllPassCoefsQ15[1], lower_state, low);
  for (int i = 0; i < half; ++i) {
    const int16_t h = high[i];
    high[i] = static_cast<int16_t>(h - low[i]);
    low[i] = static_cast<int16_t>(low[i] + h);
  }
}

// 10 log10 of the energy in Q4 plus offset; grows the total-energy indicator while it is small.
void LogOfEnergy(const int16_t* data_in, int data_length, int16_t offset, int16_t* total_energy,
                 int16_t* log_energy) {
  TAVRO_CHECK(data_in != ((void *)0));
  TAVRO_CHECK(data_length > 0);
  int shifts = 0;
  uint32_t energy = static_cast<uint32_t>(TavroRtcSpl_Energy(data_in, data_length, &shifts));
  if (energy == 0) {
    *log_energy = offset;
    return;
  }

  // Bring the energy to 15 significant bits, counting the shifts.
  const int normalizing = 17 - TavroRtcSpl_NormU32(energy);
  shifts += normalizing;
  energy = normalizing < 0 ? energy << -normalizing : energy >> normalizing;

  const int32_t log2_energy = kLogEnergyIntPart + static_cast<int32_t>((energy & 0x3FFF) >> 4);
  int16_t value =
      static_cast<int16_t>(((kLogConst * log2_energy) >> 19) + ((shifts * kLogConst) >> 9));
  if (value < 0) value = 0;
  *log_energy = static_cast<int16_t>(value + offset);

  if (*total_energy <= TAVRO_VAD_MIN_ENERGY) {
    if (shifts >= 0) {
      *total_energy = static_cast<int16_t>(*total_energy + TAVRO_VAD_MIN_ENERGY + 1);
    } else {
      *total_energy = static_cast<int16_t>(*total_energy + (energy >> -shifts));
    }
  }
}

}  // namespace

extern "C" {

int16_t TavroRtcVad_CalculateFeatures(VadCore* self, const int16_t* data_in, int data_length,
                                      int16_t* features) {
  TAVRO_CHECK(data_length >= 0);
  TAVRO_CHECK(data_length <= 240);
  int16_t total_energy = 0;
  // Two pairs of half-size buffers, reused down the tree.
  int16_t hp_120[kMaxFrameLength / 2], lp_120[kMaxFrameLength / 2];
  int16_t hp_60[kMaxFrameLength / 4], lp_60[kMaxFrameLength / 4];
  int16_t* upper = self->upper_split_states;
  int16_t* lower = self->lower_split_states;

  // 0-4000 Hz into 2000-4000 (hp_120) and 0-2000 (lp_120).
  int length = data_length;
  SplitBands(data_in, length, &upper[0], &lower[0], hp_120, lp_120);

  // 2000-4000 into 3000-4000 and 2000-3000.
  length /= 2;
  SplitBands(hp_120, length, &upper[1], &lower[1], hp_60, lp_60);
  length /= 2;
  LogOfEnergy(hp_60, length, kOffsetHigh, &total_energy, &features[5]);
  LogOfEnergy(lp_60, length, kOffsetHigh, &total_energy, &features[4]);

  // 0-2000 into 1000-2000 and 0-1000.
  SplitBands(lp_120, data_length / 2, &upper[2], &lower[2], hp_60, lp_60);
  LogOfEnergy(hp_60, length, kOffsetHigh, &total_energy, &features[3]);

  // 0-1000 into 500-1000 and 0-500.
  SplitBands(lp_60, length, &upper[3], &lower[3], hp_120, lp_120);
  length /= 2;
  LogOfEnergy(hp_120, length, kOffsetMid, &total_energy, &features[2]);

  // 0-500 into 250-500 and 0-250.
  SplitBands(lp_120, length, &upper[4], &lower[4], hp_60, lp_60);
  length /= 2;
  LogOfEnergy(hp_60, length, kOffsetLow, &total_energy, &features[1]);

  // The lowest band without its DC.
  HighPass(lp_60, length, self->high_pass_states, hp_120);
  LogOfEnergy(hp_120, length, kOffsetLow, &total_energy, &features[0]);

  return total_energy;
}

}  // extern "C"
