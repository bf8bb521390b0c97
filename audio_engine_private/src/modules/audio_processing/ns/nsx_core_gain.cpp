// Fixed-point noise suppressor: speech probability, noise update, gain and synthesis.
#include <math.h>
#include <string.h>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/ns/nsx_core.h"
#include "modules/audio_processing/ns/nsx_tables.h"

namespace {

// Turns one frame's magnitudes and noise estimate into a gain per bin, then into output samples.
// The first step derives posterior and prior SNR per bin, the second turns them into a non-speech
// probability, and the third uses that probability to update the noise, the gain and the output.
// The SNR step reads the gain, magnitudes and noise of the previous frame from the instance, so it
// has to run before the gain step overwrites them. An all-zero frame skips all this: the
// overlap-add buffer is shifted out and the upper band is only delayed.
constexpr uint32_t kNsxSnrMax = 0xFFFFF;       // saturation of the Q11 SNRs
// The two weights add up to 2048, so a weighted sum of two SNRs capped at 0xFFFFF is at most
// 1048575 * 2048, just below 2^31, and fits 32 bits.
constexpr uint32_t kNsxDdPrSnr = 2007;         // 0.98 in Q11, decision-directed weight
constexpr uint32_t kNsxOneMinusDdPrSnr = 41;   // 0.02 in Q11
constexpr uint16_t kNsxProbRange = 205;        // 0.8 in Q8
constexpr int32_t kNsxGammaNoise = 26;         // 0.1 in Q8
constexpr int32_t kNsxGammaNoiseSpeech = 3;    // 0.01 in Q8
constexpr int32_t kNsxOneMinusGammaPause = 13;  // 0.05 in Q8
constexpr int16_t kNsxPriorUpdate = 1638;      // 0.1 in Q14
// The statistics' smoothing, in single precision as the component reports them.
constexpr float kNsxStatSmooth = 0.99f;
constexpr float kNsxStatWeight = 0.00999999f;
constexpr float kNsxStatEpsilon = 0.0001f;
constexpr float kNsxStatRatioCap = 8.0f;
// Bins of the statistics: 8 up to 95, or the last bin the rate has.
constexpr int kNsxStatFirstBin = 8;
constexpr int kNsxStatLastBin = 95;

int16_t NsxSaturate16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Indicator from the sigmoid map: distance d in Q14 steps, start 16384 above the threshold and
// 0 below; the indicator keeps its start value beyond the map.
int16_t NsxIndicator(uint32_t d, int16_t start, bool rounded) {
  const uint16_t k = static_cast<uint16_t>(d >> 14);
  // k + 1 must stay within the 17 table entries, so interpolation ends at k = 15. For example d =
  // 24576 gives k = 1 and frac = 8192, halfway between entries 1 and 2.
  if (k > 15) return start;
  const int32_t delta = kSigmoidMap[k + 1] - kSigmoidMap[k];
  const int32_t frac = static_cast<int32_t>(d & 0x3FFF);
  const int32_t v =
      kSigmoidMap[k] + (rounded ? (delta * frac + 8192) >> 14 : (delta * frac) >> 14);
  return static_cast<int16_t>(start != 0 ? 8192 + v : 8192 - v);
}

// d = shift of one step of the noise update with the given gamma.
uint32_t NsxNoiseStep(uint32_t t3, int32_t gamma) {
  // Values from 2^26 up lose their low five bits before the multiplication, since times 26 they
  // could exceed 32 bits; smaller ones multiply first to keep precision.
  return (t3 & 0x7C000000) ? (t3 >> 5) * static_cast<uint32_t>(gamma)
                           : (t3 * static_cast<uint32_t>(gamma)) >> 5;
}

void NsxShiftOut(int16_t* buffer, int ana_len, int block, int16_t* out) {
  memcpy(out, buffer, block * sizeof(int16_t));
  memmove(buffer, buffer + block, (ana_len - block) * sizeof(int16_t));
  // The cleared tail is where the next overlap-add starts from nothing; old samples left there
  // would be added to the output again.
  memset(buffer + ana_len - block, 0, block * sizeof(int16_t));
}

void NsxPushUpperBand(NsxInst* inst, const int16_t* speech_frame_hb) {
  const int keep = inst->anaLen - inst->blockLen10ms;
  memmove(inst->highBandBuffer, inst->highBandBuffer + inst->blockLen10ms,
          keep * sizeof(int16_t));
  memcpy(inst->highBandBuffer + keep, speech_frame_hb, inst->blockLen10ms * sizeof(int16_t));
}

void NsxUpperBand(NsxInst* inst, const int16_t* speech_frame_hb, int16_t* out_frame_hb) {
  if (inst->sampleRate != 32000) return;
  // The history advances before the silence test, so the delay of anaLen - blockLen10ms samples
  // (96 for 256 and 160) stays the same across silent and active frames. At other rates neither
  // upper-band pointer is touched.
  NsxPushUpperBand(inst, speech_frame_hb);
  if (inst->zeroInput) {
    memcpy(out_frame_hb, inst->highBandBuffer, inst->blockLen10ms * sizeof(int16_t));
    return;
  }
  const int16_t g = TavroRtcNsx_UpperBandGain(inst);
  for (int i = 0; i < inst->blockLen10ms; ++i) {
    out_frame_hb[i] = static_cast<int16_t>((inst->highBandBuffer[i] * g) >> 14);
  }
}

}  // namespace

