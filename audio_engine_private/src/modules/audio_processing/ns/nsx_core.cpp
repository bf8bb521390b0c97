// Fixed-point noise suppressor: interface, analysis, noise estimation and features.
#include "modules/audio_processing/ns/nsx_core.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/ns/nsx_tables.h"
#include "system_wrappers/interface/checks.h"

// Suppresses noise in one channel, 10 ms at a time, in fixed point. ProcessCore drives the work:
// DataAnalysis windows and transforms the block, a quantile tracker estimates the noise, three
// features (likelihood ratio, flatness, spectral difference) steer the speech decision, and the
// last call writes the output. The steps share one instance, so their order matters:
// inputNormShift, magnitudeSum and frameEnergy from DataAnalysis set the scale of what follows.
// Start-up frames lean on a white or pink noise model until the tracker has settled. These four
// pointers stay null until the first successful rate check in InitCore.
NsxAnalysisUpdate TavroRtcNsx_AnalysisUpdate = nullptr;
NsxNoiseEstimation TavroRtcNsx_NoiseEstimation = nullptr;
NsxPrepareSpectrum TavroRtcNsx_PrepareSpectrum = nullptr;
NsxSynthesisUpdate TavroRtcNsx_SynthesisUpdate = nullptr;

namespace {

// One flag for the whole process, not per instance, because the step pointers are shared too.
std::once_flag g_nsx_steps_once;

// Every initialisation would write the same four values; writing them once keeps instances that
// initialise on different threads from racing on the shared pointers.
void NsxInstallSteps() {
  // call_once also makes a second thread wait until the first has finished writing, so no InitCore
  // goes on with half of the pointers set.
  std::call_once(g_nsx_steps_once, [] {
    TavroRtcNsx_AnalysisUpdate = TavroRtcNsx_AnalysisUpdateC;
    TavroRtcNsx_NoiseEstimation = TavroRtcNsx_NoiseEstimationC;
    TavroRtcNsx_PrepareSpectrum = TavroRtcNsx_PrepareSpectrumC;
    TavroRtcNsx_SynthesisUpdate = TavroRtcNsx_SynthesisUpdateC;
  });
}

// Pink-noise regression constants: determinant, sum of log bin indices (Q5) and sum of their
// squares (Q2), over bins 5..magnLen-1.
constexpr int16_t kNsxDeterminantWide = 18469;
// Bins below 5 stay out of the regression, so these sums cover 124 bins in the wide case and 60 at
// 8 kHz. A change of the first bin or of magnLen means recomputing them together with the
// determinant.
constexpr int16_t kNsxSumLogIndexWide = 22770;
constexpr int16_t kNsxSumSquareLogIndexWide = 16929;
constexpr int16_t kNsxSumLogIndex8k = 9325;
constexpr int16_t kNsxSumSquareLogIndex8k = 5875;

constexpr int16_t kNsxFlatnessSmooth = 4915;  // 0.3 in Q14
constexpr uint32_t kNsxDifferenceSmooth = 77;  // 0.3 in Q8
constexpr int32_t kNsxLog2OfE = 11819;         // log2(e) in Q13
constexpr int32_t kNsxLnOf2 = 22713;           // ln(2) in Q15

int16_t NsxSat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Peak search over a feature histogram: the two highest counts (first wins on ties) and their
// merge when they lie next to each other.
void NsxHistogramPeak(const int16_t* hist, uint32_t* weight, uint32_t* position) {
  // Positions are 2 * i + 1, the bin centre in half-bin units. An empty histogram returns weight 0
  // and position 0, which fails the weight tests of the caller.
  uint32_t max1 = 0, max2 = 0, w1 = 0, w2 = 0, p1 = 0, p2 = 0;
  for (int i = 0; i < NSX_HIST_PAR_EST; ++i) {
    const uint32_t h = static_cast<uint32_t>(hist[i]);
    const uint32_t p = 2 * i + 1;
    // A new maximum pushes the old one down to second place, so both peaks come out of a single
    // pass.
    if (h > max1) {
      max2 = max1;
      w2 = w1;
      p2 = p1;
      max1 = h;
      w1 = h;
      p1 = p;
    } else if (h > max2) {
      max2 = h;
      w2 = h;
      p2 = p;
    }
  }
  // Merging lets a peak split over two bins count as one. Weights 100 at position 27 and 60 at
  // position 25 become 160 at 26, enough for the limit of 154 that neither reaches alone.
  if (p1 - p2 < 4 && 2 * w2 > w1) {
    w1 += w2;
    p1 = (p1 + p2) >> 1;
  }
  *weight = w1;
  *position = p1;
}

// Turns one estimator's natural-log quantiles (Q8) into linear values in noiseQuantile, with one Q
// for the whole spectrum. The offset selects the estimator and must be a multiple of magnLen.
void TavroRtcNsx_UpdateNoiseEstimate(NsxInst* inst, int offset) {
  const int16_t mx = TavroRtcSpl_MaxValueW16(inst->logQuantile + offset, inst->magnLen);
  // Picks the Q from the rounded log2 of the largest quantile, so that the top value lands near
  // 2^14 and stays within 16 bits. A maximum of 2048 (8.0) is 11.54 in log2, rounds to 12 and
  // gives noiseQ 2.
  inst->noiseQ = 14 - ((kNsxLog2OfE * mx + (1 << 20)) >> 21);
  for (int i = 0; i < inst->magnLen; ++i) {
    const int32_t y = kNsxLog2OfE * inst->logQuantile[offset + i];  // log2 in Q21
    // Approximates 2^fraction by 1 + fraction: the leading one is set at bit 21 and the fraction
    // becomes the mantissa. For 2048 and noiseQ 2 the shift is 11 - 21 + 2 = -8 and the result
    // 12631, about 3158 once the Q is removed, against an exact e^8 of 2981.
    int32_t v = 0x200000 | (y & 0x1FFFFF);
    const int sh = (y >> 21) - 21 + inst->noiseQ;
    v = TavroRtcNsx_ShiftW32(v, sh);
    inst->noiseQuantile[i] = NsxSat16(v);
  }
}

// Measures how noise-like the spectrum is: the geometric mean over the arithmetic mean of the
// magnitudes, computed as a difference of logarithms and smoothed into flatnessFeature. Bin 0 is
// left out, which leaves exactly 2^(order - 1) bins, so the means need shifts and no division. It
// relies on magnitudeSum from DataAnalysis.
void TavroRtcNsx_ComputeSpectralFlatness(NsxInst* inst, const uint16_t* magn) {
  int32_t num = 0;
  for (int i = 1; i < inst->magnLen; ++i) {
    // One zero bin makes the geometric mean zero, so the feature moves 30 percent towards 0 and no
    // logarithm of zero is taken.
    if (magn[i] == 0) {
      inst->flatnessFeature -= (inst->flatnessFeature * kNsxFlatnessSmooth) >> 14;
      return;
    }
    num += TavroRtcNsx_Log2Q8(magn[i]);
  }
  const uint32_t den = inst->magnitudeSum - magn[0];
  const int32_t lden = den != 0 ? TavroRtcNsx_Log2Q8(den) : (31 << 8);
  const int order = inst->fftOrder;
  const int32_t x = static_cast<int32_t>(
      static_cast<uint32_t>(num + ((order - 1) << (order + 7)) - (lden << (order - 1)))
      << (10 - order));  // Q17 log2 of geometric over arithmetic mean
  // Raises 2 to the power x and leaves the ratio in Q10. With x = 0 the means are equal and the
  // result is 0x20000 >> 7 = 1024, or 1.0; with x = -131072 (-1.0) the shift is 8 and the result
  // 512, or 0.5.
  const int32_t v = 0x20000 | ((x < 0 ? -x : x) & 0x1FFFF);
  const int ip = 7 - (x >> 17);
  const int32_t flat = TavroRtcNsx_ShiftW32(v, -ip);
  const int32_t step =
      ((flat - static_cast<int32_t>(inst->flatnessFeature)) * kNsxFlatnessSmooth) >> 14;
  inst->flatnessFeature = static_cast<uint32_t>(static_cast<int32_t>(inst->flatnessFeature) + step);
}

// Measures how much of the spectrum's shape the pause spectrum fails to explain: var(magn) - cov^2
// / var(pause), smoothed into spectralDifferenceFeature. It also adds the block's energy to
// energyAccumulator, so it has to run once per analysed block and before the model update that
// consumes that sum.
void TavroRtcNsx_ComputeSpectralDifference(NsxInst* inst, const uint16_t* magn) {
  const int order = inst->fftOrder;
  int32_t avgPause = 0;
  int32_t maxPause = 0;
  int32_t minPause = inst->pauseMagnitude[0];
  for (int i = 0; i < inst->magnLen; ++i) {
    avgPause += inst->pauseMagnitude[i];
    if (inst->pauseMagnitude[i] > maxPause) maxPause = inst->pauseMagnitude[i];
    if (inst->pauseMagnitude[i] < minPause) minPause = inst->pauseMagnitude[i];
  }
  avgPause >>= order - 1;
  const int32_t avgMagn = static_cast<int32_t>(inst->magnitudeSum >> (order - 1));
  int32_t dev = maxPause - avgPause;
  if (avgPause - minPause > dev) dev = avgPause - minPause;
  // Scales the pause deviations down before they are squared, leaving at most 21 - order
  // significant bits. At order 8 a deviation of 2^20 has a norm of 10 and is shifted right by 8.
  // Small deviations are not shifted at all.
  int nShifts = 10 + order - TavroRtcSpl_NormW32(dev);
  if (nShifts < 0) nShifts = 0;

  uint32_t varMagn = 0;
  uint32_t varPause = 0;
  int32_t cov = 0;
  for (int i = 0; i < inst->magnLen; ++i) {
    const int16_t a = static_cast<int16_t>(magn[i] - avgMagn);
    const int32_t b = inst->pauseMagnitude[i] - avgPause;
    varMagn += static_cast<uint32_t>(a * a);
    cov += b * a;
    const int32_t bs = TavroRtcNsx_ShiftW32(b, -nShifts);
    varPause += static_cast<uint32_t>(bs * bs);
  }
  // Energy is a square, so the block's normalisation is undone with twice inputNormShift. Without
  // this, quiet and loud blocks could not be summed.
  inst->energyAccumulator +=
      TavroRtcNsx_ShiftU32(inst->frameEnergy, -(2 * inst->inputNormShift + order - 1));

  uint32_t diff = varMagn;
  if (varPause != 0 && cov != 0) {
    // Brings the covariance to 16 significant bits so that its square fits 32: 2^20 has a norm of
    // 11, n is -5 and the value becomes 2^15. The doubled nShifts then carries the scaling of both
    // the covariance and the pause variance into the quotient.
    uint32_t c = static_cast<uint32_t>(cov < 0 ? -cov : cov);
    const int n = TavroRtcSpl_NormU32(c) - 16;
    c = TavroRtcNsx_ShiftU32(c, n);
    const uint32_t c2 = c * c;
    nShifts = 2 * (nShifts + n);
    // A negative shift would mean scaling the quotient up, so the divisor is scaled down instead.
    // If that leaves zero, the explained part is taken to exceed the variance and the difference
    // becomes 0.
    if (nShifts < 0) {
      varPause = TavroRtcNsx_ShiftU32(varPause, nShifts);
      nShifts = 0;
    }
    if (varPause > 0) {
      const uint32_t r = TavroRtcNsx_ShiftU32(c2 / varPause, -nShifts);
      diff -= diff < r ? diff : r;
    } else {
      diff = 0;
    }
  }
  const uint32_t d = diff >> (2 * inst->inputNormShift);
  uint32_t& feature = inst->spectralDifferenceFeature;
  // The feature is unsigned, so rising and falling are handled apart to keep the subtraction from
  // wrapping.
  if (feature > d) {
    feature -= ((feature - d) * kNsxDifferenceSmooth) >> 8;
  } else {
    feature += ((d - feature) * kNsxDifferenceSmooth) >> 8;
  }
}

// Has two modes. With update 0 it only counts the current features in the histograms; otherwise it
// derives new thresholds and weights from them and clears them. The update block itself is not
// counted, so with an interval of 512 a histogram holds at most 511 entries.
void TavroRtcNsx_ExtractFeatureParameters(NsxInst* inst, int update) {
  if (!update) {
    // The cast turns a negative feature into a huge value, so one comparison rejects both ends of
    // the range.
    if (static_cast<uint32_t>(inst->lrtFeature) < NSX_HIST_PAR_EST) {
      inst->lrtHistogram[inst->lrtFeature]++;
    }
    // Flatness is in Q10, so times 5 over 256 makes bins 0.05 wide: 512 (0.5) falls into bin 10.
    const uint32_t flatIndex = (inst->flatnessFeature * 5) >> 8;
    if (flatIndex < NSX_HIST_PAR_EST) inst->flatnessHistogram[flatIndex]++;
    // The difference is counted relative to the long-term energy, which makes it independent of
    // level. The test also prevents a division by zero.
    if (inst->longTermEnergy != 0) {
      const uint32_t diffIndex =
          ((inst->spectralDifferenceFeature * 5) >> inst->fftOrder) / inst->longTermEnergy;
      if (diffIndex < NSX_HIST_PAR_EST) inst->differenceHistogram[diffIndex]++;
    }
    return;
  }

  // LRT: mean over its low range and the fluctuation over the whole histogram.
  int32_t avg = 0;
  int16_t num = 0;
  int32_t sq = 0;
  for (int i = 0; i < 10; ++i) {
    const int32_t j = 2 * i + 1;
    const int32_t h = inst->lrtHistogram[i];
    avg += h * j;
    num = static_cast<int16_t>(num + h);
    sq += h * j * j;
  }
  int32_t avgCompl = avg;
  for (int i = 10; i < NSX_HIST_PAR_EST; ++i) {
    const int32_t j = 2 * i + 1;
    const int32_t h = inst->lrtHistogram[i];
    avgCompl += h * j;
    sq += h * j * j;
  }
  // The products wrap as 32-bit values; the fluctuation is compared as a signed one.
  const int32_t fluct = static_cast<int32_t>(
      static_cast<uint32_t>(sq) * static_cast<uint32_t>(num) -
      static_cast<uint32_t>(avg) * static_cast<uint32_t>(avgCompl));
  // If the counts all sit in one of the first ten bins, both products are equal, the fluctuation
  // is 0 and the signal is judged steady. With num 0 the fluctuation is 0 as well but low is
  // false, so the separate num test below is what prevents a division by zero.
  const bool low = fluct < 10240 * static_cast<int32_t>(num);
  const uint32_t scaledAvg = 6u * static_cast<uint32_t>(avg);
  if (low || num == 0 || scaledAvg > static_cast<uint32_t>(100 * num)) {
    inst->lrtThreshold = inst->maxLrtThreshold;
  } else {
    // The limit 100 * num is where this formula reaches maxLrtThreshold: 100 * 2^17 / 25 = 524288
    // at order 8. Inside it, num 400 and avg 2000 give 12000 * 2^17 / 400 / 25 = 157286, between
    // the wide limits of 104858 and 524288.
    const int32_t t = static_cast<int32_t>(
        (scaledAvg << (inst->fftOrder + 9)) / static_cast<uint32_t>(num) / 25u);
    inst->lrtThreshold = t > inst->maxLrtThreshold
                             ? inst->maxLrtThreshold
                             : (t < inst->minLrtThreshold ? inst->minLrtThreshold : t);
  }

  uint32_t weight = 0, position = 0;
  NsxHistogramPeak(inst->flatnessHistogram, &weight, &position);
  int useFlat = 0;
  // Flatness takes part only if its peak is high enough and holds at least 154 counts, about 30
  // percent of a window. Otherwise its weight becomes 0 and the old threshold stays. Position 30
  // gives 27660; from position 43 on the upper limit of 38912 applies.
  if (position >= 24 && weight >= 154) {
    useFlat = 1;
    uint32_t th = 922 * position;
    if (th < 4096) th = 4096;
    if (th > 38912) th = 38912;
    inst->flatnessThreshold = th;
  }

  int useDiff = 0;
  // A steady likelihood ratio switches the difference feature off and keeps its threshold.
  // Otherwise the threshold follows the peak even when the peak is too weak for the feature to be
  // used.
  if (!low) {
    NsxHistogramPeak(inst->differenceHistogram, &weight, &position);
    uint32_t th = 6 * position;
    if (th < 16) th = 16;
    if (th > 100) th = 100;
    inst->spectralDifferenceThreshold = th;
    useDiff = weight > 153 ? 1 : 0;
  }

  // Splits a total of 6 evenly over the features in use: 6 for the likelihood ratio alone, 3 each
  // for two, 2 each for three.
  const int16_t w = static_cast<int16_t>(6 / (1 + useFlat + useDiff));
  inst->lrtWeight = w;
  inst->flatnessWeight = static_cast<int16_t>(useFlat * w);
  inst->spectralDifferenceWeight = static_cast<int16_t>(useDiff * w);

  memset(inst->lrtHistogram, 0, sizeof(inst->lrtHistogram));
  memset(inst->flatnessHistogram, 0, sizeof(inst->flatnessHistogram));
  memset(inst->differenceHistogram, 0, sizeof(inst->differenceHistogram));
}

void NsxUpdateEnergyNormalisation(NsxInst* inst) {
  // The shift by 9 divides by 512 and so depends on modelUpdateInterval being 512; change both
  // together.
  inst->energyAccumulator >>= 9;
  // Averages the window's energy with the previous long-term value, rounding up. If the two
  // differ, the difference feature is rescaled by new over old energy so that its ratio to
  // longTermEnergy, which the histogram uses, does not jump.
  const uint32_t t = (inst->energyAccumulator + inst->longTermEnergy + 1) >> 1;
  if (t != inst->longTermEnergy && inst->spectralDifferenceFeature != 0 &&
      inst->longTermEnergy != 0) {
    int n = 0;
    uint32_t a = t;
    // Both factors are cut to 16 bits so that the product fits 32, and n counts the bits to
    // restore. A value of 0x20000 takes two steps and becomes 0x8000.
    while (a > 0xFFFF) {
      a >>= 1;
      ++n;
    }
    uint32_t b = inst->spectralDifferenceFeature;
    while (b > 0xFFFF) {
      b >>= 1;
      ++n;
    }
    const uint32_t r = a * b / inst->longTermEnergy;
    // Saturate only when r << n overflows: a ratio that truncated to 0 stays 0 (its
    // normalisation shift reads 0 and would otherwise send the feature to its ceiling).
    if (r != 0 && TavroRtcSpl_NormU32(r) < n) {
      inst->spectralDifferenceFeature = 0x7FFFFF;
    } else {
      const uint32_t s = r << n;
      inst->spectralDifferenceFeature = s < 0x7FFFFF ? s : 0x7FFFFF;
    }
  }
  // Stored only after the rescaling above, which divides by the old value.
  inst->longTermEnergy = t;
  inst->energyAccumulator = 0;
}

// Blend of the quantile estimate with the parametric (white or pink) model during the first 50
// frames, and the start-up Wiener gain of the model.
void NsxStartupBlend(NsxInst* inst, uint32_t* noise, int16_t* q_noise, uint16_t* gain_startup) {
  const int order = inst->fftOrder;
  int qUse = *q_noise;
  // Both estimates go to the lower of the two Qs, so aligning them only shifts right and cannot
  // overflow.
  if (inst->minNormShift - order < qUse) qUse = inst->minNormShift - order;
  int16_t expAvg = 0;
  int32_t numAvg = 0;
  uint32_t est = 0, estAvg = 0;
  const int16_t frames = static_cast<int16_t>(inst->frameIndex + 1);
  if (inst->pinkExponentSum != 0) {
    expAvg = static_cast<int16_t>(TavroRtcSpl_DivW32W16(inst->pinkExponentSum, frames));
    numAvg = TavroRtcSpl_DivW32W16(inst->pinkNumeratorSum, frames);
    // Bins 0 to 4 lie below the regression range and share the estimate of bin 5; the loop
    // recomputes it from bin 5 on.
    TavroRtcNsx_CalcParametricNoiseEstimate(inst, expAvg, numAvg, 5, &est, &estAvg);
  } else {
    est = inst->whiteNoiseSum;
    estAvg = est / static_cast<uint32_t>(inst->frameIndex + 1);
  }
  for (int i = 0; i < inst->magnLen; ++i) {
    if (inst->pinkExponentSum != 0 && i >= 5) {
      // The estimator returns without writing when its logarithm is not positive, so the values of
      // the previous bin have to be cleared first.
      est = 0;
      estAvg = 0;
      TavroRtcNsx_CalcParametricNoiseEstimate(inst, expAvg, numAvg, i, &est, &estAvg);
    }
    // The four lowest bins may be attenuated twice as far as the others.
    const uint16_t floor = i <= 3 ? inst->gainFloor >> 1 : inst->gainFloor;
    gain_startup[i] = floor;
    const uint32_t sum = inst->startupMagnitudeSum[i];
    const uint32_t noiseLevel = est * inst->overdrive;
    // Gain is (sum - overdrive * noise) / sum in Q14, with both sides summed over the same frames.
    // Sum 1000, est 400 and overdrive 256 give n = 153600, k = 6, d = 1000 and g = 9830, or 0.6.
    // If the model noise reaches the magnitude, the floor stands.
    if (sum != 0 && (sum << 8) > noiseLevel) {
      const uint32_t n = (sum << 8) - noiseLevel;
      int k = TavroRtcSpl_NormU32(n);
      if (k > 6) k = 6;
      uint32_t d = sum >> (6 - k);
      if (d < 1) d = 1;
      const uint32_t g = (n << k) / d;
      gain_startup[i] = g > 16384 ? 16384 : (g < floor ? floor : static_cast<uint16_t>(g));
    }
    uint32_t a = TavroRtcNsx_ShiftU32(noise[i], -(*q_noise - qUse));
    uint32_t b = TavroRtcNsx_ShiftU32(estAvg, -(inst->minNormShift - order - qUse));
    int sh = 0;
    // The blend weights go up to 50, just under 2^6, so the noise needs its top six bits free.
    // Both terms give up six bits together and the result gets them back after the division.
    if (a & 0xFC000000) {
      a >>= 6;
      b >>= 6;
      sh = 6;
    }
    // The weights always add up to 50: frame 0 is all model, frame 10 takes one fifth from the
    // quantile estimate, frame 25 is half and half.
    const uint32_t blended = a * static_cast<uint32_t>(inst->frameIndex) +
                             b * static_cast<uint32_t>(NSX_END_STARTUP_SHORT - inst->frameIndex);
    noise[i] = TavroRtcSpl_DivU32U16(blended, NSX_END_STARTUP_SHORT) << sh;
  }
  *q_noise = static_cast<int16_t>(qUse);
}

}  // namespace

