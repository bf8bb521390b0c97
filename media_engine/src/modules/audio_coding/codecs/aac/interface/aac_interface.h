/* AAC in the media engine's codec calling convention, over FFmpeg's native AAC encoder and
 * decoder (libavcodec "aac").
 *
 * Encoder: AAC-LC only (audio object type 2); FFmpeg has no SBR encoder, so HE-AAC (type 5)
 * makes EncoderInit return -1 and Encode then returns -1. Input of any length (interleaved
 * int16) is queued in the instance; each Encode call returns 0 bytes or one access unit of 1024
 * samples per channel behind a 7-byte ADTS header (no CRC), at most AAC_MAX_ENCODED_BYTES.
 * Buffers are per instance, so instances may run on different threads.
 *
 * Decoder: ADTS input, one access unit per call (a raw-access-unit decoder has no
 * configuration to start from, so its Decode returns -1). Output is interleaved int16,
 * saturated from FFmpeg's float samples; DecoderInit(1) mixes stereo down to mono. The PCM
 * buffer must hold one access unit: 1024 samples per output channel for AAC-LC, 2048 for
 * HE-AAC; streams of more than two channels are refused. Errors give -1 and write nothing the
 * result would count, so the jitter buffer conceals.
 *
 * An instance is used by one thread at a time. */
#ifndef MODULES_AUDIO_CODING_CODECS_AAC_INTERFACE_AAC_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_AAC_INTERFACE_AAC_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AAC_OBJECT_TYPE_LC 2
#define AAC_OBJECT_TYPE_HE 5
#define AAC_ADTS_HEADER_BYTES 7
#define AAC_MAX_ENCODED_BYTES 1024  /* one Encode call's output, header included */
#define AAC_MAX_PAYLOAD_BYTES 4096  /* one Decode call's input */
#define AAC_MAX_DECODED_SAMPLES 4096 /* one access unit, all channels (stereo HE-AAC) */
#define AAC_SPEECH_TYPE 0

typedef struct TavroRtcAacEncInst AACEncInst;
typedef struct TavroRtcAacDecInst AACDecInst;

/* Allocates an encoder that will use bitrate (bit/s); 0, or -1 (nothing allocated) when no
 * encoder is available. */
int16_t TavroRtcFDKAAC_CreateEncoder(AACEncInst** inst, int32_t bitrate);
/* Configures (or re-configures) the encoder: object type 2, a rate with an ADTS sampling
 * index (8000 .. 96000 Hz), channel mode 1 (mono) or 2 (stereo). Drops queued input. 0, or -1
 * (encoder unusable until the next successful init) for anything else. */
int16_t TavroRtcFDKAAC_EncoderInit(AACEncInst* inst, int16_t audio_object_type,
                                   int32_t sample_rate, int16_t channel_mode);
/* Keeps the bitrate for the next init and hands it to the running encoder. 0 (at creation, here
 * or both) means the encoder's default: FFmpeg 5.1's aac runs at 69000 bit/s mono and 128000
 * stereo, and a running encoder given 0 goes back to that default. 0, -1 for null. */
int16_t TavroRtcFDKAAC_SetEncoderBitrate(AACEncInst* inst, int32_t bitrate);
/* Queues samples (all channels together, interleaved) and returns the bytes of one ADTS access
 * unit written to output (at most AAC_MAX_ENCODED_BYTES), or 0 while none is ready; -1 when not
 * initialised, for a negative count, or on an encoder error. */
int16_t TavroRtcFDKAAC_Encode(AACEncInst* inst, const int16_t* pcm, int16_t samples,
                              int16_t ignored, uint8_t* output);
int16_t TavroRtcFDKAAC_FreeEncoder(AACEncInst* inst);

/* adts non-zero: ADTS input; zero: raw access units (not decodable, see above). 0, or -1 when
 * no decoder is available. */
int16_t TavroRtcFDKAAC_CreateDecoder(AACDecInst** inst, int16_t adts);
/* channels 1: mix down to mono; any other value: output as the stream is. Returns 0. */
int16_t TavroRtcFDKAAC_DecoderInit(AACDecInst* inst, int16_t channels);
/* Decodes the ADTS access unit at the start of payload; *speech_type = 0. Returns samples per
 * output channel, or -1 for a length outside 1..4096, a truncated or invalid access unit, or a
 * decoder error. */
int16_t TavroRtcFDKAAC_Decode(AACDecInst* inst, const uint8_t* payload, int16_t length,
                              int16_t* pcm, int16_t* speech_type);
int16_t TavroRtcFDKAAC_FreeDecoder(AACDecInst* inst);

/* Returns 0 and writes nothing. */
int16_t TavroRtcFDKAAC_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_AAC_INTERFACE_AAC_INTERFACE_H_ */
