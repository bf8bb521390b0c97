/* The split-band layer, encoder side: QMF split, the core codes the low band, the high band is
 * coded as one quantised 8th-order LSP envelope and four gains relative to the core's
 * excitation levels. */
#include <stdlib.h>
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_split_band.h"
#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Codes a frame as the core's bytes followed by 32 bits for the high band: a 12-bit envelope
   index, then four 5-bit gains. The QMF split feeds the low band to the core encoder, which runs
   first because the high-band bits are appended after its output. High-band samples pass through
   st->hb_buf, which carries history from call to call. The state comes from spsk_encoder_init,
   serves every frame of a stream and ends in spsk_EncState_Uninit. */
#define SPSK_CORE_OUT_BYTES 1250

/* Returns NULL when the allocation fails; otherwise the caller owns the zeroed, initialised state
   and releases it with spsk_EncState_Uninit. */
void* spsk_encoder_init(HALC_SDK_EncControl* ctrl) {
  int32_t size;
  HALC_SDK_Get_Encoder_Size(&size);
  void* st = calloc(1, (size_t)size);
  if (st != NULL) HALC_SDK_InitEncoder(st, ctrl);
  return st;
}

void spsk_EncState_Uninit(void* enc_state) { free(enc_state); }

/* Output is the input minus its Q12 prediction: with A_Q12[0] = 2048, other taps 0, in[n] = 100
   and in[n - 1] = 60, res[n] is 70. The first order outputs are zero for lack of history, and
   order must be at least SPSK_HB_ORDER because the inner loop reads that many past samples. */
void HB_LPC_analysis_filter_FIX(int16_t* res, const int16_t* A_Q12, const int16_t* in, int length,
                                int order) {
  for (int n = 0; n < order && n < length; n++) res[n] = 0;
  for (int n = order; n < length; n++) {
    int32_t acc = (int32_t)in[n] * 4096;
    for (int k = 0; k < SPSK_HB_ORDER; k++) acc -= (int32_t)A_Q12[k] * in[n - 1 - k];
    res[n] = (int16_t)(acc >> 12);
  }
}

/* Exhaustive weighted squared-error search over a codebook flattened row by row; on a tie the
   lower row wins. */
static int lsp_search(const int32_t* t, const int32_t* cb, int rows, const int32_t* w) {
  int best = 0;
  int32_t best_err = INT32_MAX;
  for (int c = 0; c < rows; c++) {
    uint32_t err = 0;
    for (int k = 0; k < SPSK_HB_ORDER; k++) {
      int32_t d = t[k] - cb[c * SPSK_HB_ORDER + k];
      err += (uint32_t)SMULWW(d, d) * (uint32_t)w[k];
    }
    if ((int32_t)err < best_err) {
      best_err = (int32_t)err;
      best = c;
    }
  }
  return best;
}

/* Two stages: the second codebook quantises what the first leaves over. The weights w2 come from
   the unquantised lsp, so they are taken before lsp is overwritten with the quantised sum. Rows 5
   and 3 give index 773, which the decoder splits as 773 & 255 = 5 and 773 >> 8 = 3. */
int lsp_quant_highband_fix(int32_t* lsp, int order) {
  (void)order;
  int32_t t[SPSK_HB_ORDER], w1[SPSK_HB_ORDER], w2[SPSK_HB_ORDER];
  for (int k = 0; k < SPSK_HB_ORDER; k++) {
    t[k] = lsp[k];
    w1[k] = 64;
  }
  HALC_NLSF_VQ_weights_laroia(w2, lsp, SPSK_HB_ORDER);
  int i1 = lsp_search(t, &highband_lsp_cdbk1_fix[0][0], 256, w1);
  for (int k = 0; k < SPSK_HB_ORDER; k++) t[k] -= highband_lsp_cdbk1_fix[i1][k];
  int i2 = lsp_search(t, &highband_lsp_cdbk2_fix[0][0], 16, w2);
  for (int k = 0; k < SPSK_HB_ORDER; k++) {
    lsp[k] = highband_lsp_cdbk1_fix[i1][k] + highband_lsp_cdbk2_fix[i2][k];
  }
  return i1 + 256 * i2;
}