extern "C" {

// Shifts left for a positive count and right for a negative one. Counts of 32 or more are
// undefined for the C++ operators, so they are answered here; callers can pass computed scales
// unchecked.
uint32_t TavroRtcNsx_ShiftU32(uint32_t value, int count) {
  if (count >= 32 || count <= -32) return 0;
  return count >= 0 ? value << count : value >> -count;
}

int32_t TavroRtcNsx_ShiftW32(int32_t value, int count) {
  if (count >= 32) return 0;
  // Matches what an arithmetic right shift tends to: -1 for negative values, 0 for the rest.
  if (count <= -32) return value < 0 ? -1 : 0;
  return count >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(value) << count)
                    : value >> -count;
}

// Integer part from the position of the leading one, fraction from a table indexed by the next
// eight bits: 3 gives 256 plus entry 128. Zero has no logarithm and returns 0, so flatness and
// noise estimation test for it themselves.
int32_t TavroRtcNsx_Log2Q8(uint32_t value) {
  if (value == 0) return 0;
  const int z = TavroRtcSpl_NormU32(value);
  return ((31 - z) << 8) + kLog2Fraction[((value << z) >> 23) & 255];
}

int TavroRtcNsx_Create(NsxHandle** handle) {
  if (handle == nullptr) return -1;
  NsxInst* inst = static_cast<NsxInst*>(calloc(1, sizeof(NsxInst)));
  *handle = inst;
  if (inst == nullptr) return -1;
  TavroRtcSpl_Init();
  inst->realFft = nullptr;
  inst->initFlag = 0;
  return 0;
}

