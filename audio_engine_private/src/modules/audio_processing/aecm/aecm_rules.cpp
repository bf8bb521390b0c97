// Mobile echo controller: log energies in Q8 (256 = a factor of 2), their smoothed values and
// slow trackers, the far-end and near-end (double-talk) detectors, and the rule table that
// reshapes the suppression gains and sets the echo state.
#include <string.h>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aecm/aecm_core_internal.h"

namespace {

// Doubles as the offset of the log scale: LogOfEnergyInQ8 adds it to nonzero energies too, so an
// energy of 1 in Q0 also gives 896.
const int16_t kRulesLogLowValue = 896;  // log energy of a zero energy
const int kRulesChannelQ = 12;          // Q of the 16-bit echo channels
// With 128-sample windows, bin 8 lies at 500 Hz for 8 kHz audio and at 1000 Hz for 16 kHz audio.
const int kRulesUpperFarFirstBin = 8;
const int16_t kRulesUpperFarFloor = 2000;
const int16_t kRulesTrackerActiveLevel = 1025;  // Fp above which the far trackers follow
const int16_t kRulesUnsetMin = 32767;
const int16_t kRulesUnsetMax = -32768;
// A shift of 10 discards gaps below 1024, so the maximum stays put while the input is less than
// four doublings beneath it. With a maximum of 5000, an input of 4500 changes nothing and one of
// 2900 lowers it by 2100 >> 10 = 2.
const int kRulesMaxFallShift = 10;
// The smoothing weights; the new-value weight of 0.93 is its single-precision complement.
const float kRulesSlow = 0.93f;
const float kRulesSlowIn = 1.0f - 0.93f;
const float kRulesAvg = 0.97f;
const float kRulesAvgIn = 0.03f;
const float kRulesLiftOld = 0.99f;
const float kRulesLiftIn = 0.01f;
const int16_t kRulesFarCounterFull = 5;
const int16_t kRulesNearCounterFull = 5;
const int16_t kRulesNearHoldLimit = 50;
const int16_t kRulesFirstActivityDrop = 768;  // 3 in Q8: the channel's >> 3
// Counted in 64-sample blocks: 625 of them last 2.5 s at 16 kHz and 5 s at 8 kHz.
const int32_t kRulesFarHoldReleaseBlocks = 625;

int16_t RulesSat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Either sentinel counts as unset, so a bound that really reached 32767 or -32768 would be seeded
// afresh by the next value.
bool RulesUnset(int16_t v) { return v == kRulesUnsetMin || v == kRulesUnsetMax; }

void RulesResetTracker(AecmTracker* t) {
  t->min = kRulesUnsetMin;
  t->max = kRulesUnsetMax;
  t->range = 0;
}

// Minimum falls by (min - x) >> fall_shift, rises by (x - min) >> min_rise; the maximum falls by
// (max - x) >> 10 and rises by (x - max) >> max_rise.
void RulesTrack(AecmTracker* t, int32_t x, int fall_shift, int min_rise, int max_rise) {
  const int16_t v = RulesSat16(x);
  if (RulesUnset(t->min)) {
    // The first value seeds both bounds, which gives a range of 0. The detectors' minimum-range
    // tests therefore fail until the bounds have moved apart.
    t->min = v;
  } else if (v < t->min) {
    t->min = static_cast<int16_t>(t->min - ((t->min - v) >> fall_shift));
  } else {
    // The rise shift of 8 to 11 makes the minimum sticky: with a shift of 10, an input less than
    // 1024 above it has no effect, while one 2500 above raises it by 2.
    t->min = static_cast<int16_t>(t->min + ((v - t->min) >> min_rise));
  }
  if (RulesUnset(t->max)) {
    t->max = v;
  } else if (v < t->max) {
    t->max = static_cast<int16_t>(t->max - ((t->max - v) >> kRulesMaxFallShift));
  } else {
    t->max = static_cast<int16_t>(t->max + ((v - t->max) >> max_rise));
  }
  t->range = static_cast<int16_t>(t->max - t->min);
}

// Peak rule of Np, Lp, Sp and Ap: a jump above 1.5 times the peak moves half way.
int32_t RulesPeak(int32_t peak, int32_t x) {
  // The comparison is between log values, so at a peak of 2000 it takes an input above 3000,
  // nearly four doublings, to jump. An input of 3200 gives 2600, while 2900 falls through to the
  // slow rule and gives about 2063.
  if (static_cast<float>(x) > 1.5f * static_cast<float>(peak)) {
    return static_cast<int32_t>(0.5f * peak + 0.5f * x);
  }
  return static_cast<int32_t>(kRulesSlow * peak + kRulesSlowIn * x);
}

// Peak rule of Fp and FHp: any rise moves half way.
int32_t RulesFarPeak(int32_t peak, int32_t x) {
  // Fast attack and slow decay: from a peak of 2000, an input of 2400 gives 2200 at once, but an
  // input of 1500 lowers it to about 1965.
  if (x > peak) return static_cast<int32_t>(0.5f * peak + 0.5f * x);
  return static_cast<int32_t>(kRulesSlow * peak + kRulesSlowIn * x);
}

// An unset tracker has minimum 32767 and range 0, so its midpoint is 32767. Tests of the form
// "energy above midpoint" then fail, and tests of the form "peak below midpoint" pass for values
// under 32767.
int16_t RulesMid(const AecmTracker& t) { return static_cast<int16_t>(t.min + (t.range >> 1)); }

float RulesAt(const AecmTracker& t, float share) { return t.min + share * t.range; }

// Entries run oldest first, unlike the newest-first log-energy histories. The count is passed by
// value and several histories share one, so the caller advances it after pushing to the whole
// group; advancing it earlier would leave a gap in the later histories.
template <typename T>
void RulesPush(T* history, int16_t count, T value) {
  if (count < AECM_SHORT_HISTORY) {
    history[count] = value;
  } else {
    memmove(history, history + 1, sizeof(T) * (AECM_SHORT_HISTORY - 1));
    history[AECM_SHORT_HISTORY - 1] = value;
  }
}

// The sum type is separate from the element type so that int16 increments can be added in 32 bits.
template <typename T, typename S>
S RulesSum(const T* history, int16_t count) {
  S sum = 0;
  for (int i = 0; i < count; ++i) sum += history[i];
  return sum;
}

// Needs the new smoothed values together with the previous block's prev_ fields, so it runs
// between the smoothing and step 4 of CalcEnergies. The increment sums telescope: once five
// entries are held, far_rise_sum is the far peak now minus the far peak five blocks ago. Peaks of
// 2000, 2010, 2025, 2030, 2036 and 2040 give five rises and a sum of 40.
void RulesUpdateShortHistories(AecmDetectors* d, float coherence) {
  const int16_t far_inc = static_cast<int16_t>(d->far_peak - d->prev_far_peak);
  RulesPush<int16_t>(d->far_rise_flag, d->far_count, d->far_peak > d->prev_far_peak ? 1 : 0);
  RulesPush<int16_t>(d->far_increment, d->far_count, far_inc);
  if (d->far_count < AECM_SHORT_HISTORY) ++d->far_count;
  d->far_rises = RulesSum<int16_t, int16_t>(d->far_rise_flag, d->far_count);
  d->far_rise_sum = RulesSum<int16_t, int32_t>(d->far_increment, d->far_count);

  RulesPush<int16_t>(d->res_rise_flag, d->near_count, d->residual > d->prev_residual ? 1 : 0);
  RulesPush<int16_t>(d->low_rise_flag, d->near_count, d->low_peak > d->prev_low_peak ? 1 : 0);
  // Stored as previous minus current, so a positive sum means that coherence has fallen over the
  // window.
  RulesPush<float>(d->coh_drop, d->near_count, d->prev_coherence - coherence);
  RulesPush<int16_t>(d->res_increment, d->near_count,
                     static_cast<int16_t>(d->residual - d->prev_residual));
  RulesPush<int32_t>(d->low_increment, d->near_count, d->low_peak - d->prev_low_peak);
  if (d->near_count < AECM_SHORT_HISTORY) ++d->near_count;
  d->res_rises = RulesSum<int16_t, int16_t>(d->res_rise_flag, d->near_count);
  d->low_rises = RulesSum<int16_t, int16_t>(d->low_rise_flag, d->near_count);
  d->coh_drop_sum = RulesSum<float, float>(d->coh_drop, d->near_count);
  d->res_rise_sum = RulesSum<int16_t, int32_t>(d->res_increment, d->near_count);
  d->low_rise_sum = RulesSum<int32_t, int32_t>(d->low_increment, d->near_count);
  if (d->first_block) {
    d->res_rise_avg = static_cast<float>(d->res_rise_sum);
  } else {
    d->res_rise_avg = kRulesSlow * d->res_rise_avg + kRulesSlowIn * d->res_rise_sum;
  }
}

// Ends far activity but leaves far_hold set, which tells the near detector and the suppression
// rules that far-end echo may still linger. With the counter back at 0, the far end has to qualify
// again before it becomes active.
void RulesHold(AecmDetectors* d) {
  d->far_active = 0;
  d->far_hold_count = 0;
  d->far_counter = 0;
  d->far_start_flag = 0;
  d->far_hold = 1;
}

// Clearing the counter on one failed block means that the qualifying blocks must be consecutive.
void RulesFarInactive(AecmDetectors* d) {
  d->far_counter = 0;
  d->far_active = 0;
}

// The stricter far test used while double talk is on.
bool RulesFarStrict(const AecmDetectors& d) {
  // The 70 % point demands a clear excess over the tracked floor: with a minimum of 2000 and a
  // range of 1500, both energies must exceed 3050, whereas the usual midpoint is 2750.
  return d.far_upper > RulesAt(d.far_upper_trk, 0.7f) && d.far_energy > RulesAt(d.far, 0.7f) &&
         d.far.range > 600 && d.far_peak > 3000;
}

// The counter works as a latch. Below 5 the entry conditions are tested; at 5 they are skipped and
// the far end stays active through short dips, until a branch that calls RulesHold finds its
// release conditions met. The double_talk value read here is still the previous block's, because
// the near detector runs afterwards.
void RulesFarActivity(AecmCore* aecm, float coh) {
  AecmDetectors* d = &aecm->det;
  const int16_t far_mid = RulesMid(d->far);
  const int16_t fh_mid = RulesMid(d->far_upper_trk);
  if (aecm->echo_mode == 3 && aecm->startup_state == 0) {
    if (d->far_counter < kRulesFarCounterFull) {
      // Start-up asks for five consecutive blocks that each look back on five rises. The seeded
      // first block counts as no rise, so after a reset the sixth block is the earliest to pass
      // and the tenth the earliest to become active.
      if (d->far_rises == AECM_SHORT_HISTORY && d->far_energy > far_mid && d->far_rise_sum >= 31 &&
          d->far.range >= 501) {
        ++d->far_counter;
      } else {
        RulesFarInactive(d);
      }
    }
    if (d->far_counter >= kRulesFarCounterFull) {
      d->far_active = 1;
      if (d->far_rises == 0) d->far_start_flag = 1;
      d->far_hold_count =
          (d->far_peak < far_mid && d->far_start_flag && coh < 0.6f) ? kRulesFarCounterFull : 0;
    }
  } else if (aecm->echo_mode == 3) {
    if (d->far_counter < kRulesFarCounterFull) {
      if (d->double_talk) {
        if (RulesFarStrict(*d)) {
          ++d->far_counter;
        } else {
          RulesFarInactive(d);
        }
      } else if (d->far_energy > far_mid && d->far_upper > fh_mid && d->far.range >= 401 &&
                 d->far_peak >= 3001) {
        // Without double talk a single qualifying block fills the counter, so activity starts in
        // this same block; during double talk the strict test has to pass five times in a row.
        d->far_counter = kRulesFarCounterFull;
      } else {
        RulesFarInactive(d);
      }
    }
    if (d->far_counter >= kRulesFarCounterFull) {
      d->far_active = 1;
      // Set once the far peak has gone five blocks without rising. The release tests require it,
      // so a low level during the onset of far speech cannot end the activity.
      if (d->far_rises == 0) d->far_start_flag = 1;
      if (d->far_peak < far_mid && d->far_start_flag && coh < 0.6f) {
        RulesHold(d);
      } else {
        d->far_hold_count = 0;
      }
    }
  } else {
    if (d->far_counter < kRulesFarCounterFull) {
      const bool rises = d->double_talk ? RulesFarStrict(*d)
                                        : (d->far_energy > far_mid && d->far_upper > fh_mid &&
                                           d->far.range > 400 && d->far_peak > 2500);
      if (rises) {
        ++d->far_counter;
      } else {
        RulesFarInactive(d);
      }
    }
    if (d->far_counter >= kRulesFarCounterFull) {
      d->far_active = 1;
      if (d->far_rises == 0) d->far_start_flag = 1;
      // Echo mode 1 releases at the midpoint and modes 0 and 2 at the 30 % point. With a minimum
      // of 2000 and a range of 2000 that is an average below 3000 or below 2600, so mode 1 lets go
      // sooner.
      const bool low =
          aecm->echo_mode == 1 ? d->far_avg < far_mid : d->far_avg < RulesAt(d->far, 0.3f);
      if (low && d->far_start_flag && coh < 0.4f) {
        ++d->far_hold_count;
        // The hold starts on the fifth low block in a row, since a block that fails the test sets
        // the count back to 0; mode 3 after start-up holds on the first.
        if (d->far_hold_count > 4) RulesHold(d);
      } else {
        d->far_hold_count = 0;
      }
    }
  }
}

// Ends a confirmed double talk and also lifts the far hold, so that the suppression rules stop
// treating the following blocks as echo tail. RulesNearOff leaves the far hold and the hold count
// as they are.
void RulesNearReset(AecmDetectors* d) {
  d->double_talk = 0;
  d->near_counter = 0;
  d->near_hold_count = 0;
  d->far_hold = 0;
}

void RulesNearOff(AecmDetectors* d) {
  d->near_counter = 0;
  d->double_talk = 0;
}

void RulesNearHoldCount(AecmDetectors* d) {
  // 200 in Q8 is about 0.8 of a doubling above the near floor. Blocks below it must follow one
  // another without a break to reach the limit of 50.
  if (d->near_lift < 200) {
    ++d->near_hold_count;
  } else {
    d->near_hold_count = 0;
  }
}

// Runs on each mode 3 block while near_counter is full. It asserts double talk first and then
// looks for a reason to withdraw it, so a block that has just confirmed can be reset in the same
// call. The exits are a loud far end with the low band in its bottom quarter, or 50 blocks near
// the floor.
void RulesConfirm3(AecmDetectors* d) {
  d->double_talk = 1;
  RulesNearHoldCount(d);
  if (d->far_energy > RulesMid(d->far) && d->far_upper > RulesMid(d->far_upper_trk) &&
      d->low_peak < d->low.min + d->low.range / 4) {
    RulesNearReset(d);
  } else if (d->near_hold_count >= kRulesNearHoldLimit) {
    RulesNearReset(d);
  }
}

void RulesConfirm(AecmDetectors* d) {
  d->double_talk = 1;
  RulesNearHoldCount(d);
  if (d->near_peak < RulesAt(d->near, 0.3f) && d->low_peak < RulesMid(d->low)) {
    RulesNearReset(d);
  } else if (d->near_hold_count >= kRulesNearHoldLimit) {
    RulesNearReset(d);
  }
}

void RulesNearConfirm5(AecmDetectors* d, bool mode3) {
  d->near_counter = kRulesNearCounterFull;
  if (mode3) {
    RulesConfirm3(d);
  } else {
    RulesConfirm(d);
  }
}

// Works in stages: a full counter goes straight to confirmation, scenarios 2 to 16 decide within
// one block, and the rest try a fast path on rising histories before the slower choice among
// kStep, kLast and kFarCheck.
void RulesNearActivityMode3(AecmCore* aecm, float coh) {
  AecmDetectors* d = &aecm->det;
  const int16_t far_mid = RulesMid(d->far), fh_mid = RulesMid(d->far_upper_trk);
  const int16_t near_mid = RulesMid(d->near), low_mid = RulesMid(d->low),
                res_mid = RulesMid(d->res);
  const float low_hi = RulesAt(d->low, 0.7f);
  if (d->near_counter == kRulesNearCounterFull) {
    RulesConfirm3(d);
    return;
  }
  if (aecm->scenario >= 2 && aecm->scenario <= 16) {
    if (d->low_energy <= low_hi) {
      RulesNearOff(d);
    } else if (d->low_peak > low_mid && coh < 0.3f && d->low.range > 600 &&
               d->near_energy > near_mid && d->low.max > 2000) {
      // A far end that is active or on hold vetoes the near decision, unless its peak, energy and
      // upper-band energy are all below their midpoints.
      if ((d->far_hold || d->far_active) &&
          !(d->far_peak < far_mid && d->far_energy < far_mid && d->far_upper < fh_mid)) {
        RulesNearOff(d);
      } else {
        RulesNearConfirm5(d, true);
      }
    } else if (d->far_active && d->low_peak > low_mid && d->coh_drop_sum > 1.0f && coh < 0.3f &&
               d->res_rise_avg > 30 && d->low.max > 2000) {
      RulesNearConfirm5(d, true);
    } else {
      RulesNearOff(d);
    }
    return;
  }
  // Both the low-band peak and the residual must have risen in five successive blocks. The low
  // band must also have gained more than 160, about 0.6 of a doubling, which keeps a slow drift
  // from confirming at once.
  if (d->low_rises == AECM_SHORT_HISTORY && d->res_rises == AECM_SHORT_HISTORY &&
      d->low_rise_sum > 160 && (d->coh_drop_sum > 0 || coh < 0.3f)) {
    RulesNearConfirm5(d, true);
    return;
  }
  // kStep counts a block towards confirmation, or becomes kLast when the far end is well above its
  // floor. kLast gives up unless the far end is active with a strong low band, and otherwise
  // continues into the far check. kFarCheck goes directly to that final test.
  enum { kStep, kLast, kFarCheck } next;
  if (d->low_energy <= low_hi || d->low_peak <= low_mid || coh >= 0.3f) {
    next = (d->near_energy > near_mid && coh < 0.3f) ? kStep : kLast;
  } else if (d->low_rise_sum < 1 || d->low.range < 601) {
    next = d->near_energy > near_mid ? kStep : kFarCheck;
  } else if (d->near_energy > near_mid) {
    if (d->gap > res_mid) {
      RulesNearConfirm5(d, true);
      return;
    }
    next = kStep;
  } else {
    next = kFarCheck;
  }
  if (next == kStep) {
    if (d->far_lift < 50) {
      ++d->near_counter;
      if (d->near_counter == kRulesNearCounterFull) {
        RulesConfirm3(d);
      } else {
        // Double talk stays off while the counter climbs from 1 to 4; the fifth step confirms it.
        // Paths that end in RulesNearOff restart the count.
        d->double_talk = 0;
      }
      return;
    }
    next = kLast;
  }
  if (next == kLast) {
    if (!(d->far_active && d->low_energy > low_hi)) {
      RulesNearOff(d);
      return;
    }
  }
  if (d->far_active && d->low_peak > low_mid && d->coh_drop_sum > 1.0f && d->res_rise_avg > 30) {
    RulesNearConfirm5(d, true);
  } else {
    RulesNearOff(d);
  }
}

// More cautious than the mode 3 version: both ways to confirm require the far energy and the far
// average to be below the far midpoint. The scenario code plays no part here.
void RulesNearActivityOther(AecmCore* aecm, float coh) {
  AecmDetectors* d = &aecm->det;
  const int16_t far_mid = RulesMid(d->far), fh_mid = RulesMid(d->far_upper_trk);
  const int16_t near_mid = RulesMid(d->near), low_mid = RulesMid(d->low),
                res_mid = RulesMid(d->res);
  const float low_hi = RulesAt(d->low, 0.7f);
  if (d->near_counter == kRulesNearCounterFull) {
    RulesConfirm(d);
    return;
  }
  bool step = false;
  if (d->low_energy <= low_hi || d->low_peak <= low_mid || coh >= 0.3f) {
    step = d->near_energy > near_mid && coh < 0.3f;
  } else if (d->low_rise_sum < 1 || d->low.range < 601) {
    step = d->near_energy > near_mid;
  } else if (d->near_energy > near_mid) {
    if (d->gap <= res_mid) {
      step = true;
    } else if (d->far_energy < far_mid && d->far_avg < far_mid && d->far_upper < fh_mid &&
               d->low.max > 2000) {
      RulesNearConfirm5(d, false);
      return;
    } else {
      step = true;
    }
  }
  // Coming here with step set is not enough: the far end must be near its floor and the low band
  // above its midpoint. If one condition fails, control drops to RulesNearOff and the count starts
  // over.
  if (step && d->far_lift < 50 && d->far_energy < far_mid && d->far_avg < far_mid &&
      d->low.max > 2000 && d->low_energy > low_mid) {
    ++d->near_counter;
    if (d->near_counter == kRulesNearCounterFull) {
      RulesConfirm(d);
    } else {
      d->double_talk = 0;
    }
    return;
  }
  RulesNearOff(d);
}

void RulesScale(float* gains, float factor) {
  for (int i = 0; i < AECM_PART_LEN1; ++i) gains[i] *= factor;
}

void RulesZero(float* gains) { RulesScale(gains, 0.0f); }

// The boundary matters: a gain equal to t becomes 1 here but is left alone by RulesLiftAbove.
void RulesLiftAtOrAbove(float* gains, float t) {
  for (int i = 0; i < AECM_PART_LEN1; ++i) {
    if (gains[i] >= t) gains[i] = 1.0f;
  }
}

void RulesLiftAbove(float* gains, float t) {
  for (int i = 0; i < AECM_PART_LEN1; ++i) {
    if (gains[i] > t) gains[i] = 1.0f;
  }
}

// far_hold_blocks adds up held blocks over separate holds, because RulesNearReset clears the hold
// without clearing the count. Release therefore needs more than 625 held blocks in total, a narrow
// far range and low coherence.
void RulesReleaseFarHold(AecmDetectors* d, float coh) {
  if (d->far_hold_blocks > kRulesFarHoldReleaseBlocks && d->far.range < 1500 && coh < 0.3f) {
    d->far_hold = 0;
    d->far_hold_blocks = 0;
  }
}

}  // namespace

