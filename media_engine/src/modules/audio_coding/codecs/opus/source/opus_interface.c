/*
 * Wraps libopus encoders and decoders in heap-allocated instances and adds the state libopus does
 * not report: whether a DTX period is running and how long the last decoded frame was. Encoding
 * uses that state to send one packet per silence period. Normal decoding, concealment and FEC
 * decoding all go through DecodeNative, which sets the speech type and the decoder's DTX flag; the
 * callers then record the sample count that sizes the next concealment. The packet inspection
 * functions read only payload bytes and, when given, the decoder's rate, so they also work without
 * a decoder.
 */
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"

#include <stdlib.h>

#include "modules/audio_coding/codecs/opus/source/opus_internal.h"

#define OPUS_APPLICATION_ARG_VOIP 0
#define OPUS_APPLICATION_ARG_AUDIO 1
#define INITIAL_DECODED_SAMPLES 960 /* 20 ms at 48 kHz, until a frame has been decoded */
#define OPUS_DTX_PACKET_BYTES 1     /* a packet that is only its TOC byte */
#define SAMPLES_PER_MS_48K 48

/* ---- Encoder -------------------------------------------------------------------------------- */

int16_t TavroRtcOpus_EncoderCreate(OpusEncInst** inst, int32_t sample_rate, int32_t channels,
                                   int32_t application) {
  if (inst == NULL) return -1;
  int opus_application;
  if (application == OPUS_APPLICATION_ARG_VOIP) {
    opus_application = OPUS_APPLICATION_VOIP;
  } else if (application == OPUS_APPLICATION_ARG_AUDIO) {
    opus_application = OPUS_APPLICATION_AUDIO;
  } else {
    return -1;
  }
  /* Zeroed memory starts in_dtx at 0, so the first 1-byte packet of a new encoder is returned
     rather than swallowed. */
  OpusEncInst* state = (OpusEncInst*)calloc(1, sizeof(OpusEncInst));
  if (state == NULL) return -1;
  int error = OPUS_OK;
  state->encoder = opus_encoder_create(sample_rate, channels, opus_application, &error);
  /* The caller's pointer is written only after this check, so on failure it keeps its earlier
     value and there is nothing to free. */
  if (error != OPUS_OK || state->encoder == NULL) {
    if (state->encoder != NULL) opus_encoder_destroy(state->encoder);
    free(state);
    return -1;
  }
  *inst = state;
  return 0;
}

int16_t TavroRtcOpus_EncoderFree(OpusEncInst* inst) {
  if (inst == NULL) return -1;
  opus_encoder_destroy(inst->encoder);
  free(inst);
  return 0;
}

int16_t TavroRtcOpus_Encode(OpusEncInst* inst, const int16_t* audio_in, int16_t samples,
                            int16_t length_encoded_buffer, uint8_t* encoded) {
  /* The range check only bounds the count. A count in range that is not an Opus frame length, such
     as 321 at 16 kHz, is refused by libopus with a negative code and ends in the final return of
     -1. */
  if (inst == NULL || samples < 0 || samples > OPUS_MAX_ENCODE_SAMPLES) return -1;
  const int r = opus_encode(inst->encoder, audio_in, samples, encoded, length_encoded_buffer);
  if (r == OPUS_DTX_PACKET_BYTES) {
    /* Only the first packet of a silence period goes out: it tells the receiver DTX began. */
    if (inst->in_dtx) return 0;
    /* Set before returning the single byte, so the following 1-byte packets return 0, meaning
       nothing to send. Packet sizes 40, 1, 1, 1, 35 come back as 40, 1, 0, 0, 35. */
    inst->in_dtx = 1;
    return 1;
  }
  /* A longer packet ends the silence period, which lets the next one announce itself again. The
     cast cannot truncate, because libopus writes at most length_encoded_buffer bytes and that is
     an int16_t. */
  if (r > OPUS_DTX_PACKET_BYTES) {
    inst->in_dtx = 0;
    return (int16_t)r;
  }
  return -1;
}

int16_t TavroRtcOpus_SetBitRate(OpusEncInst* inst, int32_t rate) {
  if (inst == NULL) return -1;
  /* The libopus status is passed through, here and in the other setters: 0 on success, otherwise
     one of its negative codes, so callers should test for nonzero and not just for -1. */
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_BITRATE(rate));
}

