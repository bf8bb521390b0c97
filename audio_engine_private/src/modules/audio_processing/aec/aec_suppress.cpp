// Second half of each echo canceller block: coherence between near end, error and delayed far
// end, the suppression gains with overdrive and the level-driven rules, comfort noise, and the
// overlap-add synthesis of the 64 output samples (and the high band's gain at 32 kHz).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aec/aec_core_internal.h"
#include "modules/audio_processing/aec/aec_rdft.h"

namespace {

// Per-bin weight of the reference gain where a gain exceeds it, 0.1 .. 0.4.
float suppress_weight_curve[AEC_PART_LEN1];
// Per-bin exponent of the overdrive, 1 .. 2.
float suppress_overdrive_curve[AEC_PART_LEN1];

// Each row holds the weight of the old value and of the new one; they sum to 1, so the smoothed
// powers keep their scale.
const float kSuppressCoherenceSmoothing[2][2] = {{0.9f, 0.1f}, {0.93f, 0.07f}};  // by mult
const float kSuppressMinOverdrive[3] = {1.f, 2.f, 5.f};                         // by nlp_mode
// Natural logarithms of the gain that the overdrive aims at for the deepest recent minimum.
const float kSuppressTargetSuppression[3] = {-6.9f, -11.5f, -18.4f};            // by nlp_mode
const float kSuppressFarPowerFloor = 15.f;
const double kSuppressBandSmoothing = 0.9;
const int kSuppressFarBandFirst = 3;
const int kSuppressFarBandLast = 37;
const float kSuppressBandBins = 38.f;
const float kSuppressDivergenceReset = 19.95f;
const float kSuppressTwoPi = 6.2831855f;
// High-band attenuation of the classes 1 .. 4 (class 0 writes the constant 1).
const float kSuppressHighBandClassGain[5] = {0.f, 1.f, 0.5f, 0.1f, 0.001f};

float Round4(double v) { return static_cast<float>(std::round(v * 10000.0) / 10000.0); }

// The square root makes this 5 log10(power): a power of 10000 gives 20, and zero gives minus
// infinity. The level thresholds of the suppression rules are on this scale.
float LevelDb(float power) { return 10 * log10f(sqrtf(power)); }

int16_t FollowerStep(int value) {
  return static_cast<int16_t>(std::min(32767, std::max(-32768, value)));
}

// Finite values are kept, so healthy bins do not lose their smoothing history.
void ClearNonFinite(float* values, int count, float initial) {
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) values[i] = initial;
  }
}

// One non-finite field restarts the whole tracker, because its fields depend on a common history;
// its three settings are passed back in and survive.
void ClearNonFiniteTracker(AecActivityTracker* t) {
  if (!std::isfinite(t->previous) || !std::isfinite(t->maximum) || !std::isfinite(t->minimum) ||
      !std::isfinite(t->rise) || !std::isfinite(t->fall) || !std::isfinite(t->last_input)) {
    TavroRtcAec_InitTracker(t, t->threshold, t->on_level, t->reset_margin);
  }
}

