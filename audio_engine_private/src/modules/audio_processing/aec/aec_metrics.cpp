// Activity trackers and echo metrics of the echo canceller.
#include <cmath>
#include <cstring>

#include "modules/audio_processing/aec/aec_core_internal.h"
#include "system_wrappers/interface/checks.h"

namespace {

// Follows signal levels over time to decide whether a signal is active, and turns averaged block
// powers into echo statistics in dB. The trackers add up rises and falls between successive levels
// and switch on or off against a running minimum and maximum. For the metrics, spectra are summed
// into frame levels and then averages, and TavroRtcAec_UpdateEchoMetrics takes ratios of these
// once a new far-end average is ready. TavroRtcAec_InitMetrics has to run before the first power
// update, and TavroRtcAec_InitTracker before an activity tracker is first fed.
const float kMetricsInitialLevel = -50.f;  // dB; also "no value yet" for the averages
const float kMetricsInitialMin = 50.f;
const float kMetricsMinimumLevel = 1e17f;
const float kMetricsNoiseFactor = 0.99995f;  // share of the minimum counted as noise
const int kMetricsBlocksPerFrame = 4;        // a frame ends when the count exceeds this
const float kMetricsFrameScale = 256.f;
const int kMetricsFramesPerAverage = 50;
const int kMetricsEchoStateBlocks = 100;

// The extremes start reversed, maximum -50 and minimum 50, so a first value between them sets
// both.
void InitStats(AecStats* stats) {
  stats->instant = kMetricsInitialLevel;
  stats->average = kMetricsInitialLevel;
  stats->max = kMetricsInitialLevel;
  stats->min = kMetricsInitialMin;
  stats->sum = 0;
  stats->hisum = 0;
  stats->himean = kMetricsInitialLevel;
  stats->counter = 0;
  stats->hicounter = 0;
}

// The huge starting minimum lets the first frame with any power replace it.
void InitLevel(AecPowerLevel* level) {
  level->block_sum = 0;
  level->block_count = 0;
  level->frame_level = 0;
  level->frame_sum = 0;
  level->frame_count = 0;
  level->minimum_level = kMetricsMinimumLevel;
  level->average_level = 0;
}

// value feeds instant, extremes, sums and the high mean; smoothed_value the smoothing step.
// A power difference at or below zero has no logarithm: such a block measures nothing, and
// taking it would leave the average not a number for good.
void UpdateStats(AecStats* stats, float value, float smoothed_value, float instant) {
  // All three are tested before anything is written, so one bad ratio drops the whole measurement
  // and the sums stay in step with the counter.
  if (!std::isfinite(value) || !std::isfinite(smoothed_value) || !std::isfinite(instant)) return;
  stats->instant = instant;
  if (value > stats->max) stats->max = value;
  if (value < stats->min) stats->min = value;
  stats->sum += value;
  stats->counter++;
  // The initial level marks an average without a value, so the first measurement is taken whole
  // and later ones are smoothed: 20 dB, then 10 dB, gives 0.9 * 20 + 0.1 * 10 = 19 dB.
  if (stats->average == kMetricsInitialLevel) {
    stats->average = stats->sum / stats->counter;
  } else {
    stats->average = 0.9f * stats->average + 0.1f * smoothed_value;
  }
  // Compared with the average just updated. The very first value equals its own average, so it
  // never enters the high mean.
  if (value > stats->average) {
    stats->hisum += value;
    stats->hicounter++;
    stats->himean = stats->hisum / stats->hicounter;
  }
}

void ResetTrackerSteps(AecActivityTracker* t) {
  t->rise = 0;
  t->fall = 0;
  t->steps = 0;
}

}  // namespace

