/* The split-band layer of HALC (16 kHz) and PESK (32 kHz): a 64-tap QMF bank splits each 20 ms
 * frame into a low band, coded by the HALC core at half the rate, and a high band coded as one
 * 8th-order LSP envelope (12 bits) and four 5-bit subframe gains behind the core packet. The
 * decoder rebuilds the high band from the low band's decoded excitation. */
#ifndef HALC_SPLIT_BAND_H_
#define HALC_SPLIT_BAND_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_bits.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPSK_QMF_TAPS 64
#define SPSK_MAX_FRAME 640      /* N: a 20 ms frame at 32 kHz */
#define SPSK_MAX_SUBFRAME 80    /* L: a high-band subframe of PESK */
#define SPSK_HB_ORDER 8
#define SPSK_HB_BITS 32
#define SPSK_MAX_CORE_BYTES 1250
#define SPSK_MAX_PAYLOAD_BYTES (SPSK_MAX_CORE_BYTES + SPSK_HB_BITS / 8)

typedef struct {
  /* Encoder side. */
  int16_t analysis_mem[SPSK_QMF_TAPS - 1]; /* last 63 input samples, halved, newest first */
  int enc_first_frame;
  int enc_hb_order;
  int enc_frame_len;
  int enc_lb_frame_len;
  int enc_subframe_len;
  /* Decoder side. */
  int16_t synth_mem_low[SPSK_QMF_TAPS];  /* the 32 newest low-band samples in the odd entries */
  int16_t synth_mem_high[SPSK_QMF_TAPS]; /* the same for the high band */
  int dec_first_frame;
  int dec_hb_order;      /* 1..8 */
  int dec_frame_len;     /* N, 2..640 and even */
  int dec_lb_samples;    /* written by each decode */
  int dec_subframe_len;  /* L, 1..80 */
} spsk_params;

/* Allocates a core encoder state and initialises it; the control record receives its settings.
 * Returns the state, or NULL when memory runs out. */
void* spsk_encoder_init(HALC_SDK_EncControl* ctrl);
void spsk_EncState_Uninit(void* enc_state);
/* Codes one frame of N samples: the core packet of the low band, then (only when the core
 * delivers a packet) 32 high-band bits. bits receives the payload. Returns 1. */
int spsk_encode_process(void* enc_state, const int16_t* in, HALC_bits* bits,
                        HALC_SDK_EncControl* ctrl, spsk_params* par, int16_t* refresh);
/* High-band LPC of the frame in the core state's analysis buffer; returns the 12-bit index and
 * leaves the quantised NLSF in all four subframe slots. */
int HALC_find_HB_LPC_FIX(void* enc_state, spsk_params* par, int L, int order, int first_frame);
/* 8-tap FIR residual; the first order outputs are 0. */
void HB_LPC_analysis_filter_FIX(int16_t* res, const int16_t* A_Q12, const int16_t* in, int length,
                                int order);
/* Quantises an 8-coefficient LSP vector in place; returns i1 + 256 i2. */
int lsp_quant_highband_fix(int32_t* lsp, int order);
/* Replaces gain by the nearest codebook value; returns its index. */
int gain_quant_highband_fix(int32_t* gain, const int32_t* codebook, int size);

void* spsk_decoder_init(void);
void spsk_DecState_Uninit(void* dec_state);
/* Decodes or conceals one frame into N samples; a payload of fewer than 40 bits, an absent bit
 * buffer or lost != 0 is a lost frame. Returns 0. */
int spsk_decode_process(void* dec_state, HALC_bits* bits, int16_t* out, HALC_SDK_DecControl* ctrl,
                        spsk_params* par, int lost);

/* Analysis bank: N inputs to N/2 low and N/2 high samples (M = 64 taps, memory M - 1). */
void qmf_decomp(const int16_t* in, const int16_t* filter, int16_t* low, int16_t* high, int N,
                int M, int16_t* mem);
/* Synthesis bank: N/2 low and N/2 high samples to N outputs (memories M entries each). */
void qmf_synth(const int16_t* low, const int16_t* high, const int16_t* filter, int16_t* out, int N,
               int M, int16_t* mem_low, int16_t* mem_high);

void lsp_unquant_highband_fix(int32_t* lsp, int index, int order);
int32_t gain_unquant_highband_fix(int index, const int32_t* codebook);
/* All-pole synthesis; mem holds 16 past samples, then room for length new ones. */
void HALC_LPC_synthesizer_FIX(int16_t* out, const int16_t* exc, int16_t* mem, const int16_t* A_Q12,
                              int order, int length);

#ifdef __cplusplus
}
#endif

#endif /* HALC_SPLIT_BAND_H_ */
