/* G.722.1 Annex C codec interface (14 kHz band, 32 kHz, 640-sample frames at 24000, 32000 or
 * 48000 bit/s), over the transform coder's four calls (codecs/g7221c/kit). That coder is our own:
 * its frames decode here, but their agreement with the real codec cannot be checked on this
 * machine. Frames travel as 16-bit words in host order. */
#ifndef MODULES_AUDIO_CODING_CODECS_G7221C_INTERFACE_G7221C_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_G7221C_INTERFACE_G7221C_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcG7221CDecInst G7221CDecInst;

/* 0, or -1 when out of memory or out is null. */
int16_t TavroRtcG7221C_CreateDecoder(G7221CDecInst** out);
/* Words per frame (bitrate / 800: 30, 40 or 60); -1 for a null decoder or another rate, -3 when
 * the bit reader or the noise generator cannot be allocated. A repeated init keeps them. */
int16_t TavroRtcG7221C_DecoderInit(G7221CDecInst* dec, int32_t bitrate);
int16_t TavroRtcG7221C_DecoderInit24(G7221CDecInst* dec);
int16_t TavroRtcG7221C_DecoderInit32(G7221CDecInst* dec);
int16_t TavroRtcG7221C_DecoderInit48(G7221CDecInst* dec);
/* Decodes one frame of words per frame words into 640 samples (two low bits clear) and returns
 * 640. length is the payload's size in bytes: a payload shorter than a frame is a lost frame (the
 * previous coefficients repeated, attenuated) and is not read. -1 before init. */
int16_t TavroRtcG7221C_Decode(G7221CDecInst* dec, const int16_t* payload, int16_t length,
                              int16_t* out);
int16_t TavroRtcG7221C_FreeDecoder(G7221CDecInst* dec);

typedef struct TavroRtcG7221CEncInst G7221CEncInst;
/* 0, or -1 when out of memory or out is null (*out set to null). */
int16_t TavroRtcG7221C_CreateEncoder(G7221CEncInst** out);
/* 0; -1 for a null encoder or a rate other than the three. */
int16_t TavroRtcG7221C_EncoderInit(G7221CEncInst* enc, int32_t bitrate);
/* Collects samples; 0 while the 640-sample frame is incomplete, then the frame's byte count
 * (bitrate / 400: 60, 80 or 120) written to out. A call that would collect more than 640 samples
 * returns -1 and takes nothing. */
int16_t TavroRtcG7221C_Encode(G7221CEncInst* enc, const int16_t* speech, int16_t length,
                              uint8_t* out);
int16_t TavroRtcG7221C_FreeEncoder(G7221CEncInst* enc);

#ifdef __cplusplus
}
#endif

#endif
