// Mobile echo controller core: instance, frames and blocks, spectra, echo channel adaptation,
// coherence suppressor, comfort noise and synthesis. The detectors and the rule table are in
// aecm_rules.cpp.
#include "modules/audio_processing/aecm/aecm_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aecm/aecm_core_internal.h"
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"
#include "system_wrappers/interface/checks.h"

// Rising half of the window in Q14, from 0 to 16384 (1.0). The falling half is read from the same
// table backwards, at AECM_PART_LEN - i. It is applied once before the forward transform and once
// after the inverse, so in the overlap the two squared weights add up to about one.
extern "C" const int16_t TavroRtcAecm_kSqrtHanning[AECM_PART_LEN1] = {
    0,     399,   798,   1196,  1594,  1990,  2386,  2780,  3172,  3562,  3951,  4337,  4720,
    5101,  5478,  5853,  6224,  6591,  6954,  7313,  7668,  8019,  8364,  8705,  9040,  9370,
    9695,  10013, 10326, 10633, 10933, 11227, 11514, 11795, 12068, 12335, 12594, 12845, 13089,
    13325, 13553, 13773, 13985, 14189, 14384, 14571, 14749, 14918, 15079, 15231, 15373, 15506,
    15631, 15746, 15851, 15947, 16034, 16111, 16179, 16237, 16286, 16325, 16354, 16373, 16384};

namespace {

// Starting echo path per bin in Q12 for 8 kHz: 2040 is a gain of about 0.5. InitCore copies it
// into both the stored and the adaptive channel.
const int16_t kCoreChannel8k[AECM_PART_LEN1] = {
    2040, 1815, 1590, 1498, 1405, 1395, 1385, 1418, 1451, 1506, 1562, 1644, 1726,
    1804, 1882, 1918, 1953, 1982, 2010, 2025, 2040, 2034, 2027, 2021, 2014, 1997,
    1980, 1925, 1869, 1800, 1732, 1683, 1635, 1604, 1572, 1545, 1517, 1481, 1444,
    1405, 1367, 1331, 1294, 1270, 1245, 1239, 1233, 1247, 1260, 1282, 1303, 1338,
    1373, 1407, 1441, 1470, 1499, 1524, 1549, 1565, 1582, 1601, 1621, 1649, 1676};

// The same for 16 kHz, which InitCore also uses when the rate is 32 kHz.
const int16_t kCoreChannel16k[AECM_PART_LEN1] = {
    2040, 1590, 1405, 1385, 1451, 1562, 1726, 1882, 1953, 2010, 2040, 2027, 2014,
    1980, 1869, 1732, 1635, 1572, 1517, 1444, 1367, 1294, 1245, 1233, 1260, 1303,
    1373, 1441, 1499, 1549, 1582, 1621, 1676, 1741, 1802, 1861, 1921, 1983, 2040,
    2102, 2170, 2265, 2375, 2515, 2651, 2781, 2922, 3075, 3253, 3471, 3738, 3976,
    4151, 4258, 4308, 4288, 4270, 4253, 4237, 4179, 4086, 3947, 3757, 3484, 3153};

// Share of the suppression level that pulls a gain above it down toward it, per bin.
const float kCoreWeightCurve[AECM_PART_LEN1] = {
    0.0000f, 0.1000f, 0.1378f, 0.1535f, 0.1655f, 0.1756f, 0.1845f, 0.1926f, 0.2000f, 0.2069f,
    0.2134f, 0.2195f, 0.2254f, 0.2309f, 0.2363f, 0.2414f, 0.2464f, 0.2512f, 0.2558f, 0.2604f,
    0.2648f, 0.2690f, 0.2732f, 0.2773f, 0.2813f, 0.2852f, 0.2890f, 0.2927f, 0.2964f, 0.3000f,
    0.3035f, 0.3070f, 0.3104f, 0.3138f, 0.3171f, 0.3204f, 0.3236f, 0.3268f, 0.3299f, 0.3330f,
    0.3360f, 0.3390f, 0.3420f, 0.3449f, 0.3478f, 0.3507f, 0.3535f, 0.3563f, 0.3591f, 0.3619f,
    0.3646f, 0.3673f, 0.3699f, 0.3726f, 0.3752f, 0.3777f, 0.3803f, 0.3828f, 0.3854f, 0.3878f,
    0.3903f, 0.3928f, 0.3952f, 0.3976f, 0.4000f};

// 1 + sqrt(k) / 8, to four decimals: higher bins are suppressed harder.
const float kCoreOverdriveCurve[AECM_PART_LEN1] = {
    1.0000f, 1.1250f, 1.1768f, 1.2165f, 1.2500f, 1.2795f, 1.3062f, 1.3307f, 1.3536f, 1.3750f,
    1.3953f, 1.4146f, 1.4330f, 1.4507f, 1.4677f, 1.4841f, 1.5000f, 1.5154f, 1.5303f, 1.5449f,
    1.5590f, 1.5728f, 1.5863f, 1.5995f, 1.6124f, 1.6250f, 1.6374f, 1.6495f, 1.6614f, 1.6731f,
    1.6847f, 1.6960f, 1.7071f, 1.7181f, 1.7289f, 1.7395f, 1.7500f, 1.7603f, 1.7706f, 1.7806f,
    1.7906f, 1.8004f, 1.8101f, 1.8197f, 1.8292f, 1.8385f, 1.8478f, 1.8570f, 1.8660f, 1.8750f,
    1.8839f, 1.8927f, 1.9014f, 1.9100f, 1.9186f, 1.9270f, 1.9354f, 1.9437f, 1.9520f, 1.9601f,
    1.9682f, 1.9763f, 1.9843f, 1.9922f, 2.0000f};

const int kCoreChannelQ32 = 28;  // Q of the 32-bit adaptive channel
const int kCoreChannelVad = 16;  // far magnitude (before Q) below which a bin does not adapt
const int kCoreFftOrder = 7;
const int kCoreCoherenceFirstBin = 4;
const int kCoreCoherenceBins = 21;  // bins 4 .. 24
// The two smoothing weights have to add up to 1, otherwise the smoothed powers would drift in
// scale.
const float kCoreCohSmooth = 0.93f;
const float kCoreCohSmoothIn = 0.07f;
const float kCoreFarPowerFloor = 0.00366211f;
// Equals 0.07 * kCoreFarPowerFloor, so a silent far end is smoothed as if it had exactly the floor
// power.
const float kCoreFarPowerFloorStep = 0.0002563477f;
const float kCoreInitPower = 0.015625f;
const int kCoreSuppressionLevelBins = 40;
// Serves both as the starting value of the smoothed delay quality and as the mark it must reach in
// CoreBypassUpdate.
const int32_t kCoreInitQuality = 8192;
const int16_t kCoreUnity = 16384;  // 1.0 in Q14

struct CoreComplex {
  int16_t re;
  int16_t im;
};

int16_t CoreSat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Shift left for positive counts, right for negative ones; counts of 32 or more leave nothing.
int32_t CoreShiftW32(int32_t x, int count) {
  // Shifting the unsigned value avoids signed overflow, and the range test avoids shift counts of
  // 32 or more, which C++ leaves undefined.
  if (count >= 0) return count >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(x) << count);
  // A negative value ends at -1, not 0, which is where repeated arithmetic right shifts would
  // leave it.
  return count <= -32 ? (x < 0 ? -1 : 0) : x >> -count;
}

uint32_t CoreShiftU32(uint32_t x, int count) {
  if (count >= 0) return count >= 32 ? 0 : x << count;
  return count <= -32 ? 0 : x >> -count;
}

// Magnitudes reach 46340 (the root of a saturated power), so they are unsigned.
uint16_t CoreMagnitude(int16_t re, int16_t im) {
  if (re == 0) return static_cast<uint16_t>(abs(im));
  if (im == 0) return static_cast<uint16_t>(abs(re));
  // With both parts at -32768 the power is 2^31, one more than int32_t holds, so it is summed in
  // 64 bits and limited before the root.
  const int64_t power = static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im;
  return static_cast<uint16_t>(
      TavroRtcSpl_SqrtFloor(power > INT32_MAX ? INT32_MAX : static_cast<int32_t>(power)));
}