int16_t TavroRtcOpus_SetPacketLossRate(OpusEncInst* inst, int32_t loss_rate) {
  if (inst == NULL) return -1;
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_PACKET_LOSS_PERC(loss_rate));
}

int16_t TavroRtcOpus_SetMaxPlaybackRate(OpusEncInst* inst, int32_t frequency_hz) {
  if (inst == NULL) return -1;
  opus_int32 bandwidth;
  /* Each limit is the sampling rate that just carries the band and belongs to the lower band: 8000
     gives narrowband, 8001 mediumband. Anything above 24000 gets the full band. */
  if (frequency_hz <= 8000) {
    bandwidth = OPUS_BANDWIDTH_NARROWBAND;
  } else if (frequency_hz <= 12000) {
    bandwidth = OPUS_BANDWIDTH_MEDIUMBAND;
  } else if (frequency_hz <= 16000) {
    bandwidth = OPUS_BANDWIDTH_WIDEBAND;
  } else if (frequency_hz <= 24000) {
    bandwidth = OPUS_BANDWIDTH_SUPERWIDEBAND;
  } else {
    bandwidth = OPUS_BANDWIDTH_FULLBAND;
  }
  /* This is a ceiling, not a fixed choice: libopus may still pick a narrower band when the bit
     rate calls for it. */
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_MAX_BANDWIDTH(bandwidth));
}

int16_t TavroRtcOpus_EnableFec(OpusEncInst* inst) {
  if (inst == NULL) return -1;
  /* The switch alone adds no redundancy. libopus also needs an expected loss above zero, set
     through TavroRtcOpus_SetPacketLossRate. */
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_INBAND_FEC(1));
}

int16_t TavroRtcOpus_DisableFec(OpusEncInst* inst) {
  if (inst == NULL) return -1;
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_INBAND_FEC(0));
}

int16_t TavroRtcOpus_EnableDtx(OpusEncInst* inst) {
  if (inst == NULL) return -1;
  /* The voice hint biases libopus towards its speech modes. It goes first, and DTX is left as it
     was if the hint is refused. */
  const int r = opus_encoder_ctl(inst->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  if (r != OPUS_OK) return (int16_t)r;
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_DTX(1));
}

int16_t TavroRtcOpus_DisableDtx(OpusEncInst* inst) {
  if (inst == NULL) return -1;
  /* Hands the signal choice back to libopus before turning DTX off. The instance's own in_dtx is
     not touched here; the next packet longer than one byte clears it. */
  const int r = opus_encoder_ctl(inst->encoder, OPUS_SET_SIGNAL(OPUS_AUTO));
  if (r != OPUS_OK) return (int16_t)r;
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_DTX(0));
}

int16_t TavroRtcOpus_SetComplexity(OpusEncInst* inst, int32_t complexity) {
  if (inst == NULL) return -1;
  return (int16_t)opus_encoder_ctl(inst->encoder, OPUS_SET_COMPLEXITY(complexity));
}

/* ---- Decoder -------------------------------------------------------------------------------- */

int16_t TavroRtcOpus_DecoderCreate(OpusDecInst** inst, int32_t sample_rate, int32_t channels) {
  if (inst == NULL) return -1;
  OpusDecInst* state = (OpusDecInst*)calloc(1, sizeof(OpusDecInst));
  if (state == NULL) return -1;
  int error = OPUS_OK;
  state->decoder = opus_decoder_create(sample_rate, channels, &error);
  if (error != OPUS_OK || state->decoder == NULL) {
    if (state->decoder != NULL) opus_decoder_destroy(state->decoder);
    free(state);
    return -1;
  }
  /* Kept because later calls need them: channels is reported to callers, and sample_rate is the
     unit for FEC frames and duration estimates. */
  state->channels = channels;
  state->sample_rate = sample_rate;
  state->prev_decoded_samples = INITIAL_DECODED_SAMPLES;
  state->in_dtx = 0;
  *inst = state;
  return 0;
}

int16_t TavroRtcOpus_DecoderFree(OpusDecInst* inst) {
  if (inst == NULL) return -1;
  opus_decoder_destroy(inst->decoder);
  free(inst);
  return 0;
}

