/*
 * The echo canceller instance and the routines its parts share. Only the core's own sources
 * and its tests include this.
 */
#ifndef MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_INTERNAL_H_
#define MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_INTERNAL_H_

#include <stdint.h>

#include "common_audio/ring_buffer.h"
#include "modules/audio_processing/aec/aec_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kAecMaxPartitions = 32,          /* storage; the filter uses kAecPartitions */
  kAecPartitions = 12,             /* 768 taps */
  kAecFarBufferElements = 250,     /* far spectra buffered */
  kAecFrameBufferSamples = AEC_FRAME_LEN + AEC_PART_LEN,
  kAecHistorySize = 140,           /* delay estimator history, blocks */
  kAecLookahead = 15,              /* delay estimator look-ahead, blocks */
  kAecAllowedOffset = 6,
  kAecWindowedHistory = 32,        /* windowed far spectra kept for the suppressor */
  kAecBlockCounterLimit = 1200000,
  kAecSpeechHoldBlocks = 1249
};

/* Level-driven activity flag with hysteresis. The low-band tracker uses steps as its steady
 * count and sets its own rules. */
typedef struct {
  int first_use;
  int active;
  int steps;
  float rise;
  float fall;
  float threshold;    /* T */
  float on_level;     /* A */
  float reset_margin; /* R */
  float previous;
  float last_input;
  float maximum;
  float minimum;
} AecActivityTracker;

/* Block power of one signal, gathered into frames of 5 blocks and averages of 50 frames. */
typedef struct {
  float block_sum;
  int block_count;
  float frame_level;
  float frame_sum;
  int frame_count;
  float minimum_level;
  float average_level;
} AecPowerLevel;

struct AecCore {
  /* Buffers and positions. */
  RingBuffer* near_frame_buf;
  RingBuffer* out_frame_buf;
  RingBuffer* near_frame_buf_h;
  RingBuffer* out_frame_buf_h;
  RingBuffer* far_buf;          /* 2 x 65 floats per element: real parts, then imaginary */
  RingBuffer* far_buf_windowed;
  int system_delay;             /* samples of far end buffered ahead of the near end */
  int known_delay;
  int erl_average_int;          /* integer part of the ERL average, per frame */

  /* Time-domain history: previous block, then current block. */
  float nh[AEC_PART_LEN2];
  float eh[AEC_PART_LEN2];
  float hh[AEC_PART_LEN2];

  /* Power spectra. */
  float px[AEC_PART_LEN1];
  float pn[AEC_PART_LEN1];
  float noise_floor[AEC_PART_LEN1];
  float noise_startup[AEC_PART_LEN1];
  const float* noise_estimate; /* noise_startup during start-up, then noise_floor */

  /* Filter. */
  float xh[2][kAecMaxPartitions * AEC_PART_LEN1];
  float w[2][kAecMaxPartitions * AEC_PART_LEN1];
  int xh_position;
  int num_partitions;
  float mu;
  float err_threshold;

  /* Counters. */
  int block_counter;
  int noise_counter;
  int delay_search_counter;
  int far_delay_index;  /* strongest partition */
  int reset_reason;     /* 0 none, 1 not a number, 2 error far above near */
  int far_read_status;

  /* Delay estimation. */
  void* delay_estimator_farend;
  void* delay_estimator;
  int delay_logging_enabled;
  int delay_histogram[kAecHistorySize];
  int num_delay_values;
  int delay_estimate;
  int delay_median;
  int delay_spread;
  float fraction_poor_delays;
  int delay_metrics_delivered;
  int delay_valid;

  /* External controls. */
  int sample_freq;
  int mult;
  int nlp_mode;
  int auto_nlp;
  int metrics_mode;
  int profile;
  int mode;
  int previous_mode;
  int bypass;

  /* Suppressor (second half of the block). */
  float snn[AEC_PART_LEN1];
  float see[AEC_PART_LEN1];
  float sxx[AEC_PART_LEN1];
  float sne[2][AEC_PART_LEN1];
  float snx[2][AEC_PART_LEN1];
  float xw_history[kAecWindowedHistory][2][AEC_PART_LEN1];
  float g_min;
  float g_local;
  float bx_min;
  int new_min;
  int min_counter;
  float overdrive;
  float overdrive_smooth;
  int16_t near_only_state;
  int16_t echo_state;
  int16_t divergence_state;
  float overlap[AEC_PART_LEN];
  uint32_t seed;
  float far_band_power;       /* Fb */
  float low_near_band_power;  /* Nb */
  float suppressed_band_power; /* Qb */
  float output_band_power;    /* Ob */
  float lx;
  float llow;
  float lq;
  float lo;
  int16_t llow_min;
  int16_t llow_max;
  int16_t llow_range;
  AecActivityTracker far_tracker;
  AecActivityTracker out_tracker;
  AecActivityTracker low_tracker;
  int far_talk_hold;     /* H */
  int speech_hold;
  int speech_count;
  int speech_countdown;
  float gain_average;
  float gain_low;
  float gain_sum;