// Windowed, normalised 128-point spectrum of a time buffer; returns the normalisation (Q).
int TimeToFrequencyDomain(AecmCore* aecm, const int16_t* time, CoreComplex* freq, uint16_t* mag,
                          uint32_t* mag_sum) {
  int16_t fft_in[AECM_PART_LEN2];
  int16_t fft_out[AECM_PART_LEN2 + 2];
  // The block is shifted up as far as its peak allows, to keep precision in the 16-bit transform.
  // A peak of 1000 gives 5, since 1000 * 32 = 32000 still fits. Every later use of the spectrum
  // has to take this Q into account.
  const int scaling = TavroRtcSpl_NormW16(TavroRtcSpl_MaxAbsValueW16(time, AECM_PART_LEN2));
  const int32_t gain = 1 << scaling;
  for (int i = 0; i < AECM_PART_LEN; ++i) {
    const int16_t a = static_cast<int16_t>(time[i] * gain);
    const int16_t b = static_cast<int16_t>(time[AECM_PART_LEN + i] * gain);
    fft_in[i] = static_cast<int16_t>((a * TavroRtcAecm_kSqrtHanning[i]) >> 14);
    // The falling half of the window: i = 0 reads entry 64, the full 16384, and i = 63 reads entry
    // 1.
    fft_in[AECM_PART_LEN + i] =
        static_cast<int16_t>((b * TavroRtcAecm_kSqrtHanning[AECM_PART_LEN - i]) >> 14);
  }
  TavroRtcSpl_RealForwardFFT(aecm->real_fft, fft_in, fft_out);
  uint32_t sum = 0;
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    freq[k].re = fft_out[2 * k];
    // The imaginary part is stored with its sign turned. CoreSynthesis turns it back, so the two
    // places must change together.
    freq[k].im = static_cast<int16_t>(-fft_out[2 * k + 1]);
  }
  // Bins 0 and 64 of a real signal are purely real; clearing them keeps stray values out of the
  // later gains and coherence.
  freq[0].im = 0;
  freq[AECM_PART_LEN].im = 0;
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    if (k == 0 || k == AECM_PART_LEN) {
      mag[k] = static_cast<uint16_t>(abs(freq[k].re));
    } else {
      mag[k] = CoreMagnitude(freq[k].re, freq[k].im);
    }
    // 65 magnitudes of at most 46340 stay near 3 million, far below the range of the sum.
    sum += mag[k];
  }
  *mag_sum = sum;
  return scaling;
}

void CoreStoreComplex(float* dst, const CoreComplex* spectrum, int q) {
  // Dividing by 2^q removes the block's normalisation, so that blocks stored with different Q
  // values can be compared later. The layout is 65 real parts followed by 65 imaginary parts.
  const float scale = 1.0f / static_cast<float>(1 << q);
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    dst[k] = spectrum[k].re * scale;
    dst[AECM_PART_LEN1 + k] = spectrum[k].im * scale;
  }
}

// Smooths the cross spectrum and both power spectra over blocks and forms the squared coherence
// per bin. It approaches 1 where the near signal follows the far signal linearly, as an echo does,
// and ProcessBlock turns it into the gain 1 - coherence. With a weight of 0.07 the memory is
// roughly 14 blocks. The far block must already be the delay-aligned one, since a misaligned pair
// looks incoherent.
void CoreCoherence(AecmCore* aecm, const float* far, const CoreComplex* near, int near_q) {
  const float scale = 1.0f / static_cast<float>(1 << near_q);
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    const float xr = far[k], xi = far[AECM_PART_LEN1 + k];
    const float dr = near[k].re * scale, di = near[k].im * scale;
    aecm->sxd[k][0] = kCoreCohSmooth * aecm->sxd[k][0] + kCoreCohSmoothIn * (dr * xr + di * xi);
    aecm->sxd[k][1] = kCoreCohSmooth * aecm->sxd[k][1] + kCoreCohSmoothIn * (dr * xi - di * xr);
    const float xx = xr * xr + xi * xi;
    // The floor keeps the far power from decaying to nothing during silence, which would let tiny
    // cross terms look coherent.
    aecm->sxx[k] = kCoreCohSmooth * aecm->sxx[k] +
                   (xx > kCoreFarPowerFloor ? kCoreCohSmoothIn * xx : kCoreFarPowerFloorStep);
    aecm->sdd[k] = kCoreCohSmooth * aecm->sdd[k] + kCoreCohSmoothIn * (dr * dr + di * di);
    const float cross = aecm->sxd[k][0] * aecm->sxd[k][0] + aecm->sxd[k][1] * aecm->sxd[k][1];
    // The small constant keeps the division finite when the near power has decayed to zero.
    aecm->coherence[k] = cross / (aecm->sxx[k] * aecm->sdd[k] + 1e-10f);
  }
  float sum = 0;
  for (int k = kCoreCoherenceFirstBin; k < kCoreCoherenceFirstBin + kCoreCoherenceBins; ++k) {
    sum += aecm->coherence[k];
  }
  aecm->mean_coherence = sum / kCoreCoherenceBins;
}

// Decides whether the delay can be relied on for suppression. Quality samples are taken at
// intervals while the far end is active and smoothed; every kAecmBypassCheckBlocks blocks the
// smoothed value sets bypass_flag. GainsQ14 passes the signal with unit gains when the flag is 0.
void CoreBypassUpdate(AecmCore* aecm) {
  ++aecm->bypass_block_count;
  if (aecm->bypass_block_count - aecm->bypass_last_sample_block > kAecmBypassSampleGap &&
      aecm->det.far_active) {
    // The interval restarts even if the quality below turns out too small to be used.
    aecm->bypass_last_sample_block = aecm->bypass_block_count;
    if (aecm->delay_quality > 1024) {
      // For example 8192 followed by a sample of 4096 gives 0.9 * 8192 + 0.1 * 4096 = 7782, which
      // is below kCoreInitQuality and fails the next check.
      aecm->bypass_quality_sm =
          static_cast<int32_t>(0.9f * aecm->bypass_quality_sm + 0.1f * aecm->delay_quality);
    }
  }
  if (aecm->bypass_block_count % kAecmBypassCheckBlocks != 0) return;
  // After five good checks the flag stays at 1 whatever the quality does: this branch no longer
  // counts bad checks, so only ResetBypass ends it.
  if (aecm->bypass_good_checks > 4) {
    aecm->bypass_flag = 1;
  } else if (aecm->bypass_quality_sm >= kCoreInitQuality) {
    aecm->bypass_flag = 1;
    aecm->bypass_bad_checks = 0;
    ++aecm->bypass_good_checks;
  } else {
    aecm->bypass_flag = 0;
    // A good check clears the bad count, so it takes 16 bad checks with no good one between them
    // to discard the good ones collected so far.
    if (++aecm->bypass_bad_checks > 15) aecm->bypass_good_checks = 0;
  }
}

}  // namespace

