/*
 * Half-band split of 30 ms blocks of 16 kHz audio (480 samples) into a lower and an upper band
 * of 240 samples at 8 kHz: a polyphase pair of first-order all-pass cascades in single
 * precision. Two pairs come out: a phase-equalised pair (each channel filtered backwards with a
 * composite all-pass, then forwards; 24 samples late) and a look-ahead pair without phase
 * equalisation. The join is the inverse of the split.
 *
 * Caller-owned state, single-threaded, allocation-free. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_VAD_HALF_BAND_SPLIT_H_
#define MODULES_AUDIO_PROCESSING_VAD_HALF_BAND_SPLIT_H_

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_HALF_BAND_IN 480
#define TAVRO_HALF_BAND_OUT 240
#define TAVRO_HALF_BAND_DELAY 24

typedef struct {
  float channel_state[2][2];   /* phase-equalised path: channel 1 (factors B), channel 2 (A) */
  float lookahead_state[2][2]; /* look-ahead path, same factors */
  float lookahead[2][TAVRO_HALF_BAND_DELAY]; /* last 24 inputs of each channel, newest first */
  float highpass[2];
} HalfBandSplitState;

typedef struct {
  float channel_state[2][2]; /* difference (B) and sum (A) channels */
  float biquad[2][2];
} HalfBandJoinState;

void TavroRtcPitch_InitSplitState(HalfBandSplitState* state);
void TavroRtcPitch_InitJoinState(HalfBandJoinState* state);

/* In place on data[0 .. length - 1]: each section j over the whole vector,
 * y = factors[j] x + states[j]; states[j] = x - factors[j] y. */
void TavroRtcPitch_AllpassCascade(float* data, const float* factors, int length, int sections,
                                  float* states);

void TavroRtcPitch_HalfBandSplit(const float* in, float* low, float* high, double* low_la,
                                 double* high_la, HalfBandSplitState* state);

/* 240 + 240 samples back to 480. */
void TavroRtcPitch_HalfBandJoin(const float* low, const float* high, float* out,
                                HalfBandJoinState* state);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_VAD_HALF_BAND_SPLIT_H_ */
