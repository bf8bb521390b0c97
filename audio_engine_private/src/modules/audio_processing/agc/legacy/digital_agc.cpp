// Digital gain stage and its activity measure.
#include "modules/audio_processing/agc/legacy/digital_agc.h"

#include <stdint.h>
#include <string.h>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/agc/legacy/digital_agc_tables.h"

namespace {

constexpr int32_t kAgcLog10Of2 = 49321;  // 10 log10(2) in Q14
constexpr int32_t kAgcLog2Of10 = 54426;  // log2(10) in Q14
constexpr int32_t kAgcLog2OfE = 23637;   // log2(e) in Q14
constexpr int16_t kAgcCounterMax = 250;

// Start-up gain cap (Q20) for every ten frames of the first 500.
int32_t AgcStartupCap(int index) {
  if (index < 20) return 1048576;  // 1.0
  if (index < 30) return 1572864;  // 1.5
  if (index < 40) return 2097152;  // 2.0
  return 3145728;                  // 3.0
}

int AgcLeadingZeros(uint32_t v, int for_zero) {
  return v == 0 ? for_zero : TavroRtcSpl_NormU32(v);
}

}  // namespace

extern "C" {

void TavroRtcAgc_InitVad(AgcVad* state) {
  memset(state->downState, 0, sizeof(state->downState));
  state->hpState = 0;
  state->counter = 3;
  state->logRatio = 0;
  state->meanLongTerm = 15360;  // 15.0 in Q10
  state->meanShortTerm = 15360;
  state->varianceLongTerm = 128000;  // 500.0 in Q8
  state->varianceShortTerm = 128000;
  state->stdLongTerm = 0;
  state->stdShortTerm = 0;
}

int16_t TavroRtcAgc_ProcessVad(AgcVad* state, const int16_t* in, int16_t samples) {
  int16_t buf1[8];
  int16_t buf2[4];
  int16_t hp = state->hpState;
  int32_t nrg = 0;
  for (int sub = 0; sub < 10; ++sub) {
    if (samples == 160) {
      for (int k = 0; k < 8; ++k) buf1[k] = static_cast<int16_t>((in[2 * k] + in[2 * k + 1]) >> 1);
      in += 16;
    } else {
      memcpy(buf1, in, sizeof(buf1));
      in += 8;
    }
    TavroRtcSpl_DownsampleBy2(buf1, 8, buf2, state->downState);
    for (int k = 0; k < 4; ++k) {
      const int32_t o = buf2[k] + hp;
      hp = static_cast<int16_t>(((600 * o) >> 10) - buf2[k]);
      nrg += (o * o) >> 6;
    }
  }
  state->hpState = hp;

  const int zeros = AgcLeadingZeros(static_cast<uint32_t>(nrg), 31);
  const int16_t dB = static_cast<int16_t>((15 - zeros) << 11);  // Q10

  if (state->counter < kAgcCounterMax) state->counter++;

  state->meanShortTerm = static_cast<int16_t>((state->meanShortTerm * 15 + dB) >> 4);
  state->varianceShortTerm = (((dB * dB) >> 12) + state->varianceShortTerm * 15) >> 4;
  state->stdShortTerm = static_cast<int16_t>(TavroRtcSpl_Sqrt(
      (state->varianceShortTerm << 12) - state->meanShortTerm * state->meanShortTerm));

  const int32_t n = state->counter;
  const int16_t n1 = static_cast<int16_t>(n + 1 > 32767 ? 32767 : n + 1);
  state->meanLongTerm = TavroRtcSpl_DivW32W16ResW16(state->meanLongTerm * n + dB, n1);
  state->varianceLongTerm =
      TavroRtcSpl_DivW32W16(((dB * dB) >> 12) + state->varianceLongTerm * n, n1);
  state->stdLongTerm = static_cast<int16_t>(TavroRtcSpl_Sqrt(
      (state->varianceLongTerm << 12) - state->meanLongTerm * state->meanLongTerm));

  // The distance from the long-term mean saturates: a silent frame (dB -32768) after speech
  // would otherwise wrap to a large positive distance and read as strong activity.
  int32_t dist = dB - state->meanLongTerm;
  if (dist > 32767) dist = 32767;
  if (dist < -32768) dist = -32768;
  int32_t t = TavroRtcSpl_DivW32W16(dist * 3 * 4096, state->stdLongTerm);
  t += (state->logRatio * 53248) >> 10;  // 13 in Q12: the smoothing of the previous value
  state->logRatio = static_cast<int16_t>(t >> 6);
  if (state->logRatio > 2048) state->logRatio = 2048;
  if (state->logRatio < -2048) state->logRatio = -2048;
  return state->logRatio;
}

int32_t TavroRtcAgc_InitDigital(DigitalAgc* state, int16_t agc_mode) {
  // A fixed digital gain starts from silence; the adaptive modes from 0 dB.
  state->slowEnvelope = agc_mode == TAVRO_AGC_MODE_FIXED_DIGITAL ? 0 : 134217728;
  state->fastEnvelope = 0;
  state->gain = 65536;
  state->gateSmoothed = 0;
  state->agcMode = agc_mode;
  TavroRtcAgc_InitVad(&state->nearVad);
  TavroRtcAgc_InitVad(&state->farVad);
  state->frameCount = 0;
  return 0;
}

int32_t TavroRtcAgc_AddFarendToDigital(DigitalAgc* state, const int16_t* in_far, int16_t samples) {
  TavroRtcAgc_ProcessVad(&state->farVad, in_far, samples);
  return 0;
}

int32_t TavroRtcAgc_CalculateGainTable(int32_t* gain_table, int16_t dig_comp_gain_db,
                                       int16_t target_level_dbfs, uint8_t limiter_enable,
                                       int16_t analog_target) {
  const int16_t diffGain = TavroRtcSpl_DivW32W16ResW16(dig_comp_gain_db * 2 + 1, 3);
  if (diffGain < 0 || diffGain > 127) return -1;

  int16_t maxGain = static_cast<int16_t>(
      analog_target - target_level_dbfs +
      TavroRtcSpl_DivW32W16ResW16((dig_comp_gain_db - analog_target) * 2 + 1, 3));
  if (maxGain < analog_target - target_level_dbfs) {
    maxGain = static_cast<int16_t>(analog_target - target_level_dbfs);
  }
  const int16_t limiterIdx =
      static_cast<int16_t>(2 + TavroRtcSpl_DivW32W16ResW16(analog_target * 8192, 24660));
  const int16_t limiterLvl = target_level_dbfs;
  const int32_t constMaxGain = kGenFunc[diffGain];  // Q8
  const int32_t den = 20 * constMaxGain;             // Q8

  for (int i = 0; i < 32; ++i) {
    // Input level of this entry and its distance from the knee, in Q14 dB/... units.
    const int32_t inLevel = TavroRtcSpl_DivW32W16(2 * (i - 1) * kAgcLog10Of2 + 1, 3);
    const int32_t x = (diffGain << 14) - inLevel;
    const uint32_t a = static_cast<uint32_t>(x < 0 ? -x : x);
    const uint32_t ip = a >> 14;
    const uint32_t f = a & 0x3FFF;
    // ip + 1 <= diffGain + 3 <= 130: the table holds 131 entries.
    uint32_t t = (static_cast<uint32_t>(kGenFunc[ip]) << 14) +
                 static_cast<uint32_t>(kGenFunc[ip + 1] - kGenFunc[ip]) * f;  // Q22
    uint32_t logApprox = t >> 8;
    if (x < 0) {
      // log2(1 + 2^-y) = log2(1 + 2^y) - y
      const int z = AgcLeadingZeros(a, 0);
      int zs = 0;
      uint32_t u;
      if (z < 15) {
        u = (a >> (15 - z)) * kAgcLog2OfE;
        if (z < 9) {
          zs = 9 - z;
          t >>= zs;
        } else {
          u >>= z - 9;
        }
      } else {
        u = (a * kAgcLog2OfE) >> 6;
      }
      logApprox = u < t ? (t - u) >> (8 - zs) : 0;
    }
    int32_t num = ((maxGain * constMaxGain) << 6) -
                  static_cast<int32_t>(logApprox * static_cast<uint32_t>(diffGain));  // Q14
    const int z = num > (den >> 8) ? TavroRtcSpl_NormW32(num) : TavroRtcSpl_NormW32(den) + 8;
    num = static_cast<int32_t>(static_cast<uint32_t>(num) << z);
    const int dz = z - 8;
    const int32_t d = dz >= 0 ? den << dz : den >> -dz;
    num += num < 0 ? -(d >> 1) : (d >> 1);
    int32_t y = num / d;  // Q14, gain in dB/20
    if (limiter_enable && i < limiterIdx) {
      y = TavroRtcSpl_DivW32W16((i - 1) * kAgcLog10Of2 - (limiterLvl << 14) + 10, 20);
    }
    // Q14 log2 of the linear gain, plus 16 for the Q16 table; 64 bits where a large gain needs
    // them.
    int64_t v;
    if (y > 39000) {
      v = ((static_cast<int64_t>(y >> 1) * kAgcLog2Of10 + 4096) >> 13) + (16 << 14);
    } else {
      v = ((static_cast<int64_t>(y) * kAgcLog2Of10 + 8192) >> 14) + (16 << 14);
    }
    if (v <= 0) {
      gain_table[i] = 0;
      continue;
    }
    const int64_t vip = v >> 14;
    if (vip >= 31) {
      gain_table[i] = INT32_MAX;  // beyond 2^15 in Q16
      continue;
    }
    const int32_t vf = static_cast<int32_t>(v & 0x3FFF);
    const int32_t fr = vf >= 8192 ? 16384 - (((16384 - vf) * 9951) >> 13) : (vf * 6433) >> 13;
    const int sh = static_cast<int>(vip) - 14;
    const int64_t g = (int64_t{1} << vip) + (sh >= 0 ? int64_t{fr} << sh : int64_t{fr} >> -sh);
    gain_table[i] = g > INT32_MAX ? INT32_MAX : static_cast<int32_t>(g);
  }
  return 0;
}

int32_t TavroRtcAgc_ProcessDigital(DigitalAgc* state, const int16_t* in_near,
                                   const int16_t* in_near_h, int16_t* out, int16_t* out_h,
                                   uint32_t sample_rate, int16_t low_level_signal) {
  int L;
  int s;
  if (sample_rate == 8000) {
    L = 8;
    s = 1;
  } else if (sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000) {
    L = 16;
    s = 0;
  } else {
    return -1;
  }
  if (in_near != out) memcpy(out, in_near, 10 * L * sizeof(int16_t));
  if ((sample_rate == 32000 || sample_rate == 48000) && in_near_h != out_h) {
    memcpy(out_h, in_near_h, 10 * L * sizeof(int16_t));
  }

  int16_t logratio = TavroRtcAgc_ProcessVad(&state->nearVad, out, static_cast<int16_t>(10 * L));
  if (state->farVad.counter > 10) {
    logratio = static_cast<int16_t>((3 * logratio - state->farVad.logRatio) >> 2);
  }
  int16_t decay;
  if (logratio > 1024) {
    decay = -65;
  } else if (logratio < 0) {
    decay = 0;
  } else {
    decay = static_cast<int16_t>((-logratio * 65) >> 10);
  }
  if (state->agcMode != TAVRO_AGC_MODE_FIXED_DIGITAL) {
    const int16_t std = state->nearVad.stdLongTerm;
    if (std < 4000) {
      decay = 0;
    } else if (std < 8096) {
      decay = static_cast<int16_t>((decay * (std - 4000)) >> 12);
    }
    if (low_level_signal != 0) decay = 0;
  }

  int32_t env[10];
  for (int k = 0; k < 10; ++k) {
    int32_t mx = 0;
    for (int n = 0; n < L; ++n) {
      const int32_t sq = out[k * L + n] * out[k * L + n];
      if (sq > mx) mx = sq;
    }
    env[k] = mx;
  }

  int32_t gains[11];
  gains[0] = state->gain;
  int z = 0;
  int32_t frac = 0;
  for (int k = 0; k < 10; ++k) {
    int32_t& fast = state->fastEnvelope;
    fast += (((fast & 0xFFFF) * -1000) >> 16) + (fast >> 16) * -1000;
    if (env[k] > fast) fast = env[k];
    int32_t& slow = state->slowEnvelope;
    if (env[k] > slow) {
      const int32_t d = env[k] - slow;
      slow += (d >> 16) * 500 + (((d & 0xFFFF) * 500) >> 16);
    } else {
      slow += (slow >> 16) * decay + (((slow & 0xFFFF) * decay) >> 16);
    }
    const int32_t level = fast > slow ? fast : slow;
    // level is a square of an int16 or a decay of one: below 2^31, so z >= 1.
    z = AgcLeadingZeros(static_cast<uint32_t>(level), 31);
    frac = static_cast<int32_t>((static_cast<uint32_t>(level) << z) & 0x7FFFFFFF) >> 19;  // Q12
    gains[k + 1] = state->gainTable[z] +
                   static_cast<int32_t>((static_cast<int64_t>(state->gainTable[z - 1] -
                                                              state->gainTable[z]) *
                                         frac) >>
                                        12);
  }

  // Gate: lower the gain towards the table's floor while the level stays near the noise floor.
  const int32_t zq = (z << 9) - (frac >> 3);
  const int zf = AgcLeadingZeros(static_cast<uint32_t>(state->fastEnvelope), 31);
  const int32_t zfq = (zf << 9) - static_cast<int32_t>(
      ((static_cast<uint32_t>(state->fastEnvelope) << zf) & 0x7FFFFFFF) >> 22);
  int16_t gate = static_cast<int16_t>(1000 + zfq - zq - state->nearVad.stdShortTerm);
  if (gate < 0) {
    state->gateSmoothed = 0;
  } else {
    gate = static_cast<int16_t>((state->gateSmoothed * 7 + gate) >> 3);
    state->gateSmoothed = gate;
    if (gate > 0) {
      const int32_t adj = gate > 2499 ? 0 : (2500 - gate) >> 5;
      for (int k = 1; k <= 10; ++k) {
        const int32_t d = gains[k] - state->gainTable[0];
        gains[k] = state->gainTable[0] + (d > 8388608 ? (d >> 8) * (178 + adj)
                                                      : (d * (178 + adj)) >> 8);
      }
    }
  }

  // Limiter: lower each gain by 0.1 dB steps until the sub-frame's peak fits.
  for (int k = 1; k <= 10; ++k) {
    const int zz = gains[k] <= 47453132 ? 10 : 16 - TavroRtcSpl_NormW32(gains[k]);
    const int ts = 2 * (11 - zz);
    const int32_t thr = ts >= 0 ? 32767 << ts : 32767 >> -ts;
    const int64_t e = (env[k - 1] >> 12) + 1;
    for (;;) {
      const int64_t g = (gains[k] >> zz) + 1;
      const int64_t g2 = g * g;
      // 64 bits: a large gain on a loud peak overflows 32 and would end the loop unlimited.
      const int64_t load = (g2 >> 13) * e + (((g2 & 0x1FFF) * e) >> 13);
      // A gain of 0 is as far as it goes (a peak the threshold cannot take even then).
      if (load <= thr || gains[k] <= 0) break;
      gains[k] = gains[k] > 8388607 ? (gains[k] >> 8) * 253 : (gains[k] * 253) >> 8;
    }
  }
  // Reductions take effect one sub-frame early.
  for (int k = 1; k < 10; ++k) {
    if (gains[k] > gains[k + 1]) gains[k] = gains[k + 1];
  }
  state->gain = gains[10];

  // Start-up cap; the count saturates rather than wrap to a negative index after 2^31 frames.
  const int32_t c = state->frameCount;
  if (state->frameCount < INT32_MAX) state->frameCount++;
  const int capIdx = c / 10;
  const bool capped = capIdx <= 49;
  const int32_t cap = capped ? AgcStartupCap(capIdx) : 0;

  // Sub-frame 0 starts from the previous frame's gain, which the limiter did not fit to this
  // frame's first peak: it saturates.
  int32_t g = gains[0] << 4;  // Q20
  int32_t delta = (gains[1] - gains[0]) << s;
  for (int n = 0; n < L; ++n) {
    if (capped && g > cap) g = cap;
    const int32_t x = out[n];
    const int64_t t = (x * static_cast<int64_t>((g + 127) >> 7)) >> 16;
    if (t > 4095) {
      out[n] = 32767;
    } else if (t < -4096) {
      out[n] = -32768;
    } else {
      out[n] = static_cast<int16_t>((x * (g >> 4)) >> 16);
    }
    g += delta;
  }
  for (int k = 1; k < 10; ++k) {
    g = gains[k] << 4;
    delta = (gains[k + 1] - gains[k]) << s;
    for (int n = 0; n < L; ++n) {
      if (capped && g > cap) g = cap;
      out[k * L + n] = static_cast<int16_t>((out[k * L + n] * (g >> 4)) >> 16);
      g += delta;
    }
  }
  return 0;
}

}  // extern "C"