extern "C" {

// The result is a shift count, not a factor: UpdateChannel subtracts it from its final shift, so 1
// adapts fastest, each step up halves the update, and 0 means no adaptation at all.
int16_t TavroRtcAecm_CalcStepSize(const AecmCore* aecm) {
  const AecmDetectors& d = aecm->det;
  if (!d.far_active) return 0;
  if (aecm->startup_state == 0) return 1;
  // Also catches a freshly initialised tracker, whose min of 32767 lies above its max of -32768
  // and whose range of 0 must not reach the division.
  if (d.far.min >= d.far.max) return 10;
  // Louder far blocks adapt faster. With a range of 900 and an energy 300 above the minimum, mu is
  // 9 - 2700 / 900 = 6; at the top of the range it would be 0 and is raised to 1, because 0 would
  // switch adaptation off.
  const int32_t mu = 9 - TavroRtcSpl_DivW32W16(9 * (d.far_energy - d.far.min), d.far.range);
  return static_cast<int16_t>(mu < 1 ? 1 : mu);
}

void TavroRtcAecm_UpdateChannel(AecmCore* aecm, const uint16_t* far, int far_q,
                                const uint16_t* near, int16_t mu, int32_t* echo_est) {
  if (mu != 0) {
    for (int k = 0; k < AECM_PART_LEN1; ++k) {
      // The limit is brought to the Q of the far block: with far_q = 3 a magnitude has to exceed
      // 16 * 8 = 128. Weak bins would mostly teach the channel noise.
      if (static_cast<uint32_t>(far[k]) <= CoreShiftU32(kCoreChannelVad, far_q)) continue;
      const int zc = TavroRtcSpl_NormU32(static_cast<uint32_t>(aecm->channel_adapt32[k]));
      const int zf = TavroRtcSpl_NormU32(far[k]);
      uint32_t p;
      int s_cf;
      // The leading zeros tell whether the 32-bit product fits; if not, the channel is shifted
      // right first. A channel of 2040 << 16 has 5 leading zeros and a far value of 20000 has 17,
      // so s_cf = 32 - 22 = 10 and the product becomes 130560 * 20000, which still fits.
      if (zc + zf > 31) {
        s_cf = 0;
        p = static_cast<uint32_t>(aecm->channel_adapt32[k]) * far[k];
      } else {
        s_cf = 32 - zc - zf;
        p = (static_cast<uint32_t>(aecm->channel_adapt32[k]) >> s_cf) * far[k];
      }
      const int zn = TavroRtcSpl_NormU32(p);
      const int zd = near[k] ? TavroRtcSpl_NormU32(near[k]) : 32;
      // The near magnitude and the echo estimate p need a common Q before they are subtracted. t
      // is the shift p would need if the near value were shifted up to two bits below the top.
      const int t = zd - 2 + aecm->dfa_noisy_q_domain - kCoreChannelQ32 - far_q + s_cf;
      int qx, qd;
      // Whichever operand runs out of headroom first sets the common Q. Both end up below 2^30, so
      // their difference fits a signed 32-bit value.
      if (zn > t + 1) {
        qx = t;
        qd = zd - 2;
      } else {
        qx = zn - 2;
        qd = kCoreChannelQ32 + far_q - aecm->dfa_noisy_q_domain - s_cf + qx;
      }
      // The error that drives the adaptation: positive when the near end is louder than the
      // predicted echo, so the channel grows.
      const int32_t e = static_cast<int32_t>(CoreShiftU32(near[k], qd)) -
                        static_cast<int32_t>(CoreShiftU32(p, qx));
      if (e == 0) continue;
      const int ze = TavroRtcSpl_NormW32(e);
      int32_t v;
      int s_n;
      if (ze + zf > 31) {
        s_n = 0;
        v = static_cast<int32_t>(static_cast<uint32_t>(e) * far[k]);
      } else {
        s_n = 32 - ze - zf;
        // The magnitude is shifted rather than the signed error, so positive and negative errors
        // round alike, toward zero.
        const uint32_t mag = e > 0 ? static_cast<uint32_t>(e) : 0u - static_cast<uint32_t>(e);
        const uint32_t prod = (mag >> s_n) * far[k];
        v = e > 0 ? static_cast<int32_t>(prod) : static_cast<int32_t>(0u - prod);
      }
      // Higher bins adapt more slowly: bin 0 takes the full step and bin 63 a 64th of it.
      v = TavroRtcSpl_DivW32W16(v, static_cast<int16_t>(k + 1));
      // Undoes the shifts made above to return to the channel's Q28, applies the step size mu, and
      // divides by the far power. That power is approximated by a power of two taken from the
      // leading zeros zf, so a shift replaces a second division.
      const int r = s_n + s_cf - qx - mu - 2 * (30 - zf);
      v = TavroRtcSpl_NormW32(v) < r ? INT32_MAX : CoreShiftW32(v, r);
      // Summed in 64 bits and held between 0 and INT32_MAX. The channel must never be negative,
      // because the code above reads it as unsigned.
      int64_t ch = static_cast<int64_t>(aecm->channel_adapt32[k]) + v;
      if (ch > INT32_MAX) ch = INT32_MAX;
      if (ch < 0) ch = 0;
      aecm->channel_adapt32[k] = static_cast<int32_t>(ch);
      // The 16-bit channel is the top half of the 32-bit one, Q12 instead of Q28, and has to
      // follow every change.
      aecm->channel_adapt16[k] = static_cast<int16_t>(aecm->channel_adapt32[k] >> 16);
    }
  }

  // During start-up each block with an active far end stores the adaptive channel straight away,
  // without comparing errors, so that the stored channel leaves its preset values quickly.
  if (aecm->startup_state == 0 && aecm->det.far_active) {
    TavroRtcAecm_StoreAdaptiveChannel(aecm, far, echo_est);
    return;
  }
  // A quiet far block restarts the count, so the comparison below needs kAecmMseCheckBlocks
  // sufficiently loud blocks in a row.
  if (aecm->det.far_energy < kAecmFarMseLevel) {
    aecm->mse_channel_count = 0;
    return;
  }
  ++aecm->mse_channel_count;
  if (aecm->mse_channel_count < kAecmMseCheckBlocks) return;
  // Both channels are judged by how far their predicted echo log energies lie from the near log
  // energy, summed over kAecmMseMinCount entries.
  int32_t mse_stored = 0, mse_adapt = 0;
  for (int i = 0; i < kAecmMseMinCount; ++i) {
    mse_stored += abs(aecm->echo_stored_log_energy[i] - aecm->near_log_energy[i]);
    mse_adapt += abs(aecm->echo_adapt_log_energy[i] - aecm->near_log_energy[i]);
  }
  // The stored channel has to win by about a tenth in two checks running before the adaptive one
  // is thrown back to it. Errors of 1000 and 1200 qualify, as 32000 < 34800; requiring two checks
  // keeps a single odd stretch from undoing the adaptation.
  if (32 * mse_stored < 29 * mse_adapt && 32 * aecm->mse_stored_old < 29 * aecm->mse_adapt_old) {
    TavroRtcAecm_ResetAdaptiveChannel(aecm);
  } else if (mse_adapt < aecm->mse_threshold && aecm->mse_adapt_old < aecm->mse_threshold &&
             29 * mse_stored > 32 * mse_adapt) {
    // The opposite case: the adaptive error has stayed below the threshold twice and now beats the
    // stored one by the same margin, for example 800 against 1000, as 29000 > 25600.
    TavroRtcAecm_StoreAdaptiveChannel(aecm, far, echo_est);
    // INT32_MAX marks a threshold not yet learned, which lets the first good result through; the
    // two latest errors then set it.
    if (aecm->mse_threshold == INT32_MAX) {
      aecm->mse_threshold = mse_adapt + aecm->mse_adapt_old;
    } else {
      // The threshold follows the error and settles near 8/5 of it. With a threshold of 1600 and
      // an error of 800, part is 1000, diff is -200, and (-200 * 205) >> 8 = -161 gives 1439.
      const int32_t part = (static_cast<int16_t>(aecm->mse_threshold) * 5) >> 3;
      const int16_t diff = static_cast<int16_t>(mse_adapt - part);
      aecm->mse_threshold += (diff * 205) >> 8;
    }
  }
  // Kept for the two-in-a-row conditions of the next check. A quiet far end resets the count but
  // not these errors.
  aecm->mse_stored_old = mse_stored;
  aecm->mse_adapt_old = mse_adapt;
  aecm->mse_channel_count = 0;
}

}  // extern "C"