int TavroRtcOpus_DecoderChannels(OpusDecInst* inst) {
  if (inst == NULL) return -1;
  return inst->channels;
}

int16_t TavroRtcOpus_DecoderInit(OpusDecInst* inst) {
  if (inst == NULL) return -1;
  /* Resets libopus's signal history without reallocating, so rate and channel count survive. The
     DTX flag is cleared only once the reset has succeeded. */
  if (opus_decoder_ctl(inst->decoder, OPUS_RESET_STATE) != OPUS_OK) return -1;
  inst->in_dtx = 0;
  return 0;
}

/* The decode step shared by decoding, concealment and FEC: -1 unless libopus returns samples;
 * the speech type follows the payload length (1: DTX packet; 0: concealment, comfort noise
 * while in DTX). */
static int DecodeNative(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes,
                        int frame_size, int16_t* decoded, int16_t* audio_type, int decode_fec) {
  /* A null payload is how libopus is told of a loss, so zero bytes turn into concealment whatever
     pointer was passed. */
  const int r = opus_decode(inst->decoder, encoded_bytes > 0 ? encoded : NULL, encoded_bytes,
                            decoded, frame_size, decode_fec);
  /* Leaves before the flag and the speech type are touched, so a failed decode does not disturb
     the DTX state. */
  if (r <= 0) return -1;
  if (encoded_bytes == OPUS_DTX_PACKET_BYTES) {
    inst->in_dtx = 1;
    *audio_type = OPUS_SPEECH_TYPE_CNG;
  } else if (encoded_bytes == 0 && inst->in_dtx) {
    *audio_type = OPUS_SPEECH_TYPE_CNG;
  } else {
    inst->in_dtx = 0;
    *audio_type = OPUS_SPEECH_TYPE_SPEECH;
  }
  return r;
}

int16_t TavroRtcOpus_DecodePlc(OpusDecInst* inst, int16_t* decoded, int16_t number_of_lost_frames) {
  if (inst == NULL) return -1;
  /* Widened before multiplying, since 7 lost frames of 960 samples make 6720 and larger counts
     would overflow 16 bits. The cap then brings 6720 down to 5760. A count of zero asks for no
     samples and ends as -1. */
  int32_t plc_samples = (int32_t)number_of_lost_frames * inst->prev_decoded_samples;
  if (plc_samples > OPUS_MAX_FRAME_SAMPLES) plc_samples = OPUS_MAX_FRAME_SAMPLES;
  int16_t audio_type = 0; /* computed by the decode step, not reported here */
  const int r = DecodeNative(inst, NULL, 0, plc_samples, decoded, &audio_type, 0);
  if (r < 0) return -1;
  inst->prev_decoded_samples = r;
  return (int16_t)r;
}

int TavroRtcOpus_Decode(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes,
                        int16_t* decoded, int16_t* audio_type) {
  if (inst == NULL || encoded_bytes < 0) return -1;
  int r;
  if (encoded_bytes == 0) {
    *audio_type = inst->in_dtx ? OPUS_SPEECH_TYPE_CNG : OPUS_SPEECH_TYPE_SPEECH;
    /* DecodePlc keeps the speech type in a local, which is why it is set from in_dtx just before.
       One lost packet is concealed with as many samples as the last output had. */
    r = TavroRtcOpus_DecodePlc(inst, decoded, 1);
  } else {
    /* The frame size here is the room in decoded, so the caller must provide
       OPUS_MAX_FRAME_SAMPLES per channel even for short packets. */
    r = DecodeNative(inst, encoded, encoded_bytes, OPUS_MAX_FRAME_SAMPLES, decoded, audio_type, 0);
  }
  if (r < 0) return -1;
  inst->prev_decoded_samples = r;
  return r;
}

