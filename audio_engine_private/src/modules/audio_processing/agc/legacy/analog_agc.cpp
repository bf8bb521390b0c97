// The AGC instance behind the gain-control component: the analog level tracker and volume
// decisions, the virtual microphone, and the calls into the digital stage.
#include "modules/audio_processing/agc/legacy/gain_control.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"

namespace {

// Marks an initialised instance. Create leaves the flag at 0 and Init sets it; the calls that
// configure or process check it first.
constexpr int16_t kAgcInitCheck = 42;

// Fixed energy thresholds of the level tracker (2 ms energies summed over 20 ms).
constexpr int32_t kAnalogTargetEnergy = 13420950;
// The limits lie in pairs about 1, 2 and 5 dB either side of the target energy: 16895980 /
// 13420950 is about 1.26, which is +1 dB. The tracker relies on start, primary and secondary
// limits being nested in that order.
constexpr int32_t kStartUpperLimit = 16895980;
constexpr int32_t kStartLowerLimit = 10660640;
constexpr int32_t kUpperPrimaryLimit = 21270780;
constexpr int32_t kLowerPrimaryLimit = 8468050;
constexpr int32_t kUpperSecondaryLimit = 42440780;
constexpr int32_t kLowerSecondaryLimit = 4244080;
constexpr int16_t kTargetIndex = 20;

// How long speech must stay outside the inner or outer limits before the volume moves. The outer
// time is the shorter one, so a large error is corrected sooner.
constexpr int16_t kInnerChangeMs = 520;
constexpr int16_t kOuterChangeMs = 340;
constexpr int16_t kSlowInnerChangeMs = 1000;
constexpr int16_t kSlowOuterChangeMs = 500;
constexpr int16_t kMuteGuardMs = 8000;
constexpr int32_t kEnvelopeSaturation = 918552575;  // about -0.3 dBFS squared

// Level-curve tables for raising the volume: offset - slope * ratio, Q14.
constexpr int16_t kOffset1[8] = {25395, 23911, 22206, 20737, 19612, 18805, 17951, 17367};
constexpr int16_t kSlope1[8] = {21793, 12517, 7189, 4129, 2372, 1362, 472, 78};
constexpr int16_t kOffset2[8] = {18432, 18379, 18290, 18177, 18052, 17920, 17670, 17286};
constexpr int16_t kSlope2[8] = {2063, 1731, 1452, 1218, 1021, 857, 597, 337};

// Gain curves computed from formulas. analog_gain is Q12 and runs from 4096 (unity) to 12953 (+10
// dB). The virtual microphone's tables are Q10: attenuation from 1024 down to 102 (-20 dB), gain
// from 1052 up to 32382 (+30 dB), which still fits in 16 bits.
struct AgcFormulaTables {
  int16_t analog_gain[32];
  int16_t virtual_attenuation[128];
  int16_t virtual_gain[128];
  AgcFormulaTables() {
    for (int k = 0; k < 32; ++k) {
      analog_gain[k] = static_cast<int16_t>(std::lround(4096.0 * std::pow(10.0, k / 62.0)));
    }
    for (int k = 0; k < 128; ++k) {
      virtual_attenuation[k] =
          static_cast<int16_t>(std::lround(1024.0 * std::pow(10.0, -k / 127.0)));
      virtual_gain[k] =
          static_cast<int16_t>(std::lround(1024.0 * std::pow(10.0, 3.0 * (k + 1) / 256.0)));
    }
  }
};

// Built once on the first call, with the initialisation guarded by the language, so the pointers
// handed out below stay valid while the program runs.
const AgcFormulaTables& FormulaTables() {
  static const AgcFormulaTables tables;
  return tables;
}

int16_t SaturateW16(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Samples per subframe, number of subframes and envelope entries per call; false for a
// geometry the rate does not take. any_rate treats unknown rates like the split-band ones.
struct AgcGeometry {
  int subframe;
  int subframes;
  int block;    // samples per envelope entry
  int entries;  // envelope entries per call
};

// Splits a call into 10 ms subframes with one envelope entry per millisecond. At 8000 Hz, 160
// samples give two subframes of 80 and 20 entries of 8 samples. At 32000 and 48000 Hz the caller
// passes the 160 samples of the low band. On false, g is left unwritten.
bool AgcFrameGeometry(uint32_t fs, int samples, bool any_rate, AgcGeometry* g) {
  if (fs == 8000) {
    if (samples != 80 && samples != 160) return false;
    *g = {80, samples / 80, 8, samples == 80 ? 10 : 20};
    return true;
  }
  if (fs == 16000) {
    if (samples != 160 && samples != 320) return false;
    *g = {160, samples / 160, 16, samples == 160 ? 10 : 20};
    return true;
  }
  if (fs == 32000 || fs == 48000 || any_rate) {
    if (samples != 160) return false;
    *g = {160, 1, 16, 10};
    return true;
  }
  return false;
}

bool HasHighBand(uint32_t fs) { return fs == 32000 || fs == 48000; }

LegacyAgc* AsAgc(void* inst) { return static_cast<LegacyAgc*>(inst); }

// Volume that the start and the recovery from an outside change jump to: 10 % up the range.
int32_t StartVolume(const LegacyAgc* stt) {
  // 51/512 is just under a tenth. With minLevel 0 and maxLevel 318 the result is 318 * 51 >> 9 =
  // 31.
  return stt->minLevel + (((stt->maxLevel - stt->minLevel) * 51) >> 9);
}

// The analog step of one subframe: saturation and zero control, then the level tracker that
// raises or lowers the volume. -1 for a volume outside the instance's range.
int AgcProcessAnalog(LegacyAgc* stt, int32_t inMicLevel, int32_t* outMicLevel, int16_t vadLogRatio,
                     int16_t echo, uint8_t* saturationWarning) {
  // Works on a copy of the volume because the cases below may replace it, with the start volume or
  // with one above the device's range.
  int32_t inMicLevelTmp = inMicLevel;
  if (inMicLevelTmp > stt->maxAnalog || inMicLevelTmp < stt->minLevel) {
    stt->lastError = AGC_BAD_PARAMETER_ERROR;
    return -1;
  }

  // The first subframe adopts the caller's volume, so it isn't mistaken for an outside change
  // below. In adaptive analog mode a very low one is lifted to the start volume first.
  if (stt->firstCall == 0) {
    const int32_t start = StartVolume(stt);
    if (stt->agcMode == kAgcModeAdaptiveAnalog && inMicLevelTmp < start) inMicLevelTmp = start;
    stt->micVol = inMicLevelTmp;
    stt->firstCall = 1;
  }

  // The caller is told at most maxAnalog, so with micVol at 300 and maxAnalog at 255 it hands back
  // 255. Without this case that would look like a change from outside and the part above 255 would
  // be lost.
  if (inMicLevelTmp == stt->maxAnalog && stt->micVol > stt->maxAnalog) {
    // The digital part of the volume is in use: the device sits at its top.
    inMicLevelTmp = stt->micVol;
  } else if (inMicLevelTmp != stt->micVol) {
    // Changed from outside.
    if (inMicLevelTmp < stt->minOutput) inMicLevelTmp = StartVolume(stt);
    stt->micVol = inMicLevelTmp;
  }
  if (stt->micVol > stt->maxLevel) stt->maxLevel = stt->micVol;
  // Volume before this subframe's decisions; the minimum steps, the block on raises and the cap on
  // fast raises are measured against it.
  const int32_t lastMicVol = stt->micVol;

  // Saturation: sustained envelope peaks near full scale.
  int16_t saturated = 0;
  for (int i = 0; i < 10; ++i) {
    if (stt->env[0][i] > kEnvelopeSaturation) stt->envSum += stt->env[0][i] >> 20;
  }
  // A peak above the threshold adds 876 to 1024, and the sum decays by about 1 % per subframe. Ten
  // such peaks in each of three subframes in a row reach at least 8760, 17432 and 26017, so the
  // third one triggers; two are not enough.
  if (stt->envSum > 25000) {
    saturated = 1;
    stt->envSum = 0;
  } else {
    stt->envSum = (stt->envSum * 4055) >> 12;
  }
  if (saturated) {
    // The smoothed energy is cut to about 7/8 to match the lower volume. The volume that clipped
    // becomes the ceiling for the zero control, so a quiet spell cannot lift the level past it.
    stt->Rxx160_LPw32 = (stt->Rxx160_LPw32 >> 3) * 7;
    stt->zeroCtrlMax = stt->micVol;
    int32_t vol =
        stt->minLevel +
        static_cast<int32_t>((static_cast<int64_t>(inMicLevelTmp - stt->minLevel) * 29591) >> 15);
    // The factor is about 0.9, so 200 with minLevel 0 gives 180. The drop is at least 2, since
    // rounding at small volumes could otherwise leave too small a change.
    if (vol > lastMicVol - 2) vol = lastMicVol - 2;
    stt->micVol = vol;
    // Tested here because the clamp at the end lifts the volume back to minOutput and would hide
    // the condition.
    if (stt->micVol < stt->minOutput) *saturationWarning = 1;
    // Starting below zero adds 100 ms before the level tracker can lower the volume again.
    stt->msTooHigh = -100;
    stt->activeSpeech = 0;
    stt->upperLimit = stt->startUpperLimit;
    stt->lowerLimit = stt->startLowerLimit;
    stt->Rxx16_LPw32Max = 0;
    stt->msecSpeechInnerChange = kInnerChangeMs;
    stt->msecSpeechOuterChange = kOuterChangeMs;
    stt->changeToSlowMode = 0;
    stt->muteGuardMs = 0;
  }

  // Zero control: a muted microphone raises the volume slowly.
  int64_t envelope_total = 0;
  for (int i = 0; i < 10; ++i) envelope_total += stt->env[0][i];
  // The total covers ten squared peaks, so only near silence passes. msZero must exceed 500, which
  // takes 51 such subframes in a row; a louder one starts the count again.
  if (envelope_total < 500) {
    stt->msZero += 10;
  } else {
    stt->msZero = 0;
  }
  if (stt->muteGuardMs > 0) stt->muteGuardMs -= 10;
  if (stt->msZero > 500) {
    stt->msZero = 0;
    const int32_t mid = (stt->maxAnalog + stt->minLevel + 1) / 2;
    if (inMicLevelTmp < mid) {
      // Raises by about a tenth: 100 becomes 100 * 1126 >> 10 = 109. The product is 64-bit because
      // the caller's volume range may be large.
      int32_t vol = static_cast<int32_t>((static_cast<int64_t>(inMicLevelTmp) * 1126) >> 10);
      if (vol > stt->zeroCtrlMax) vol = stt->zeroCtrlMax;
      stt->micVol = vol;
      inMicLevelTmp = vol;
    }
    stt->activeSpeech = 0;
    stt->Rxx16_LPw32Max = 0;
    // Loaded after this subframe's countdown, so it still equals kMuteGuardMs at the check below
    // and this raise passes. From the next subframe on it reads 7990 and less, and raises are
    // blocked until it reaches 0 or the zero control loads it again.
    stt->muteGuardMs = kMuteGuardMs;
  }

  // Speech threshold of the detector's log ratio, from its long-term deviation.
  const int16_t deviation = stt->vadMic.stdLongTerm;
  // A detector with little variation needs a log ratio above 1500 to count as speech. Between 2500
  // and 4499 the target falls from 1400 to 401, then stays at 400, and the threshold moves 1/32 of
  // the way per subframe.
  if (deviation < 2500) {
    stt->vadThreshold = 1500;
  } else {
    const int32_t target = deviation > 4499 ? 400 : 2650 - deviation / 2;
    stt->vadThreshold = static_cast<int16_t>((target + 31 * stt->vadThreshold) >> 5);
  }

  for (int i = 0; i < 5; ++i) {
    const int32_t e = stt->Rxx16w32_array[0][i];
    // Sliding sum of the last ten 2 ms energies, each scaled by 1/8. The ring entry must be
    // subtracted before it is overwritten. These averages also run without speech; the steps after
    // the threshold test do not.
    stt->Rxx160w32 += (e - stt->Rxx16_vectorw32[stt->Rxx16pos]) >> 3;
    stt->Rxx16_vectorw32[stt->Rxx16pos] = e;
    stt->Rxx16pos = static_cast<int16_t>((stt->Rxx16pos + 1) % 10);
    stt->Rxx16_LPw32 += (e - stt->Rxx16_LPw32) >> 6;

    if (vadLogRatio <= stt->vadThreshold) continue;

    // During the first 250 ms of speech the highest short-term energy is collected. It then seeds
    // the long-term level, times 10/8 because Rxx160w32 is ten blocks over 8. The counter moves in
    // steps of 2 from 0, so it hits 250 exactly and the seeding happens once.
    if (stt->activeSpeech < 250) {
      stt->activeSpeech += 2;
      if (stt->Rxx16_LPw32 > stt->Rxx16_LPw32Max) stt->Rxx16_LPw32Max = stt->Rxx16_LPw32;
    } else if (stt->activeSpeech == 250) {
      stt->activeSpeech += 2;
      stt->Rxx160_LPw32 = (stt->Rxx16_LPw32Max >> 3) * 10;
    }
    // Moves 1/1024 of the way per 2 ms speech block, so single loud words hardly shift the level
    // that decides the volume.
    stt->Rxx160_LPw32 += (stt->Rxx160w32 - stt->Rxx160_LPw32) >> 10;

    const int32_t span = stt->maxInit - stt->minLevel;
    // Both tests are needed: the upper limit changes between start and primary values, while the
    // secondary one selects the outer case with its shorter wait and stronger step.
    if (stt->Rxx160_LPw32 > stt->upperSecondaryLimit || stt->Rxx160_LPw32 > stt->upperLimit) {
      const bool outer = stt->Rxx160_LPw32 > stt->upperSecondaryLimit;
      stt->msTooHigh += 2;
      stt->msTooLow = 0;
      stt->changeToSlowMode = 0;
      if (stt->msTooHigh > (outer ? stt->msecSpeechOuterChange : stt->msecSpeechInnerChange)) {
        stt->msTooHigh = 0;
        // Scales the level by 53/64 in anticipation of the lower volume; left alone, the slow
        // average would keep reporting too high and trigger again.
        stt->Rxx160_LPw32 = (stt->Rxx160_LPw32 >> 6) * 53;
        stt->zeroCtrlMax = stt->micVol;
        // Pulls the ceiling 1/16 of the way towards the volume that was too loud, but not below
        // maxAnalog: micVol 200 and maxLevel 318 give 310.
        int32_t max_level = (stt->micVol + 15 * stt->maxLevel) >> 4;
        stt->maxLevel = max_level > stt->maxAnalog ? max_level : stt->maxAnalog;
        // Factors of about 0.95 and 0.965 in Q15: from 200 with minLevel 0, the outer step gives
        // 190 and the inner one 192.
        const int64_t factor = outer ? 31130 : 31621;
        int32_t vol =
            stt->minLevel + static_cast<int32_t>(((inMicLevelTmp - stt->minLevel) * factor) >> 15);
        if (vol > lastMicVol - 1) vol = lastMicVol - 1;
        stt->micVol = vol;
        if (outer) {
          stt->Rxx16_LPw32Max = 0;
          stt->activeSpeech = 0;
        }
      }
    } else if (stt->Rxx160_LPw32 < stt->lowerSecondaryLimit ||
               stt->Rxx160_LPw32 < stt->lowerLimit) {
      const bool outer = stt->Rxx160_LPw32 < stt->lowerSecondaryLimit;
      stt->msTooLow += 2;
      stt->msTooHigh = 0;
      stt->changeToSlowMode = 0;
      if (stt->msTooLow > (outer ? stt->msecSpeechOuterChange : stt->msecSpeechInnerChange)) {
        stt->msTooLow = 0;
        int32_t ratio = 16384;
        // Position of the volume in the initial range, in Q14. An empty range counts as full
        // instead of dividing by zero.
        if (span != 0) {
          ratio = static_cast<int32_t>((static_cast<int64_t>(inMicLevelTmp - stt->minLevel) << 14) /
                                       span);
        }
        // Picks the segment of the raise curve; the bounds are about 8, 16, 24, 32, 40, 48 and 74
        // % of the range.
        int k;
        if (ratio <= 1311) {
          k = 0;
        } else if (ratio < 2622) {
          k = 1;
        } else if (ratio <= 3932) {
          k = 2;
        } else if (ratio < 5244) {
          k = 3;
        } else if (ratio <= 6554) {
          k = 4;
        } else if (ratio < 7865) {
          k = 5;
        } else if (ratio <= 12124) {
          k = 6;
        } else {
          k = 7;
        }
        const int32_t offset = outer ? kOffset1[k] : kOffset2[k];
        const int32_t slope = outer ? kSlope1[k] : kSlope2[k];
        // Q14 gain, larger at low volumes. For volume 127, minLevel 0 and span 318, ratio is 6543
        // and k is 4. The outer gain is 19612 - 1894 = 17718, giving volume 137; the inner one is
        // 18052 - 815 = 17237, giving 133.
        const int32_t gain =
            offset - static_cast<int32_t>((static_cast<int64_t>(slope) * ratio) >> 13);
        // Lifts the level by 67/64 in anticipation of the higher volume, the counterpart of the
        // cut above.
        stt->Rxx160_LPw32 = (stt->Rxx160_LPw32 >> 6) * 67;
        int32_t vol = stt->minLevel +
                      static_cast<int32_t>(
                          (static_cast<int64_t>(gain) * (inMicLevelTmp - stt->minLevel)) >> 14);
        // Guarantees progress where rounding would return the same small volume.
        const int32_t least = lastMicVol + (outer ? 2 : 1);
        if (vol < least) vol = least;
        stt->micVol = vol;
      }
    } else {
      // After more than 4000 ms of speech inside the limits, the tracker gets slower and tolerates
      // a wider band. Leaving the band clears the counter but keeps these settings; the saturation
      // step restores the quick ones.
      if (stt->changeToSlowMode > 4000) {
        stt->msecSpeechInnerChange = kSlowInnerChangeMs;
        stt->msecSpeechOuterChange = kSlowOuterChangeMs;
        stt->upperLimit = stt->upperPrimaryLimit;
        stt->lowerLimit = stt->lowerPrimaryLimit;
      } else {
        stt->changeToSlowMode += 2;
      }
      stt->msTooLow = 0;
      stt->msTooHigh = 0;
      stt->micVol = inMicLevelTmp;
    }
  }

  // No raise while there is echo or right after the zero control raised the volume.
  if ((echo || (stt->muteGuardMs > 0 && stt->muteGuardMs < kMuteGuardMs)) &&
      stt->micVol > lastMicVol) {
    stt->micVol = lastMicVol;
  }
  // The order matters: ceiling, then floor, then the step cap. From 128 up, a raise is held to 5
  // per subframe, so the 137 computed from 127 becomes 132. The device receives at most maxAnalog;
  // AddMic applies the rest as digital gain.
  if (stt->micVol > stt->maxLevel) stt->micVol = stt->maxLevel;
  if (stt->micVol < stt->minOutput) stt->micVol = stt->minOutput;
  if (stt->micVol >= 128 && stt->micVol > lastMicVol + 5) stt->micVol = lastMicVol + 5;

  *outMicLevel = stt->micVol < stt->maxAnalog ? stt->micVol : stt->maxAnalog;
  return 0;
}

}  // namespace

extern "C" {

const int16_t* TavroRtcAgc_AnalogGainTable(void) { return FormulaTables().analog_gain; }
const int16_t* TavroRtcAgc_VirtualMicAttenuation(void) {
  return FormulaTables().virtual_attenuation;
}
const int16_t* TavroRtcAgc_VirtualMicGain(void) { return FormulaTables().virtual_gain; }

int TavroRtcAgc_Create(void** agcInst) {
  if (agcInst == nullptr) return -1;
  // Zeroed memory leaves initFlag at 0, so the processing calls refuse the instance until Init has
  // run.
  LegacyAgc* stt = static_cast<LegacyAgc*>(calloc(1, sizeof(LegacyAgc)));
  *agcInst = stt;
  if (stt == nullptr) return -1;
  TavroRtcSpl_Init();
  stt->initFlag = 0;
  stt->lastError = 0;
  return 0;
}

int TavroRtcAgc_Free(void* agcInst) {
  free(agcInst);
  return 0;
}

// Resets the whole instance, including any configuration set earlier, so the caller's own
// set_config must come after it. Outside adaptive digital mode, minLevel and maxLevel are the
// device's volume range.
int TavroRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode,
                     uint32_t fs) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr) return -1;
  if (TavroRtcAgc_InitDigital(&stt->digitalAgc, agcMode) != 0) {
    stt->lastError = AGC_UNINITIALIZED_ERROR;
    return -1;
  }
  if (agcMode < kAgcModeUnchanged || agcMode > kAgcModeFixedDigital) return -1;

  stt->fs = fs;
  stt->agcMode = agcMode;
  TavroRtcAgc_InitVad(&stt->vadMic);

  if (agcMode == kAgcModeAdaptiveDigital) {
    // The virtual microphone has its own range whatever the caller's.
    stt->minLevel = 0;
    stt->maxAnalog = 255;
    // A quarter is added above 255 for digital gain, the same rule as in the other branch: 255 +
    // (255 >> 2) = 318. Likewise minOutput is 318 * 10 >> 8 = 12. The start volume 127 is the
    // virtual microphone's unity gain.
    stt->maxLevel = 318;
    stt->maxInit = 318;
    stt->zeroCtrlMax = 255;
    stt->micVol = 127;
    stt->minOutput = 12;
  } else {
    stt->minLevel = minLevel;
    stt->maxAnalog = maxLevel;
    stt->zeroCtrlMax = maxLevel;
    stt->micVol = maxLevel;
    stt->maxLevel = maxLevel + ((maxLevel - minLevel) >> 2);
    stt->maxInit = stt->maxLevel;
    stt->minOutput = minLevel + (((stt->maxLevel - minLevel) * 10) >> 8);
  }
  stt->micRef = stt->maxAnalog;
  stt->gainTableIdx = 0;
  stt->micGainIdx = 127;
  stt->msecSpeechInnerChange = kInnerChangeMs;
  stt->msecSpeechOuterChange = kOuterChangeMs;
  stt->msTooLow = 0;
  stt->msTooHigh = 0;
  stt->changeToSlowMode = 0;
  stt->msZero = 0;
  stt->firstCall = 0;
  stt->activeSpeech = 0;
  stt->muteGuardMs = 0;
  stt->envSum = 0;
  stt->inQueue = 0;
  stt->lowLevelSignal = 0;
  stt->Rxx16_LPw32Max = 0;
  stt->vadThreshold = 400;
  // The ring and its sum must agree: ten entries of 1000, each over 8, make the 1250 set below.
  // Otherwise the sliding sum would carry a constant error.
  for (int i = 0; i < 10; ++i) stt->Rxx16_vectorw32[i] = 1000;
  stt->Rxx16pos = 0;
  stt->Rxx160w32 = 1250;
  stt->Rxx16_LPw32 = 16284;
  memset(stt->Rxx16w32_array, 0, sizeof(stt->Rxx16w32_array));
  memset(stt->env, 0, sizeof(stt->env));
  memset(stt->filterState, 0, sizeof(stt->filterState));
  // Set before the default configuration is applied, because set_config refuses an instance
  // without it.
  stt->initFlag = kAgcInitCheck;

  TavroRtcAgcConfig defaults;
  defaults.target_level = 3;
  defaults.compression_gain = 9;
  defaults.limiter = 1;
  if (TavroRtcAgc_set_config(stt, defaults) == -1) {
    stt->lastError = AGC_UNSPECIFIED_ERROR;
    return -1;
  }
  // Must follow set_config, which fills in analogTargetLevel. The tracker then starts in the
  // middle of its limits and asks for no change.
  stt->Rxx160_LPw32 = stt->analogTargetLevel;

  if (stt->minLevel < stt->maxLevel && stt->maxLevel < 67108864) return 0;
  return -1;
}