namespace {

// Level (0.75 quantile) and median of the gains of bins 4 .. 15 drive a slowly adapting
// overdrive; gains above the level are pulled toward it and all are raised to the overdrive.
void CoreCoherenceSuppressor(AecmCore* aecm, float* h_nl) {
  float sorted[12];
  memcpy(sorted, h_nl + 4, sizeof(sorted));
  std::sort(sorted, sorted + 12);
  const float level = sorted[8];
  const float low = sorted[5];
  // Only a median under 0.6 counts as a minimum, so blocks with little echo do not touch the
  // overdrive.
  if (low < 0.6f && low < aecm->local_min) {
    aecm->min_level = low;
    aecm->local_min = low;
    aecm->new_min = 1;
    aecm->min_counter = 0;
  }
  // The remembered minimum creeps upward so that an old one is eventually replaced. With mult 1 it
  // takes 500 blocks to rise from 0.2 to 0.6, with mult 2 twice as many.
  aecm->local_min = std::min(aecm->local_min + 0.0008f / aecm->mult, 1.0f);
  if (aecm->new_min) {
    // The counter reaches 1 in the block that found the minimum and 2 in the next, unless that one
    // finds a still lower minimum and starts over. The overdrive therefore follows the bottom of a
    // dip, not its slope.
    if (++aecm->min_counter == 2) {
      aecm->new_min = 0;
      aecm->min_counter = 0;
      // Chosen so that the minimum gain raised to the overdrive gives e^-9: a minimum of 0.05
      // yields 9 / 3.0 = 3. The small constants guard the logarithm of 0 and the division at a
      // minimum of 1.
      aecm->overdrive = std::max(-9.0f / (logf(aecm->min_level + 1e-10f) + 1e-10f), 1.0f);
    }
  }
  // A rising overdrive is followed ten times faster than a falling one, so suppression sets in
  // quickly and lets go slowly.
  if (aecm->overdrive_sm <= aecm->overdrive) {
    aecm->overdrive_sm = 0.9f * aecm->overdrive_sm + 0.1f * aecm->overdrive;
  } else {
    aecm->overdrive_sm = 0.99f * aecm->overdrive_sm + 0.01f * aecm->overdrive;
  }
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    if (h_nl[k] > level) {
      h_nl[k] = h_nl[k] * (1 - kCoreWeightCurve[k]) + level * kCoreWeightCurve[k];
    }
    // Gains lie between 0 and 1, so an exponent above 1 lowers them. With a smoothed overdrive of
    // 2, a gain of 0.5 becomes 0.25 at bin 0 and 0.0625 at bin 64, where the curve doubles the
    // exponent.
    h_nl[k] = powf(h_nl[k], aecm->overdrive_sm * kCoreOverdriveCurve[k]);
  }
}

// Averages the magnitudes left after the gains in eight bands of eight bins, outside their Q so
// that blocks compare, and smooths the lower four, the upper four and the ratio of the two halves.
// Bin 64 is not included.
void CoreBandStatistics(AecmCore* aecm, const uint16_t* noisy, const float* h_nl) {
  const float scale = 1.0f / static_cast<float>(1 << aecm->dfa_noisy_q_domain);
  float band[8];
  for (int b = 0; b < 8; ++b) {
    float sum = 0;
    // Band 0 starts at bin 2, which is why it is divided by 6 and not by 8.
    for (int k = std::max(8 * b, 2); k < 8 * b + 8; ++k) sum += noisy[k] * h_nl[k] * scale;
    band[b] = sum / (b == 0 ? 6.0f : 8.0f);
  }
  aecm->lower_level = 0.9f * aecm->lower_level + 0.1f * (band[0] + band[1] + band[2] + band[3]) / 4;
  aecm->upper_level = 0.9f * aecm->upper_level + 0.1f * (band[4] + band[5] + band[6] + band[7]) / 4;
  // A silent lower band leaves the ratio as it was rather than making it NaN for good.
  if (aecm->lower_level > 0) {
    aecm->ratio1 = 0.9f * aecm->ratio1 + 0.1f * aecm->upper_level / aecm->lower_level;
  }
}

void CoreApplyGains(CoreComplex* spectrum, const int16_t* gains) {
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // Adding 8192, half of 1.0 in Q14, rounds to nearest. A gain of 16384 returns the value
    // unchanged, so unit gains are truly transparent.
    spectrum[k].re = static_cast<int16_t>((spectrum[k].re * gains[k] + 8192) >> 14);
    spectrum[k].im = static_cast<int16_t>((spectrum[k].im * gains[k] + 8192) >> 14);
  }
}

// Tracks the noise floor per bin and adds noise in place of what the gains removed, so that
// suppressed stretches do not fall silent. It has to run after the gains are applied: the noise
// would otherwise be attenuated with the signal.
void ComfortNoise(AecmCore* aecm, const uint16_t* clean, CoreComplex* out, const int16_t* gains) {
  // The estimate is kept in Q15 whatever the block's own Q, because that changes from block to
  // block. A block in Q5 is shifted up by 10.
  const int shiftFromNearToNoise = 15 - aecm->dfa_clean_q_domain;
  TAVRO_CHECK(shiftFromNearToNoise >= 0);
  TAVRO_CHECK(shiftFromNearToNoise < 16);
  // The shift sets how fast the estimate falls: 1/512 of the gap per block, or 1/64 during the
  // first kAecmNoiseStartupBlocks blocks, when it still has to find its level.
  int track_shift = 9;
  if (aecm->noise_est_ctr < kAecmNoiseStartupBlocks) {
    ++aecm->noise_est_ctr;
    track_shift = 6;
  }
  int16_t level[AECM_PART_LEN1];
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(clean[k]) << shiftFromNearToNoise);
    int32_t& est = aecm->noise_est[k];
    if (x < est) {
      aecm->noise_est_too_low_ctr[k] = 0;
      // For so small an estimate the shifted gap would always be 0 and the estimate would stick,
      // so it drops by 1 on every fifth lower block.
      if (est < (1 << track_shift)) {
        if (++aecm->noise_est_too_high_ctr[k] >= 5) {
          aecm->noise_est_too_high_ctr[k] = 0;
          est -= 1;
        }
      } else {
        est -= (est - x) >> track_shift;
      }
    } else {
      aecm->noise_est_too_high_ctr[k] = 0;
      // The estimate rises by 1/2048 per block, far slower than it falls, so that speech hardly
      // lifts it. Above 2^19 the product with 2049 could overflow, so the shift comes first and
      // the result is limited.
      if (est >= (1 << 19)) {
        est = static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(est >> 11) * 2049, INT32_MAX));
      } else if (est >= 2048) {
        // 4096 becomes 4098. Below 2048 this formula would return the same number, which is why
        // the next branch counts blocks instead.
        est = (est * 2049) >> 11;
      } else if (++aecm->noise_est_too_low_ctr[k] >= 5) {
        aecm->noise_est_too_low_ctr[k] = 0;
        // Every fifth block adds at least 1; an estimate of 1000 goes to 1002.
        est += (est >> 9) + 1;
      }
    }
    int32_t n = est >> shiftFromNearToNoise;
    if (n > 32767) {
      n = 32767;
      // The stored estimate is cut back together with the output value, otherwise it could go on
      // climbing past what a 16-bit level can express.
      est = n << shiftFromNearToNoise;
    }
    // The noise fills just the share the gain took away: a gain of 4096 (0.25) gives 0.75 of the
    // floor, and a unit gain gives none.
    level[k] = static_cast<int16_t>((static_cast<int16_t>(kCoreUnity - gains[k]) * n) >> 14);
  }
  int16_t rand_values[AECM_PART_LEN];
  // The seed lives in the core and InitCore resets it, so the noise sequence repeats from one
  // initialisation to the next.
  TavroRtcSpl_RandUArray(rand_values, AECM_PART_LEN, &aecm->seed);
  // Noise starts at bin 1; bin 0 is left as it is.
  for (int k = 1; k < AECM_PART_LEN1; ++k) {
    // Maps the random value onto a table index from 0 to 358. The same index is used for cosine
    // and sine, so the noise has the tracked level and a random phase.
    const int a = (359 * rand_values[k - 1]) >> 15;
    const int16_t re = static_cast<int16_t>((level[k] * TavroRtcAecm_kCosTable[a]) >> 13);
    const int16_t im = k == AECM_PART_LEN
                           ? 0
                           : static_cast<int16_t>((-level[k] * TavroRtcAecm_kSinTable[a]) >> 13);
    // The sum of signal and noise may exceed 16 bits, so it saturates instead of wrapping.
    out[k].re = CoreSat16(out[k].re + re);
    out[k].im = CoreSat16(out[k].im + im);
  }
}