// A non-finite input has reached the filter: besides the weights, clear the far history and
// put every smoothed value that it poisoned back to its start value, or one bad sample would
// leave the canceller without effect from then on.
void RecoverFromNonFinite(AecCore* aec, float dw[2][AEC_PART_LEN1], float ew[2][AEC_PART_LEN1]) {
  // Weights and far history are cleared completely, the rest only where it is not finite. The
  // start values match those of TavroRtcAec_InitSuppressor: 1 for snn and sxx, 0 for the other
  // spectra. This block's dw and ew are cleaned too, since the coherence and the output are still
  // to be formed from them.
  memset(aec->w, 0, sizeof(aec->w));
  memset(aec->xh, 0, sizeof(aec->xh));
  ClearNonFinite(aec->px, AEC_PART_LEN1, 0.f);
  ClearNonFinite(&aec->xw_history[0][0][0], kAecWindowedHistory * 2 * AEC_PART_LEN1, 0.f);
  ClearNonFinite(aec->snn, AEC_PART_LEN1, 1.f);
  ClearNonFinite(aec->sxx, AEC_PART_LEN1, 1.f);
  ClearNonFinite(aec->see, AEC_PART_LEN1, 0.f);
  ClearNonFinite(&aec->sne[0][0], 2 * AEC_PART_LEN1, 0.f);
  ClearNonFinite(&aec->snx[0][0], 2 * AEC_PART_LEN1, 0.f);
  ClearNonFinite(aec->eh, AEC_PART_LEN2, 0.f);
  ClearNonFinite(aec->overlap, AEC_PART_LEN, 0.f);
  ClearNonFinite(&dw[0][0], 2 * AEC_PART_LEN1, 0.f);
  ClearNonFinite(&ew[0][0], 2 * AEC_PART_LEN1, 0.f);
  ClearNonFinite(&aec->far_band_power, 1, 0.f);
  ClearNonFinite(&aec->low_near_band_power, 1, 0.f);
  ClearNonFinite(&aec->suppressed_band_power, 1, 0.f);
  ClearNonFinite(&aec->output_band_power, 1, 0.f);
  ClearNonFiniteTracker(&aec->far_tracker);
  ClearNonFiniteTracker(&aec->out_tracker);
  ClearNonFiniteTracker(&aec->low_tracker);
}

// Works on a copy because the transform runs in place and the second half of the time buffer is
// needed again as the first half of the next block. The second half reads the window table
// backwards from entry AEC_PART_LEN, so one rising half serves both sides.
void SuppressWindowedSpectrum(const float time[AEC_PART_LEN2], float bins[2][AEC_PART_LEN1]) {
  float fft[AEC_PART_LEN2];
  for (int i = 0; i < AEC_PART_LEN; ++i) {
    fft[i] = time[i] * TavroRtcAec_sqrt_hann[i];
    fft[AEC_PART_LEN + i] = time[AEC_PART_LEN + i] * TavroRtcAec_sqrt_hann[AEC_PART_LEN - i];
  }
  aec_rdft_forward_128(fft);
  TavroRtcAec_UnpackSpectrum(fft, bins);
}

// The reduction factor f of the level and activity rules.
float SuppressRuleFactor(const AecCore* aec, float avg, float low, float lx, float lq, float llow,
                         float lmin, float lmax, float lrange) {
  const bool far_active = aec->far_tracker.active != 0;
  // The negated comparison also catches a NaN average, which then leaves the gains unreduced.
  if (aec->bypass || !(aec->erl.average < 30)) return 1.f;
  switch (aec->mode) {
    case 0:
      // The gains are scaled once more by their own mean: avg 0.3 and low 0.15 give a factor of
      // 0.15.
      if (low < 0.2f && far_active) return std::min(avg, low);
      return 1.f;
    case 1:
      if (aec->profile == 990) {
        if (low < 0.1f) return far_active ? 0.01f : 1.f;
        if (low < 0.4f && far_active) return std::min(avg, low);
        return 1.f;
      }
      if (low < 0.2f && far_active) return std::min(avg, low);
      return 1.f;
    case 2:
    case 3:
      // Without far activity, low gains alone are not enough: the far level must also exceed the
      // suppressed level of the previous block by 10, or by 5 when the near low band is quiet as
      // well.
      if (!far_active) {
        if (low < 0.1f && lx - lq > 10) return 0.01f;
        if (low < 0.2f && lx - lq > 5 && (lmax < 32 || llow < 0.5f * lrange + lmin)) return 0.01f;
        return 1.f;
      }
      // The hold softens the rules: a low near level is required for any reduction, whereas the
      // rules below it cut whenever low is under 0.25. It must therefore be tested first.
      if (aec->far_talk_hold) {
        if (low < 0.1f && low < avg) return llow < 0.9f * lrange + lmin ? 0.01f : 1.f;
        if (low < 0.2f && low < avg) return llow < 0.9f * lrange + lmin ? std::min(avg, low) : 1.f;
        return 1.f;
      }
      if (low < 0.35f && avg - low > 0.1f && (lmax < 32 || llow < 0.9f * lrange + lmin)) {
        return 0.01f;
      }
      if (low < 0.4f && avg - low > 0.1f && (lmax < 32 || llow < 0.5f * lrange + lmin)) {
        return 0.01f;
      }
      if (low < 0.25f) return 0.01f;
      if (low < 0.4f && avg > low && aec->profile == 57) return 0.01f;
      // A looser rule for the early blocks: avg 0.75 and low 0.55 give 0.01 here, but 1 once
      // block_counter passes 2499.
      if (aec->block_counter <= 2499 && avg - low > 0.1f && low < 0.6f) return 0.01f;
      return 1.f;
    default:
      return 1.f;
  }
}