int TavroRtcNsx_Free(NsxHandle* handle) {
  if (handle == nullptr) return 0;
  TavroRtcSpl_FreeRealFFT(handle->realFft);
  free(handle);
  return 0;
}

int TavroRtcNsx_Init(NsxHandle* handle, uint32_t sample_rate) {
  return TavroRtcNsx_InitCore(handle, sample_rate);
}

int TavroRtcNsx_SetPolicy(NsxHandle* handle, int policy) {
  if (handle == nullptr) return -1;
  return TavroRtcNsx_SetPolicyCore(handle, policy);
}

int TavroRtcNsx_Process(NsxHandle* handle, const int16_t* speech_frame,
                        const int16_t* speech_frame_hb, int16_t* out_frame, int16_t* out_frame_hb,
                        int unused1, int unused2, int keep_policy) {
  if (handle == nullptr) return -1;
  return TavroRtcNsx_ProcessCore(handle, speech_frame, speech_frame_hb, out_frame, out_frame_hb,
                                 unused1, unused2, keep_policy);
}

const uint32_t* TavroRtcNsx_GetNoiseEstimate(const NsxHandle* handle, int* q_noise) {
  if (handle == nullptr || handle->initFlag != 1) {
    if (q_noise != nullptr) *q_noise = 11;
    return nullptr;
  }
  // prevNoise carries 11 more fractional bits than prevNoiseQ states, the same 11 that ProcessCore
  // shifts out for its 16-bit copy.
  if (q_noise != nullptr) *q_noise = handle->prevNoiseQ + 11;
  return handle->prevNoise;
}