// Inverse transform with overlap-add: the first half of the windowed block completes the tail of
// the previous one and is output, the second half becomes the tail for the next call. Each output
// channel therefore needs its own overlap buffer.
void CoreSynthesis(AecmCore* aecm, const CoreComplex* spectrum, int q, int16_t* overlap, int16_t* out) {
  int16_t fft[AECM_PART_LEN2 + 2];
  int16_t time[AECM_PART_LEN2];
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    fft[2 * k] = spectrum[k].re;
    fft[2 * k + 1] = static_cast<int16_t>(-spectrum[k].im);
  }
  const int o = TavroRtcSpl_RealInverseFFT(aecm->real_fft, fft, time);
  // Combines the scaling reported by the inverse transform with the Q of the spectrum. The result
  // is often negative: o = 2 and q = 5 shift the samples right by 3.
  const int shift = o - q;
  for (int i = 0; i < AECM_PART_LEN; ++i) {
    int32_t y = (time[i] * TavroRtcAecm_kSqrtHanning[i] + 8192) >> 14;
    y = CoreShiftW32(y, shift);
    out[i] = CoreSat16(y + overlap[i]);
    const int32_t z =
        (time[AECM_PART_LEN + i] * TavroRtcAecm_kSqrtHanning[AECM_PART_LEN - i]) >> 14;
    overlap[i] = CoreSat16(CoreShiftW32(z, shift));
  }
}

// Releases what CreateCore made, but not the core itself. The estimator goes before its far-end
// part, because it was created on top of it.
void CoreFreeBuffers(AecmCore* aecm) {
  TavroRtc_FreeBuffer(aecm->far_frame_buf);
  TavroRtc_FreeBuffer(aecm->far2_frame_buf);
  TavroRtc_FreeBuffer(aecm->near_noisy_frame_buf);
  TavroRtc_FreeBuffer(aecm->near2_frame_buf);
  TavroRtc_FreeBuffer(aecm->near_clean_frame_buf);
  TavroRtc_FreeBuffer(aecm->out_frame_buf);
  TavroRtc_FreeBuffer(aecm->out2_frame_buf);
  TavroRtc_FreeDelayEstimator(aecm->delay_estimator);
  TavroRtc_FreeDelayEstimatorFarend(aecm->delay_estimator_farend);
  TavroRtcSpl_FreeRealFFT(aecm->real_fft);
}

void CoreInitDetectors(AecmDetectors* d) {
  memset(d, 0, sizeof(*d));
  AecmTracker* trackers[] = {&d->far, &d->far_upper_trk, &d->near, &d->low, &d->res};
  for (AecmTracker* t : trackers) {
    // A minimum above the maximum marks a tracker that has seen no level yet; CalcStepSize tests
    // for exactly this.
    t->min = 32767;
    t->max = -32768;
    t->range = 0;
  }
  d->first_activity = 1;
  d->first_block = 1;
}

}  // namespace

extern "C" {

// Allocates the core and everything it owns, or nothing: on failure the parts already made are
// released and *aecm_out is not written. InitCore must follow before the first frame, and FreeCore
// releases the result.
int TavroRtcAecm_CreateCore(AecmCore** aecm_out) {
  TavroRtcSpl_Init();
  if (aecm_out == nullptr) return -1;
  // Zeroed memory leaves all owned pointers null, so the shared clean-up can tell unmade parts
  // from made ones.
  AecmCore* aecm = static_cast<AecmCore*>(calloc(1, sizeof(AecmCore)));
  if (aecm == nullptr) return -1;
  RingBuffer** buffers[] = {&aecm->far_frame_buf,        &aecm->far2_frame_buf,
                            &aecm->near_noisy_frame_buf, &aecm->near2_frame_buf,
                            &aecm->near_clean_frame_buf, &aecm->out_frame_buf,
                            &aecm->out2_frame_buf};
  bool ok = true;
  for (RingBuffer** b : buffers) {
    *b = TavroRtc_CreateBuffer(AECM_BUF_LEN, sizeof(int16_t));
    // The loop runs on after a failure, so every buffer pointer has been assigned by the time the
    // result is tested.
    ok = ok && *b != nullptr;
  }
  aecm->delay_estimator_farend =
      TavroRtc_CreateDelayEstimatorFarend(AECM_PART_LEN1, AECM_MAX_DELAY);
  if (aecm->delay_estimator_farend != nullptr) {
    aecm->delay_estimator = TavroRtc_CreateDelayEstimator(aecm->delay_estimator_farend, 0);
  }
  // Order 7 is 2^7 = 128 points, the length of the time buffers.
  aecm->real_fft = TavroRtcSpl_CreateRealFFT(kCoreFftOrder);
  if (!ok || aecm->delay_estimator == nullptr || aecm->real_fft == nullptr) {
    CoreFreeBuffers(aecm);
    free(aecm);
    return -1;
  }
  *aecm_out = aecm;
  return 0;
}

int TavroRtcAecm_FreeCore(AecmCore* aecm) {
  if (aecm == nullptr) return -1;
  CoreFreeBuffers(aecm);
  free(aecm);
  return 0;
}

void TavroRtcAecm_ResetBypass(AecmCore* aecm) {
  // -1 means undecided. GainsQ14 bypasses only on 0, so the computed gains apply until the first
  // check.
  aecm->bypass_flag = -1;
  aecm->bypass_good_checks = 0;
  aecm->bypass_bad_checks = 0;
  aecm->bypass_last_sample_block = 0;
  aecm->bypass_block_count = 0;
  // Starting exactly at the pass mark lets the first check succeed if no usable quality sample has
  // arrived by then.
  aecm->bypass_quality_sm = kCoreInitQuality;
}

// Puts a created core into its starting state for one rate and can be called again to restart it.
// An unsupported rate returns -1 before anything is changed; a failure in a buffer or estimator
// returns -1 with the core only partly reset.
int TavroRtcAecm_InitCore(AecmCore* aecm, int sampling_freq) {
  TAVRO_CHECK(aecm != ((void*)0));
  if (sampling_freq != 8000 && sampling_freq != 16000 && sampling_freq != 32000) return -1;
  // 32 kHz runs with the same settings as 16 kHz.
  aecm->mult = static_cast<int16_t>(sampling_freq == 8000 ? 1 : 2);
  RingBuffer* buffers[] = {aecm->far_frame_buf,        aecm->far2_frame_buf,
                           aecm->near_noisy_frame_buf, aecm->near2_frame_buf,
                           aecm->near_clean_frame_buf, aecm->out_frame_buf,
                           aecm->out2_frame_buf};
  for (RingBuffer* b : buffers) {
    if (TavroRtc_InitBuffer(b) != 0) return -1;
  }
  if (TavroRtc_InitDelayEstimatorFarend(aecm->delay_estimator_farend) != 0) return -1;
  if (TavroRtc_InitDelayEstimator(aecm->delay_estimator) != 0) return -1;

  memset(aecm->x_buf, 0, sizeof(aecm->x_buf));
  memset(aecm->x2_buf, 0, sizeof(aecm->x2_buf));
  memset(aecm->d_buf_noisy, 0, sizeof(aecm->d_buf_noisy));
  memset(aecm->d_buf_clean, 0, sizeof(aecm->d_buf_clean));
  memset(aecm->d2_buf, 0, sizeof(aecm->d2_buf));
  memset(aecm->out_overlap, 0, sizeof(aecm->out_overlap));
  memset(aecm->out2_overlap, 0, sizeof(aecm->out2_overlap));
  aecm->seed = kAecmSeed;
  memset(aecm->far_history, 0, sizeof(aecm->far_history));
  memset(aecm->far_q_domains, 0, sizeof(aecm->far_q_domains));
  memset(aecm->far_complex, 0, sizeof(aecm->far_complex));
  memset(aecm->far2_complex, 0, sizeof(aecm->far2_complex));
  // ProcessBlock advances before writing, so starting at the end makes the first block wrap to
  // slot 0. Both positions start equal and move together, which keeps one delay valid for both
  // histories.
  aecm->far_history_pos = AECM_MAX_DELAY;
  aecm->far_complex_pos = AECM_MAX_DELAY;
  aecm->fixed_delay = -1;
  aecm->dfa_clean_q_domain = aecm->dfa_clean_q_domain_old = 0;
  aecm->dfa_noisy_q_domain = aecm->dfa_noisy_q_domain_old = 0;
  aecm->d2_q_domain = aecm->d2_q_domain_old = 0;
  memset(aecm->near_log_energy, 0, sizeof(aecm->near_log_energy));
  memset(aecm->echo_adapt_log_energy, 0, sizeof(aecm->echo_adapt_log_energy));
  memset(aecm->echo_stored_log_energy, 0, sizeof(aecm->echo_stored_log_energy));
  TavroRtcAecm_InitEchoPathCore(aecm, sampling_freq == 8000 ? kCoreChannel8k : kCoreChannel16k);
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // The starting noise floor falls from 65 * 65 * 256 = 1081600 at bin 0 to 34 * 34 * 256 =
    // 295936 from bin 31 upward. It starts above zero because the estimate falls much faster than
    // it rises.
    const int32_t base = k <= 30 ? 65 - k : 34;
    aecm->noise_est[k] = base * base * 256;
  }
  memset(aecm->noise_est_too_low_ctr, 0, sizeof(aecm->noise_est_too_low_ctr));
  memset(aecm->noise_est_too_high_ctr, 0, sizeof(aecm->noise_est_too_high_ctr));
  aecm->noise_est_ctr = 0;
  aecm->cng_mode = 1;
  aecm->startup_state = 0;
  aecm->total_count = 0;
  aecm->block_counter = 0;
  aecm->overdrive = aecm->overdrive_sm = 2.0f;
  // At 1.0 any first median below 0.6 is accepted as a new minimum.
  aecm->min_level = aecm->local_min = 1.0f;
  aecm->new_min = 0;
  aecm->min_counter = 0;
  memset(aecm->sxd, 0, sizeof(aecm->sxd));
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // Non-zero powers beside a zero cross spectrum make the coherence start low, so the first
    // blocks are not taken for echo.
    aecm->sxx[k] = aecm->sdd[k] = kCoreInitPower;
    aecm->coherence[k] = 0;
  }
  aecm->mean_coherence = 0;
  aecm->ratio1 = 1.0f;
  aecm->lower_level = aecm->upper_level = 0;
  aecm->near_level = aecm->suppressed_level = 0;
  aecm->echo_mode = aecm->prev_echo_mode = 3;
  aecm->scenario = 0;
  aecm->bypass_option = 0;
  memset(aecm->sup_params, 0, sizeof(aecm->sup_params));
  TavroRtcAecm_ResetBypass(aecm);
  aecm->delay = 0;
  aecm->delay_quality = 0;
  aecm->echo_state = 0;
  CoreInitDetectors(&aecm->det);
  return 0;
}

