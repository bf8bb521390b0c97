/* SILK codec interface (8 or 16 kHz, 20 ms packets) over the SILK kit's SDK calls. The kit in this
 * tree is our own adapter over the HALC core (codecs/silk/kit): its streams decode here, but their
 * agreement with the published SILK codec cannot be checked on this machine. */
#ifndef MODULES_AUDIO_CODING_CODECS_SILK_INTERFACE_SILK_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_SILK_INTERFACE_SILK_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcSilkDecInst SILKDecInst;

/* 0, or -1 (out set to null) when out of memory, the rate is not 8000 or 16000 or the kit's init
 * fails. */
int16_t TavroRtcSilk_CreateDecoder(SILKDecInst** out, int16_t sample_rate);
/* Nothing to do: creation initialises. 0. */
int16_t TavroRtcSilk_DecoderInit(SILKDecInst* inst);
/* One 20 ms frame (rate / 50 samples) into out, speech type 0; -1 when the kit reports an error
 * (a corrupt payload). */
int16_t TavroRtcSilk_Decode(SILKDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type);
/* Conceals exactly one frame; the samples written, or -1. */
int16_t TavroRtcSilk_DecodePLC(SILKDecInst* inst, int16_t* out, int16_t ignored);
int16_t TavroRtcSilk_FreeDecoder(SILKDecInst* inst);

typedef struct TavroRtcSilkEncInst SILKEncInst;
/* Configured once here: API rate = maximum internal rate = sample_rate (8000 or 16000), 20 ms
 * packets, the bit rate, complexity 0; loss, in-band redundancy and DTX as the kit's init reports.
 * 0, or -1 (out set to null). */
int16_t TavroRtcSilk_CreateEncoder(SILKEncInst** out, int32_t sample_rate, int32_t bit_rate);
/* Nothing to do: creation initialises. 0. */
int16_t TavroRtcSilk_EncoderInit(SILKEncInst* inst);
/* The bytes written into out (room max_bytes), 0 while the packet is incomplete, -1 on a kit
 * error; *primary_bytes the packet's bytes before its redundant copy. */
int16_t TavroRtcSilk_Encode(SILKEncInst* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, int16_t* primary_bytes, uint8_t* out);
int16_t TavroRtcSilk_FreeEncoder(SILKEncInst* inst);

/* Copies "1.0.9\n" with its terminator and returns 0 when it fits (capacity above 6), else -1. */
int16_t TavroRtcSilk_Version(char* text, int16_t capacity);

#ifdef __cplusplus
}
#endif

#endif