  /* Metrics. */
  AecPowerLevel far_level;
  AecPowerLevel near_level;
  AecPowerLevel linout_level;
  AecPowerLevel nlpout_level;
  AecStats erl;
  AecStats erle;
  AecStats a_nlp;
  int echo_state_counter;
};

/* Process-wide routines, set once by the first TavroRtcAec_InitCore. */
typedef void (*TavroRtcAec_EstimateEcho_t)(AecCore* aec, float y[2][AEC_PART_LEN1]);
typedef void (*TavroRtcAec_NormaliseError_t)(AecCore* aec, float e[2][AEC_PART_LEN1]);
typedef void (*TavroRtcAec_AdaptFilter_t)(AecCore* aec, float e[2][AEC_PART_LEN1]);
typedef void (*TavroRtcAec_ShapeAndSuppress_t)(AecCore* aec, float h[AEC_PART_LEN1],
                                               float e[2][AEC_PART_LEN1], float gref);
extern TavroRtcAec_EstimateEcho_t TavroRtcAec_EstimateEcho;
extern TavroRtcAec_NormaliseError_t TavroRtcAec_NormaliseError;
extern TavroRtcAec_AdaptFilter_t TavroRtcAec_AdaptFilter;
extern TavroRtcAec_ShapeAndSuppress_t TavroRtcAec_ShapeAndSuppress;

/* Activity trackers and metrics (aec_metrics.cpp). */
void TavroRtcAec_InitTracker(AecActivityTracker* tracker, float threshold, float on_level,
                             float reset_margin);
void TavroRtcAec_UpdateActivityTracker(AecActivityTracker* tracker, float level);
void TavroRtcAec_UpdateLowBandTracker(AecActivityTracker* tracker, float level,
                                      int block_counter);
void TavroRtcAec_UpdatePowerLevel(AecPowerLevel* level, float spectrum[2][AEC_PART_LEN1]);
/* Once per block with the metrics on: takes the suppressor-output spectrum (after comfort
 * noise) into its power level, then updates ERL, ERLE and A_NLP. */
void TavroRtcAec_UpdateEchoMetrics(AecCore* aec, float nlp_out[2][AEC_PART_LEN1]);
void TavroRtcAec_InitMetrics(AecCore* self);

/* The suppressor's half of a block and its state reset (aec_suppress.cpp). */
void TavroRtcAec_InitSuppressor(AecCore* aec);
void TavroRtcAec_SuppressBlock(AecCore* aec, int16_t* output, int16_t* output_h);
/* One 64-sample block of the near-end frame buffer: the linear stage (spectra, noise floor,
 * delay estimation, the adaptive filter), then TavroRtcAec_SuppressBlock. speech_prob above
 * 0.5 counts as near-end speech. */
void TavroRtcAec_ProcessBlockCore(AecCore* aec, float speech_prob, int16_t* output,
                                  int16_t* output_h);
/* The square-root Hann window sin(pi i / 128), i = 0 .. 64, filled by the first InitCore. */
extern float TavroRtcAec_sqrt_hann[AEC_PART_LEN1];
void TavroRtcAec_InstallSuppressRoutines(void);

/* Float to int16: truncation toward zero, clamped; NaN gives 0. */
int16_t TavroRtcAec_SaturateToInt16(float value);
/* One far spectrum from buffer; an empty buffer is first rewound by 2 elements. Sets the
 * far-read status. */
void TavroRtcAec_ReadFarSpectrum(AecCore* aec, RingBuffer* buffer, float x[2][AEC_PART_LEN1]);
/* 128 packed values to 65 complex bins (real, then the packed odd values). */
void TavroRtcAec_UnpackSpectrum(const float packed[AEC_PART_LEN2], float bins[2][AEC_PART_LEN1]);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_INTERNAL_H_ */