// Sets both channels to the given path, which must hold AECM_PART_LEN1 values in Q12, and forgets
// what the error comparison has learned. InitCore calls it with a preset; a later call replaces
// the adapted channel.
void TavroRtcAecm_InitEchoPathCore(AecmCore* aecm, const int16_t* echo_path) {
  TAVRO_CHECK(aecm != ((void*)0));
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    aecm->channel_stored[k] = echo_path[k];
    aecm->channel_adapt16[k] = echo_path[k];
    aecm->channel_adapt32[k] = static_cast<int32_t>(static_cast<uint32_t>(echo_path[k]) << 16);
  }
  aecm->mse_adapt_old = 1000;
  aecm->mse_stored_old = 1000;
  aecm->mse_threshold = INT32_MAX;
  aecm->mse_channel_count = 0;
}

// A delay of 0 or more, counted in blocks, overrides the estimator from the next block on, and a
// negative one hands control back to it. The estimator keeps running meanwhile, so it has a
// current value when it takes over again.
void TavroRtcAecm_Control(AecmCore* aecm, int delay, int unused) {
  TAVRO_CHECK(aecm != ((void*)0));
  (void)unused;
  // The far history holds 250 blocks: a longer fixed delay would align outside it.
  if (delay < 0) {
    aecm->fixed_delay = -1;
  } else {
    aecm->fixed_delay = static_cast<int16_t>(std::min(delay, AECM_MAX_DELAY - 1));
  }
}

void TavroRtcAecm_StoreAdaptiveChannel(AecmCore* aecm, const uint16_t* far_spectrum,
                                       int32_t* echo_est) {
  memcpy(aecm->channel_stored, aecm->channel_adapt16, sizeof(aecm->channel_stored));
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // The echo estimate is recomputed so that the rest of this block works with the channel just
    // stored. The largest product, 32767 * 46340, still fits in 31 bits.
    echo_est[k] =
        static_cast<int32_t>(static_cast<uint32_t>(aecm->channel_stored[k]) * far_spectrum[k]);
  }
}

void TavroRtcAecm_ResetAdaptiveChannel(AecmCore* aecm) {
  memcpy(aecm->channel_adapt16, aecm->channel_stored, sizeof(aecm->channel_adapt16));
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // The low 16 bits of the adaptive channel restart at zero, since the stored channel has only
    // the upper half.
    aecm->channel_adapt32[k] =
        static_cast<int32_t>(static_cast<uint32_t>(aecm->channel_stored[k]) << 16);
  }
}

void TavroRtcAecm_GainsQ14(AecmCore* aecm, const float* h_nl, const uint16_t* noisy_mag,
                           int16_t* gains) {
  // 14. Q14 gains and suppression level statistics.
  const float level_scale = 1.0f / static_cast<float>(1 << aecm->dfa_noisy_q_domain);
  float near_sum = 0, suppressed_sum = 0;
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // Relies on h_nl lying between 0 and 1; the cast drops the fraction, so 0.5 becomes 8192.
    gains[k] = static_cast<int16_t>(h_nl[k] * kCoreUnity);
    if (k < kCoreSuppressionLevelBins) {
      near_sum += noisy_mag[k] * level_scale;
      suppressed_sum += noisy_mag[k] * h_nl[k] * level_scale;
    }
  }
  // Smoothed levels of the lowest 40 bins before and after the gains, which SuppressionLevel
  // compares. They use h_nl, so neither the squaring nor the bypass below shows up in them.
  aecm->near_level = 0.9f * aecm->near_level + 0.1f * near_sum;
  aecm->suppressed_level = 0.9f * aecm->suppressed_level + 0.1f * suppressed_sum;

  // 15. The wider band is suppressed harder, and no higher bin passes more than the mid band.
  if (aecm->mult == 2) {
    int32_t mid_sum = 0;
    for (int k = 0; k < AECM_PART_LEN1; ++k) {
      // Squaring in Q14 lowers every gain under 1: 8192 (0.5) becomes 4096 (0.25).
      gains[k] = static_cast<int16_t>((gains[k] * gains[k]) >> 14);
      if (k >= kCoreCoherenceFirstBin && k < kCoreCoherenceFirstBin + kCoreCoherenceBins) {
        mid_sum += gains[k];
      }
    }
    const int16_t cap = static_cast<int16_t>(mid_sum / kCoreCoherenceBins);
    // The cap is the mean of the squared gains of bins 4 to 24. Bin 24 both contributes to the
    // mean and is limited by it.
    for (int k = 24; k < AECM_PART_LEN1; ++k) gains[k] = std::min(gains[k], cap);
  }

  // 16. Bypass with unit gains while the delay is not trusted.
  if (aecm->bypass_option && aecm->bypass_flag == 0) {
    // Unit gains also keep ComfortNoise from adding anything, as it fills only what the gains
    // remove.
    for (int k = 0; k < AECM_PART_LEN1; ++k) gains[k] = kCoreUnity;
  }
}