int TavroRtcNsx_GetNumBins(void) { return NSX_HALF_ANAL_BLOCKL; }

float TavroRtcNsx_GetSpeechNoiseRatio(const NsxHandle* handle) {
  return handle == nullptr ? 31.0f : handle->speechNoiseRatio;
}

float TavroRtcNsx_GetResidualNoise(const NsxHandle* handle) {
  return handle == nullptr ? 1.0f : handle->residualNoise;
}

// Restarts all the adaptive state. A rejected rate returns before anything has changed, whereas a
// failed transform leaves initFlag 0, so Process refuses the instance. The policy falls back to 0
// as well, so a caller has to set its policy again after each Init.
int TavroRtcNsx_InitCore(NsxInst* inst, uint32_t sample_rate) {
  if (inst == nullptr) return -1;
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 &&
      sample_rate != 48000) {
    return -1;
  }
  NsxInstallSteps();
  inst->initFlag = 0;
  inst->sampleRate = sample_rate;
  if (sample_rate == 8000) {
    inst->blockLen10ms = 80;
    inst->anaLen = 128;
    inst->fftOrder = 7;
    inst->window = kWindow128;
    inst->lrtThreshold = 131072;
    inst->maxLrtThreshold = 262144;
    inst->minLrtThreshold = 52429;
  } else {
    // 16, 32 and 48 kHz share this setup because the lowest band has 160 samples per block in all
    // three.
    inst->blockLen10ms = 160;
    inst->anaLen = 256;
    inst->fftOrder = 8;
    inst->window = kWindow256;
    inst->lrtThreshold = 212644;
    inst->maxLrtThreshold = 524288;
    inst->minLrtThreshold = 104858;
  }
  inst->anaLen2 = inst->anaLen / 2;
  inst->magnLen = inst->anaLen2 + 1;

  // Releases the transform of an earlier Init, since the new rate may need another order. After
  // Create the pointer is still null.
  TavroRtcSpl_FreeRealFFT(inst->realFft);
  inst->realFft = TavroRtcSpl_CreateRealFFT(inst->fftOrder);
  if (inst->realFft == nullptr) return -1;

  memset(inst->analysisBuffer, 0, sizeof(inst->analysisBuffer));
  memset(inst->synthesisBuffer, 0, sizeof(inst->synthesisBuffer));
  memset(inst->highBandBuffer, 0, sizeof(inst->highBandBuffer));
  memset(inst->noiseQuantile, 0, sizeof(inst->noiseQuantile));
  for (int i = 0; i < NSX_SIMULT * NSX_HALF_ANAL_BLOCKL; ++i) {
    inst->logQuantile[i] = 2048;  // 8.0 in Q8
    inst->quantileDensity[i] = 153;
  }
  // Staggered so that the three estimators convert 67 and 66 frames apart.
  inst->quantileCounter[0] = 66;
  inst->quantileCounter[1] = 133;
  inst->quantileCounter[2] = 200;
  for (int i = 0; i < NSX_HALF_ANAL_BLOCKL; ++i) inst->suppressionGain[i] = 16384;
  memset(inst->prevMagnitude, 0, sizeof(inst->prevMagnitude));
  memset(inst->prevNoise, 0, sizeof(inst->prevNoise));
  memset(inst->smoothedLogLrt, 0, sizeof(inst->smoothedLogLrt));
  memset(inst->pauseMagnitude, 0, sizeof(inst->pauseMagnitude));
  memset(inst->startupMagnitudeSum, 0, sizeof(inst->startupMagnitudeSum));

  inst->lrtFeature = inst->lrtThreshold;
  inst->flatnessFeature = 20480;
  inst->flatnessThreshold = 20480;
  inst->spectralDifferenceFeature = 50;
  inst->spectralDifferenceThreshold = 50;
  // Until the first model update, after 512 analysed blocks, the likelihood ratio alone carries
  // the weight.
  inst->lrtWeight = 6;
  inst->flatnessWeight = 0;
  inst->spectralDifferenceWeight = 0;

  inst->energyAccumulator = 0;
  inst->longTermEnergy = 0;
  inst->startupEnergySum = 0;
  memset(inst->lrtHistogram, 0, sizeof(inst->lrtHistogram));
  memset(inst->flatnessHistogram, 0, sizeof(inst->flatnessHistogram));
  memset(inst->differenceHistogram, 0, sizeof(inst->differenceHistogram));

  // ProcessCore increments before use, so the first block that is not silent becomes frame 0.
  inst->frameIndex = -1;
  inst->modelUpdateInterval = 512;
  inst->modelUpdateCounter = 0;
  inst->magnitudeSum = 0;
  inst->frameEnergy = 0;
  inst->prevMagnitudeQ = 0;
  inst->noiseQ = 0;
  inst->prevNoiseQ = 0;
  inst->energyIn = 0;
  inst->energyInScale = 0;
  inst->whiteNoiseSum = 0;
  inst->pinkNumeratorSum = 0;
  inst->pinkExponentSum = 0;
  inst->zeroInput = 0;
  // One above the largest shift a nonzero sample can have (14), so the first block that is not
  // silent sets the real minimum.
  inst->minNormShift = 15;
  inst->priorNonSpeech = 8192;  // 0.5 in Q14
  inst->speechNoiseRatio = 0.0f;
  inst->residualNoise = 0.0f;

  // Policy 0, leaving the noise gain factor table as it is (policy 0 never reads it).
  inst->policy = 0;
  inst->overdrive = 256;
  inst->gainFloor = 8192;
  inst->useEnergyGain = 0;

  inst->initFlag = 1;
  return 0;
}