int TavroRtcAgc_set_config(void* agcInst, TavroRtcAgcConfig config) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr) return -1;
  if (stt->initFlag != kAgcInitCheck) {
    stt->lastError = AGC_UNINITIALIZED_ERROR;
    return -1;
  }
  // A negative target is refused as well: the gain table has no row for it.
  if (config.limiter > 1 || config.target_level > 31 || config.target_level < 0) {
    stt->lastError = AGC_BAD_PARAMETER_ERROR;
    return -1;
  }
  // In fixed digital mode the target is added to the gain: 9 and 3 give 12, which also serves as
  // the analog target. In the other modes a gain of 9 gives 4 + 50 / 11 = 8, and strongly negative
  // gains are held at 4.
  int16_t compression = config.compression_gain;
  if (stt->agcMode == kAgcModeFixedDigital) {
    compression = static_cast<int16_t>(compression + config.target_level);
  }
  int16_t analog_target = static_cast<int16_t>(4 + (5 * compression + 5) / 11);
  if (analog_target < 4) analog_target = 4;
  if (stt->agcMode == kAgcModeFixedDigital) analog_target = compression;

  // Built before any setting is stored, so a refused combination leaves the previous settings
  // fields in place.
  if (TavroRtcAgc_CalculateGainTable(stt->digitalAgc.gainTable, compression, config.target_level,
                                     config.limiter, analog_target) == -1) {
    stt->lastError = AGC_BAD_PARAMETER_ERROR;
    return -1;
  }
  stt->limiterEnable = config.limiter;
  stt->compressionGaindB = compression;
  stt->targetLevelDbfs = config.target_level;
  stt->analogTarget = analog_target;
  stt->targetIdx = kTargetIndex;
  stt->analogTargetLevel = kAnalogTargetEnergy;
  stt->startUpperLimit = kStartUpperLimit;
  stt->startLowerLimit = kStartLowerLimit;
  stt->upperPrimaryLimit = kUpperPrimaryLimit;
  stt->lowerPrimaryLimit = kLowerPrimaryLimit;
  stt->upperSecondaryLimit = kUpperSecondaryLimit;
  stt->lowerSecondaryLimit = kLowerSecondaryLimit;
  stt->upperLimit = kStartUpperLimit;
  stt->lowerLimit = kStartLowerLimit;
  // Keeps the caller's values, not the summed gain, so get_config returns what was passed in.
  stt->usedConfig = config;
  stt->lastConfig = config;
  return 0;
}