/* Replaces *gain with the nearest codebook entry and returns its index, the lower one on a tie. */
int gain_quant_highband_fix(int32_t* gain, const int32_t* codebook, int size) {
  int best = 0;
  int64_t best_d = INT64_MAX;
  for (int i = 0; i < size; i++) {
    int64_t d = (int64_t)*gain - codebook[i];
    d *= d;
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  *gain = codebook[best];
  return best;
}

int HALC_find_HB_LPC_FIX(void* enc_state, spsk_params* par, int L, int order, int first_frame) {
  (void)par;
  (void)first_frame;
  HALC_encoder_state* st = (HALC_encoder_state*)enc_state;
  int16_t x[HALC_NB_SUBFR * (SPSK_MAX_SUBFRAME + SPSK_HB_ORDER)];
  int32_t nlsf[16] = {0};
  int interp;
  const int w = L + order;
  /* Each block carries order samples of history before its subframe, so blocks overlap: with L =
     40 and order = 8, block 1 covers frame_len + 32 to frame_len + 79. */
  for (int i = 0; i < HALC_NB_SUBFR; i++) {
    HALC_scale_copy_vector_FIX(&x[i * w], &st->hb_buf[st->frame_len - order + i * L], 1, w);
  }
  HALC_find_LPC_FIX(nlsf, &interp, nlsf, 0, order, x, w);
  int index = lsp_quant_highband_fix(nlsf, order);
  /* The quantised envelope serves all four subframes, so the gains are measured against the one
     the decoder rebuilds. */
  for (int i = 0; i < HALC_NB_SUBFR; i++) memcpy(st->hb_NLSF_Q15[i], nlsf, sizeof nlsf);
  return index;
}

int spsk_encode_process(void* enc_state, const int16_t* in, HALC_bits* bits,
                        HALC_SDK_EncControl* ctrl, spsk_params* par, int16_t* refresh) {
  HALC_encoder_state* st = (HALC_encoder_state*)enc_state;
  const int N = par->enc_frame_len, half = N / 2, L = par->enc_subframe_len;
  int16_t x[SPSK_MAX_FRAME];
  int16_t low[SPSK_MAX_FRAME / 2], high[SPSK_MAX_FRAME / 2];
  int16_t res[SPSK_MAX_SUBFRAME];
  int16_t A_Q12[SPSK_HB_ORDER] __attribute__((aligned(4)));
  int32_t gains[HALC_NB_SUBFR];

  memcpy(x, in, sizeof(int16_t) * (size_t)N);
  qmf_decomp(x, spsk_qmf_filter_Q15, low, high, N, SPSK_QMF_TAPS, par->analysis_mem);

  int16_t n_bytes = SPSK_CORE_OUT_BYTES;
  HALC_bits_reset(bits);
  int r = HALC_SDK_Encode(st, ctrl, low, half, bits->data, &n_bytes, refresh);
  /* A failed or empty core frame gives n = 0: no high-band bits are packed, but the analysis still
     runs and keeps hb_buf moving. */
  int n = (r == 0 && n_bytes > 0) ? n_bytes : 0;
  bits->byte_pos = n;
  bits->bit_pos = 0;
  bits->bit_count = 8 * n;
  bits->data[n] = 0;

  /* Without a configured core (its settings refused) there is no frame to analyse. */
  if (st->fs_kHz == 0) {
    par->enc_first_frame = 0;
    return 1;
  }
  /* The high band joins the analysis buffer 5 ms behind, as the core's look-ahead. */
  const int la = 5 * st->fs_kHz;
  /* With half = 160 and fs_kHz = 8, new samples fill 200 to 359 while the four subframes of 40
     read 160 to 319. */
  memcpy(&st->hb_buf[half + la], high, sizeof(int16_t) * (size_t)half);
  int index = HALC_find_HB_LPC_FIX(st, par, L, par->enc_hb_order, par->enc_first_frame);
  if (n > 0) HALC_bits_pack(bits, (uint32_t)index, 12);

  int32_t inv_len = inverse_q(L, 12);
  for (int i = 0; i < HALC_NB_SUBFR; i++) {
    HALC_NLSF2A_stable(A_Q12, st->hb_NLSF_Q15[i], SPSK_HB_ORDER);
    HB_LPC_analysis_filter_FIX(res, A_Q12, &st->hb_buf[half + i * L], L, SPSK_HB_ORDER);
    uint32_t e = 0;
    for (int j = 0; j < L; j++) e += (uint32_t)((int32_t)res[j] * res[j]);
    int32_t d = ADD_SAT32((int32_t)(e * (uint32_t)inv_len), 41);
    int32_t root = 0, bit = 1 << 30;
    /* Bitwise integer square root, one result bit per step. A silent subframe has d = 41 and ends
       with root = 6. */
    for (int step = 0; step < 16; step++) {
      int32_t t = root | bit;
      if (d - t >= 0 || d < 0) {
        d -= t;
        root = (root >> 1) | bit;
      } else {
        root >>= 1;
      }
      bit >>= 2;
    }
    /* The gain is relative to the core's level because the decoder scales the core's excitation by
       it; the 327 keeps the divisor above zero at level 0. */
    gains[i] = (int32_t)((uint32_t)(root + 1) * (uint32_t)inverse_q(st->exc_level_Q15[i] + 327, 24));
  }
  for (int i = 0; i < HALC_NB_SUBFR; i++) {
    int gi = gain_quant_highband_fix(&gains[i], highband_gain_cdbk_fix, 32);
    if (n > 0) HALC_bits_pack(bits, (uint32_t)gi, 5);
  }

  /* Keeps the look-ahead and the history that the next frame's first subframe reaches back into;
     the ranges overlap, hence memmove. */
  memmove(st->hb_buf, &st->hb_buf[st->frame_len],
          sizeof(int16_t) * (size_t)(st->frame_len + la));
  par->enc_first_frame = 0;
  return 1;
}