extern "C" {

// The position of the top bit gives the whole part of the logarithm, and the next eight bits serve
// as a linear fraction. For an energy of 3 in Q0, zeros is 30 and frac is 128, so the result is
// 896 + 256 + 128 = 1280. An energy of zero returns before the Q domain is applied.
int16_t TavroRtcAecm_LogOfEnergyInQ8(uint32_t energy, int q_domain) {
  if (energy == 0) return kRulesLogLowValue;
  const int zeros = TavroRtcSpl_NormU32(energy);
  const int frac = static_cast<int>(((energy << zeros) & 0x7FFFFFFFu) >> 23);
  return static_cast<int16_t>(kRulesLogLowValue + 256 * (31 - zeros) + frac - 256 * q_domain);
}

void TavroRtcAecm_CalcLinearEnergies(const AecmCore* aecm, const uint16_t* far_spectrum,
                                     int32_t* echo_est, uint32_t* far_energy,
                                     uint32_t* far_upper_energy, uint32_t* echo_adapt_energy,
                                     uint32_t* echo_stored_energy) {
  uint32_t far_sum = 0, far_upper_sum = 0, adapt_sum = 0, stored_sum = 0;
  for (int i = 0; i < AECM_PART_LEN1; ++i) {
    far_sum += far_spectrum[i];
    if (i >= kRulesUpperFarFirstBin) far_upper_sum += far_spectrum[i];
    // Unsigned products: the sums wrap like the 32-bit accumulators they are.
    adapt_sum += static_cast<uint32_t>(aecm->channel_adapt16[i]) * far_spectrum[i];
    // The estimate is in Q far_q + 12. For a channel value that is not negative the product is at
    // most 32767 * 65535 = 2147385345, which still fits the int32 of echo_est.
    const uint32_t stored = static_cast<uint32_t>(aecm->channel_stored[i]) * far_spectrum[i];
    echo_est[i] = static_cast<int32_t>(stored);
    stored_sum += stored;
  }
  *far_energy = far_sum;
  *far_upper_energy = far_upper_sum;
  *echo_adapt_energy = adapt_sum;
  *echo_stored_energy = stored_sum;
}

// The order inside matters: linear energies, logs, smoothing, trackers, short histories,
// detectors, and then the prev_ fields. Later steps read what earlier ones wrote in this block,
// and the suppression rules rely on the resulting detector state.
void TavroRtcAecm_CalcEnergies(AecmCore* aecm, const uint16_t* far_spectrum, int far_q,
                               uint32_t near_sum, uint32_t low_energy, float coherence,
                               int32_t* echo_est) {
  AecmDetectors* d = &aecm->det;
  // A switch from mode 3 to mode 1 discards these four trackers. Each is seeded again by the next
  // value that passes its gate below, which can happen in this same call.
  if (aecm->echo_mode == 1 && aecm->prev_echo_mode == 3) {
    RulesResetTracker(&d->far);
    RulesResetTracker(&d->res);
    RulesResetTracker(&d->near);
    RulesResetTracker(&d->low);
  }
  aecm->prev_echo_mode = aecm->echo_mode;

  // 1. Energies.
  memmove(aecm->near_log_energy + 1, aecm->near_log_energy,
          sizeof(int16_t) * (AECM_LOG_HISTORY - 1));
  memmove(aecm->echo_adapt_log_energy + 1, aecm->echo_adapt_log_energy,
          sizeof(int16_t) * (AECM_LOG_HISTORY - 1));
  memmove(aecm->echo_stored_log_energy + 1, aecm->echo_stored_log_energy,
          sizeof(int16_t) * (AECM_LOG_HISTORY - 1));
  uint32_t far_sum = 0, far_upper_sum = 0, adapt_sum = 0, stored_sum = 0;
  TavroRtcAecm_CalcLinearEnergies(aecm, far_spectrum, echo_est, &far_sum, &far_upper_sum,
                                  &adapt_sum, &stored_sum);
  d->near_energy = TavroRtcAecm_LogOfEnergyInQ8(near_sum, aecm->dfa_noisy_q_domain);
  d->low_energy = TavroRtcAecm_LogOfEnergyInQ8(low_energy, aecm->dfa_noisy_q_domain);
  d->far_energy = TavroRtcAecm_LogOfEnergyInQ8(far_sum, far_q);
  d->far_upper = TavroRtcAecm_LogOfEnergyInQ8(far_upper_sum, far_q);
  d->echo_adapt = TavroRtcAecm_LogOfEnergyInQ8(adapt_sum, far_q + kRulesChannelQ);
  d->echo_stored = TavroRtcAecm_LogOfEnergyInQ8(stored_sum, far_q + kRulesChannelQ);
  aecm->near_log_energy[0] = d->near_energy;
  aecm->echo_adapt_log_energy[0] = d->echo_adapt;
  aecm->echo_stored_log_energy[0] = d->echo_stored;

  const int32_t gap = d->near_energy - d->echo_stored;
  d->gap = static_cast<int16_t>(gap < 0 ? 0 : gap);
  // Seeding with the raw energies avoids a long climb from the initial values. Setting
  // prev_far_peak and prev_residual to the seeds makes their first increments 0 instead of a false
  // rise.
  if (d->first_block) {
    d->near_peak = d->near_energy;
    d->near_avg = d->near_energy;
    d->low_peak = d->low_energy;
    d->far_peak = d->far_energy;
    d->far_avg = d->far_energy;
    d->far_upper_peak = d->far_upper;
    d->stored_peak = d->echo_stored;
    d->adapt_peak = d->echo_adapt;
    d->residual = d->gap;
    d->prev_far_peak = d->far_peak;
    d->prev_residual = d->residual;
  } else {
    d->near_peak = RulesSat16(RulesPeak(d->near_peak, d->near_energy));
    d->near_avg =
        RulesSat16(static_cast<int32_t>(kRulesAvg * d->near_avg + kRulesAvgIn * d->near_energy));
    d->low_peak = RulesPeak(d->low_peak, d->low_energy);
    d->far_peak = RulesSat16(RulesFarPeak(d->far_peak, d->far_energy));
    d->far_avg =
        RulesSat16(static_cast<int32_t>(kRulesAvg * d->far_avg + kRulesAvgIn * d->far_energy));
    d->far_upper_peak = RulesSat16(RulesFarPeak(d->far_upper_peak, d->far_upper));
    if (d->far_upper_peak < kRulesUpperFarFloor) d->far_upper_peak = kRulesUpperFarFloor;
    d->stored_peak = RulesSat16(RulesPeak(d->stored_peak, d->echo_stored));
    d->adapt_peak = RulesSat16(RulesPeak(d->adapt_peak, d->echo_adapt));
    const int32_t residual = d->near_peak - d->stored_peak;
    d->residual = static_cast<int16_t>(residual < 0 ? 0 : residual);
  }

  // Trackers: far, upper far, near, low band, residual.
  const bool startup = aecm->startup_state == 0;
  // A shift of 2 closes a quarter of a gap per block and a shift of 3 an eighth: an input 400
  // below the minimum pulls it down by 100 during start-up and by 50 later.
  const int s = startup ? 2 : 3;
  // Gating on the far peak keeps silence from dragging the far floors down: 1025 is only half a
  // doubling above the 896 of a zero energy.
  if (d->far_peak > kRulesTrackerActiveLevel) {
    RulesTrack(&d->far, d->far_avg, s, startup ? 8 : 11, s);
    RulesTrack(&d->far_upper_trk, d->far_upper_peak, 3, 11, 3);
  }
  if (d->near_peak != 0) RulesTrack(&d->near, d->near_peak, s, startup ? 8 : 10, s);
  if (d->low_peak != 0) RulesTrack(&d->low, d->low_peak, s, startup ? 8 : 10, s);
  // The residual is clamped at 0 when the stored echo matches or exceeds the near end; skipping
  // those blocks keeps them from pulling the residual floor to zero.
  if (d->residual != 0) RulesTrack(&d->res, d->residual, s, startup ? 8 : 11, s);

  // While the far tracker is unset its minimum is 32767, so the lift is strongly negative and the
  // near detectors' far_lift < 50 test passes.
  const int32_t far_lift = d->far_peak - d->far.min;
  const int32_t near_lift = d->near_peak - d->near.min;
  if (d->first_block) {
    d->far_lift = RulesSat16(far_lift);
    d->near_lift = RulesSat16(near_lift);
  } else {
    d->far_lift =
        RulesSat16(static_cast<int32_t>(kRulesLiftOld * d->far_lift + kRulesLiftIn * far_lift));
    d->near_lift =
        RulesSat16(static_cast<int32_t>(kRulesLiftOld * d->near_lift + kRulesLiftIn * near_lift));
  }
  RulesUpdateShortHistories(d, coherence);
  d->first_block = 0;

  // 2. and 3. Detectors; the far detector sees the previous block's double talk.
  RulesFarActivity(aecm, coherence);
  if (aecm->echo_mode == 3) {
    RulesNearActivityMode3(aecm, coherence);
  } else {
    RulesNearActivityOther(aecm, coherence);
  }

  // 4. Previous values for the next block.
  d->prev_far_peak = d->far_peak;
  d->prev_coherence = coherence;
  d->prev_low_peak = d->low_peak;
  d->prev_residual = d->residual;

  // 5. The first far activity checks that the adaptive channel does not start far too loud.
  if (d->first_activity && d->far_active) {
    // The flag is cleared first and set again if the estimate was louder than the near end, so the
    // check repeats on later active blocks until the two agree. A channel value of 2048 goes to
    // 256 and then to 32.
    d->first_activity = 0;
    if (d->near_energy < d->echo_adapt) {
      for (int i = 0; i < AECM_PART_LEN1; ++i) {
        aecm->channel_adapt16[i] = static_cast<int16_t>(aecm->channel_adapt16[i] >> 3);
      }
      // Dividing the channel by 8 is three doublings, so subtracting 3 * 256 = 768 updates the log
      // without summing the spectrum again. The newest history entry is corrected to match.
      d->echo_adapt = static_cast<int16_t>(d->echo_adapt - kRulesFirstActivityDrop);
      aecm->echo_adapt_log_energy[0] = d->echo_adapt;
      d->first_activity = 1;
    }
  }
}

// Splits on the two detector flags into far end only, neither, near end only and both, and
// reshapes the gains differently in each. It expects the detectors to have been updated for the
// current block; the scenario band cuts come last and apply on top of whichever case ran.
void TavroRtcAecm_SuppressionRules(AecmCore* aecm, float* gains, float coh) {
  AecmDetectors* d = &aecm->det;
  const int mode = aecm->echo_mode;
  const int scen = aecm->scenario;
  const int16_t far_mid = RulesMid(d->far);
  const int16_t low_mid = RulesMid(d->low);
  // A quotient of log values, not of energies: with a far average of 3000, the 1.1 limit admits
  // near averages below 3300, which is about 1.2 doublings louder.
  const float ratio = static_cast<float>(d->near_avg) / static_cast<float>(d->far_avg);
  if (!d->double_talk && d->far_active) {
    if (mode > 2 || coh > 0.4f) {
      RulesZero(gains);
    } else if (d->residual < d->res.min + d->res.range / 4 && coh > 0.2f &&
               (mode == 0 || ratio < 1.1f)) {
      // In modes 0 to 2 full muting needs extra evidence that the block is echo: here a residual
      // in its bottom quarter with some coherence, below a loud far end with a quiet low band or
      // an early block.
      RulesZero(gains);
    } else if (d->far_peak > RulesAt(d->far, 0.7f) && (mode == 0 || ratio < 1.1f) &&
               (d->low_peak < low_mid || aecm->block_counter <= 2500)) {
      RulesZero(gains);
    } else {
      for (int i = 0; i < AECM_PART_LEN1; ++i) {
        if (gains[i] < 0.05f) gains[i] = 0.0f;
      }
    }
    aecm->echo_state = 1;
  } else if (!d->double_talk) {
    if (mode <= 2) {
      if (coh > 0.5f) {
        if (scen == 3) {
          // Scenario 3 keeps a tenth of the gain where other scenarios mute completely.
          RulesScale(gains, 0.1f);
        } else {
          RulesZero(gains);
        }
        aecm->echo_state = 1;
      } else if (coh > 0.3f) {
        aecm->echo_state = 0;
      } else if (!d->far_hold) {
        RulesLiftAtOrAbove(gains, 0.1f);
        aecm->echo_state = 0;
      } else {
        for (int i = 0; i < AECM_PART_LEN1; ++i) {
          // With the far end on hold, weak gains are taken for echo tail and removed; without it,
          // gains from 0.1 upwards are opened fully.
          if (gains[i] <= 0.2f) gains[i] = 0.0f;
        }
        aecm->echo_state = 0;
      }
    } else if (d->far_peak < 1800 && !d->far_hold) {
      for (int i = 0; i < AECM_PART_LEN1; ++i) gains[i] = 1.0f;
      aecm->echo_state = 2;
    } else if (d->far_hold) {
      RulesZero(gains);
      ++d->far_hold_blocks;
      aecm->echo_state = 1;
      RulesReleaseFarHold(d, coh);
    } else {
      if (coh > 0.4f) {
        RulesZero(gains);
      } else {
        for (int i = 0; i < AECM_PART_LEN1; ++i) gains[i] = gains[i] > 0.1f ? 1.0f : 0.0f;
      }
      aecm->echo_state = 0;
      // This branch is reached with far_hold already 0, so here the call can only clear the
      // accumulated block count.
      RulesReleaseFarHold(d, coh);
    }
  } else if (!d->far_active) {
    if (mode <= 2) {
      if (coh <= 0.3f) {
        for (int i = 0; i < AECM_PART_LEN1; ++i) gains[i] = gains[i] >= 0.1f ? 1.0f : 0.1f;
      }
    } else if (scen >= 2 && scen <= 14) {
      if (d->far_peak < 1800) {
        for (int i = 0; i < AECM_PART_LEN1; ++i) gains[i] = 1.0f;
      } else if (coh < 0.3f) {
        RulesLiftAtOrAbove(gains, 0.1f);
      }
    } else if (d->low_peak > d->low.min + d->low.range / 4) {
      // The weaker the evidence for near speech, the higher the gain a bin needs before it is
      // opened: 0.1 with a raised low band, 0.2 with a quiet far peak, and 0.5 otherwise.
      RulesLiftAtOrAbove(gains, 0.1f);
    } else if (d->far_peak < far_mid) {
      RulesLiftAtOrAbove(gains, 0.2f);
    } else {
      RulesLiftAtOrAbove(gains, 0.5f);
    }
    aecm->echo_state = 2;
  } else {
    if (mode <= 2 && scen >= 2 && scen <= 14) {
      for (int i = 0; i < AECM_PART_LEN1; ++i) {
        // The floor keeps near speech audible through the echo suppression: a gain of 0.25 becomes
        // 0.3, 0.6 stays, and 0.85 opens to 1.
        if (gains[i] < 0.3f) gains[i] = 0.3f;
        if (gains[i] > 0.8f) gains[i] = 1.0f;
      }
      aecm->echo_state = 3;
    } else if (mode <= 2) {
      if (coh > 0.5f) {
        RulesZero(gains);
      } else if (coh <= 0.3f) {
        for (int i = 0; i < AECM_PART_LEN1; ++i) {
          if (gains[i] < 0.5f) gains[i] = 0.5f;
          if (gains[i] > 0.8f) gains[i] = 1.0f;
        }
      }
    } else if (scen >= 2 && scen <= 18) {
      const bool loud_far = (d->far_peak > far_mid && d->far_peak > 3000) ||
                            (d->far_avg > far_mid && d->far_avg > 3000);
      if (d->far.range > 1000 && coh > 0.3f && loud_far) {
        // A loud, coherent far end outweighs the near end here, so the gains drop to a tenth
        // instead of opening above 0.5.
        RulesScale(gains, 0.1f);
      } else {
        RulesLiftAbove(gains, 0.5f);
      }
      aecm->echo_state = 3;
    } else {
      if (aecm->ratio1 > 0.8f || aecm->upper_level > 100) {
        RulesZero(gains);
      } else {
        RulesLiftAbove(gains, 0.5f);
      }
      aecm->echo_state = 3;
    }
  }
  if (scen == 46 || scen == 51) {
    // Applied after the rules, so opened bins are reduced as well: a gain of 1 ends at 0.3. Bin 48
    // is 3000 Hz at 8 kHz and 6000 Hz at 16 kHz; scenario 61 stops at bin 56, which is 3500 or
    // 7000 Hz.
    for (int i = 48; i <= 64; ++i) gains[i] *= 0.3f;
  } else if (scen == 61) {
    for (int i = 48; i <= 56; ++i) gains[i] *= 0.3f;
  }
}

}  // extern "C"