// Turns the raw gains in h into the final ones and applies them to ew: limit towards gref, raise
// to the overdrive, multiply by the rule factor. On return h holds the applied gain, which the
// caller needs for the comfort noise and the high band, and the imaginary part of ew has its true
// sign.
void PortableShapeAndSuppress(AecCore* aec, float h[AEC_PART_LEN1], float ew[2][AEC_PART_LEN1],
                              float gref) {
  const float lx = LevelDb(aec->far_band_power / kSuppressBandBins);
  // Still the level of the previous block, as the band power is updated at the end of this
  // function.
  const float lq = LevelDb(aec->suppressed_band_power / kSuppressBandBins);
  const float llow = aec->llow;
  // The followers hold 70 times the level, so 2100 stands for 30.
  const float lmin = static_cast<float>(aec->llow_min / 70);
  const float lmax = static_cast<float>(aec->llow_max / 70);
  const float lrange = static_cast<float>(aec->llow_range / 70);

  float sum = 0;
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    // Only gains above the reference are pulled down. With h 0.9 and gref 0.5, weight 0.1 in bin 1
    // gives 0.86 and weight 0.4 in bin 64 gives 0.74; bin 0 has weight 0 and keeps its gain.
    if (h[k] > gref) {
      h[k] = suppress_weight_curve[k] * gref + (1 - suppress_weight_curve[k]) * h[k];
    }
    // The exponent grows with frequency. At overdrive_smooth 2 a gain of 0.5 becomes 0.25 in bin 0
    // (exponent 2) and 0.0625 in bin 64 (exponent 4).
    h[k] = powf(h[k], aec->overdrive_smooth * suppress_overdrive_curve[k]);
    sum += h[k];
  }
  float low = 0;
  for (int k = 0; k < 8; ++k) low += h[k];
  const float avg = sum / AEC_PART_LEN;
  low /= 8;
  aec->gain_average = avg;
  aec->gain_low = low;

  // Far-talk hold: strong low-band near energy during far talk.
  if (!aec->far_tracker.active) {
    aec->far_talk_hold = 0;
  } else if (!aec->far_talk_hold) {
    // Entry and release levels lie apart so that the hold does not flicker: with lmin 20 and
    // lrange 30 it starts above 44 and ends below 35. It is settled before the rule factor, which
    // reads it.
    if (llow > 0.8f * lrange + lmin && lrange > 12 && llow > 38 && low > avg && lx > 35 &&
        lx - lq < 10 && low > 0.1f) {
      aec->far_talk_hold = 1;
    }
  } else if (llow < 25 || llow < 0.5f * lrange + lmin) {
    aec->far_talk_hold = 0;
  }

  float f = SuppressRuleFactor(aec, avg, low, lx, lq, llow, lmin, lmax, lrange);

  // The chosen nlp_mode takes effect in the next block, because this block's overdrive has already
  // been derived. Under bypass, an erl above 35 leaves the mode as it was.
  if (aec->auto_nlp) {
    const int erl = aec->erl_average_int;
    if (erl > 35 && aec->bypass) {
      f = 1.f;
    } else if (aec->bypass && (erl == -50 || erl > 19)) {
      aec->nlp_mode = 0;
    } else {
      aec->nlp_mode = 1;
    }
  }

  float q_sum = 0;
  float o_sum = 0;
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    const float g = h[k] * f;
    aec->gain_sum += g;
    if (k <= kSuppressFarBandLast) {
      // The power is taken before ew is scaled; q_sum then counts the gain without the rule factor
      // and o_sum the gain with it.
      const float p = ew[0][k] * ew[0][k] + ew[1][k] * ew[1][k];
      q_sum += h[k] * h[k] * p;
      o_sum += g * g * p;
    }
    // Profile 994 leaves the spectrum unscaled, yet the gain still goes into h, so comfort noise
    // and high band follow it.
    if (aec->profile != 994) {
      ew[0][k] *= g;
      ew[1][k] *= g;
    }
    // The transform's odd elements carry -Im: turn to the true sign before the comfort noise.
    ew[1][k] *= -1;
    h[k] = g;
  }
  aec->suppressed_band_power = static_cast<float>(
      kSuppressBandSmoothing * aec->suppressed_band_power + (1 - kSuppressBandSmoothing) * q_sum);
  aec->output_band_power = static_cast<float>(
      kSuppressBandSmoothing * aec->output_band_power + (1 - kSuppressBandSmoothing) * o_sum);
  aec->lq = LevelDb(aec->suppressed_band_power / kSuppressBandBins);
  aec->lo = LevelDb(aec->output_band_power / kSuppressBandBins);
  TavroRtcAec_UpdateActivityTracker(&aec->out_tracker, aec->lo);
}

