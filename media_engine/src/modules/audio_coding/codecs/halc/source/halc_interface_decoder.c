/* The HALC/PESK codec interface, decoder half. */
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"

#include <stdlib.h>
#include <string.h>

/* Wraps the speech decoder in a handle-based interface: create, decode one packet at a time, free.
   The TavroRtcHalc_ functions check the handle and pass on to the HALC_Decoder_ functions, which
   own the core state and the bit buffer. HALC_Decoder_Init fixes the rates and frame lengths
   through HALC_Decoder_SetPar, and each decode call reads them from the same object. */
struct HALCDecInst_t_ {
  HALC_Decoder* decoder;
};

HALC_Decoder* HALC_Decoder_Init(const HALC_DecoderConfig* config) {
  if (config == NULL || (config->sample_rate != 16000 && config->sample_rate != 32000)) return NULL;
  HALC_Decoder* dec = (HALC_Decoder*)calloc(1, sizeof(HALC_Decoder));
  if (dec == NULL) return NULL;
  dec->core_state = spsk_decoder_init();
  /* The bit buffer is set up only once the core state exists, so this failure path never has a
     buffer to destroy. */
  if (dec->core_state == NULL || HALC_bits_init(&dec->bits) != 0) {
    spsk_DecState_Uninit(dec->core_state);
    free(dec);
    return NULL;
  }
  int fs = config->sample_rate;
  /* The core runs at half the output rate. For 32000 that is 16000, with frames of 640 samples,
     320 in the low band and subframes of 80. */
  int core_rate = fs == 32000 ? 16000 : 8000;
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_API_RATE, core_rate);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_FRAMES_PER_PACKET, 1);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_FIRST_FRAME, 1);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_HB_ORDER, 8);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_FRAME_LEN, fs / 50);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_LB_SAMPLES, fs / 100);
  HALC_Decoder_SetPar(dec, HALC_DEC_PAR_SUBFRAME_LEN, fs / 400);
  return dec;
}

/* A refused value returns -1 and leaves the field as it was. The lengths are set independently, so
   changing the frame length does not move the low-band or subframe length. */
int HALC_Decoder_SetPar(HALC_Decoder* dec, int id, int value) {
  if (dec == NULL) return -1;
  switch (id) {
    case HALC_DEC_PAR_API_RATE:
      if (value < 8000 || value > 48000) return -1;
      dec->core_ctrl.API_sample_rate = value;
      return 0;
    case HALC_DEC_PAR_FRAMES_PER_PACKET:
      dec->core_ctrl.frames_per_packet = value;
      return 0;
    case HALC_DEC_PAR_FIRST_FRAME:
      dec->params.dec_first_frame = value;
      return 0;
    case HALC_DEC_PAR_HB_ORDER:
      if (value < 1 || value > SPSK_HB_ORDER) return -1;
      dec->params.dec_hb_order = value;
      return 0;
    case HALC_DEC_PAR_FRAME_LEN:
      if (value < 2 || value > SPSK_MAX_FRAME || (value & 1)) return -1;
      dec->params.dec_frame_len = value;
      return 0;
    case HALC_DEC_PAR_LB_SAMPLES:
      dec->params.dec_lb_samples = value;
      return 0;
    case HALC_DEC_PAR_SUBFRAME_LEN:
      if (value < 1 || value > SPSK_MAX_SUBFRAME) return -1;
      dec->params.dec_subframe_len = value;
      return 0;
    default:
      return -1;
  }
}

int HALC_Decoder_GetPar(void) { return 0; }

int HALC_Decoder_Decode(HALC_Decoder* dec, int16_t* out, uint16_t* n_samples, const uint8_t* payload,
                        int n_bytes, int lost) {
  if (dec == NULL) return -1;
  HALC_bits_reset(&dec->bits);
  /* An empty packet returns before *n_samples or out is written, even with lost set, so
     concealment needs a positive n_bytes. */
  if (n_bytes <= 0) return -1;
  /* Above 1250 core bytes and the 32 high-band bits there is no valid payload: it is a lost
   * frame, refused before any copy. */
  if (n_bytes > SPSK_MAX_PAYLOAD_BYTES || payload == NULL) {
    lost = 1;
  } else {
    memcpy(dec->bits.data, payload, (size_t)n_bytes);
    dec->bits.bit_count = 8 * n_bytes;
  }
  spsk_decode_process(dec->core_state, &dec->bits, out, &dec->core_ctrl, &dec->params, lost);
  *n_samples = (uint16_t)dec->params.dec_frame_len;
  /* A frame treated as lost also returns 0 and reports a full frame length. */
  return 0;
}

int HALC_Decoder_Uninit(HALC_Decoder* dec) {
  /* The core state and the buffer are reached through dec, so dec is freed last. */
  if (dec == NULL) return -1;
  spsk_DecState_Uninit(dec->core_state);
  HALC_bits_destroy(&dec->bits);
  free(dec);
  return 0;
}

/* On failure *inst stays NULL and nothing remains allocated. */
int16_t TavroRtcHalc_CreateDecoder(HALCDecInst_t** inst, int16_t sample_rate) {
  *inst = NULL;
  HALCDecInst_t* cell = (HALCDecInst_t*)calloc(1, sizeof(HALCDecInst_t));
  if (cell == NULL) return -1;
  HALC_DecoderConfig config = {0, sample_rate};
  cell->decoder = HALC_Decoder_Init(&config);
  if (cell->decoder == NULL) {
    free(cell);
    return -1;
  }
  *inst = cell;
  return 0;
}

int16_t TavroRtcHalc_DecoderInit(HALCDecInst_t* inst) {
  (void)inst;
  /* Leaves the decoder state untouched; starting afresh takes a free and a create. */
  return 0;
}

int16_t TavroRtcHalc_Decode(HALCDecInst_t* inst, const uint8_t* payload, int16_t n_bytes,
                            int16_t* out, int16_t* speech_type) {
  uint16_t n_samples = 0;
  if (speech_type != NULL) *speech_type = 0;
  if (inst == NULL) return -1;
  /* The result is not checked: after an empty packet n_samples is still 0, so the caller gets 0
     samples and not -1. */
  HALC_Decoder_Decode(inst->decoder, out, &n_samples, payload, n_bytes, 0);
  if (n_samples > 32767) return -1;
  return (int16_t)n_samples;
}

int16_t TavroRtcHalc_FreeDecoder(HALCDecInst_t* inst) {
  /* Freeing NULL counts as success here, while HALC_Decoder_Uninit returns -1 for it. */
  if (inst == NULL) return 0;
  HALC_Decoder_Uninit(inst->decoder);
  free(inst);
  return 0;
}

int16_t TavroRtcHalc_Version(char* text, int16_t capacity) {
  static const char kVersion[] = "1.0.0\n";
  /* The size includes the terminating zero, so capacity must be at least 7. */
  if (text == NULL || capacity < (int16_t)sizeof(kVersion)) return -1;
  memcpy(text, kVersion, sizeof(kVersion));
  return 0;
}
