/*
 * Digital stage of the gain control: an energy-based activity measure (AgcVad) and the
 * compressor/limiter that turns each 10 ms capture frame towards the target level (DigitalAgc).
 *
 * The gain-control component embeds one DigitalAgc per instance and owns it; the caller makes
 * sure that one thread at a time works on it. Nothing here allocates or locks. Usable from C and
 * C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_H_
#define MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mode of the gain-control component in which only this stage works (fixed digital gain). */
#define TAVRO_AGC_MODE_FIXED_DIGITAL 3

typedef struct {
  int32_t downState[8];      /* 2:1 all-pass down-sampler */
  int16_t hpState;           /* high-pass filter */
  int16_t counter;           /* frames seen, saturating at 250 */
  int16_t logRatio;          /* activity, Q10, -2048..2048 */
  int16_t meanLongTerm;      /* Q10 */
  int32_t varianceLongTerm;  /* Q8 */
  int16_t stdLongTerm;       /* Q10 */
  int16_t meanShortTerm;     /* Q10 */
  int32_t varianceShortTerm; /* Q8 */
  int16_t stdShortTerm;      /* Q10 */
} AgcVad;

typedef struct {
  int32_t slowEnvelope; /* sample^2 units */
  int32_t fastEnvelope;
  int32_t gain;          /* Q16, at the end of the previous frame */
  int32_t gainTable[32]; /* Q16, indexed by the leading zeros of the level */
  int16_t gateSmoothed;
  int16_t agcMode;
  AgcVad nearVad;
  AgcVad farVad;
  int32_t frameCount; /* capture frames since initialisation, saturating */
} DigitalAgc;

/* Activity measure. */
void TavroRtcAgc_InitVad(AgcVad* state);
/* One 10 ms frame: 160 samples at 16 kHz, any other count is taken as 80 at 8 kHz. Returns the
 * new logRatio. */
int16_t TavroRtcAgc_ProcessVad(AgcVad* state, const int16_t* in, int16_t samples);

/* Resets the stage for the mode (3: fixed digital); the gain table is kept. Returns 0. */
int32_t TavroRtcAgc_InitDigital(DigitalAgc* state, int16_t agc_mode);
/* Feeds one render frame to the far-end activity measure. Returns 0. */
int32_t TavroRtcAgc_AddFarendToDigital(DigitalAgc* state, const int16_t* in_far, int16_t samples);
/* The 32-entry compressor table (Q16) for a compression gain, a target level (dBFS below full
 * scale, 0..31), the limiter flag and the analog target. -1 with the table untouched when the
 * compression gain is outside what the table can describe (diffGain outside 0..127). */
int32_t TavroRtcAgc_CalculateGainTable(int32_t* gain_table, int16_t dig_comp_gain_db,
                                       int16_t target_level_dbfs, uint8_t limiter_enable,
                                       int16_t analog_target);
/* One 10 ms capture frame of the lowest band (80 samples at 8 kHz, 160 otherwise), with the
 * upper band at 32 and 48 kHz copied through unchanged. in/out and in_h/out_h may be the same
 * buffers. -1 with nothing changed for a rate other than 8000, 16000, 32000 or 48000. */
int32_t TavroRtcAgc_ProcessDigital(DigitalAgc* state, const int16_t* in_near,
                                   const int16_t* in_near_h, int16_t* out, int16_t* out_h,
                                   uint32_t sample_rate, int16_t low_level_signal);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AGC_LEGACY_DIGITAL_AGC_H_ */
