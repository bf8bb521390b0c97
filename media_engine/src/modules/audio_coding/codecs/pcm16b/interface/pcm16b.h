/* PCM16b: linear 16-bit samples, big-endian on the wire (the L16 payload), in the media engine's
 * codec calling convention. Stateless; an instance argument, where the shape has one, is
 * ignored. Every function returns -1 for a negative length. */
#ifndef MODULES_AUDIO_CODING_CODECS_PCM16B_INTERFACE_PCM16B_H_
#define MODULES_AUDIO_CODING_CODECS_PCM16B_INTERFACE_PCM16B_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCM16B_SPEECH_TYPE 1

/* encoded[2i] = high byte, encoded[2i + 1] = low byte of sample i; returns 2 * len. */
int16_t TavroRtcPcm16b_Encode(const int16_t* speech, int16_t len, uint8_t* encoded);

/* Each output word is the sample with its bytes swapped, so that the words' bytes in memory are
 * the big-endian wire bytes; returns 2 * len. */
int16_t TavroRtcPcm16b_EncodeW16(const int16_t* speech, int16_t len, int16_t* encoded);

/* Sample i = encoded[2i] * 256 + encoded[2i + 1]; returns len / 2 (an odd last byte is
 * ignored). */
int16_t TavroRtcPcm16b_Decode(const uint8_t* encoded, int16_t len, int16_t* speech);

/* Inverse of TavroRtcPcm16b_EncodeW16 on len / 2 words; *speech_type = 1; returns len / 2. */
int16_t TavroRtcPcm16b_DecodeW16(void* inst, const int16_t* encoded, int16_t len,
                                 int16_t* speech, int16_t* speech_type);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_PCM16B_INTERFACE_PCM16B_H_ */