int TavroRtcNsx_SetPolicyCore(NsxInst* inst, int policy) {
  // The unsigned cast rejects negative policies along with those above 3.
  if (static_cast<unsigned>(policy) > 3) return -1;
  inst->policy = policy;
  // Overdrive is in Q8 (282 is about 1.1) and gainFloor in Q14: 0.5, 0.25, 0.0625 and about 0.049
  // from policy 0 to 3. Policies 2 and 3 differ in the floor alone.
  switch (policy) {
    case 0:
      inst->overdrive = 256;
      inst->gainFloor = 8192;
      inst->useEnergyGain = 0;
      break;
    case 1:
      inst->overdrive = 256;
      inst->gainFloor = 4096;
      inst->noiseGainFactorTable = kNoiseGainFactorFloor25;
      inst->useEnergyGain = 1;
      break;
    case 2:
      inst->overdrive = 282;
      inst->gainFloor = 1024;
      inst->noiseGainFactorTable = kNoiseGainFactorFloor125;
      inst->useEnergyGain = 1;
      break;
    default:
      inst->overdrive = 282;
      inst->gainFloor = 800;
      inst->noiseGainFactorTable = kNoiseGainFactorFloor125;
      inst->useEnergyGain = 1;
      break;
  }
  return 0;
}

void TavroRtcNsx_AnalysisUpdateC(NsxInst* inst, int16_t* out, const int16_t* new_speech) {
  // Blocks overlap: 96 old samples stay in front of 160 new ones, or 48 in front of 80 at 8 kHz.
  // The window is in Q14, and 8192 rounds the product.
  const int keep = inst->anaLen - inst->blockLen10ms;
  memmove(inst->analysisBuffer, inst->analysisBuffer + inst->blockLen10ms,
          keep * sizeof(int16_t));
  memcpy(inst->analysisBuffer + keep, new_speech, inst->blockLen10ms * sizeof(int16_t));
  for (int i = 0; i < inst->anaLen; ++i) {
    out[i] = static_cast<int16_t>((inst->window[i] * inst->analysisBuffer[i] + 8192) >> 14);
  }
}

