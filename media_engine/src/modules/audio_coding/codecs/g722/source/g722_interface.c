/*
 * Wraps the G.722 core in the int16 codec calling convention. Encoder and decoder share one record
 * type, so a single helper allocates both. Create only zeroes the record; Init then sets the scale
 * factors, code width and QMF position that Encode and Decode start from. Lengths are checked
 * here, before the core runs.
 */
#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"

#include <stdlib.h>
#include <string.h>

#include "modules/audio_coding/codecs/g722/interface/g722_core.h"

/* The interface always codes the plain 64 kbit/s mode: 8 bits per code (so the packed option
 * has no effect) and both sub-bands. */
#define G722_INTERFACE_RATE 64000
#define G722_INTERFACE_OPTIONS G722_PACKED

static const char kG722Version[] = "2.0.0\n";

static int16_t Create(struct TavroRtc_g722_state** inst) {
  if (inst == NULL) return -1;
  *inst = (struct TavroRtc_g722_state*)calloc(1, sizeof(**inst));
  return *inst == NULL ? -1 : 0;
}

int16_t TavroRtcG722_CreateEncoder(G722EncInst** enc_inst) { return Create(enc_inst); }

int16_t TavroRtcG722_EncoderInit(G722EncInst* enc_inst) {
  /* The core allocates a new record when given null, and its pointer would be lost here, so null
     is turned away first. */
  if (enc_inst == NULL) return -1;
  return TavroRtc_g722_encode_init(enc_inst, G722_INTERFACE_RATE, G722_INTERFACE_OPTIONS) == NULL
             ? -1
             : 0;
}

int16_t TavroRtcG722_FreeEncoder(G722EncInst* enc_inst) {
  return (int16_t)TavroRtc_g722_encode_release(enc_inst);
}

int16_t TavroRtcG722_Encode(G722EncInst* enc_inst, const int16_t* speech_in, int16_t len,
                            uint8_t* encoded) {
  if (len < 0) return -1;
  /* The largest len, 32767, gives 16383 bytes, so the count fits the result. */
  return (int16_t)TavroRtc_g722_encode(enc_inst, encoded, speech_in, len);
}

int16_t TavroRtcG722_CreateDecoder(G722DecInst** dec_inst) { return Create(dec_inst); }

int16_t TavroRtcG722_DecoderInit(G722DecInst* dec_inst) {
  if (dec_inst == NULL) return -1;
  return TavroRtc_g722_decode_init(dec_inst, G722_INTERFACE_RATE, G722_INTERFACE_OPTIONS) == NULL
             ? -1
             : 0;
}

int16_t TavroRtcG722_FreeDecoder(G722DecInst* dec_inst) {
  return (int16_t)TavroRtc_g722_decode_release(dec_inst);
}

int16_t TavroRtcG722_Decode(G722DecInst* dec_inst, const uint8_t* encoded, int16_t len,
                            int16_t* decoded, int16_t* speech_type) {
  /* Beyond G722_MAX_DECODE_BYTES the sample count would not fit the 16-bit result. */
  if (len < 0 || len > G722_MAX_DECODE_BYTES) return -1;
  const int samples = TavroRtc_g722_decode(dec_inst, decoded, encoded, len);
  *speech_type = G722_SPEECH_TYPE;
  return (int16_t)samples;
}

int16_t TavroRtcG722_Version(char* version, int16_t len_bytes) {
  /* Needs 7 bytes, six characters and the terminator. The cast keeps the comparison signed;
     against a plain sizeof a negative len_bytes would convert to a huge unsigned value and pass. */
  if (len_bytes < (int16_t)sizeof(kG722Version)) return -1;
  memcpy(version, kG722Version, sizeof(kG722Version));
  return 0;
}