int TavroRtcOpus_DecodeFec(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes,
                           int16_t* decoded, int16_t* audio_type) {
  if (inst == NULL) return -1;
  /* Returns 0 with nothing written when the packet has no redundancy, so the caller can fall back
     to concealment. It also screens out null and empty payloads before the TOC byte is read below. */
  if (TavroRtcOpus_PacketHasFec(encoded, encoded_bytes) != 1) return 0;
  /* One frame of the previous packet, counted at the decoder's own rate. */
  const int fec_samples = opus_packet_get_samples_per_frame(encoded, inst->sample_rate);
  /* With the FEC flag set, libopus rebuilds the frame before this packet, so this belongs ahead of
     the normal decode of the same packet. The size must be that frame's length, 320 for 20 ms at
     16 kHz; libopus conceals any excess. */
  const int r = DecodeNative(inst, encoded, encoded_bytes, fec_samples, decoded, audio_type, 1);
  if (r < 0) return -1;
  inst->prev_decoded_samples = r;
  return r;
}

/* ---- Packet inspection ---------------------------------------------------------------------- */

/* The rate durations are counted at: the decoder's own, so that they are in the samples its
 * decodes give; 48 kHz without a decoder. */
static int32_t CountingRate(const OpusDecInst* inst) {
  return inst != NULL ? inst->sample_rate : 48000;
}

int TavroRtcOpus_DurationEst(OpusDecInst* inst, const uint8_t* payload,
                             int32_t payload_length_bytes) {
  if (payload == NULL || payload_length_bytes <= 0) return 0;
  const int32_t rate = CountingRate(inst);
  const int frames = opus_packet_get_nb_frames(payload, payload_length_bytes);
  if (frames < 0) return 0;
  /* Two 20 ms frames give 2 * 960 = 1920 at 48 kHz and 2 * 320 = 640 at 16 kHz. A packet that
     counts zero frames gives 0 and falls under the minimum below. */
  const int samples = frames * opus_packet_get_samples_per_frame(payload, rate);
  /* 2.5 ms to 120 ms. */
  if (samples < rate / 400 || samples > rate / 1000 * 120) return 0;
  return samples;
}

int TavroRtcOpus_FecDurationEst(OpusDecInst* inst, const uint8_t* payload,
                                int32_t payload_length_bytes) {
  if (TavroRtcOpus_PacketHasFec(payload, payload_length_bytes) != 1) return 0;
  const int32_t rate = CountingRate(inst);
  /* Not multiplied by the frame count, unlike DurationEst, because DecodeFec asks libopus for a
     single frame. */
  const int samples = opus_packet_get_samples_per_frame(payload, rate);
  /* 10 ms to 120 ms: the SILK frame sizes that carry LBRR. */
  if (samples < rate / 100 || samples > rate / 1000 * 120) return 0;
  return samples;
}

int TavroRtcOpus_PacketHasFec(const uint8_t* payload, int32_t payload_length_bytes) {
  if (payload == NULL || payload_length_bytes <= 0) return 0;
  /* A CELT-only configuration carries no SILK frames, so no LBRR. */
  if (payload[0] & 0x80) return 0;

  const int frame_ms = opus_packet_get_samples_per_frame(payload, 48000) / SAMPLES_PER_MS_48K;
  const int channels = opus_packet_get_nb_channels(payload);
  int silk_frames;
  /* SILK works in frames of at most 20 ms, so 10 and 20 ms both hold one, 40 ms two and 60 ms
     three. The count fixes where the LBRR flag sits. */
  if (frame_ms < 10 || frame_ms == 10 || frame_ms == 20) {
    silk_frames = 1;
  } else if (frame_ms == 40) {
    silk_frames = 2;
  } else if (frame_ms == 60) {
    silk_frames = 3;
  } else {
    return 0;
  }

  /* 48 is the most frames a packet can hold, 120 ms in steps of 2.5 ms, and opus_packet_parse
     expects room for that many. The pointers it fills in refer to payload itself. */
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  if (opus_packet_parse(payload, payload_length_bytes, NULL, frames, sizes, NULL) < 0) return 0;
  if (sizes[0] <= 1 || channels <= 0) return 0;

  /* Each channel's header bits: its VAD flag per SILK frame, then its LBRR flag. */
  for (int n = 0; n < channels; n++) {
    /* For mono 20 ms the shift is 1 * 2 - 1 = 1, giving mask 0x40. For stereo 60 ms the shifts are
       3 and 7, so even the longest header stays within the first byte. One channel with redundancy
       is enough. */
    if (frames[0][0] & (0x80 >> ((n + 1) * (silk_frames + 1) - 1))) return 1;
  }
  return 0;
}
