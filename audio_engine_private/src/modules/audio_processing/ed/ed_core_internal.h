/*
 * The exception detector's instance; only the core and its tests include this.
 */
#ifndef MODULES_AUDIO_PROCESSING_ED_ED_CORE_INTERNAL_H_
#define MODULES_AUDIO_PROCESSING_ED_ED_CORE_INTERNAL_H_

#include <stdint.h>

#include "common_audio/ring_buffer.h"
#include "modules/audio_processing/ed/ed_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kEdFarBufferElements = 250,
  kEdBlockBufferSamples = ED_FRAME_LEN + ED_PART_LEN,
  kEdHistorySize = 150, /* delay estimator history, blocks */
  kEdLookahead = 30,    /* delay estimator look-ahead, blocks */
  kEdCandidateHistory = 25,
  kEdPeakBins = 32, /* the peak histogram covers bins 32 .. 63 */
  kEdPeakFirstBin = 32,
  kEdExternalFlags = 50
};

struct EdCore {
  RingBuffer* near_buf;
  RingBuffer* near_buf_h;
  RingBuffer* far_buf; /* spectra: real parts of bins 0 .. 64, then imaginary parts */

  int sample_freq;
  int16_t mult;
  int system_delay;
  int known_delay;
  float near_time[ED_PART_LEN2];

  float far_level;
  float near_level;
  float far_level_db;
  float near_level_db;

  void* delay_estimator_farend;
  void* delay_estimator;
  int delay_histogram[kEdHistorySize];
  float delay_sums[kEdHistorySize];
  int num_delay_values;
  int delay_metrics_enabled;

  int mode;
  int value;

  int le_block_count;
  int le_far_count;
  int le_both_count;
  int le_probability;

  int howling_enabled;
  int candidates[kEdCandidateHistory];
  int candidate_index;
  int last_candidate_pos;
  int candidates_confirmed;
  float peak_histogram[kEdPeakBins];
  uint8_t persistence[kEdPeakBins][kEdCandidateHistory];
  int persistence_index;
  int howling_flag;
  int howling_state;
  int event_flag;
  int in_howling_count;
  int no_howling_count;
  int howling_level;
  float gain;
  int suppressed_frames;
  float peak_frequency;

  int external_flags[kEdExternalFlags];
  int external_index;
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_ED_ED_CORE_INTERNAL_H_ */