// Tracks a low quantile of each bin's log magnitude with three estimators whose restarts are
// staggered, so that noise is followed through speech without a speech detector. Only one
// estimator's spectrum is converted at a time; between conversions noiseQuantile keeps its last
// values.
void TavroRtcNsx_NoiseEstimationC(NsxInst* inst, const uint16_t* magn, uint32_t* noise,
                                  int16_t* q_noise) {
  // Undoes the block's normalisation in the log domain. The shift is 0 to 14 and the order 7 or 8,
  // so the index runs from -7 to 8. logval is also the lower bound of the quantiles, the value of
  // a bin with magnitude 1.
  const int tabind = inst->fftOrder - inst->inputNormShift;
  TAVRO_CHECK(tabind >= -8 && tabind <= 8);
  const int16_t logval = tabind < 0 ? -kLnPowerOfTwo[-tabind] : kLnPowerOfTwo[tabind];

  int16_t lmagn[NSX_HALF_ANAL_BLOCKL];
  for (int i = 0; i < inst->magnLen; ++i) {
    lmagn[i] =
        magn[i] != 0
            ? static_cast<int16_t>(((TavroRtcNsx_Log2Q8(magn[i]) * kNsxLnOf2) >> 15) + logval)
            : logval;
  }

  for (int s = 0; s < NSX_SIMULT; ++s) {
    const int offset = s * inst->magnLen;
    const int16_t counter = inst->quantileCounter[s];
    TAVRO_CHECK(counter >= 0 && counter < 201);
    const int16_t cd = kCounterReciprocal[counter];
    const int16_t cp = static_cast<int16_t>(counter * cd);
    for (int i = 0; i < inst->magnLen; ++i) {
      int16_t& q = inst->logQuantile[offset + i];
      int16_t& density = inst->quantileDensity[offset + i];
      int16_t delta;
      // The step shrinks as the density near the quantile grows, in powers of two: densities 513
      // to 1023 give 5120, 1024 to 2047 give 2560. A low density gets a fixed step, smaller during
      // start-up.
      if (density > 512) {
        delta = static_cast<int16_t>(0x280000 >> (14 - TavroRtcSpl_NormW16(density)));
      } else {
        delta = inst->frameIndex < NSX_END_STARTUP_LONG ? 1024 : 5120;
      }
      const int16_t t = static_cast<int16_t>((delta * cd) >> 14);
      // Up by a quarter of the step, down by three quarters: 400 gives +100 or -300. The two
      // balance when a quarter of the blocks lie below, so q settles at the 25 percent quantile.
      if (lmagn[i] > q) {
        q = static_cast<int16_t>(q + (static_cast<int16_t>(t + 2) >> 2));
      } else {
        const int16_t down = static_cast<int16_t>(((static_cast<int16_t>(t + 1) >> 1) * 3) >> 1);
        q = static_cast<int16_t>(q - down);
        if (q < logval) q = logval;
      }
      const int diff = lmagn[i] - q;
      // Only blocks within 2 units (Q8) of the quantile update the density, as a running average
      // with weight cp for the old value and cd for the new hit.
      if (diff < 3 && diff > -3) {
        density = static_cast<int16_t>(((density * cp + 16384) >> 15) +
                                       ((21845 * cd + 16384) >> 15));
      }
    }
    int16_t next = counter;
    // At 200 an estimator hands over its spectrum and restarts at 1, which makes its steps large
    // again so that it can follow a changed noise level.
    if (next == NSX_END_STARTUP_LONG) {
      next = 0;
      if (inst->frameIndex >= NSX_END_STARTUP_LONG) TavroRtcNsx_UpdateNoiseEstimate(inst, offset);
    }
    inst->quantileCounter[s] = static_cast<int16_t>(next + 1);
  }

  // Sequential conversion while the estimators are still starting up.
  if (inst->frameIndex < NSX_END_STARTUP_LONG) {
    // The third estimator is used because its counter starts at 200 and wraps on frame 0. Its
    // window spans the whole start-up and reaches 200 again on frame 200, when the regular
    // conversion takes over.
    TavroRtcNsx_UpdateNoiseEstimate(inst, 2 * inst->magnLen);
  }

  const int capShift = inst->noiseQ + inst->fftOrder;
  for (int i = 0; i < inst->magnLen; ++i) {
    const uint32_t cap = TavroRtcNsx_ShiftU32(magn[i], capShift);
    const uint32_t q = static_cast<uint32_t>(inst->noiseQuantile[i]);
    noise[i] = q < cap ? q : cap;
  }
  *q_noise = static_cast<int16_t>(inst->noiseQ);
}

