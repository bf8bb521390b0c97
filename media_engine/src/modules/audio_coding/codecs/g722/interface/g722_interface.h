/* ITU-T G.722 at 64 kbit/s in the media engine's codec calling convention: 16 kHz speech, one
 * byte per pair of samples (bits 7..6 the high sub-band's code, bits 5..0 the low band's).
 * Used by the audio coding module's G.722 codec class and the jitter buffer's G.722 decoder.
 *
 * An instance serves one direction and one thread at a time. Create, then Init before the first
 * Encode/Decode (Init may be repeated to reset), Free at the end. */
#ifndef MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtc_g722_state G722EncInst;
typedef struct TavroRtc_g722_state G722DecInst;

/* Speech type reported by the decoder: G.722 carries speech only. */
#define G722_SPEECH_TYPE 1

/* Allocates an instance into *enc_inst; 0, or -1 with *enc_inst null when memory runs out. */
int16_t TavroRtcG722_CreateEncoder(G722EncInst** enc_inst);
/* Resets to the plain 64 kbit/s mode; 0, or -1 for a null instance. */
int16_t TavroRtcG722_EncoderInit(G722EncInst* enc_inst);
int16_t TavroRtcG722_FreeEncoder(G722EncInst* enc_inst);
/* Codes len samples (an even count; a lone last sample is left uncoded) into len / 2 bytes and
 * returns that count; -1 for a negative len. */
int16_t TavroRtcG722_Encode(G722EncInst* enc_inst, const int16_t* speech_in, int16_t len,
                            uint8_t* encoded);

int16_t TavroRtcG722_CreateDecoder(G722DecInst** dec_inst);
int16_t TavroRtcG722_DecoderInit(G722DecInst* dec_inst);
int16_t TavroRtcG722_FreeDecoder(G722DecInst* dec_inst);
/* Largest payload one Decode call takes: its sample count must fit the int16 result. */
#define G722_MAX_DECODE_BYTES 16383

/* Decodes len bytes (any values) into 2 * len samples, sets *speech_type = 1 and returns the
 * sample count; -1 for a negative len or one above G722_MAX_DECODE_BYTES. decoded must hold
 * 2 * len samples. */
int16_t TavroRtcG722_Decode(G722DecInst* dec_inst, const uint8_t* encoded, int16_t len,
                            int16_t* decoded, int16_t* speech_type);

/* Copies "2.0.0\n" with its terminator; 0, or -1 with nothing copied when len_bytes is below 7. */
int16_t TavroRtcG722_Version(char* version, int16_t len_bytes);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_INTERFACE_H_ */
