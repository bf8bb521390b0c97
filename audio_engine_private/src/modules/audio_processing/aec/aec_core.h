/*
 * Floating-point acoustic echo canceller core: a partitioned-block frequency-domain NLMS filter
 * on 64-sample blocks with far-end spectrum buffering and delay compensation, followed by a
 * coherence-based suppressor with overdrive, comfort noise and overlap-add synthesis. The
 * echo-cancellation component feeds it 128-sample far-end windows every 64 samples and 10 ms
 * near-end frames of 80 samples per band (a low and a high band at 32 kHz).
 *
 * Threads: an instance belongs to one thread at a time, which creates, uses and frees it. The
 * filter and suppressor routines are reached through process-wide function pointers that the
 * first TavroRtcAec_InitCore in the process sets under a once-guard (with the FFT tables of
 * aec_rdft_init); they are never written again, so instances on different threads may run at
 * once. Caller mistakes (null instances, out-of-range arguments where stated) stop the process.
 * Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_H_
#define MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AEC_FRAME_LEN 80
#define AEC_PART_LEN 64
#define AEC_PART_LEN1 (AEC_PART_LEN + 1)
#define AEC_PART_LEN2 (AEC_PART_LEN * 2)

/* One echo statistic (ERL, ERLE or A_NLP), in dB. */
typedef struct {
  float instant;
  float average;
  float min;
  float max;
  float sum;
  float hisum;
  float himean;
  int counter;
  int hicounter;
} AecStats;

typedef struct AecCore AecCore;

/* 0, or -1 when an allocation fails (nothing stays allocated). */
int TavroRtcAec_CreateCore(AecCore** aec);
/* 0; -1 for null. */
int TavroRtcAec_FreeCore(AecCore* aec);
/* sample_freq 8000, 16000 or 32000. 0, or -1 when a buffer or the delay estimator cannot be
 * initialised. Also restarts a running instance. */
int TavroRtcAec_InitCore(AecCore* aec, int sample_freq);
/* One 128-sample far-end window; the next starts 64 samples later. */
void TavroRtcAec_BufferFarendBlockCore(AecCore* aec, const float* farend);
/* Moves both far read positions by elements (64-sample blocks) and lowers the system delay
 * accordingly; returns the elements moved. */
int TavroRtcAec_MoveFarReadPtrCore(AecCore* aec, int elements);
/* One 10 ms frame: 80 near-end samples (and 80 high-band samples at 32 kHz, else ignored),
 * the known delay in samples, 80 output samples (and 80 high-band ones at 32 kHz). speech_prob
 * above 0.5 counts as near-end speech. unused is not read. */
void TavroRtcAec_ProcessFrameCore(AecCore* aec, const int16_t* nearend, const int16_t* nearend_h,
                                  int known_delay, int16_t* out, int16_t* out_h,
                                  float speech_prob, int unused);

/* Queries and settings; self must not be null. */
int TavroRtcAec_echo_state(AecCore* self);
int TavroRtcAec_far_signal_state(AecCore* self);
int TavroRtcAec_near_signal_state(AecCore* self);
void TavroRtcAec_GetEchoStats(AecCore* self, AecStats* erl, AecStats* erle, AecStats* a_nlp);
/* nlp_mode -1 (level 0 with the automatic switch off) .. 2. */
void TavroRtcAec_SetConfigCore(AecCore* self, int nlp_mode, int metrics_mode,
                               int delay_logging);
int TavroRtcAec_system_delay(AecCore* self);
void TavroRtcAec_SetSystemDelay(AecCore* self, int delay);
int TavroRtcAec_GetValidDelayNum(AecCore* self);
int TavroRtcAec_GetFarReadStatus(AecCore* self);
/* Median and spread in ms, fraction of delays outside the filter. 0; -1 with logging off. */
int TavroRtcAec_GetDelayMetricsCore(AecCore* self, int* median, int* spread,
                                    float* fraction_poor_delays);
/* Delay in ms, quality in Q14 and the delay-valid flag. 0. */
int TavroRtcAec_GetDelayEstimateCore(AecCore* self, int* delay, int* quality, int* delay_valid);
/* Profile code, mode 0 .. 3 and bypass flag, as the owning component defines them. 0. */
int TavroRtcAec_SetProfileCore(AecCore* self, int profile, int mode, int bypass);
/* Running sum of the final suppression gains; the second value is always 0. -1 for null. */
int TavroRtcAec_GetSuppressionSumCore(AecCore* self, float* sum, float* second);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AEC_AEC_CORE_H_ */
