/* Opus (libopus) in the media engine's codec calling convention, with three additions of the
 * wrapper: DTX bookkeeping (which 1-byte packets are sent, which decoded frames are comfort
 * noise), concealment sized from the last decoded frame, and parsing of a packet's in-band FEC
 * (LBRR) flags.
 *
 * PCM is interleaved int16. Sample counts are per channel. Every decode output buffer must hold
 * OPUS_MAX_FRAME_SAMPLES (5760, 120 ms at 48 kHz) samples per channel: decoding asks libopus
 * for up to that many.
 *
 * An instance is used by one thread at a time. All functions return -1 for a null instance. */
#ifndef MODULES_AUDIO_CODING_CODECS_OPUS_INTERFACE_OPUS_INTERFACE_H_
#define MODULES_AUDIO_CODING_CODECS_OPUS_INTERFACE_OPUS_INTERFACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPUS_MAX_FRAME_SAMPLES 5760 /* per channel, per decode call */
#define OPUS_MAX_ENCODE_SAMPLES 2880 /* per channel, per encode call (60 ms at 48 kHz) */

/* Speech types reported by the decoder. */
#define OPUS_SPEECH_TYPE_SPEECH 0
#define OPUS_SPEECH_TYPE_CNG 2

typedef struct TavroRtcOpusEncInst OpusEncInst;
typedef struct TavroRtcOpusDecInst OpusDecInst;

/* application 0: voice over IP; 1: audio. 0, or -1 (nothing allocated) for another
 * application, a null out-pointer, no memory or a libopus error. */
int16_t TavroRtcOpus_EncoderCreate(OpusEncInst** inst, int32_t sample_rate, int32_t channels,
                                   int32_t application);
int16_t TavroRtcOpus_EncoderFree(OpusEncInst* inst);

/* Encodes samples (per channel, at most 2880) into at most length_encoded_buffer bytes. Returns
 * the packet size; during DTX the first 1-byte packet is returned (1) and the following ones
 * are not (0). -1 on any failure. */
int16_t TavroRtcOpus_Encode(OpusEncInst* inst, const int16_t* audio_in, int16_t samples,
                            int16_t length_encoded_buffer, uint8_t* encoded);

/* Encoder controls; each returns libopus's result (0 on success). */
int16_t TavroRtcOpus_SetBitRate(OpusEncInst* inst, int32_t rate);
int16_t TavroRtcOpus_SetPacketLossRate(OpusEncInst* inst, int32_t loss_rate);
/* Limits the coded bandwidth to what a receiver playing at frequency_hz can use. */
int16_t TavroRtcOpus_SetMaxPlaybackRate(OpusEncInst* inst, int32_t frequency_hz);
int16_t TavroRtcOpus_EnableFec(OpusEncInst* inst);
int16_t TavroRtcOpus_DisableFec(OpusEncInst* inst);
/* DTX on (voice signal type) / off (automatic signal type). */
int16_t TavroRtcOpus_EnableDtx(OpusEncInst* inst);
int16_t TavroRtcOpus_DisableDtx(OpusEncInst* inst);
int16_t TavroRtcOpus_SetComplexity(OpusEncInst* inst, int32_t complexity);

/* 0, or -1 for a null out-pointer, no memory or a libopus error. */
int16_t TavroRtcOpus_DecoderCreate(OpusDecInst** inst, int32_t sample_rate, int32_t channels);
int16_t TavroRtcOpus_DecoderFree(OpusDecInst* inst);
int TavroRtcOpus_DecoderChannels(OpusDecInst* inst);
/* Resets libopus's decoder and leaves DTX; keeps the size of the last decoded frame. */
int16_t TavroRtcOpus_DecoderInit(OpusDecInst* inst);

/* Decodes one packet (length 0: conceals one frame) into decoded; *audio_type is 0 for speech,
 * 2 for comfort noise (a 1-byte DTX packet, or concealment while in DTX). Returns samples per
 * channel, or -1. */
int TavroRtcOpus_Decode(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes,
                        int16_t* decoded, int16_t* audio_type);
/* Conceals number_of_lost_frames frames the size of the last decoded one, at most 5760
 * samples. Returns samples per channel, or -1. */
int16_t TavroRtcOpus_DecodePlc(OpusDecInst* inst, int16_t* decoded, int16_t number_of_lost_frames);
/* Decodes the FEC copy of the previous frame carried by this packet, one frame at the decoder's
 * rate; 0 when the packet carries none. Returns samples per channel, or -1. */
int TavroRtcOpus_DecodeFec(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes,
                           int16_t* decoded, int16_t* audio_type);

/* Samples per channel of the packet counted at the decoder's rate (2.5 to 120 ms), or 0; at
 * 48 kHz when inst is null. */
int TavroRtcOpus_DurationEst(OpusDecInst* inst, const uint8_t* payload, int32_t payload_length_bytes);
/* 1 when any channel of the packet's first SILK frame carries LBRR (in-band FEC) data. */
int TavroRtcOpus_PacketHasFec(const uint8_t* payload, int32_t payload_length_bytes);
/* Samples per channel of the packet's FEC part (one frame, 10 to 120 ms) counted at the
 * decoder's rate, or 0; at 48 kHz when inst is null. It is what TavroRtcOpus_DecodeFec gives,
 * and the distance back to the frame the copy stands for. */
int TavroRtcOpus_FecDurationEst(OpusDecInst* inst, const uint8_t* payload,
                                int32_t payload_length_bytes);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_OPUS_INTERFACE_OPUS_INTERFACE_H_ */
