/*
 * Feature extraction of the voice activity detector: six band log energies of an 8 kHz frame.
 */
#ifndef COMMON_AUDIO_VAD_VAD_FILTERBANK_H_
#define COMMON_AUDIO_VAD_VAD_FILTERBANK_H_

#include <stdint.h>

#include "common_audio/vad/vad_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Splits data_in (data_length <= 240 samples at 8 kHz, a fatal check) into the bands 0-250,
 * 250-500, 500-1000, 1000-2000, 2000-3000 and 3000-4000 Hz and writes their log energies (Q4,
 * 10 log10, plus a per-band offset) to features[0 .. 5]. Returns the total-energy indicator,
 * which exceeds TAVRO_VAD_MIN_ENERGY when the frame has energy enough to update the models. */
int16_t TavroRtcVad_CalculateFeatures(VadCore* self, const int16_t* data_in, int data_length,
                                      int16_t* features);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_VAD_VAD_FILTERBANK_H_ */