// Evaluates the pink model for one bin: 2^(numerator - exponent * log2(bin)), in Q(minNormShift -
// order). Both outputs stay untouched if the logarithm is not positive, so callers preset them.
// The first is the average times the frame count, comparable with startupMagnitudeSum.
void TavroRtcNsx_CalcParametricNoiseEstimate(NsxInst* inst, int16_t exp_avg, int32_t num_avg,
                                             int freq_index, uint32_t* noise_estimate,
                                             uint32_t* noise_estimate_avg) {
  TAVRO_CHECK(freq_index >= 0 && freq_index < 129);
  const int32_t t = num_avg - ((exp_avg * kLog2BinIndex[freq_index]) >> 15) +
                    ((inst->minNormShift - inst->fftOrder) << 11);  // Q11 log2
  if (t <= 0) return;
  int ip = t >> 11;
  // 2^32 and beyond do not fit the estimate; 2^31 and its fraction are the largest it holds.
  if (ip > 31) ip = 31;
  const int32_t f = t & 0x7FF;
  // Two straight lines approximate 2^f - 1 and meet at f = 1024. For t = 25600, ip is 12, b is 804
  // and then 1608, and the estimate is 5704, against an exact 5793.
  uint32_t b = f >= 1024 ? 2048 - (((2048 - f) * 1244) >> 10) : (f * 804) >> 10;
  b = ip > 11 ? b << (ip - 11) : b >> (11 - ip);
  *noise_estimate_avg = (1u << ip) + b;
  *noise_estimate = *noise_estimate_avg * static_cast<uint32_t>(inst->frameIndex + 1);
}

void TavroRtcNsx_DataAnalysis(NsxInst* inst, const int16_t* speech_frame, uint16_t* magn) {
  int16_t winData[NSX_ANAL_BLOCKL_MAX];
  int16_t realImag[NSX_ANAL_BLOCKL_MAX + 2];
  const int order = inst->fftOrder;
  TavroRtcNsx_AnalysisUpdate(inst, winData, speech_frame);
  inst->energyIn = TavroRtcSpl_Energy(winData, inst->anaLen, &inst->energyInScale);
  inst->zeroInput = 0;
  const int16_t maxWin = TavroRtcSpl_MaxAbsValueW16(winData, inst->anaLen);
  // A silent block returns before magn and the spectrum are written, so the caller must check
  // zeroInput before using them. minNormShift and the start-up sums are not touched.
  if (maxWin == 0) {
    inst->inputNormShift = 0;
    inst->zeroInput = 1;
    return;
  }
  inst->inputNormShift = TavroRtcSpl_NormW16(maxWin);

  // The start-up sums are kept at the smallest shift seen so far. With a minimum of 6, a block
  // with shift 4 moves the old sums right by 2 and lowers the minimum to 4; a block with shift 9
  // has its own magnitudes moved right by 3 instead.
  int rsMagn = inst->inputNormShift - inst->minNormShift;
  const int rsStartup = rsMagn < 0 ? -rsMagn : 0;
  inst->minNormShift -= rsStartup;
  if (rsMagn < 0) rsMagn = 0;

  for (int i = 0; i < inst->anaLen; ++i) {
    // Uses the full 16-bit range to limit rounding loss in the transform: a peak of 1000 has a
    // shift of 5 and becomes 32000.
    winData[i] = static_cast<int16_t>(winData[i] << inst->inputNormShift);
  }
  TavroRtcSpl_RealForwardFFT(inst->realFft, winData, realImag);

  const int half = inst->anaLen2;
  // The first and last bins of a real signal's transform have no imaginary part, so they are
  // handled outside the loop.
  inst->im[0] = 0;
  inst->im[half] = 0;
  inst->re[0] = realImag[0];
  inst->re[half] = realImag[inst->anaLen];
  inst->frameEnergy = static_cast<uint32_t>(inst->re[0] * inst->re[0]) +
                      static_cast<uint32_t>(inst->re[half] * inst->re[half]);
  magn[0] = static_cast<uint16_t>(inst->re[0] < 0 ? -inst->re[0] : inst->re[0]);
  magn[half] = static_cast<uint16_t>(inst->re[half] < 0 ? -inst->re[half] : inst->re[half]);
  inst->magnitudeSum = static_cast<uint32_t>(magn[0]) + magn[half];

  const bool startup = inst->frameIndex < NSX_END_STARTUP_SHORT;
  for (int i = 1; i < half; ++i) {
    inst->re[i] = realImag[2 * i];
    inst->im[i] = static_cast<int16_t>(-realImag[2 * i + 1]);
    const int32_t e = inst->re[i] * inst->re[i] + inst->im[i] * inst->im[i];
    inst->frameEnergy += static_cast<uint32_t>(e);
    magn[i] = static_cast<uint16_t>(TavroRtcSpl_SqrtFloor(e));
    inst->magnitudeSum += magn[i];
  }
  if (!startup) return;

  // Start-up statistics of the parametric noise model.
  for (int i = 0; i < inst->magnLen; ++i) {
    inst->startupMagnitudeSum[i] = (inst->startupMagnitudeSum[i] >> rsStartup) +
                                   (static_cast<uint32_t>(magn[i]) >> rsMagn);
  }
  // Fits a line to log magnitude over log bin index by least squares, for bins 5 and up. The last
  // bin goes in here because the loop stops before it.
  int32_t sumLogMagn = TavroRtcNsx_Log2Q8(magn[half]);
  int32_t sumLogIndexLogMagn = (kLog2BinIndex[half] * sumLogMagn) >> 3;
  for (int i = 5; i < half; ++i) {
    const int32_t lg = TavroRtcNsx_Log2Q8(magn[i]);
    sumLogMagn += lg;
    sumLogIndexLogMagn += (kLog2BinIndex[i] * lg) >> 3;
  }
  inst->whiteNoiseSum = (inst->whiteNoiseSum >> rsStartup) +
                        (((inst->magnitudeSum * inst->overdrive) >> (order + 8)) >> rsMagn);

  int16_t determinant;
  int16_t sumLogIndex;
  int16_t sumSquareLogIndex;
  if (order == 7) {
    // With magnLen 65 this gives 169008 - 165810 = 3198.
    determinant = static_cast<int16_t>(169008 - (((inst->magnLen - 5) * 11054) >> 2));
    sumLogIndex = kNsxSumLogIndex8k;
    sumSquareLogIndex = kNsxSumSquareLogIndex8k;
  } else {
    determinant = kNsxDeterminantWide;
    sumLogIndex = kNsxSumLogIndexWide;
    sumSquareLogIndex = kNsxSumSquareLogIndexWide;
  }
  int zeros = 16;
  if (sumLogMagn != 0) {
    // Finds the shift that fits twice the sum into 16 bits: 250000 has a norm of 13, zeros is 3
    // and 500000 >> 3 = 62500. The determinant is shifted by the same amount below, so the
    // quotients keep their scale.
    zeros = 16 - TavroRtcSpl_NormW32(sumLogMagn);
    if (zeros < 0) zeros = 0;
  }
  const uint16_t mU16 = static_cast<uint16_t>((static_cast<uint32_t>(sumLogMagn) << 1) >> zeros);
  uint32_t num = static_cast<uint32_t>(sumSquareLogIndex) * mU16;
  uint32_t t = static_cast<uint32_t>(sumLogIndexLogMagn) >> 12;
  uint16_t s2 = static_cast<uint16_t>(2 * sumLogIndex);
  // The product must lose the same bits; they are taken from the larger factor, where less
  // precision is lost.
  if (t < static_cast<uint32_t>(sumLogIndex)) {
    s2 = static_cast<uint16_t>(s2 >> zeros);
  } else {
    t >>= zeros;
  }
  num -= t * s2;
  const int16_t dz = static_cast<int16_t>(determinant >> zeros);
  const int32_t q = TavroRtcSpl_DivW32W16(static_cast<int32_t>(num), dz) +
                    ((order - inst->inputNormShift) << 11);
  if (q > 0) inst->pinkNumeratorSum += q;
  const int32_t e = sumLogIndex * mU16 -
                    (inst->magnLen - 5) * (sumLogIndexLogMagn >> (3 + zeros));
  // A spectrum that does not fall with frequency adds nothing. If that holds for every start-up
  // block, pinkExponentSum stays 0 and NsxStartupBlend uses the white model.
  if (e > 0) {
    int32_t x = TavroRtcSpl_DivW32W16(e, dz);
    if (x < 0) x = 0;
    if (x > 16384) x = 16384;
    inst->pinkExponentSum += x;
  }
}

