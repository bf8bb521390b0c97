/* HVXC codec interface (8 kHz, 160-sample frames, 2000 or 4000 bit/s; frames of 5 or 10 bytes)
 * over the HVXC frame layer and the kit's vocoder (codecs/hvxc/kit). That vocoder is our own: its
 * frames decode here, but their agreement with the real codec cannot be checked on this machine.
 * Each record keeps its own state; a failure returns -1 and never ends the process. */
#ifndef MODULES_AUDIO_CODING_CODECS_HVXC_INTERFACE_HVXC_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_HVXC_INTERFACE_HVXC_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroRtcHvxcDecInst HVXCDecInst;

/* 0, or -1 (out set to null) when out of memory. */
int16_t TavroRtcHvxc_CreateDecoder(HVXCDecInst** out);
/* 4000 configures 4000 bit/s (header 0x20), any other value 2000 (header 0x00); -1 for a null
 * record, else 0. */
int16_t TavroRtcHvxc_DecoderInit(HVXCDecInst* inst, int bitrate);
/* 160 samples (speech type 0). A frame shorter than its rate needs (5 / 10 bytes) is lost and
 * concealed; -1 for a payload above 60 bytes or before init. */
int16_t TavroRtcHvxc_Decode(HVXCDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type);
int16_t TavroRtcHvxc_FreeDecoder(HVXCDecInst* inst);

typedef struct TavroRtcHvxcEncInst HVXCEncInst;
/* 0, or -1 (out set to null) when out of memory. */
int16_t TavroRtcHvxc_CreateEncoder(HVXCEncInst** out);
/* 4000 configures 4000 bit/s, any other value 2000; -1 for a null record or a failure. */
int16_t TavroRtcHvxc_EncoderInit(HVXCEncInst* inst, int bitrate);
/* Encodes exactly 160 samples (samples and max_bytes are not used) into 5 or 10 bytes; returns
 * the byte count, -1 for a null record or before init. */
int16_t TavroRtcHvxc_Encode(HVXCEncInst* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out);
int16_t TavroRtcHvxc_FreeEncoder(HVXCEncInst* inst);

/* Copies "1.0.0\n" with its terminator and returns 0 when it fits (capacity above 6), else -1. */
int16_t TavroRtcHvxc_Version(char* text, int16_t capacity);

#ifdef __cplusplus
}
#endif

#endif
