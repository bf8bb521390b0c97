/* ITU-T G.711 A-law and mu-law on full 16-bit linear samples, one byte per sample, in the media
 * engine's codec calling convention. The codec is stateless: the instance argument of every
 * function is accepted and ignored, so callers may pass null.
 *
 * The coded bytes travel in int16 arrays (the shape the codec classes hand around); they are
 * read and written byte by byte in sample order, never as 16-bit words, so the arrays need only
 * hold (samples + 1) / 2 words. */
#ifndef MODULES_AUDIO_CODING_CODECS_G711_INTERFACE_G711_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_G711_INTERFACE_G711_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Speech type reported by the decoders: G.711 carries speech only. */
#define G711_SPEECH_TYPE 1

/* One A-law / mu-law byte per sample into the bytes of encoded; returns len, or -1 for a
 * negative len. */
int16_t TavroRtcG711_EncodeA(void* state, const int16_t* speech_in, int16_t len, int16_t* encoded);
int16_t TavroRtcG711_EncodeU(void* state, const int16_t* speech_in, int16_t len, int16_t* encoded);

/* One sample per byte of encoded (len bytes); *speech_type = 1. Returns len, or -1 for a
 * negative len (speech_type then untouched). */
int16_t TavroRtcG711_DecodeA(void* state, const int16_t* encoded, int16_t len, int16_t* decoded,
                             int16_t* speech_type);
int16_t TavroRtcG711_DecodeU(void* state, const int16_t* encoded, int16_t len, int16_t* decoded,
                             int16_t* speech_type);

/* Samples in a payload of payload_length_bytes: one per byte. */
int TavroRtcG711_DurationEst(void* state, const uint8_t* payload, int payload_length_bytes);

/* Copies "2.0.0" with its terminator; 0, or -1 with nothing copied when len_bytes is below 6. */
int16_t TavroRtcG711_Version(char* version, int16_t len_bytes);

/* Single-code forms of the coders above. */
uint8_t TavroRtcG711_LinearToAlaw(int16_t sample);
uint8_t TavroRtcG711_LinearToUlaw(int16_t sample);
int16_t TavroRtcG711_AlawToLinear(uint8_t code);
int16_t TavroRtcG711_UlawToLinear(uint8_t code);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_G711_INTERFACE_G711_INTERFACE_H_ */