int TavroRtcAecm_ProcessBlock(AecmCore* aecm, const int16_t* far, const int16_t* far2,
                              const int16_t* noisy, const int16_t* clean, const int16_t* near2,
                              int16_t* out, int16_t* out2) {
  // The second channel is processed only when both its input and its output are given; far2 is
  // then read as well and has to be valid.
  const bool dual = near2 != nullptr && out2 != nullptr;
  if (dual) clean = nullptr;

  // 1. Scenario codes that share a behaviour.
  switch (aecm->scenario) {
    case 5:
      // The code is rewritten in the core itself, so later steps and later blocks need to test
      // only 2, 9 and 14.
      aecm->scenario = 2;
      break;
    case 6:
    case 7:
    case 11:
    case 12:
      aecm->scenario = 9;
      break;
    case 15:
    case 17:
      aecm->scenario = 14;
      break;
    default:
      break;
  }
  // 2. Counters and start-up.
  if (aecm->block_counter < kAecmBlockCounterLimit) ++aecm->block_counter;
  if (aecm->startup_state < 2) {
    // total_count is raised further down, so it holds the number of earlier blocks here: state 0
    // up to 511, state 1 up to 1023, then 2.
    aecm->startup_state =
        static_cast<int16_t>((aecm->total_count > 511) + (aecm->total_count > 1023));
  }
  if (aecm->block_counter > kAecmStartupBlocks) aecm->startup_state = 2;

  // 3. New halves of the time buffers.
  memcpy(aecm->x_buf + AECM_PART_LEN, far, sizeof(int16_t) * AECM_PART_LEN);
  // Each buffer holds 128 samples, the previous block in front and the new one behind, and the
  // windowed spectrum spans both.
  memcpy(aecm->d_buf_noisy + AECM_PART_LEN, noisy, sizeof(int16_t) * AECM_PART_LEN);
  if (dual) {
    memcpy(aecm->x2_buf + AECM_PART_LEN, far2, sizeof(int16_t) * AECM_PART_LEN);
    memcpy(aecm->d2_buf + AECM_PART_LEN, near2, sizeof(int16_t) * AECM_PART_LEN);
  }
  if (clean) memcpy(aecm->d_buf_clean + AECM_PART_LEN, clean, sizeof(int16_t) * AECM_PART_LEN);

  // 4. Spectra.
  CoreComplex far_spec[AECM_PART_LEN1], far2_spec[AECM_PART_LEN1], noisy_spec[AECM_PART_LEN1],
      near2_spec[AECM_PART_LEN1], out_spec[AECM_PART_LEN1];
  uint16_t far_mag[AECM_PART_LEN1], scratch_mag[AECM_PART_LEN1], noisy_mag[AECM_PART_LEN1],
      clean_mag[AECM_PART_LEN1];
  uint32_t far_sum = 0, noisy_sum = 0, scratch_sum = 0;
  const int far_q = TimeToFrequencyDomain(aecm, aecm->x_buf, far_spec, far_mag, &far_sum);
  // Must advance once per block, like far_history_pos below, or the complex and the magnitude
  // history would drift apart.
  if (++aecm->far_complex_pos >= AECM_MAX_DELAY) aecm->far_complex_pos = 0;
  CoreStoreComplex(aecm->far_complex[aecm->far_complex_pos], far_spec, far_q);
  if (dual) {
    const int far2_q =
        TimeToFrequencyDomain(aecm, aecm->x2_buf, far2_spec, scratch_mag, &scratch_sum);
    CoreStoreComplex(aecm->far2_complex[aecm->far_complex_pos], far2_spec, far2_q);
  }
  aecm->dfa_noisy_q_domain_old = aecm->dfa_noisy_q_domain;
  aecm->dfa_noisy_q_domain = static_cast<int16_t>(
      TimeToFrequencyDomain(aecm, aecm->d_buf_noisy, noisy_spec, noisy_mag, &noisy_sum));
  if (dual) {
    aecm->d2_q_domain_old = aecm->d2_q_domain;
    aecm->d2_q_domain = static_cast<int16_t>(
        TimeToFrequencyDomain(aecm, aecm->d2_buf, near2_spec, scratch_mag, &scratch_sum));
  }
  aecm->dfa_clean_q_domain_old = aecm->dfa_clean_q_domain;
  if (clean) {
    aecm->dfa_clean_q_domain = static_cast<int16_t>(
        TimeToFrequencyDomain(aecm, aecm->d_buf_clean, out_spec, clean_mag, &scratch_sum));
  } else {
    // Without a clean signal the noisy one is what gets suppressed and output, so its spectrum,
    // magnitudes and Q are copied together.
    aecm->dfa_clean_q_domain = aecm->dfa_noisy_q_domain;
    memcpy(clean_mag, noisy_mag, sizeof(clean_mag));
    memcpy(out_spec, noisy_spec, sizeof(out_spec));
  }

  // 5. Far history.
  if (++aecm->far_history_pos >= AECM_MAX_DELAY) aecm->far_history_pos = 0;
  memcpy(&aecm->far_history[aecm->far_history_pos * AECM_PART_LEN1], far_mag, sizeof(far_mag));
  // Each stored block keeps its own Q, because the normalisation depends on that block's peak.
  aecm->far_q_domains[aecm->far_history_pos] = far_q;

  // 6. Delay.
  if (TavroRtc_AddFarSpectrumFix(aecm->delay_estimator_farend, far_mag, AECM_PART_LEN1, far_q) ==
      -1) {
    return -1;
  }
  int delay = TavroRtc_DelayEstimatorProcessFix(aecm->delay_estimator, noisy_mag, AECM_PART_LEN1,
                                                aecm->dfa_noisy_q_domain);
  if (delay == -1) return -1;
  // -2 is not treated as a failure: the block goes on with a delay of 0.
  if (delay == -2) delay = 0;
  aecm->delay_quality = TavroRtc_last_delay_quality(aecm->delay_estimator);
  // The quality above still comes from the estimator, so a fixed delay does not stop the bypass
  // check from judging it.
  if (aecm->fixed_delay >= 0) delay = aecm->fixed_delay;
  // The estimator's history is as long as the far history; keep the index inside it anyway.
  delay = std::min(std::max(delay, 0), AECM_MAX_DELAY - 1);
  aecm->delay = delay;

  // 7. Alignment.
  int index = aecm->far_history_pos - delay;
  // Counts back through the ring: at position 10 with a delay of 30, -20 + 250 selects slot 230.
  if (index < 0) index += AECM_MAX_DELAY;
  const uint16_t* far_aligned = &aecm->far_history[index * AECM_PART_LEN1];
  const int far_q_aligned = aecm->far_q_domains[index];
  int complex_index = aecm->far_complex_pos - delay;
  if (complex_index < 0) complex_index += AECM_MAX_DELAY;

  // 8. Coherence.
  CoreCoherence(aecm, aecm->far_complex[complex_index], out_spec, aecm->dfa_noisy_q_domain);

  // 9. Energies and detectors.
  int32_t echo_est[AECM_PART_LEN1];
  // Runs ahead of the step size and the channel update, which read the detector state and the log
  // energies.
  TavroRtcAecm_CalcEnergies(aecm, far_aligned, far_q_aligned, noisy_sum,
                            static_cast<uint32_t>(noisy_mag[0]) + noisy_mag[1],
                            aecm->mean_coherence, echo_est);

  // 10. Bypass state.
  if (aecm->bypass_option) CoreBypassUpdate(aecm);

  // 11. and 12. Channel.
  const int16_t mu = TavroRtcAecm_CalcStepSize(aecm);
  ++aecm->total_count;
  TavroRtcAecm_UpdateChannel(aecm, far_aligned, far_q_aligned, noisy_mag, mu, echo_est);

  // 13. Gains.
  float h_nl[AECM_PART_LEN1];
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    // Rounding can carry the coherence a hair above 1; a negative base would make powf NaN.
    h_nl[k] = std::min(std::max(1.0f - aecm->coherence[k], 0.0f), 1.0f);
  }
  CoreCoherenceSuppressor(aecm, h_nl);
  CoreBandStatistics(aecm, noisy_mag, h_nl);
  TavroRtcAecm_SuppressionRules(aecm, h_nl, aecm->mean_coherence);

  // 14. to 16. Q14 gains.
  int16_t gains[AECM_PART_LEN1];
  TavroRtcAecm_GainsQ14(aecm, h_nl, noisy_mag, gains);

  // 17. and 18. Suppression.
  CoreApplyGains(out_spec, gains);
  if (dual) {
    // The second near channel stays muted unless the near end talks alone and at least 1000 blocks
    // have passed. It then passes in full, or at a tenth (1638 in Q14) in scenarios 9 and 14.
    float gain2 = 0.0f;
    if (aecm->det.double_talk && !aecm->det.far_active && aecm->block_counter >= 1000) {
      gain2 = (aecm->scenario == 9 || aecm->scenario == 14) ? 0.1f : 1.0f;
    }
    int16_t gains2[AECM_PART_LEN1];
    const int16_t g2 = static_cast<int16_t>(gain2 * kCoreUnity);
    for (int k = 0; k < AECM_PART_LEN1; ++k) gains2[k] = g2;
    CoreApplyGains(near2_spec, gains2);
  }

  // 19. Comfort noise.
  ComfortNoise(aecm, clean_mag, out_spec, gains);

  // 20. Synthesis.
  CoreSynthesis(aecm, out_spec, aecm->dfa_clean_q_domain, aecm->out_overlap, out);
  // The second channel has its own Q and its own overlap, and it gets no comfort noise.
  if (dual) CoreSynthesis(aecm, near2_spec, aecm->d2_q_domain, aecm->out2_overlap, out2);
  // The new halves become the previous halves for the next block. An early return above skips
  // this, leaving the old front halves in place.
  memcpy(aecm->x_buf, aecm->x_buf + AECM_PART_LEN, sizeof(int16_t) * AECM_PART_LEN);
  memcpy(aecm->d_buf_noisy, aecm->d_buf_noisy + AECM_PART_LEN, sizeof(int16_t) * AECM_PART_LEN);
  if (dual) {
    memcpy(aecm->x2_buf, aecm->x2_buf + AECM_PART_LEN, sizeof(int16_t) * AECM_PART_LEN);
    memcpy(aecm->d2_buf, aecm->d2_buf + AECM_PART_LEN, sizeof(int16_t) * AECM_PART_LEN);
  }
  if (clean) {
    memcpy(aecm->d_buf_clean, aecm->d_buf_clean + AECM_PART_LEN, sizeof(int16_t) * AECM_PART_LEN);
  }
  return 0;
}