int TavroRtcAgc_get_config(void* agcInst, TavroRtcAgcConfig* config) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr) return -1;
  if (config == nullptr) {
    stt->lastError = AGC_NULL_POINTER_ERROR;
    return -1;
  }
  if (stt->initFlag != kAgcInitCheck) {
    stt->lastError = AGC_UNINITIALIZED_ERROR;
    return -1;
  }
  *config = stt->lastConfig;
  return 0;
}

int TavroRtcAgc_AddFarend(void* agcInst, const int16_t* inFar, int16_t samples) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr || inFar == nullptr || stt->initFlag != kAgcInitCheck) return -1;
  AgcGeometry g;
  if (!AgcFrameGeometry(stt->fs, samples, false, &g)) return -1;
  int32_t result = 0;
  for (int k = 0; k < g.subframes; ++k) {
    result += TavroRtcAgc_AddFarendToDigital(&stt->digitalAgc, inFar + k * g.subframe,
                                             static_cast<int16_t>(g.subframe));
  }
  return result;
}

// Prepares one frame for Process: applies the digital part of the volume in place, then queues
// envelope and energies and feeds the speech detector. All three measure the amplified signal, so
// the level tracker sees the effect of its own digital gain.
int TavroRtcAgc_AddMic(void* agcInst, int16_t* inMic, int16_t* inMic_H, int16_t samples) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr || inMic == nullptr || stt->initFlag != kAgcInitCheck) return -1;
  AgcGeometry g;
  if (!AgcFrameGeometry(stt->fs, samples, true, &g)) return -1;
  int16_t* high = HasHighBand(stt->fs) ? inMic_H : nullptr;
  if (stt->fs == 32000 && high == nullptr) return -1;

  // Digital part of a volume above the analog range.
  if (stt->micVol > stt->maxAnalog && stt->maxLevel > stt->maxAnalog) {
    // Maps the volume above maxAnalog to table steps 0 to 31: with 255 and 318, volume 286 gives
    // 31 * 31 / 63 = 15, about 4.8 dB. The index moves one step per call, about 0.3 dB, to avoid
    // audible jumps.
    int32_t target = (stt->micVol - stt->maxAnalog) * 31 / (stt->maxLevel - stt->maxAnalog);
    if (target > 31) target = 31;
    if (stt->gainTableIdx < target) {
      ++stt->gainTableIdx;
    } else if (stt->gainTableIdx > target) {
      --stt->gainTableIdx;
    }
    const int32_t gain = FormulaTables().analog_gain[stt->gainTableIdx];
    for (int i = 0; i < samples; ++i) {
      inMic[i] = SaturateW16((inMic[i] * gain) >> 12);
      if (high != nullptr) high[i] = SaturateW16((high[i] * gain) >> 12);
    }
  } else {
    stt->gainTableIdx = 0;
  }

  // Envelope: peak power of each block. Ten entries fill one queue; a 20-entry frame fills
  // both, and a frame arriving while one is pending goes to the second.
  const int first_row = (stt->inQueue > 0 && g.entries == 10) ? 1 : 0;
  for (int b = 0; b < g.entries; ++b) {
    int32_t peak = 0;
    for (int n = 0; n < g.block; ++n) {
      const int32_t s = inMic[b * g.block + n];
      if (s * s > peak) peak = s * s;
    }
    stt->env[first_row + b / 10][b % 10] = peak;
  }

  // Energies of 2 ms blocks, at 8 kHz (16 kHz input is halved first), queued like the
  // envelope.
  for (int i = 0; i < g.entries / 2; ++i) {
    int16_t speech[16];
    if (stt->fs == 16000) {
      TavroRtcSpl_DownsampleBy2(&inMic[i * 32], 32, speech, stt->filterState);
    } else {
      memcpy(speech, &inMic[i * 16], sizeof(speech));
    }
    stt->Rxx16w32_array[first_row + i / 5][i % 5] =
        TavroRtcSpl_DotProductWithScale(speech, speech, 16, 4);
  }

  // Number of subframes waiting for Process, at most 2. A further 10 ms frame arriving at 2
  // overwrites the second row.
  stt->inQueue = (stt->inQueue != 0 || g.entries == 20) ? 2 : 1;

  for (int k = 0; k < g.subframes; ++k) {
    TavroRtcAgc_ProcessVad(&stt->vadMic, inMic + k * g.subframe, static_cast<int16_t>(g.subframe));
  }
  return 0;
}

