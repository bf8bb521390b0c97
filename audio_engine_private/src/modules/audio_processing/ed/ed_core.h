/*
 * Echo exception detection core: watches the near end (the lower band at 32 kHz) on 64-sample
 * blocks for howling, a narrow persistent spectral peak that it attenuates with a slowly adapting
 * gain, and for large echo, the share of loud far-end blocks in which the near end is loud too.
 * It keeps far-end spectra with an echo canceller's system-delay bookkeeping (they feed the far
 * level) and answers delay queries from a delay estimator pair that is created and initialised
 * but not fed, so those report their initial values.
 *
 * The exception detection component creates and initialises it, buffers far-end audio as
 * 128-sample partitions every 64 samples, hands it near frames of 80 samples (scaled in place
 * while howling) with the known delay and an activity value, and reads the results.
 *
 * Threads: an instance belongs to one thread at a time, which creates, uses and frees it. The
 * FFT tables are set up once per process by TavroRtcEd_InitCore. Caller mistakes (null
 * instances or outputs where stated) stop the process. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_ED_ED_CORE_H_
#define MODULES_AUDIO_PROCESSING_ED_ED_CORE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ED_FRAME_LEN 80
#define ED_PART_LEN 64
#define ED_PART_LEN1 (ED_PART_LEN + 1)
#define ED_PART_LEN2 (ED_PART_LEN * 2)

typedef struct EdCore EdCore;

/* Mode 1, howling detection off, gain 1. 0, or -1 when an allocation fails (nothing stays
 * allocated and *ed is left alone). */
int TavroRtcEd_CreateCore(EdCore** ed);
/* 0; -1 for null. */
int TavroRtcEd_FreeCore(EdCore* ed);
/* sample_freq 8000, 16000 or 32000 (-1 for another rate, nothing changed). Resets everything
 * but the howling enable flag; -1 when a buffer or the delay estimator cannot be initialised. */
int TavroRtcEd_InitCore(EdCore* ed, int sample_freq);
/* One 128-sample far-end partition; a full buffer drops its oldest spectrum first. */
void TavroRtcEd_BufferFarendPartition(EdCore* ed, const float* farend);
/* Moves the far read position by count partitions (negative: back) as far as the buffer allows
 * and lowers the system delay by 64 per partition moved; returns the partitions moved. */
int TavroRtcEd_MoveFarReadPtr(EdCore* ed, int count);
/* One 10 ms frame of 80 samples, scaled in place while howling; near_h (80 upper-band samples
 * at 32 kHz, else ignored) may be null and is zeroed while howling. activity above 0.9 marks
 * near-end speech. */
void TavroRtcEd_ProcessFrame(EdCore* ed, int16_t* near, int16_t* near_h, int known_delay,
                             float activity);

/* Queries and settings; ed (and the outputs) must not be null. */
int TavroRtcEd_system_delay(EdCore* ed);
/* Negative delays are stored as 0. */
void TavroRtcEd_SetSystemDelay(EdCore* ed, int delay);
int TavroRtcEd_GetValidDelayNum(EdCore* ed);
/* -1 while the delay metrics are off (always, in this core). */
int TavroRtcEd_GetDelayMetricsCore(EdCore* ed, int* median, int* std, float* fraction);
/* Delay in ms and quality in Q14 of the delay estimator. 0. */
int TavroRtcEd_GetLastDelayCore(EdCore* ed, int* delay, int* quality);
/* mode 3 enables the large-echo statistic; value is kept and not used. 0. */
int TavroRtcEd_SetModeCore(EdCore* ed, int value, int mode);
/* Percent; 1 before the first 1250-block window ends and after one with at most 250 loud far
 * blocks. */
int TavroRtcEd_LargeEchoProbability(EdCore* ed);
int TavroRtcEd_EnableHowlingDetection(EdCore* ed, int enable);
/* Howling state * 1024 + frames suppressed during near speech since the last call. */
int TavroRtcEd_GetHowlingStatus(EdCore* ed);
/* The event flag, cleared by the call; *frequency receives the last peak frequency in Hz. */
int TavroRtcEd_GetHowlingEvent(EdCore* ed, float* frequency);
int TavroRtcEd_HowlingFlag(EdCore* ed);
/* Records a caller flag in a 50-entry history; 0. */
int TavroRtcEd_PushExternalFlag(EdCore* ed, int value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_ED_ED_CORE_H_ */