int TavroRtcNsx_ProcessCore(NsxInst* inst, const int16_t* speech_frame,
                            const int16_t* speech_frame_hb, int16_t* out_frame,
                            int16_t* out_frame_hb, int, int, int keep_policy) {
  if (keep_policy == 0) TavroRtcNsx_SetPolicyCore(inst, 1);
  if (inst->initFlag != 1) return -1;
  if (inst->sampleRate == 32000 && speech_frame_hb == nullptr) return -1;
  // The frame invariants hold for every rate initialisation accepts.
  TAVRO_CHECK(inst->anaLen > 0 && inst->anaLen % 16 == 0);
  TAVRO_CHECK(inst->anaLen2 > 0 && inst->anaLen2 % 8 == 0);
  TAVRO_CHECK(inst->blockLen10ms > 0 && inst->blockLen10ms % 16 == 0);
  TAVRO_CHECK(inst->magnLen == inst->anaLen2 + 1);

  uint16_t magn[NSX_HALF_ANAL_BLOCKL];
  TavroRtcNsx_DataAnalysis(inst, speech_frame, magn);
  // Silent blocks skip the frame count, the noise tracker and the features, so digital silence
  // neither uses up the start-up phase nor drags the noise estimate down.
  if (inst->zeroInput) {
    TavroRtcNsx_ZeroFrameSynthesis(inst, out_frame, speech_frame_hb, out_frame_hb);
    return 0;
  }

  // Saturates: a wrap after 2^31 frames would restart the start-up model and reach a frame
  // count of 0 in its averages.
  if (inst->frameIndex < INT_MAX) inst->frameIndex++;
  const int order = inst->fftOrder;
  // Q of magn: the input was scaled up by inputNormShift and the transform scales down by the
  // order.
  const int qMagn = inst->inputNormShift - order;

  TavroRtcNsx_ComputeSpectralFlatness(inst, magn);

  uint32_t noise[NSX_HALF_ANAL_BLOCKL];
  int16_t qNoise = 0;
  TavroRtcNsx_NoiseEstimation(inst, magn, noise, &qNoise);

  uint16_t prevNoise16[NSX_HALF_ANAL_BLOCKL];
  for (int i = 0; i < inst->magnLen; ++i) {
    prevNoise16[i] = static_cast<uint16_t>(inst->prevNoise[i] >> 11);
  }

  // Filled during the first 50 frames only; later it is passed on unset, so it may be read only
  // while frameIndex is below NSX_END_STARTUP_SHORT.
  uint16_t gainStartup[NSX_HALF_ANAL_BLOCKL];
  if (inst->frameIndex < NSX_END_STARTUP_SHORT) {
    NsxStartupBlend(inst, noise, &qNoise, gainStartup);
  }

  // During start-up the long-term energy is a plain average over all frames so far, which gives
  // the difference histogram a divisor before the first model update.
  if (inst->frameIndex < NSX_END_STARTUP_LONG) {
    inst->startupEnergySum +=
        TavroRtcNsx_ShiftU32(inst->frameEnergy, -(2 * inst->inputNormShift + order - 1));
    inst->longTermEnergy = TavroRtcSpl_DivU32U16(inst->startupEnergySum,
                                                 static_cast<uint16_t>(inst->frameIndex + 1));
  }

  uint32_t priorSnr[NSX_HALF_ANAL_BLOCKL];
  uint32_t postSnr[NSX_HALF_ANAL_BLOCKL];
  uint32_t prevNearSnr[NSX_HALF_ANAL_BLOCKL];
  TavroRtcNsx_PriorPostSnr(inst, magn, qMagn, noise, qNoise, priorSnr, postSnr, prevNearSnr);

  TavroRtcNsx_ComputeSpectralDifference(inst, magn);

  // The spectral difference above has already added this block's energy, so an update sees exactly
  // 512 blocks. It runs before the speech probability, so new thresholds and weights apply to the
  // current block.
  inst->modelUpdateCounter++;
  const int update = inst->modelUpdateCounter == inst->modelUpdateInterval;
  TavroRtcNsx_ExtractFeatureParameters(inst, update);
  if (update) {
    inst->modelUpdateCounter = 0;
    NsxUpdateEnergyNormalisation(inst);
  }

  uint16_t nonSpeech[NSX_HALF_ANAL_BLOCKL];
  TavroRtcNsx_SpeechNoiseProb(inst, nonSpeech, priorSnr, postSnr);

  TavroRtcNsx_GainAndSynthesis(inst, magn, qMagn, prevNoise16, nonSpeech, prevNearSnr, gainStartup,
                               out_frame, speech_frame_hb, out_frame_hb);
  return 0;
}

}  // extern "C"
