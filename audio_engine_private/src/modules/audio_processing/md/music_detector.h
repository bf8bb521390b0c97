/*
 * Music detector: every 10 ms frame of the near-end signal gets a probability (0 .. 1) that it
 * is music rather than speech, from per-bin phase tonality, 18 band energies, 25 features, a
 * 25-15-2 network and a two-state speech/music tracker over the last 200 frames. Single
 * precision throughout.
 *
 * One instance per channel, used by one thread at a time; the creator frees it. Usable from C
 * and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_H_
#define MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MusicDetector MusicDetector;

/* 0, or -1 for a null handle pointer or no memory (nothing stays allocated). */
int TavroRtcMd_Create(MusicDetector** handle);
/* 0, -1 for null. */
int TavroRtcMd_Free(MusicDetector* detector);
/* rate 16000, 32000 or 48000. The rate already in use keeps the history; another rate clears
 * everything. -1 for null, another rate, or no memory for the transform. */
int TavroRtcMd_Init(MusicDetector* detector, uint32_t rate);
/* length a multiple of rate / 100 (0 included): each 10 ms frame is analysed, then *out gets
 * the bit pattern of the last frame's music probability (a float). -1 for a null or
 * uninitialised detector, a negative length or one that is not such a multiple; *out is then
 * left alone. */
int TavroRtcMd_Process(MusicDetector* detector, const int16_t* samples, int16_t length,
                       uint32_t* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_H_ */
