/* HVXC decoder interface (MPEG-4 harmonic vector excitation coding, 8 kHz, 160-sample frames,
 * 2000 or 4000 bit/s). The MPEG-4 audio reference kit is not part of this tree yet: this layer
 * is a stand-in whose create and init succeed and whose decode returns -1, so that NetEq can
 * register the kinds and conceals their packets (one log line per decoder). */
#ifndef MODULES_AUDIO_CODING_CODECS_HVXC_INTERFACE_HVXC_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_HVXC_INTERFACE_HVXC_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcHvxcDecInst HVXCDecInst;

/* 0, or -1 (out set to null) when out of memory. */
int16_t TavroRtcHvxc_CreateDecoder(HVXCDecInst** out);
/* 4000 configures 4000 bit/s, any other value 2000; -1 for a null record, else 0. */
int16_t TavroRtcHvxc_DecoderInit(HVXCDecInst* inst, int bitrate);
/* -1: no decoder kit. */
int16_t TavroRtcHvxc_Decode(HVXCDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type);
int16_t TavroRtcHvxc_FreeDecoder(HVXCDecInst* inst);

/* Encoder half: without the kit creation fails (-1, *out set to null), so the send codec
 * cannot be registered. The other encoder functions refuse a null instance with -1. */
typedef struct TavroRtcHvxcEncInst HVXCEncInst;
int16_t TavroRtcHvxc_CreateEncoder(HVXCEncInst** out);
/* 4000 configures 4000 bit/s, any other value 2000. */
int16_t TavroRtcHvxc_EncoderInit(HVXCEncInst* inst, int bitrate);
/* Bytes of one 20 ms frame, at most max_bytes. */
int16_t TavroRtcHvxc_Encode(HVXCEncInst* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out);
int16_t TavroRtcHvxc_FreeEncoder(HVXCEncInst* inst);

#ifdef __cplusplus
}
#endif

#endif
