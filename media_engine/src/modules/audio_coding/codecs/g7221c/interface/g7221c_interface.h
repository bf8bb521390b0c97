/* G.722.1 Annex C decoder interface (14 kHz band, 32 kHz, 640-sample frames at 48000, 32000
 * or 24000 bit/s). The codec kit is not part of this tree yet: this layer is a stand-in whose
 * create and init succeed and whose decode returns -1, so that NetEq can register the kind and
 * conceals its packets (one log line per decoder). */
#ifndef MODULES_AUDIO_CODING_CODECS_G7221C_INTERFACE_G7221C_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_G7221C_INTERFACE_G7221C_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcG7221CDecInst G7221CDecInst;

/* 0, or -1 when out of memory or out is null. */
int16_t TavroRtcG7221C_CreateDecoder(G7221CDecInst** out);
/* Words per frame (bitrate / 800: 30, 40 or 60), or -1 for a null decoder or another rate. */
int16_t TavroRtcG7221C_DecoderInit(G7221CDecInst* dec, int32_t bitrate);
/* -1: no decoder kit. */
int16_t TavroRtcG7221C_Decode(G7221CDecInst* dec, const int16_t* payload, int16_t length,
                              int16_t* out);
int16_t TavroRtcG7221C_FreeDecoder(G7221CDecInst* dec);

/* Encoder half: without the kit creation fails (-1, *out set to null), so the send codec
 * cannot be registered. The other encoder functions refuse a null instance with -1. */
typedef struct TavroRtcG7221CEncInst G7221CEncInst;
int16_t TavroRtcG7221C_CreateEncoder(G7221CEncInst** out);
int16_t TavroRtcG7221C_EncoderInit(G7221CEncInst* enc, int32_t bitrate);
/* Buffers 320 samples at a time; bitrate / 400 bytes once a 640-sample frame is complete, else
 * 0. */
int16_t TavroRtcG7221C_Encode(G7221CEncInst* enc, const int16_t* speech, int16_t length,
                              uint8_t* out);
int16_t TavroRtcG7221C_FreeEncoder(G7221CEncInst* enc);

#ifdef __cplusplus
}
#endif

#endif
