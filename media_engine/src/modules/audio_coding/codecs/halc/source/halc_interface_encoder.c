/* The HALC/PESK codec interface, encoder half. */
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"

/* Wraps the speech encoder in a handle-based interface: create, encode one frame per call, free.
   The TavroRtcHalc_ functions check their arguments and pass on to the HALC_Encoder_ functions,
   which own the core state and the bit buffer. Settings go through HALC_Encoder_SetPar into two
   control blocks that each encode call hands to the core. HALC_Encoder_Init applies them in a
   fixed order, because some are computed from the API rate set before them. */
struct HALCEncInst_t_ {
  HALC_Encoder* encoder;
};

/* Below this total rate the core of PESK runs at 12 kHz (its rate table), not the low band's
 * 16 kHz that the high band's analysis assumes. */
#define PESK_MIN_ALIGNED_RATE 15600

/* Adds back the 1600 bit/s that HALC_Encoder_Init takes off, to compare the total rate: a total of
   15000 is stored as 13400 and compared as 15000, which warns. It reads the core state, so that
   must exist before any bit rate is set. */
static void warn_pesk_rate(HALC_Encoder* enc) {
  HALC_encoder_state* st = (HALC_encoder_state*)enc->core_state;
  /* Only streams with a 16 kHz core, that is 32 kHz input, are concerned, and the flag limits the
     message to once per encoder. */
  if (enc->core_ctrl.API_sample_rate != 16000 || st->hb_low_rate_logged) return;
  if (enc->core_ctrl.bit_rate + 1600 < PESK_MIN_ALIGNED_RATE) {
    fprintf(stderr, "warning: %s\n",
            "PESK below 15600 bit/s: the core runs at 12 kHz and the high band is misaligned");
    st->hb_low_rate_logged = 1;
  }
}

HALC_Encoder* HALC_Encoder_Init(const HALC_EncoderConfig* config) {
  if (config == NULL || (config->sample_rate != 16000 && config->sample_rate != 32000)) return NULL;
  /* The mode indexes the two four-entry tables below, so it has to be within 0 to 3. */
  if (config->coding_mode < 0 || config->coding_mode > 3) {
    /* A bad mode is refused; the process goes on. */
    fprintf(stderr, "warning: %s\n", "Error in setting coding mode! It must be 0, 1, 2 or 3.");
    return NULL;
  }
  HALC_Encoder* enc = (HALC_Encoder*)calloc(1, sizeof(HALC_Encoder));
  if (enc == NULL) return NULL;
  /* The core is given core_ctrl here, so the settings below come after it and have the last word. */
  enc->core_state = spsk_encoder_init(&enc->core_ctrl);
  if (enc->core_state == NULL || HALC_bits_init(&enc->bits) != 0) {
    spsk_EncState_Uninit(enc->core_state);
    free(enc);
    return NULL;
  }
  static const int kComplexity[4] = {0, 0, 1, 2};
  static const int kWarping[4] = {0, 1, 1, 1};
  const int fs = config->sample_rate;
  /* Goes first: the maximum internal rate and the packet size are derived from it. At 16000 they
     become 16000 and 20 * 16000 / 1000 = 320 samples. */
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_API_RATE, fs == 32000 ? 16000 : 8000);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_MAX_INTERNAL_RATE, 0);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_DTX, config->dtx != 0);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_PACKET_MS, 20);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_PACKET_LOSS, 0);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_IN_BAND_FEC, 0);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_COMPLEXITY, kComplexity[config->coding_mode]);
  /* The high band takes 32 bits in each 20 ms frame, 50 times a second, which makes 1600 bit/s;
     the core gets the rest. */
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_BIT_RATE, config->bit_rate - 1600);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_WARPING, kWarping[config->coding_mode]);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_FIRST_FRAME, 1);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_HB_ORDER, 8);
  /* These lengths match those of the decoder: at 32000, 640 samples a frame, 320 in the low band
     and 80 a subframe. */
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_FRAME_LEN, fs / 50);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_LB_FRAME_LEN, fs / 100);
  HALC_Encoder_SetPar(enc, HALC_ENC_PAR_SUBFRAME_LEN, fs / 400);
  warn_pesk_rate(enc);
  return enc;
}

/* Only the high-band order, the frame length and the subframe length are range-checked; a refused
   value leaves the field unchanged. The other values are stored or converted as given. */