extern "C" {

void TavroRtcAec_InitTracker(AecActivityTracker* tracker, float threshold, float on_level,
                             float reset_margin) {
  memset(tracker, 0, sizeof(*tracker));
  tracker->first_use = 1;
  tracker->threshold = threshold;
  tracker->on_level = on_level;
  tracker->reset_margin = reset_margin;
}

// Inactive, it gathers rises until they are large enough; small dips are tolerated until their sum
// passes reset_margin, which discards the progress. Active, the roles of rise and fall swap. This
// gives the hysteresis.
void TavroRtcAec_UpdateActivityTracker(AecActivityTracker* t, float x) {
  t->last_input = x;
  if (t->first_use) {
    t->previous = x;
    t->maximum = x;
    // Starting the minimum at 50 keeps the spread small or negative until quieter levels arrive,
    // which holds off activation.
    t->minimum = 50;
    ResetTrackerSteps(t);
    t->first_use = 0;
    return;
  }
  // Levels above 55 dB or below 18 dB are outliers for the range.
  if (x > t->maximum && x < 55) {
    t->maximum = x;
  } else if (x < t->minimum && x > 18) {
    t->minimum = x;
  }
  const float mid = (t->maximum + t->minimum) / 2;
  const float spread = t->maximum - t->minimum;
  if (!t->active) {
    if (x > t->previous) {
      t->steps++;
      t->rise += x - t->previous;
      // Say the threshold is 8 and the range 20 to 40, so mid is 30. A climb from 24 to 32 sums to
      // 8 and switches on; half that rise is enough once the level is above mid and has reached
      // on_level.
      if (((t->rise >= t->threshold && x >= mid) ||
           (t->rise >= t->threshold / 2 && x >= t->on_level && x > mid)) &&
          spread > t->threshold) {
        t->active = 1;
        ResetTrackerSteps(t);
      }
    } else {
      t->fall += t->previous - x;
      if (t->fall > t->reset_margin) ResetTrackerSteps(t);
    }
  } else {
    if (x >= t->previous) {
      t->rise += x - t->previous;
      if (t->rise > t->reset_margin) ResetTrackerSteps(t);
    } else {
      t->steps++;
      t->fall += t->previous - x;
      // Tested only on a falling step. Coming within reset_margin of the minimum ends activity at
      // once, however little has been gathered in fall.
      if ((t->fall >= t->threshold && x < mid) ||
          (t->fall >= t->threshold / 2 && x < (t->maximum + t->minimum) / 4) ||
          x < t->minimum + t->reset_margin) {
        t->active = 0;
        ResetTrackerSteps(t);
      }
    }
  }
  t->previous = x;
}

void TavroRtcAec_UpdateLowBandTracker(AecActivityTracker* t, float x, int block_counter) {
  t->last_input = x;
  // A negative level restarts the range like a first call, but active, rise and fall keep their
  // values.
  if (t->first_use || x < 0) {
    t->previous = x;
    t->maximum = x;
    t->minimum = 50;
    t->steps = 0;
    t->first_use = 0;
    return;
  }
  // The minimum waits for start-up to pass and ignores near silence.
  if (x > t->maximum) {
    t->maximum = x;
  } else if (x < t->minimum && block_counter > 200 && x > 20) {
    t->minimum = x;
  }
  const float mid = (t->maximum + t->minimum) / 2;
  if (!t->active) {
    if (x > t->previous) {
      t->rise += x - t->previous;
      if (t->rise >= 10 && x >= 30 && t->maximum - t->minimum > 10) {
        t->active = 1;
        t->rise = 0;
      }
    } else {
      t->fall += t->previous - x;
      if (t->fall > 3) {
        t->rise = 0;
        t->fall = 0;
      }
    }
  } else {
    const float step = x - t->previous;
    // A steady level below the middle ends activity too.
    if (step > -3 && step < 3 && static_cast<int>(step) >= -2 && static_cast<int>(step) <= 2 &&
        x < mid) {
      t->steps++;
    } else {
      t->steps = 0;
    }
    if (x < t->previous) {
      t->fall += t->previous - x;
      // Steady calls must be consecutive, and more than 50 are needed. Even then the switch-off
      // waits for a call whose level is below the previous one.
      if ((t->fall >= 10 || t->steps > 50) && x < mid) {
        t->active = 0;
        t->fall = 0;
      }
    } else {
      t->rise += x - t->previous;
      if (t->rise > 3) ResetTrackerSteps(t);
    }
  }
  t->previous = x;
}

void TavroRtcAec_UpdatePowerLevel(AecPowerLevel* level, float z[2][AEC_PART_LEN1]) {
  // In the 128-point spectrum of a real signal, bins 1 to 63 each stand for a conjugate pair while
  // bins 0 and 64 occur once, hence their half weight. The imaginary parts of those two are not
  // read.
  float energy = (z[0][0] * z[0][0] + z[0][AEC_PART_LEN] * z[0][AEC_PART_LEN]) / 2;
  for (int k = 1; k < AEC_PART_LEN; ++k) energy += z[0][k] * z[0][k] + z[1][k] * z[1][k];
  level->block_sum += energy / AEC_PART_LEN2;
  level->block_count++;
  if (level->block_count > kMetricsBlocksPerFrame) {
    level->frame_level = level->block_sum / kMetricsFrameScale;
    level->block_sum = 0;
    level->block_count = 0;
    // A frame of pure silence leaves the minimum alone; otherwise it would drop to zero and, being
    // raised by multiplication, never recover.
    if (level->frame_level > 0) {
      if (level->frame_level < level->minimum_level) {
        level->minimum_level = level->frame_level;
      } else {
        // Let the minimum rise slowly, so that it follows a rising noise floor.
        level->minimum_level *= 1.001f;
      }
    }
    level->frame_sum += level->frame_level;
    level->frame_count++;
    if (level->frame_count > kMetricsFramesPerAverage) {
      level->average_level = level->frame_sum / kMetricsFramesPerAverage;
      level->frame_sum = 0;
      level->frame_count = 0;
    }
  }
}

void TavroRtcAec_InitMetrics(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  self->echo_state_counter = 0;
  InitLevel(&self->far_level);
  InitLevel(&self->near_level);
  InitLevel(&self->linout_level);
  InitLevel(&self->nlpout_level);
  InitStats(&self->erl);
  InitStats(&self->erle);
  InitStats(&self->a_nlp);
}

void TavroRtcAec_UpdateEchoMetrics(AecCore* aec, float nlp_out[2][AEC_PART_LEN1]) {
  // The far, near and linear-output levels were taken earlier in the block.
  TavroRtcAec_UpdatePowerLevel(&aec->nlpout_level, nlp_out);
  if (aec->echo_state) aec->echo_state_counter++;
  // Only the statistics restart here, not the power levels. previous_mode is not written in this
  // function, so the restart repeats on each call until the two modes match.
  if (aec->mode != aec->previous_mode) {
    InitStats(&aec->erl);
    InitStats(&aec->erle);
    InitStats(&aec->a_nlp);
  }
  if (aec->far_level.frame_count != 0) return;
  // The frame count stays 0 for the four blocks after an average is renewed; the block count of 0
  // picks out the renewing block, so each average is measured once.
  if (aec->echo_state_counter > kMetricsEchoStateBlocks && aec->far_level.block_count == 0 &&
      aec->far_tracker.active && !aec->speech_hold) {
    const float echo =
        aec->near_level.average_level - kMetricsNoiseFactor * aec->near_level.minimum_level;

    // The small constant keeps a zero ratio finite, at -100 dB. A far average of 100 against an
    // echo of 10 gives 10 dB.
    const float erl = 10 * log10f(aec->far_level.average_level / echo + 1e-10f);
    UpdateStats(&aec->erl, erl, erl, erl);

    const float a = 10 * log10f(aec->near_level.average_level /
                                    (2 * aec->linout_level.average_level) +
                                1e-10f);
    const float a2 = 10 * log10f(echo / (2 * (aec->linout_level.average_level -
                                              kMetricsNoiseFactor *
                                                  aec->linout_level.minimum_level)) +
                                 1e-10f);
    // The plain ratio feeds the sums and extremes, while the one with the minimum taken off drives
    // the instant value and the smoothing.
    UpdateStats(&aec->a_nlp, a, a2, a2);

    const float erle = 10 * log10f(echo / (2 * (aec->nlpout_level.average_level -
                                                 kMetricsNoiseFactor *
                                                     aec->nlpout_level.minimum_level)) +
                                   1e-10f);
    UpdateStats(&aec->erle, erle, erle, erle);
  }
  // Cleared whether or not a measurement was made, so echo blocks from one averaging period don't
  // count towards the next.
  aec->echo_state_counter = 0;
}

}  // extern "C"
