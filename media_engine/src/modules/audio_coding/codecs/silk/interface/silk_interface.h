/* SILK decoder interface (8 or 16 kHz, 20 ms packets). The SILK kit is not part of this tree
 * yet: this layer is a stand-in whose create and init succeed and whose decode and concealment
 * return -1, so that NetEq can register the kinds and conceals their packets (one log line per
 * decoder). */
#ifndef MODULES_AUDIO_CODING_CODECS_SILK_INTERFACE_SILK_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_SILK_INTERFACE_SILK_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcSilkDecInst SILKDecInst;

/* 0, or -1 (out set to null) when out of memory or the rate is not 8000 or 16000. */
int16_t TavroRtcSilk_CreateDecoder(SILKDecInst** out, int16_t sample_rate);
int16_t TavroRtcSilk_DecoderInit(SILKDecInst* inst);
/* -1: no decoder kit. */
int16_t TavroRtcSilk_Decode(SILKDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type);
int16_t TavroRtcSilk_DecodePLC(SILKDecInst* inst, int16_t* out, int16_t ignored);
int16_t TavroRtcSilk_FreeDecoder(SILKDecInst* inst);

/* Encoder half: without the kit creation fails (-1, *out set to null), so the send codec
 * cannot be registered. The other encoder functions refuse a null instance with -1. */
typedef struct TavroRtcSilkEncInst SILKEncInst;
int16_t TavroRtcSilk_CreateEncoder(SILKEncInst** out, int32_t sample_rate, int32_t bit_rate);
int16_t TavroRtcSilk_EncoderInit(SILKEncInst* inst);
/* Bytes of one frame (at most max_bytes), *primary_bytes the part before its separable tail. */
int16_t TavroRtcSilk_Encode(SILKEncInst* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, int16_t* primary_bytes, uint8_t* out);
int16_t TavroRtcSilk_FreeEncoder(SILKEncInst* inst);

#ifdef __cplusplus
}
#endif

#endif