// Returns an index into kSuppressHighBandClassGain. In modes 1 and 2 an unlisted profile gets
// class 1, full gain; mode 3 knows only the strong classes 3 and 4; a mode outside 0 to 3 gets
// class 0.
int HighBandClass(int mode, int profile) {
  switch (mode) {
    case 0:
      return profile == 12 ? 3 : 1;
    case 1:
    case 2:
      switch (profile) {
        case 14: case 3: return 0;
        case 6: case 7: case 12: case 4: return 1;
        case 2: return 2;
        case 9: case 11: case 21: return 3;
        case 15: case 17: return 4;
        default: return 1;
      }
    case 3:
      return profile == 17 ? 4 : 3;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

// Null until TavroRtcAec_InstallSuppressRoutines has run; TavroRtcAec_SuppressBlock calls through
// it without a test, so the installation must come first.
TavroRtcAec_ShapeAndSuppress_t TavroRtcAec_ShapeAndSuppress = nullptr;

void TavroRtcAec_InstallSuppressRoutines(void) {
  suppress_weight_curve[0] = 0;
  for (int i = 1; i < AEC_PART_LEN1; ++i) {
    suppress_weight_curve[i] = Round4(0.1 + 0.3 * std::sqrt((i - 1) / 63.0));
  }
  for (int i = 0; i < AEC_PART_LEN1; ++i) {
    // Bin 16 gets 1 + sqrt(0.25) = 1.5.
    suppress_overdrive_curve[i] = Round4(1 + std::sqrt(i / 64.0));
  }
  TavroRtcAec_ShapeAndSuppress = PortableShapeAndSuppress;
}

void TavroRtcAec_InitSuppressor(AecCore* aec) {
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    aec->snn[k] = 1;
    aec->sxx[k] = 1;
  }
  memset(aec->see, 0, sizeof(aec->see));
  memset(aec->sne, 0, sizeof(aec->sne));
  memset(aec->snx, 0, sizeof(aec->snx));
  memset(aec->xw_history, 0, sizeof(aec->xw_history));
  // A value of 1 in the minima means that no echo has been seen; TavroRtcAec_SuppressBlock
  // compares bx_min with exactly 1 for this.
  aec->g_min = 1;
  aec->g_local = 1;
  aec->bx_min = 1;
  aec->new_min = 0;
  aec->min_counter = 0;
  aec->overdrive = 2;
  aec->overdrive_smooth = 2;
  aec->near_only_state = 0;
  aec->echo_state = 0;
  aec->divergence_state = 0;
  memset(aec->overlap, 0, sizeof(aec->overlap));
  aec->far_band_power = 0;
  aec->low_near_band_power = 0;
  aec->suppressed_band_power = 0;
  aec->output_band_power = 0;
  aec->lx = aec->llow = aec->lq = aec->lo = 0;
  aec->llow_min = aec->llow_max = aec->llow_range = 0;
  TavroRtcAec_InitTracker(&aec->far_tracker, 16, 40, 4);
  TavroRtcAec_InitTracker(&aec->out_tracker, 8, 50, 3);
  TavroRtcAec_InitTracker(&aec->low_tracker, 0, 0, 3);
  aec->far_talk_hold = 0;
  aec->gain_average = 0;
  aec->gain_low = 0;
  aec->gain_sum = 0;
}

// Expects the previous block in the first half of nh, eh and hh and the new one in the second
// half. The steps build on each other: smoothed spectra, divergence and recovery, coherence, state
// and overdrive, gains, noise, synthesis, and last the shift of the histories. mult must not be 0,
// and output_h is written only at 32000 Hz.
void TavroRtcAec_SuppressBlock(AecCore* aec, int16_t* output, int16_t* output_h) {
  float dw[2][AEC_PART_LEN1];
  float ew[2][AEC_PART_LEN1];
  float cne[AEC_PART_LEN1];
  float cnx[AEC_PART_LEN1];
  float h[AEC_PART_LEN1];
  float fft[AEC_PART_LEN2];
  const int m = aec->mult >= 2 ? 1 : 0;
  const float g0 = kSuppressCoherenceSmoothing[m][0];
  const float g1 = kSuppressCoherenceSmoothing[m][1];

  TavroRtcAec_ReadFarSpectrum(aec, aec->far_buf_windowed, aec->xw_history[0]);
  // Slot i holds the far spectrum of i blocks ago, because the history is shifted at the end of
  // every call; far_delay_index must stay below kAecWindowedHistory.
  float(*xw)[AEC_PART_LEN1] = aec->xw_history[aec->far_delay_index];

  SuppressWindowedSpectrum(aec->nh, dw);
  SuppressWindowedSpectrum(aec->eh, ew);

  float sum_snn = 0;
  float sum_see = 0;
  float far_sum = 0;
  float low_sum = 0;
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    aec->snn[k] = g0 * aec->snn[k] + g1 * (dw[0][k] * dw[0][k] + dw[1][k] * dw[1][k]);
    aec->see[k] = g0 * aec->see[k] + g1 * (ew[0][k] * ew[0][k] + ew[1][k] * ew[1][k]);
    // The far floor keeps the coherence meaningful in far-end silence.
    aec->sxx[k] = g0 * aec->sxx[k] +
                  g1 * std::max(kSuppressFarPowerFloor, xw[0][k] * xw[0][k] + xw[1][k] * xw[1][k]);
    // Real and imaginary part of the cross spectrum. They are smoothed separately, so components
    // with a changing phase cancel and the coherence falls.
    aec->sne[0][k] = g0 * aec->sne[0][k] + g1 * (dw[0][k] * ew[0][k] + dw[1][k] * ew[1][k]);
    aec->sne[1][k] = g0 * aec->sne[1][k] + g1 * (dw[0][k] * ew[1][k] - dw[1][k] * ew[0][k]);
    aec->snx[0][k] = g0 * aec->snx[0][k] + g1 * (dw[0][k] * xw[0][k] + dw[1][k] * xw[1][k]);
    aec->snx[1][k] = g0 * aec->snx[1][k] + g1 * (dw[0][k] * xw[1][k] - dw[1][k] * xw[0][k]);
    sum_snn += aec->snn[k];
    sum_see += aec->see[k];
    if (k >= kSuppressFarBandFirst && k <= kSuppressFarBandLast) far_sum += aec->sxx[k];
    if (k <= 1) low_sum += aec->snn[k];
  }
  aec->far_band_power = static_cast<float>(kSuppressBandSmoothing * aec->far_band_power +
                                           (1 - kSuppressBandSmoothing) * far_sum);
  aec->low_near_band_power = static_cast<float>(kSuppressBandSmoothing * aec->low_near_band_power +
                                                (1 - kSuppressBandSmoothing) * low_sum);
  aec->lx = LevelDb(aec->far_band_power / kSuppressBandBins);
  aec->llow = LevelDb(0.5f * aec->low_near_band_power);
  TavroRtcAec_UpdateActivityTracker(&aec->far_tracker, aec->lx);
  TavroRtcAec_UpdateLowBandTracker(&aec->low_tracker, aec->llow, aec->block_counter);

  // Followers of the low near level, in 1/70 dB.
  const int level = TavroRtcAec_SaturateToInt16(aec->llow * 70);
  // The first blocks copy the level directly, so that the slow followers start from a realistic
  // value.
  if (aec->block_counter <= 99) {
    aec->llow_min = aec->llow_max = static_cast<int16_t>(level);
  } else {
    int lo = aec->llow_min;
    // A follower at an int16 limit, which a saturated level can leave behind, jumps to the present
    // level instead of creeping back by 1/1024 of the gap.
    if (lo == 32767 || lo == -32768) {
      lo = level;
    } else if (level < lo) {
      // The minimum drops by 1/8 of the gap and rises by 1/1024; the maximum does the reverse.
      // From 2100, a level of 1300 moves the minimum by 800 >> 3 = 100 to 2000.
      lo -= (lo - level) >> 3;
    } else {
      lo += (level - lo) >> 10;
    }
    int hi = aec->llow_max;
    if (hi == 32767 || hi == -32768) {
      hi = level;
    } else if (level < hi) {
      hi -= (hi - level) >> 10;
    } else {
      hi += (level - hi) >> 3;
    }
    aec->llow_min = FollowerStep(lo);
    aec->llow_max = FollowerStep(hi);
  }
  aec->llow_range = FollowerStep(aec->llow_max - aec->llow_min);

  // Divergence: an error louder than the near end is not trusted.
  if (aec->divergence_state == 0) {
    // The factor 1.05 on the way back keeps the state from toggling when both sums are nearly
    // equal.
    if (sum_see > sum_snn) aec->divergence_state = 1;
  } else if (sum_snn > 1.05f * sum_see) {
    aec->divergence_state = 0;
  }
  // The output is then built from the near spectrum. The smoothed see and sne keep the real error,
  // so the state can still be judged in the next block.
  if (aec->divergence_state) memcpy(ew, dw, sizeof(ew));
  // A ratio above 19.95, about 13 dB, clears the filter weights as well; NaN weights take
  // precedence as reason 1.
  aec->reset_reason = sum_see > kSuppressDivergenceReset * sum_snn ? 2 : 0;
  bool weight_nan = false;
  for (int k = 0; k < AEC_PART_LEN1; ++k) weight_nan |= std::isnan(aec->w[0][k]);
  if (weight_nan) {
    aec->reset_reason = 1;
    RecoverFromNonFinite(aec, dw, ew);
  } else if (aec->reset_reason == 2) {
    memset(aec->w, 0, sizeof(aec->w));
  }

  // Squared coherence, close to 0 for unrelated and 1 for matching signals. A high cne means that
  // the filter removed little, a high cnx that the near end contains far-end signal. The small
  // constant avoids 0 / 0 when see is zero.
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    cne[k] = (aec->sne[0][k] * aec->sne[0][k] + aec->sne[1][k] * aec->sne[1][k]) /
             (aec->snn[k] * aec->see[k] + 1e-10f);
    cnx[k] = (aec->snx[0][k] * aec->snx[0][k] + aec->snx[1][k] * aec->snx[1][k]) /
             (aec->snn[k] * aec->sxx[k] + 1e-10f);
  }

  // Bins 4 to 27 at mult 1 and 2 to 13 at mult 2, which halves both the start and the length.
  const int band_first = 4 / aec->mult;
  const int band_length = 24 / aec->mult;
  float bx = 0;
  float be = 0;
  for (int k = band_first; k < band_first + band_length; ++k) {
    bx += cnx[k];
    be += cne[k];
  }
  bx = 1 - bx / band_length;
  be = be / band_length;

  if (bx < 0.75f && bx < aec->bx_min) aec->bx_min = bx;
  // Values between the two tests, such as be 0.96 with bx 0.95, keep the previous state.
  if (be > 0.98f && bx > 0.9f) {
    aec->near_only_state = 1;
  } else if (be < 0.95f || bx < 0.8f) {
    aec->near_only_state = 0;
  }

  float gref;
  float glow;
  // Chooses the raw gains. With no echo seen and the far end inactive the overdrive drops to its
  // minimum; with near end only, the error coherence alone is the gain; otherwise the smaller of
  // both coherence measures counts.
  if (aec->bx_min == 1 && !aec->far_tracker.active) {
    aec->echo_state = 0;
    aec->overdrive = kSuppressMinOverdrive[aec->nlp_mode];
    if (aec->near_only_state == 1) {
      memcpy(h, cne, sizeof(h));
      gref = glow = be;
    } else {
      for (int k = 0; k < AEC_PART_LEN1; ++k) h[k] = std::min(cne[k], 1 - cnx[k]);
      gref = glow = bx;
    }
  } else if (aec->near_only_state == 1) {
    aec->echo_state = 0;
    memcpy(h, cne, sizeof(h));
    gref = glow = be;
  } else {
    aec->echo_state = 1;
    for (int k = 0; k < AEC_PART_LEN1; ++k) h[k] = std::min(cne[k], 1 - cnx[k]);
    float sorted[24];
    // Sorts a copy, since h must stay in bin order. With 24 values gref is element 17 and glow
    // element 11; with 12 values they are elements 8 and 5.
    memcpy(sorted, &h[band_first], sizeof(float) * band_length);
    std::sort(sorted, sorted + band_length);
    gref = sorted[static_cast<int>(floorf(0.75f * (band_length - 1)))];
    glow = sorted[static_cast<int>(floorf(0.5f * (band_length - 1)))];
  }

  if (glow < 0.6f && glow < aec->g_local) {
    aec->g_local = glow;
    aec->g_min = glow;
    aec->new_min = 1;
    aec->min_counter = 0;
  }
  // The minima drift back towards 1, so that old echo is forgotten: at mult 1, g_local needs about
  // 1000 blocks from 0.2. The cap at exactly 1 makes the test of bx_min against 1 work.
  aec->g_local = std::min(aec->g_local + 0.0008f / aec->mult, 1.f);
  aec->bx_min = std::min(aec->bx_min + 0.0006f / aec->mult, 1.f);
  if (aec->new_min) aec->min_counter++;
  // The counter reaches 2 in the block after a minimum, unless a new one restarts it, so the
  // overdrive follows a minimum that has settled.
  if (aec->min_counter == 2) {
    aec->new_min = 0;
    aec->min_counter = 0;
    // The exponent that takes g_min to the target: in nlp_mode 1 with g_min 0.1 it is -11.5 /
    // -2.303, about 4.99. Results below the mode's minimum are raised to it.
    aec->overdrive =
        std::max(kSuppressTargetSuppression[aec->nlp_mode] / (logf(aec->g_min + 1e-10f) + 1e-10f),
                 kSuppressMinOverdrive[aec->nlp_mode]);
  }
  // Overdrive rises by 10 percent of the gap per block but falls by 1 percent, so suppression sets
  // in quickly and lets go slowly.
  if (aec->overdrive < aec->overdrive_smooth) {
    aec->overdrive_smooth = 0.99f * aec->overdrive_smooth + 0.01f * aec->overdrive;
  } else {
    aec->overdrive_smooth = 0.9f * aec->overdrive_smooth + 0.1f * aec->overdrive;
  }

  TavroRtcAec_ShapeAndSuppress(aec, h, ew, gref);

  // Comfort noise where the gain removed signal.
  {
    int16_t random[AEC_PART_LEN];
    float u[2][AEC_PART_LEN1];
    TavroRtcSpl_RandUArray(random, AEC_PART_LEN, &aec->seed);
    const float* noise = aec->noise_estimate;
    u[0][0] = 0;
    u[1][0] = 0;
    for (int k = 1; k < AEC_PART_LEN1; ++k) {
      const float theta = kSuppressTwoPi * (random[k - 1] / 32768.f);
      const float s = sqrtf(noise[k]);
      u[0][k] = s * cosf(theta);
      u[1][k] = -s * sinf(theta);
    }
    for (int k = 0; k < AEC_PART_LEN1; ++k) {
      // Noise power fills what the gain took away: a gain of 0.6 keeps 0.36 of the power and adds
      // noise with amplitude 0.8. The maximum prevents the root of a negative number for a gain
      // above 1.
      const float share = sqrtf(std::max(1 - h[k] * h[k], 0.f));
      ew[0][k] += share * u[0][k];
      ew[1][k] += share * u[1][k];
    }
  }

  if (aec->metrics_mode) {
    TavroRtcAec_UpdateEchoMetrics(aec, ew);
  }

  // Back to the packed layout: bin 64 goes into element 1, the imaginary parts of bins 0 and 64
  // are dropped, and the sign flips back to the transform's convention.
  fft[0] = ew[0][0];
  fft[1] = ew[0][AEC_PART_LEN];
  for (int k = 1; k < AEC_PART_LEN; ++k) {
    fft[2 * k] = ew[0][k];
    fft[2 * k + 1] = -ew[1][k];
  }
  aec_rdft_inverse_128(fft);
  for (int i = 0; i < AEC_PART_LEN; ++i) {
    // Dividing by 64 undoes the scale of the transform pair. The stored overlap is added before
    // the next line replaces it with this block's second half.
    output[i] = TavroRtcAec_SaturateToInt16((fft[i] / 64) * TavroRtcAec_sqrt_hann[i] +
                                            aec->overlap[i]);
    aec->overlap[i] = (fft[AEC_PART_LEN + i] / 64) * TavroRtcAec_sqrt_hann[AEC_PART_LEN - i];
  }

  if (aec->sample_freq == 32000) {
    float gain = 0;
    // The high band has no spectrum of its own, so it takes the mean gain of bins 32 to 63.
    // Reading the first half of hh gives it the same delay as the low band.
    for (int k = 32; k < 64; ++k) gain += h[k];
    gain /= 32;
    const int cls = HighBandClass(aec->mode, aec->profile);
    for (int i = 0; i < AEC_PART_LEN; ++i) {
      output_h[i] = cls == 0 ? 1
                             : TavroRtcAec_SaturateToInt16(aec->hh[i] * gain *
                                                           kSuppressHighBandClassGain[cls]);
    }
  }

  memcpy(aec->nh, aec->nh + AEC_PART_LEN, sizeof(float) * AEC_PART_LEN);
  memcpy(aec->eh, aec->eh + AEC_PART_LEN, sizeof(float) * AEC_PART_LEN);
  memcpy(aec->hh, aec->hh + AEC_PART_LEN, sizeof(float) * AEC_PART_LEN);
  // Source and destination overlap, hence memmove; slot 0 is refilled at the start of the next
  // call.
  memmove(aec->xw_history[1], aec->xw_history[0],
          sizeof(aec->xw_history[0]) * (kAecWindowedHistory - 1));
  aec->previous_mode = aec->mode;
}

}  // extern "C"