// Emulates a microphone volume in software, with 127 as unity gain. It passes the scaled frame to
// AddMic itself, so a separate AddMic call for the same frame would queue it twice.
int TavroRtcAgc_VirtualMic(void* agcInst, int16_t* inMic, int16_t* inMic_H, int16_t samples,
                           int32_t micLevelIn, int32_t* micLevelOut) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr || inMic == nullptr || micLevelOut == nullptr ||
      stt->initFlag != kAgcInitCheck || samples <= 0) {
    return -1;
  }
  AgcGeometry g;
  if (!AgcFrameGeometry(stt->fs, samples, true, &g)) return -1;
  int16_t* high = HasHighBand(stt->fs) ? inMic_H : nullptr;

  // Low-level test: little energy or few zero crossings.
  const int32_t limit = stt->fs == 8000 ? 5500 : 11000;
  int32_t nrg = inMic[0] * inMic[0];
  int crossings = 0;
  for (int i = 1; i < samples; ++i) {
    // Adding stops once the limit is reached, which keeps the sum within 32 bits on loud frames.
    if (nrg < limit) nrg += inMic[i] * inMic[i];
    if ((inMic[i] < 0) != (inMic[i - 1] < 0)) ++crossings;
  }
  // Up to 5 crossings or an energy below 500 counts as low level, and 6 to 15 crossings do not.
  // From 16 to 19 the energy must exceed the limit, and 20 or more count as low level. In adaptive
  // digital mode the flag makes Process skip the analog step.
  if (samples < 2 || crossings <= 5 || nrg < 500) {
    stt->lowLevelSignal = 1;
  } else if (crossings <= 15) {
    stt->lowLevelSignal = 0;
  } else if (nrg <= limit || crossings >= 20) {
    stt->lowLevelSignal = 1;
  } else {
    stt->lowLevelSignal = 0;
  }

  int32_t gainIdx;
  if (micLevelIn != stt->micRef) {
    // A new volume from outside: start again at unity gain.
    stt->micRef = micLevelIn;
    stt->micVol = 127;
    *micLevelOut = 127;
    stt->micGainIdx = 127;
    gainIdx = 127;
  } else {
    gainIdx = stt->micVol < stt->maxAnalog ? stt->micVol : stt->maxAnalog;
  }
  if (gainIdx < 0) gainIdx = 0;
  if (gainIdx > 255) gainIdx = 255;

  const AgcFormulaTables& tables = FormulaTables();
  auto gain_of = [&tables](int32_t idx) -> int32_t {
    // The halves meet at unity: index 127 reads attenuation entry 0 (1024), 128 reads gain entry 0
    // (1052), and 0 reads the last attenuation entry (102).
    return idx < 128 ? tables.virtual_attenuation[127 - idx] : tables.virtual_gain[idx - 128];
  };
  int32_t gain = gain_of(gainIdx);
  for (int i = 0; i < samples; ++i) {
    if (high != nullptr) {
      // The high band is scaled before the low band can lower the gain, so both bands of a sample
      // use the same value. The bounds are the 16-bit range times 1024.
      const int32_t h = high[i] * gain;
      high[i] = h > 33554431 ? 32767 : (h < -33554432 ? -32768 : static_cast<int16_t>(h >> 10));
    }
    const int32_t v = inMic[i] * gain;
    if (v > 33554431 || v < -33554432) {
      inMic[i] = v > 0 ? 32767 : -32768;
      // Each clipped low-band sample lowers the index by one, so the gain falls within the frame,
      // and the caller receives the reduced index.
      if (gainIdx > 0) --gainIdx;
      gain = gain_of(gainIdx);
    } else {
      inMic[i] = static_cast<int16_t>(v >> 10);
    }
  }
  stt->micGainIdx = gainIdx;
  *micLevelOut = gainIdx;

  if (TavroRtcAgc_AddMic(stt, inMic, inMic_H, samples) != 0) return -1;
  return 0;
}