// Turns frames of 80 samples into blocks of 64 and back through ring buffers. Three calls run one
// block each and the fourth runs two, since 4 * 80 = 5 * 64. A second channel needs nearend2, out2
// and farend2, and nearend_clean is then ignored.
int TavroRtcAecm_ProcessFrame(AecmCore* aecm, const int16_t* farend, const int16_t* farend2,
                              const int16_t* nearend_noisy, const int16_t* nearend_clean,
                              int16_t* out, const int16_t* nearend2, int16_t* out2) {
  TAVRO_CHECK(aecm != ((void*)0));
  const bool dual = nearend2 != nullptr && out2 != nullptr;
  if (dual) TAVRO_CHECK(farend2 != ((void*)0));
  const bool clean = !dual && nearend_clean != nullptr;
  TavroRtc_WriteBuffer(aecm->far_frame_buf, farend, AECM_FRAME_LEN);
  TavroRtc_WriteBuffer(aecm->near_noisy_frame_buf, nearend_noisy, AECM_FRAME_LEN);
  if (dual) {
    TavroRtc_WriteBuffer(aecm->far2_frame_buf, farend2, AECM_FRAME_LEN);
    TavroRtc_WriteBuffer(aecm->near2_frame_buf, nearend2, AECM_FRAME_LEN);
  }
  if (clean) TavroRtc_WriteBuffer(aecm->near_clean_frame_buf, nearend_clean, AECM_FRAME_LEN);

  int16_t far_block[AECM_PART_LEN], far2_block[AECM_PART_LEN], noisy_block[AECM_PART_LEN],
      clean_block[AECM_PART_LEN], near2_block[AECM_PART_LEN];
  int16_t out_block[AECM_PART_LEN], out2_block[AECM_PART_LEN];
  // The noisy buffer receives as many samples as the far one on each call, so testing the far
  // buffer is enough.
  while (TavroRtc_available_read(aecm->far_frame_buf) >= AECM_PART_LEN) {
    TavroRtc_ReadBuffer(aecm->far_frame_buf, nullptr, far_block, AECM_PART_LEN);
    TavroRtc_ReadBuffer(aecm->near_noisy_frame_buf, nullptr, noisy_block, AECM_PART_LEN);
    int result;
    if (dual) {
      TavroRtc_ReadBuffer(aecm->far2_frame_buf, nullptr, far2_block, AECM_PART_LEN);
      TavroRtc_ReadBuffer(aecm->near2_frame_buf, nullptr, near2_block, AECM_PART_LEN);
      result = TavroRtcAecm_ProcessBlock(aecm, far_block, far2_block, noisy_block, nullptr,
                                         near2_block, out_block, out2_block);
    } else {
      if (clean)
        TavroRtc_ReadBuffer(aecm->near_clean_frame_buf, nullptr, clean_block, AECM_PART_LEN);
      result =
          TavroRtcAecm_ProcessBlock(aecm, far_block, nullptr, noisy_block,
                                    clean ? clean_block : nullptr, nullptr, out_block, nullptr);
    }
    // On failure the block's input has already been consumed, and neither out nor out2 is written
    // in this call.
    if (result == -1) return -1;
    TavroRtc_WriteBuffer(aecm->out_frame_buf, out_block, AECM_PART_LEN);
    if (dual) TavroRtc_WriteBuffer(aecm->out2_frame_buf, out2_block, AECM_PART_LEN);
  }

  // Only the first frames find fewer than 80 samples: pad with the zeroed storage.
  const int available = static_cast<int>(TavroRtc_available_read(aecm->out_frame_buf));
  if (available < AECM_FRAME_LEN) {
    // The first call has produced one block, so the position moves by 64 - 80 = -16 and a whole
    // frame can be read.
    TavroRtc_MoveReadPosition(aecm->out_frame_buf, available - AECM_FRAME_LEN);
  }
  TavroRtc_ReadBuffer(aecm->out_frame_buf, nullptr, out, AECM_FRAME_LEN);
  if (dual) {
    const int available2 = static_cast<int>(TavroRtc_available_read(aecm->out2_frame_buf));
    if (available2 < AECM_FRAME_LEN) {
      TavroRtc_MoveReadPosition(aecm->out2_frame_buf, available2 - AECM_FRAME_LEN);
    }
    TavroRtc_ReadBuffer(aecm->out2_frame_buf, nullptr, out2, AECM_FRAME_LEN);
  }
  return 0;
}

int16_t TavroRtcAecm_echo_state(const AecmCore* aecm) {
  TAVRO_CHECK(aecm != ((void*)0));
  return aecm->echo_state;
}

// Returns how many dB the gains take off the smoothed level of the lowest 40 bins, as a difference
// of two whole numbers. Two silent levels give -100 - -100 = 0.
int TavroRtcAecm_SuppressionLevel(const AecmCore* aecm) {
  TAVRO_CHECK(aecm != ((void*)0));
  // A level of 0 would give an infinite term; -100 dB stands for it.
  auto level_db = [](float level) {
    const float mean = level / kCoreSuppressionLevelBins;
    // Written as a negated comparison so that a NaN also ends up at -100 instead of reaching the
    // integer cast.
    if (!(mean > 1e-20f)) return -100;
    // The cast cuts toward zero: a mean of 100 gives 10 and a mean of 1 gives 0, so that pair is
    // reported as 10.
    return static_cast<int>(10.0f * log10f(sqrtf(mean)));
  };
  return level_db(aecm->near_level) - level_db(aecm->suppressed_level);
}

}  // extern "C"
