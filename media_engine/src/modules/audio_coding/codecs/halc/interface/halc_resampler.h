/* The HALC core's resampler family: conversion between the rate the caller works at (the API
 * rate) and the core's internal rate, and the stand-alone decimators of the pitch analysis.
 * Fixed point: int16 samples in and out, int32 filter states, results rounded and saturated.
 *
 * The state is a plain record embedded in its owner's state; nothing here allocates. Paths, by
 * the rates the core sees after the optional pre-decimation (inputs above 48 kHz) and before
 * the optional post-interpolation (outputs above 48 kHz):
 *   out = 2 in            high-quality all-pass 2x interpolator
 *   out > in, other       2x interpolator (low quality above 24 kHz input), then a 144-phase
 *                         6-tap fractional FIR
 *   out = in              copy
 *   3/4, 2/3, 1/2, 3/8, 1/3 of in    AR2 then a 1-, 2- or 3-phase 16-tap down FIR
 *   1/4, 1/6 of in        2x all-pass decimation, then the 1/2 or 1/3 down FIR
 *   44.1 kHz to 8/12/16/24/32 kHz    ARMA4 low-pass, then the fractional FIR
 *   any other down ratio  as the other up ratios
 * The filters' design goals and measured responses are written above their tables in
 * source/halc_tables.c (tools/halc_tablegen). */
#ifndef HALC_RESAMPLER_H_
#define HALC_RESAMPLER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALC_RESAMPLER_MAX_BATCH 480 /* samples of the core's work buffers: 10 ms at 48 kHz */
#define HALC_RESAMPLER_INITIALISED 123456789

struct HALC_resampler_state;
typedef void (*HALC_resampler_core_fn)(struct HALC_resampler_state* s, int16_t* out,
                                       const int16_t* in, int32_t in_len);
typedef void (*HALC_resampler_stage_fn)(int32_t* state, int16_t* out, const int16_t* in,
                                        int32_t in_len);

typedef struct HALC_resampler_state {
  int32_t sIIR[6];    /* AR2 / ARMA4 pre-filter of the fractional and down paths, or the
                         high-quality 2x interpolator */
  int32_t sFIR[16];   /* history of the down FIR (AR2 output, Q8) or of the fractional FIR */
  int32_t sDown2[2];  /* 2x decimator of the 1/4 and 1/6 paths */
  HALC_resampler_core_fn resampler_function;
  HALC_resampler_stage_fn up2_function; /* inside the IIR+FIR path */
  int32_t batch_size;    /* core input samples per inner batch */
  int32_t inv_ratio_Q16; /* input step per output sample */
  int32_t fir_fracs;     /* phases of the down FIR: 1, 2 or 3 */
  int32_t input2x;       /* the core first doubles (up paths) or halves (1/4, 1/6) its input */
  const int16_t* coefs;  /* coefficient table of the chosen path */
  int32_t sDownPre[2];
  int32_t sUpPost[2];
  HALC_resampler_stage_fn down_pre_function; /* none, 2x or 4x decimator */
  HALC_resampler_stage_fn up_post_function;  /* none, 2x or 4x interpolator */
  int32_t batch_size_prepost; /* 10 ms of input at the caller's input rate */
  int32_t ratio_Q16;          /* output/input for the pre/post loop */
  int32_t n_pre_down_samplers;
  int32_t n_post_up_samplers;
  int32_t magic_number; /* HALC_RESAMPLER_INITIALISED once init has succeeded */
} HALC_resampler_state;

/* 0, or -1 when either rate lies outside 8000..192000; the state is zeroed first in every case. */
int HALC_resampler_init(HALC_resampler_state* s, int32_t fs_in_hz, int32_t fs_out_hz);
/* Zeroes every filter state and keeps the configuration; 0. */
int HALC_resampler_clear(HALC_resampler_state* s);
/* Writes in_len x out rate / in rate samples for whole 10 ms blocks (the output must hold that
 * many, rounded up). 0, or -1 for a state without the initialised marker. */
int HALC_resampler(HALC_resampler_state* s, int16_t* out, const int16_t* in, int32_t in_len);

/* Stand-alone decimators and interpolators. */
void HALC_resampler_down2(int32_t* state2, int16_t* out, const int16_t* in, int32_t in_len);
void HALC_resampler_down3(int32_t* state8, int16_t* out, const int16_t* in, int32_t in_len);
void HALC_resampler_down2_3(int32_t* state6, int16_t* out, const int16_t* in, int32_t in_len);
void HALC_resampler_up2(int32_t* state2, int16_t* out, const int16_t* in, int32_t len);
void HALC_resampler_private_up2_HQ(int32_t* state6, int16_t* out, const int16_t* in, int32_t len);
void HALC_resampler_private_up4(int32_t* state2, int16_t* out, const int16_t* in, int32_t len);
void HALC_resampler_private_down4(int32_t* state2, int16_t* out, const int16_t* in, int32_t in_len);
/* Fourth-order ARMA low-pass (two sections) with a coefficient table of the ARMA4 paths. */
void HALC_resampler_private_ARMA4(int32_t* state4, int16_t* out, const int16_t* in,
                                  const int16_t* coefs, int32_t len);
/* Second-order all-pole section; output in Q8. */
void HALC_resampler_private_AR2(int32_t* state2, int32_t* out_Q8, const int16_t* in,
                                const int16_t* coefs, int32_t len);

/* Core functions, one per path. */
void HALC_resampler_private_copy(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                 int32_t in_len);
void HALC_resampler_private_up2_HQ_wrapper(HALC_resampler_state* s, int16_t* out,
                                           const int16_t* in, int32_t in_len);
void HALC_resampler_private_IIR_FIR(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                    int32_t in_len);
void HALC_resampler_private_down_FIR(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                     int32_t in_len);

#ifdef __cplusplus
}
#endif

#endif /* HALC_RESAMPLER_H_ */