// Runs the digital stage on each subframe, then the analog step on the data AddMic queued for it,
// so AddMic or VirtualMic must come first. The volume is returned unchanged when the analog step
// is skipped.
int TavroRtcAgc_Process(void* agcInst, const int16_t* inNear, const int16_t* inNear_H,
                        int16_t samples, int16_t* out, int16_t* out_H, int32_t inMicLevel,
                        int32_t* outMicLevel, int16_t echo, uint8_t* saturationWarning) {
  LegacyAgc* stt = AsAgc(agcInst);
  if (stt == nullptr || inNear == nullptr || out == nullptr || outMicLevel == nullptr ||
      saturationWarning == nullptr) {
    return -1;
  }
  if (stt->initFlag != kAgcInitCheck) {
    stt->lastError = AGC_UNINITIALIZED_ERROR;
    return -1;
  }
  AgcGeometry g;
  if (!AgcFrameGeometry(stt->fs, samples, false, &g)) {
    stt->lastError = AGC_BAD_PARAMETER_ERROR;
    return -1;
  }
  const bool high_band = HasHighBand(stt->fs) && inNear_H != nullptr && out_H != nullptr;
  if (stt->fs == 32000 && !high_band) {
    stt->lastError = AGC_BAD_PARAMETER_ERROR;
    return -1;
  }

  *saturationWarning = 0;
  *outMicLevel = inMicLevel;
  // The stages below work in place on the output, so the input is copied first; memmove allows the
  // buffers to overlap.
  if (inNear != out) memmove(out, inNear, samples * sizeof(int16_t));
  if (high_band && inNear_H != out_H) memmove(out_H, inNear_H, samples * sizeof(int16_t));

  for (int k = 0; k < g.subframes; ++k) {
    int16_t* low = out + k * g.subframe;
    int16_t* high = high_band ? out_H + k * g.subframe : nullptr;
    if (TavroRtcAgc_ProcessDigital(&stt->digitalAgc, low, high, low, high, stt->fs,
                                   stt->lowLevelSignal) == -1) {
      stt->lastError = AGC_UNINITIALIZED_ERROR;
      return -1;
    }
    const bool analog = !(stt->agcMode == kAgcModeFixedDigital ||
                          (stt->agcMode == kAgcModeAdaptiveDigital && stt->lowLevelSignal != 0));
    if (analog) {
      uint8_t saturated = 0;
      // Feeds the volume back in, so the second subframe of a 20 ms frame continues from the first
      // one's result. The warning is collected over both.
      if (AgcProcessAnalog(stt, *outMicLevel, outMicLevel, stt->vadMic.logRatio, echo,
                           &saturated) == -1) {
        return -1;
      }
      if (saturated) *saturationWarning = 1;
    }
    // Moves the second queued subframe to row 0, the row the analog step reads, before the count
    // goes down.
    if (stt->inQueue > 1) {
      memcpy(stt->env[0], stt->env[1], sizeof(stt->env[0]));
      memcpy(stt->Rxx16w32_array[0], stt->Rxx16w32_array[1], sizeof(stt->Rxx16w32_array[0]));
    }
    if (stt->inQueue > 0) --stt->inQueue;
  }
  return 0;
}

}  // extern "C"