extern "C" {

// Energy-based correction of the output level (Q13), 8192 when it does not apply or the energies
// give no defined ratio for this frame.
int16_t TavroRtcNsx_EnergyGainFactor(NsxInst* inst) {
  // Expects inst->re to hold the time samples of the inverse transform, not the spectrum. The
  // result is a mix of two table entries chosen by the output/input energy ratio.
  if (inst->useEnergyGain != 1 || inst->frameIndex <= NSX_END_STARTUP_LONG ||
      inst->energyIn <= 0) {
    return 8192;
  }
  int sOut = 0;
  int32_t eOut = TavroRtcSpl_Energy(inst->re, inst->anaLen, &sOut);
  // The ratio is wanted in Q8. An output energy below 2^23 has room for the 8 extra bits;
  // otherwise the input energy is shifted down instead.
  if (sOut == 0 && (eOut & 0x7F800000) == 0) {
    eOut = TavroRtcNsx_ShiftW32(eOut, 8 - inst->energyInScale);
  } else {
    // A negative rescaling count or an input energy rescaled to nothing leaves no ratio.
    const int shift = 8 + sOut - inst->energyInScale;
    if (shift < 0 || shift > 31 || (inst->energyIn >> shift) <= 0) return 8192;
    inst->energyIn >>= shift;
  }
  // Rounded division in Q8: with scale 0, eOut = 250000 becomes 64000000, and over an energyIn of
  // 1000000 that gives 64, a quarter.
  const int32_t ratio32 = (eOut + (inst->energyIn >> 1)) / inst->energyIn;
  int16_t ratio = static_cast<int16_t>(ratio32);
  if (ratio < 0) ratio = 0;
  if (ratio > 256) ratio = 256;
  const int32_t prior = inst->priorNonSpeech;
  // priorNonSpeech (Q14) crossfades the tables: at 4096 the speech factor counts three quarters
  // and the noise factor one quarter.
  return static_cast<int16_t>((((16384 - prior) * kSpeechGainFactor[ratio]) >> 14) +
                              ((prior * inst->noiseGainFactorTable[ratio]) >> 14));
}

void TavroRtcNsx_PriorPostSnr(NsxInst* inst, const uint16_t* magn, int q_magn,
                              const uint32_t* noise, int q_noise, uint32_t* prior_snr,
                              uint32_t* post_snr, uint32_t* prev_near_snr) {
  // Brings the noise to Q(q_magn + 6), the scale of the magnitude shifted by 6, so that the
  // quotient with 11 more bits is in Q11.
  const int postShifts = 6 + q_magn - q_noise;
  const int nShifts = 5 - inst->prevMagnitudeQ + inst->prevNoiseQ;
  for (int i = 0; i < inst->magnLen; ++i) {
    // 2048 is 1.0 in Q11, the value kept when the magnitude does not exceed the noise. It also
    // keeps post - 2048 below from wrapping.
    uint32_t post = 2048;
    const uint32_t a = static_cast<uint32_t>(magn[i]) << 6;
    const uint32_t b = TavroRtcNsx_ShiftU32(noise[i], postShifts);
    if (a > b) {
      if (b > 0) {
        const uint32_t r = (a << 11) / b;
        post = r < kNsxSnrMax ? r : kNsxSnrMax;
      } else {
        post = kNsxSnrMax;
      }
    }
    post_snr[i] = post;
    const uint32_t p = TavroRtcNsx_ShiftU32(inst->prevNoise[i], -nShifts);
    if (p > 0) {
      const uint32_t r =
          ((static_cast<uint32_t>(inst->prevMagnitude[i]) * inst->suppressionGain[i]) << 3) / p;
      // This is the previous frame's magnitude times its gain, over its noise. A noise that shifts
      // to zero counts as the maximum SNR.
      prev_near_snr[i] = r < kNsxSnrMax ? r : kNsxSnrMax;
    } else {
      prev_near_snr[i] = kNsxSnrMax;
    }
    // The result is 1 + 2 * SNR in Q11, as the Q22 sum is shifted by only 10. With both inputs at
    // 2048 it is 2048 + 4014 = 6062, about 2.96.
    prior_snr[i] = 2048 + ((prev_near_snr[i] * kNsxDdPrSnr +
                            (post - 2048) * kNsxOneMinusDdPrSnr + 512) >> 10);
  }
}

void TavroRtcNsx_SpeechNoiseProb(NsxInst* inst, uint16_t* non_speech, const uint32_t* prior_snr,
                                 const uint32_t* post_snr) {
  const int order = inst->fftOrder;
  // Smoothed log likelihood ratio per bin.
  int32_t sum = 0;
  for (int i = 0; i < inst->magnLen; ++i) {
    const int n = TavroRtcSpl_NormU32(post_snr[i]);
    const uint32_t num = post_snr[i] << n;
    // Numerator and denominator share the 11 bits of the Q11 quotient: post is normalised by n and
    // the prior takes the remaining shift, which keeps the most precision in 32 bits.
    const uint32_t den = n > 10 ? prior_snr[i] << (n - 11) : prior_snr[i] >> (11 - n);
    const uint32_t bessel = post_snr[i] - (den > 0 ? num / den : num);
    const int z = TavroRtcSpl_NormU32(prior_snr[i]);
    const int32_t f = static_cast<int32_t>(((prior_snr[i] << z) & 0x7FFFFFFF) >> 19);
    // log2 of the prior in Q12: exponent plus a quadratic fit of the 12 fraction bits, less 45056
    // (11 in Q12) for the prior's own Q11. A prior of 4096 gives 4133, near 1.0; the factor
    // 178/256 then approximates ln 2.
    const int32_t l2 = ((31 - z) << 12) + ((f * f * -43) >> 19) + ((f * 5412) >> 12) + 37 - 45056;
    const int32_t ln = (l2 * 178) >> 8;
    // Averages old and new values equally: bessel in Q11 already equals half its value in Q12, so
    // only the logarithm and the old state are halved.
    inst->smoothedLogLrt[i] += static_cast<int32_t>(bessel) - ((ln + inst->smoothedLogLrt[i]) >> 1);
    sum += inst->smoothedLogLrt[i];
  }
  // Ten times the mean ratio: for order 8 the shift of 18 removes Q12 and divides by 64, which
  // with the factor 5 is 10/128.
  inst->lrtFeature = (5 * sum) >> (order + 10);

  // Indicators of the three features, weighted into the prior.
  int32_t d = sum - inst->lrtThreshold;
  int n = 7 - order;
  int16_t start = 16384;
  if (d < 0) {
    start = 0;
    d = -d;
    // Below the threshold the distance is doubled, so the indicator reaches its end value in half
    // the range.
    n += 1;
  }
  d = TavroRtcNsx_ShiftW32(d, n);
  int32_t indPrior = inst->lrtWeight * NsxIndicator(static_cast<uint32_t>(d), start, false);

  if (inst->flatnessWeight != 0) {
    const uint32_t f = inst->flatnessFeature * 400;
    uint32_t fd;
    int fn;
    int16_t fstart;
    // The direction is opposite to the other two features: a flatness above the threshold points
    // to noise and starts from 0.
    if (inst->flatnessThreshold < f) {
      fd = f - inst->flatnessThreshold;
      fn = 5;
      fstart = 0;
    } else {
      fd = inst->flatnessThreshold - f;
      fn = 4;
      fstart = 16384;
    }
    fd = TavroRtcSpl_DivU32U16(fd << fn, 25);
    indPrior += inst->flatnessWeight * NsxIndicator(fd, fstart, false);
  }

  if (inst->spectralDifferenceWeight != 0) {
    uint32_t x = 0;
    const uint32_t feature = inst->spectralDifferenceFeature;
    if (feature != 0) {
      int nt = TavroRtcSpl_NormU32(feature);
      // The quotient needs 20 - order extra bits. The feature takes as many as it has leading
      // zeros and the energy gives up the rest: for order 8 and 5 free bits, 5 and 7.
      if (nt > 20 - order) nt = 20 - order;
      x = feature << nt;
      const uint32_t t = inst->longTermEnergy >> (20 - order - nt);
      x = t > 0 ? x / t : 0x7FFFFFFF;
    }
    const uint32_t th = (inst->spectralDifferenceThreshold << 17) / 25;
    uint32_t dd = x - th;
    int16_t dstart;
    // The unsigned difference wraps when x is below th, so its top bit serves as the sign.
    if (dd & 0x80000000u) {
      dd = th - x;
      dstart = 0;
    } else {
      dstart = 16384;
      dd >>= 1;
    }
    indPrior += inst->spectralDifferenceWeight * NsxIndicator(dd, dstart, true);
  }

  // 98307 is 6 * 16384 plus 3 for rounding, which suits weights that add up to 6: all indicators
  // at 16384 then give 0, all at 0 give 16384.
  const int16_t ip = TavroRtcSpl_DivW32W16ResW16(98307 - indPrior, 6);
  inst->priorNonSpeech = static_cast<int16_t>(
      inst->priorNonSpeech +
      ((static_cast<int16_t>(ip - inst->priorNonSpeech) * kNsxPriorUpdate) >> 14));

  // Per-bin non-speech probability from the prior and the smoothed ratio.
  memset(non_speech, 0, sizeof(uint16_t) * inst->magnLen);
  const int32_t prior = inst->priorNonSpeech;
  if (prior <= 0) return;
  for (int i = 0; i < inst->magnLen; ++i) {
    // Such a large ratio means speech, so the bin keeps its zero. The limit also holds the product
    // below 2^31: 65300 * 23637 is about 1.54e9.
    if (inst->smoothedLogLrt[i] >= 65300) continue;
    const int32_t t = inst->smoothedLogLrt[i] * 23637;
    const int16_t ipart = static_cast<int16_t>(t >> 26);
    const int32_t f = (t >> 14) & 0xFFF;
    const int32_t q = ((f * f * 44) >> 19) + ((f * 84) >> 7);
    int32_t inv;
    if (ipart < -8) {
      inv = 1 + (q >> 12);
    } else {
      // Builds e^ratio in Q8 as a power of two: 23637 is log2(e) in Q14 and q approximates 2^f - 1
      // in Q12. A ratio of 4096 (1.0) gives ipart = 1, q = 1464 and inv = 512 + 183 = 695, or
      // 2.71.
      inv = (1 << (ipart + 8)) + (ipart >= 4 ? q << (ipart - 4) : q >> (4 - ipart));
    }
    const int n1 = TavroRtcSpl_NormW32(inv);
    const int n2 = TavroRtcSpl_NormW16(static_cast<int16_t>(16384 - prior));
    // n1 + n2 tells how many bits the product needs. Below 7 the bin stays 0, above 14 the product
    // fits 32 bits directly, and in between inv is shifted first, for 8 bits in total.
    if (n1 + n2 < 7) continue;
    int32_t v;
    if (n1 + n2 > 14) {
      v = ((16384 - prior) * inv) >> 8;
    } else {
      v = ((inv >> (15 - n1 - n2)) * (16384 - prior)) >> (n1 + n2 - 7);
    }
    const int32_t den = prior + v;
    // prior / (prior + (1 - prior) * ratio) in Q8: a prior of 8192 with inv = 695 gives v = 22240
    // and a result of 68, about 0.27.
    non_speech[i] = static_cast<uint16_t>(den > 0 ? (prior << 8) / den : 127);
  }
}

int16_t TavroRtcNsx_UpperBandGain(const NsxInst* inst) {
  // Subtracting (magnLen - 1) / magnLen of the sum leaves roughly the mean gain without a final
  // division: 129 gains of 8192 give 1056768 - 1048641 = 8127.
  const int16_t c = static_cast<int16_t>(
      -(TavroRtcSpl_DivResultInQ31(inst->magnLen - 1, inst->magnLen) >> 16));
  int32_t s1 = 0;
  int32_t s2 = 0;
  for (int i = 0; i < inst->magnLen; ++i) {
    s1 += inst->suppressionGain[i];
    s2 += (inst->suppressionGain[i] * c) >> 15;
  }
  const int16_t g = static_cast<int16_t>(s1 + s2);
  if (g > 16384) return 16384;
  const int16_t floor = static_cast<int16_t>(inst->gainFloor);
  return g < floor ? floor : g;
}

// Relies on zeroInput being set already, since both calls choose their silent path by that flag.
void TavroRtcNsx_ZeroFrameSynthesis(NsxInst* inst, int16_t* out_frame,
                                    const int16_t* speech_frame_hb, int16_t* out_frame_hb) {
  TavroRtcNsx_DataSynthesis(inst, out_frame);
  NsxUpperBand(inst, speech_frame_hb, out_frame_hb);
}

void TavroRtcNsx_PrepareSpectrumC(NsxInst* inst, int16_t* freq_buf) {
  // Covers anaLen2 + 1 bins, so freq_buf needs 2 * anaLen2 + 2 values. The imaginary part is
  // negated for the inverse transform, and re and im are overwritten with the weighted spectrum.
  for (int i = 0; i <= inst->anaLen2; ++i) {
    inst->re[i] = static_cast<int16_t>((inst->re[i] * inst->suppressionGain[i]) >> 14);
    inst->im[i] = static_cast<int16_t>((inst->im[i] * inst->suppressionGain[i]) >> 14);
    freq_buf[2 * i] = inst->re[i];
    freq_buf[2 * i + 1] = static_cast<int16_t>(-inst->im[i]);
  }
}

void TavroRtcNsx_SynthesisUpdateC(NsxInst* inst, int16_t* out_frame, int16_t gain_factor) {
  for (int i = 0; i < inst->anaLen; ++i) {
    const int32_t a = (inst->window[i] * inst->re[i] + 8192) >> 14;
    // Window (Q14) and gain (Q13) are removed in two rounded steps, with saturation after the gain
    // and again after the overlap-add, so loud sums clip rather than wrap.
    const int16_t b = NsxSaturate16((a * gain_factor + 4096) >> 13);
    inst->synthesisBuffer[i] = NsxSaturate16(inst->synthesisBuffer[i] + b);
  }
  NsxShiftOut(inst->synthesisBuffer, inst->anaLen, inst->blockLen10ms, out_frame);
}

void TavroRtcNsx_DataSynthesis(NsxInst* inst, int16_t* out_frame) {
  if (inst->zeroInput) {
    NsxShiftOut(inst->synthesisBuffer, inst->anaLen, inst->blockLen10ms, out_frame);
    return;
  }
  int16_t freqBuf[NSX_ANAL_BLOCKL_MAX + 2];
  int16_t timeBuf[NSX_ANAL_BLOCKL_MAX];
  TavroRtcNsx_PrepareSpectrum(inst, freqBuf);
  const int s = TavroRtcSpl_RealInverseFFT(inst->realFft, freqBuf, timeBuf);
  for (int i = 0; i < inst->anaLen; ++i) {
    // From here re holds time samples. The transform's scaling and the input normalisation are
    // undone in one shift: s = 5 with inputNormShift = 2 shifts left by 3. The energy gain below
    // measures these samples.
    inst->re[i] = NsxSaturate16(TavroRtcNsx_ShiftW32(timeBuf[i], s - inst->inputNormShift));
  }
  const int16_t gainFactor = TavroRtcNsx_EnergyGainFactor(inst);
  TavroRtcNsx_SynthesisUpdate(inst, out_frame, gainFactor);
}

void TavroRtcNsx_GainAndSynthesis(NsxInst* inst, const uint16_t* magn, int q_magn,
                                  const uint16_t* prev_noise16, const uint16_t* non_speech,
                                  const uint32_t* prev_near_snr, const uint16_t* gain_startup,
                                  int16_t* out_frame, const int16_t* speech_frame_hb,
                                  int16_t* out_frame_hb) {
  const int len = inst->magnLen;
  // P3: noise update and the pause spectrum.
  uint32_t noise[NSX_HALF_ANAL_BLOCKL];
  const int postShifts2 = inst->prevNoiseQ - q_magn;
  const int nShifts2 = inst->prevMagnitudeQ - q_magn;
  int32_t gamma = kNsxGammaNoise;
  uint32_t maxNoise = 0;
  for (int i = 0; i < len; ++i) {
    const int32_t m = TavroRtcNsx_ShiftW32(magn[i], postShifts2);
    int sign;
    int32_t diff;
    if (prev_noise16[i] > m) {
      sign = -1;
      diff = prev_noise16[i] - m;
    } else {
      sign = 1;
      diff = m - prev_noise16[i];
    }
    uint32_t upd = inst->prevNoise[i];
    uint32_t t3 = 0;
    if (diff != 0 && non_speech[i] != 0) {
      // The difference in Q(prevNoiseQ) times a Q8 probability and a Q8 gamma, shifted by 5, lands
      // in Q(prevNoiseQ + 11), the scale of prevNoise.
      t3 = static_cast<uint32_t>(diff) * non_speech[i];
      const uint32_t step = NsxNoiseStep(t3, gamma);
      upd = sign > 0 ? upd + step : upd - step;
    }
    const int32_t prevGamma = gamma;
    // gamma carries over from the previous bin, so the order of bins matters. When this bin's own
    // gamma differs, the smaller of the two results wins: for t3 = 12800 the steps are 10400 and
    // 1200, so noise rises by 1200 but falls by 10400.
    gamma = non_speech[i] < kNsxProbRange ? kNsxGammaNoiseSpeech : kNsxGammaNoise;
    if (gamma != prevGamma) {
      const uint32_t step = NsxNoiseStep(t3, gamma);
      const uint32_t alt = sign > 0 ? inst->prevNoise[i] + step : inst->prevNoise[i] - step;
      if (upd > alt) upd = alt;
    }
    noise[i] = upd;
    if (upd > maxNoise) maxNoise = upd;

    int32_t p = TavroRtcNsx_ShiftW32(inst->pauseMagnitude[i], -nShifts2);
    // Only bins that are probably noise pull the pause spectrum towards the magnitude, by 13/256:
    // with equal scales, 1000 moves to 1051 for a magnitude of 2000.
    if (non_speech[i] > kNsxProbRange) {
      if (nShifts2 < 0) {
        p += ((magn[i] - p) * kNsxOneMinusGammaPause + 128) >> 8;
      } else {
        p += ((TavroRtcNsx_ShiftW32(magn[i], nShifts2) - inst->pauseMagnitude[i]) *
                  kNsxOneMinusGammaPause +
              TavroRtcNsx_ShiftW32(128, nShifts2)) >>
             (nShifts2 + 8 > 31 ? 31 : nShifts2 + 8);
      }
    }
    inst->pauseMagnitude[i] = p;
  }
  // Kept aside until P6, because noise[] stays in Q(prevNoiseQ + 11) through the gain and the
  // statistics.
  const int qNoiseNew =
      inst->prevNoiseQ + (maxNoise != 0 ? TavroRtcSpl_NormU32(maxNoise) : 0) - 5;

  // P4: Wiener gain, blended with the start-up gain during the first 50 frames.
  const int nShifts3 = inst->prevNoiseQ + 11 - q_magn;
  for (int i = 0; i < len; ++i) {
    uint32_t mm;
    uint32_t nn;
    if (nShifts3 < 0) {
      mm = magn[i];
      nn = TavroRtcNsx_ShiftU32(noise[i], -nShifts3);
    } else if (nShifts3 > 17) {
      mm = static_cast<uint32_t>(magn[i]) << 17;
      nn = TavroRtcNsx_ShiftU32(noise[i], -(nShifts3 - 17));
    } else {
      mm = static_cast<uint32_t>(magn[i]) << nShifts3;
      nn = noise[i];
    }
    uint32_t curNear = 0;
    if (mm > nn) {
      uint32_t d = mm - nn;
      int k = TavroRtcSpl_NormU32(d);
      if (k > 11) k = 11;
      d <<= k;
      // The 11 bits of the Q11 quotient are split as in the SNR step: mm = 3000 and nn = 1000 give
      // (2000 << 11) / 1000 = 4096, an SNR of 2.0.
      nn >>= 11 - k;
      if (nn > 0) d /= nn;
      curNear = d < kNsxSnrMax ? d : kNsxSnrMax;
    }
    const uint32_t w = prev_near_snr[i] * kNsxDdPrSnr + curNear * kNsxOneMinusDdPrSnr;  // Q22
    const uint32_t den = inst->overdrive + ((w + 8192) >> 14);
    // SNR / (overdrive + SNR) in Q14, from Q22 over Q8. Both SNRs at 1.0 give w = 4194304, and
    // with an overdrive of 256 the gain is 8192, one half.
    const uint16_t g = static_cast<uint16_t>((w + den / 2) / den);
    inst->suppressionGain[i] = g > 16384 ? 16384 : (g < inst->gainFloor ? inst->gainFloor : g);
    if (inst->frameIndex < NSX_END_STARTUP_SHORT) {
      // Linear crossfade: at frame 10 the Wiener gain counts 10/50 and gain_startup 40/50. Later
      // frames do not read gain_startup.
      inst->suppressionGain[i] = static_cast<uint16_t>(TavroRtcSpl_DivU32U16(
          static_cast<uint32_t>(inst->suppressionGain[i]) * inst->frameIndex +
              static_cast<uint32_t>(gain_startup[i]) * (NSX_END_STARTUP_SHORT - inst->frameIndex),
          NSX_END_STARTUP_SHORT));
    }
  }

  // P5: output statistics over the bins this rate has.
  {
    const int last = len - 1 < kNsxStatLastBin ? len - 1 : kNsxStatLastBin;
    float sumResidual = 0.0f;
    float sumWeighted = 0.0f;
    float sumNoise = 0.0f;
    // Powers of two are exact in single precision, so scaling by them equals ldexpf.
    const float gScale = ldexpf(1.0f, -14);
    const float nScale = ldexpf(1.0f, -(inst->prevNoiseQ + 11));
    const float mScale = ldexpf(1.0f, -q_magn);
    for (int k = kNsxStatFirstBin; k <= last; ++k) {
      const float g = static_cast<float>(inst->suppressionGain[k]) * gScale;
      const float nf = static_cast<float>(noise[k]) * nScale;
      const float mf = static_cast<float>(magn[k]) * mScale;
      float r = mf / (nf + kNsxStatEpsilon);
      if (r > kNsxStatRatioCap) r = kNsxStatRatioCap;
      const float gn = g * g * nf * nf;
      sumResidual += gn;
      sumWeighted += gn * r * r;
      sumNoise += nf * nf;
    }
    inst->speechNoiseRatio = kNsxStatSmooth * inst->speechNoiseRatio +
                             kNsxStatWeight * (sumWeighted / (sumNoise + kNsxStatEpsilon));
    // Tests the ratio just updated, so the residual noise is averaged only while the smoothed
    // output is dominated by noise and holds its value otherwise.
    if (inst->speechNoiseRatio < 1.0f) {
      inst->residualNoise = kNsxStatSmooth * inst->residualNoise + kNsxStatWeight * sumResidual;
    }
  }

  // P6: state for the next frame.
  inst->prevNoiseQ = qNoiseNew;
  inst->prevMagnitudeQ = q_magn;
  const int norm = maxNoise != 0 ? TavroRtcSpl_NormU32(maxNoise) : 0;
  for (int i = 0; i < len; ++i) {
    // Leaves the largest value with five leading zeros, so dropping the 11 extra bits yields at
    // most 16 bits. A maximum of 2^20 has norm 11, moves up by 6 and raises prevNoiseQ by the same
    // 6.
    inst->prevNoise[i] = norm > 5 ? noise[i] << (norm - 5) : noise[i] >> (5 - norm);
    inst->prevMagnitude[i] = magn[i];
  }

  // P7: synthesis.
  TavroRtcNsx_DataSynthesis(inst, out_frame);

  // P8: upper band.
  NsxUpperBand(inst, speech_frame_hb, out_frame_hb);
}

}  // extern "C"