int HALC_Encoder_SetPar(HALC_Encoder* enc, int id, int value) {
  if (enc == NULL) return -1;
  HALC_SDK_EncControl* c = &enc->core_ctrl;
  switch (id) {
    case HALC_ENC_PAR_API_RATE:
      c->API_sample_rate = value;
      return 0;
    case HALC_ENC_PAR_MAX_INTERNAL_RATE:
      /* Zero selects the API rate, capped at 24000. */
      c->max_internal_sample_rate = value != 0 ? value : (c->API_sample_rate < 24000 ? c->API_sample_rate : 24000);
      return 0;
    case HALC_ENC_PAR_PACKET_MS:
      /* Computed once from the current API rate, so a later rate change needs the packet length
         set again. */
      c->packet_size = value * c->API_sample_rate / 1000;
      return 0;
    case HALC_ENC_PAR_PACKET_LOSS:
      c->packet_loss_percentage = value;
      return 0;
    case HALC_ENC_PAR_IN_BAND_FEC:
      c->use_in_band_fec = value;
      return 0;
    case HALC_ENC_PAR_DTX:
      c->use_dtx = value;
      return 0;
    case HALC_ENC_PAR_COMPLEXITY:
      c->complexity = value;
      return 0;
    case HALC_ENC_PAR_BIT_RATE:
      /* A total below 1600 gives a negative core rate, which is held at 0. */
      c->bit_rate = value < 0 ? 0 : value;
      warn_pesk_rate(enc);
      return 0;
    case HALC_ENC_PAR_WARPING:
      c->warping = value;
      return 0;
    case HALC_ENC_PAR_FIRST_FRAME:
      enc->params.enc_first_frame = value;
      return 0;
    case HALC_ENC_PAR_HB_ORDER:
      if (value < 1 || value > SPSK_HB_ORDER) return -1;
      enc->params.enc_hb_order = value;
      return 0;
    case HALC_ENC_PAR_FRAME_LEN:
      if (value < 2 || value > SPSK_MAX_FRAME || (value & 1)) return -1;
      enc->params.enc_frame_len = value;
      return 0;
    case HALC_ENC_PAR_LB_FRAME_LEN:
      enc->params.enc_lb_frame_len = value;
      return 0;
    case HALC_ENC_PAR_SUBFRAME_LEN:
      if (value < 1 || value > SPSK_MAX_SUBFRAME) return -1;
      enc->params.enc_subframe_len = value;
      return 0;
    default:
      return -1;
  }
}

int HALC_Encoder_GetPar(void) { return 0; }

int HALC_Encoder_Encode(HALC_Encoder* enc, const int16_t* in, uint8_t* out, int max_bytes,
                        int16_t* refresh) {
  if (enc == NULL) return -1;
  int16_t r = 0;
  /* The core writes the frame into the bit buffer; the terminator has to follow it and come before
     the bytes are written out. The local r lets callers pass NULL for refresh. */
  spsk_encode_process(enc->core_state, in, &enc->bits, &enc->core_ctrl, &enc->params, &r);
  if (refresh != NULL) *refresh = r;
  HALC_bits_insert_terminator(&enc->bits);
  return HALC_bits_write(&enc->bits, out, max_bytes);
}

int HALC_Encoder_Uninit(HALC_Encoder* enc) {
  if (enc == NULL) return -1;
  /* Both parts are reached through enc, so enc is freed last. */
  spsk_EncState_Uninit(enc->core_state);
  HALC_bits_destroy(&enc->bits);
  free(enc);
  return 0;
}

/* On failure *inst is NULL and the handle is released, so the caller has nothing to free. */
int16_t TavroRtcHalc_CreateEncoder(HALCEncInst_t** inst, int16_t sample_rate, int32_t bit_rate) {
  if (inst == NULL) return -1;
  *inst = NULL;
  HALCEncInst_t* cell = (HALCEncInst_t*)calloc(1, sizeof(HALCEncInst_t));
  if (cell == NULL) return -1;
  /* The values go by position, so a change to the field order of HALC_EncoderConfig must be
     matched here. */
  HALC_EncoderConfig config = {1, (int)bit_rate, sample_rate, 0};
  cell->encoder = HALC_Encoder_Init(&config);
  if (cell->encoder == NULL) {
    free(cell);
    return -1;
  }
  *inst = cell;
  return 0;
}

int16_t TavroRtcHalc_EncoderInit(HALCEncInst_t* inst, int16_t dtx) {
  if (inst == NULL) return -1;
  /* Only DTX changes; the bit rate, the lengths and the state built up so far stay as they are. */
  HALC_Encoder_SetPar(inst->encoder, HALC_ENC_PAR_DTX, dtx);
  return 0;
}

int16_t TavroRtcHalc_Encode(HALCEncInst_t* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out, int16_t* flag) {
  (void)max_bytes;
  if (flag != NULL) *flag = 0;
  if (inst == NULL || speech == NULL || out == NULL) return -1;
  /* The layer reads a whole frame: a shorter input is refused before any read. */
  if (samples < inst->encoder->params.enc_frame_len) return -1;
  /* The limit passed down is two bytes per input sample, not max_bytes, so out must have room for
     that: 1280 bytes for 640 samples. */
  return (int16_t)HALC_Encoder_Encode(inst->encoder, speech, out, 2 * samples, flag);
}

int16_t TavroRtcHalc_FreeEncoder(HALCEncInst_t* inst) {
  /* Freeing NULL counts as success, unlike in HALC_Encoder_Uninit. */
  if (inst == NULL) return 0;
  HALC_Encoder_Uninit(inst->encoder);
  free(inst);
  return 0;
}
