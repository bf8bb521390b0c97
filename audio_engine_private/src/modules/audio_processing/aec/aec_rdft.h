/*
 * 128-point real FFT, in place on single-precision floats, with process-wide tables.
 *
 * Packed spectrum (the forward result and the inverse's input):
 *   a[0]       X[0], the DC value;
 *   a[1]       X[64], the value at half the sampling rate;
 *   a[2k]      sum of x[n] cos(2 pi n k / 128)   = Re X[k], 1 <= k <= 63;
 *   a[2k + 1]  sum of x[n] sin(2 pi n k / 128)   = -Im X[k].
 * The forward transform is not scaled; the inverse of a forward transform returns 64 times the
 * signal (callers scale by 2 / 128 where they need it back).
 *
 * aec_rdft_init() must have completed before the first transform on any thread; it runs its
 * work once per process and every later call returns at once. The transforms only read the
 * tables and may run concurrently on different buffers. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AEC_AEC_RDFT_H_
#define MODULES_AUDIO_PROCESSING_AEC_AEC_RDFT_H_

#ifdef __cplusplus
extern "C" {
#endif

void aec_rdft_init(void);
void aec_rdft_forward_128(float* a);
void aec_rdft_inverse_128(float* a);

/* The stages behind the transforms, replaceable by a processor-specific variant before
 * aec_rdft_init() returns; this build installs the portable ones. */
typedef void (*aec_rdft_stage_128_t)(float* a);
extern aec_rdft_stage_128_t aec_rdft_cft1st_128;  /* first radix-4 stage */
extern aec_rdft_stage_128_t aec_rdft_cftmdl_128;  /* middle radix-4 stage */
extern aec_rdft_stage_128_t aec_rdft_rftfsub_128; /* forward post-processing */
extern aec_rdft_stage_128_t aec_rdft_rftbsub_128; /* inverse pre-processing */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AEC_AEC_RDFT_H_ */
