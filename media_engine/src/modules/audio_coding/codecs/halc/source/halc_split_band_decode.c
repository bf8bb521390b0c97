/* The split-band layer: QMF banks and the decoder side. */
#include <stdlib.h>
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_split_band.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#define QMF_HALF (SPSK_QMF_TAPS / 2)
#define HB_EXC_FACTOR (-45) /* the high band's excitation is the low band's x -45/64 */

static inline int16_t sat_qmf(int32_t v) { return (int16_t)(v > 32767 ? 32767 : (v < -32767 ? -32767 : v)); }

void qmf_decomp(const int16_t* in, const int16_t* a, int16_t* low, int16_t* high, int N, int M,
                int16_t* mem) {
  /* The halved input with its 63 samples of history, oldest first, split into its even (e) and
   * odd (o) entries, and the even and odd taps in reverse: output k is then two forward 16 x
   * 16-bit inner products, E over the odd entries with the even taps and O over the even entries
   * with the odd taps, low = E + O and high = E - O. The 32-bit sums wrap as the filter's
   * definition lets them. */
  int16_t e[QMF_HALF + SPSK_MAX_FRAME / 2], o[QMF_HALF + SPSK_MAX_FRAME / 2];
  int16_t a_even[QMF_HALF], a_odd[QMF_HALF];
  if (M != SPSK_QMF_TAPS || N > SPSK_MAX_FRAME) return;
  /* The history h[0..62] is mem reversed (mem keeps it newest first); h[63 + t] = in[t] / 2. */
  for (int i = 0; i < QMF_HALF; i++) {
    e[i] = mem[M - 2 - 2 * i];
    o[i] = i < QMF_HALF - 1 ? mem[M - 3 - 2 * i] : (int16_t)(in[0] >> 1);
    a_even[i] = a[2 * (QMF_HALF - 1 - i)];
    a_odd[i] = a[2 * (QMF_HALF - 1 - i) + 1];
  }
  /* h[63 + t]: t odd lands on an even entry of h, t even on an odd one. */
  for (int t = 1; t < N; t += 2) e[QMF_HALF + t / 2] = (int16_t)(in[t] >> 1);
  for (int t = 2; t < N; t += 2) o[QMF_HALF - 1 + t / 2] = (int16_t)(in[t] >> 1);
  for (int k = 0; k < N / 2; k++) {
    const int16_t* ek = &e[k];
    const int16_t* ok = &o[k];
    int32_t sum_even = 0, sum_odd = 0;
    for (int i = 0; i < QMF_HALF; i++) {
      sum_even += a_even[i] * ok[i];
      sum_odd += a_odd[i] * ek[i];
    }
    low[k] = sat_qmf((16384 + sum_even + sum_odd) >> 15);
    high[k] = sat_qmf((16384 + sum_even - sum_odd) >> 15);
  }
  /* mem[i] = h[N + 62 - i]. */
  for (int i = 0; i < M - 1; i++) {
    const int j = N + M - 2 - i;
    mem[i] = (j & 1) ? o[(j - 1) / 2] : e[j / 2];
  }
}

void qmf_synth(const int16_t* low, const int16_t* high, const int16_t* a, int16_t* out, int N, int M,
               int16_t* mem_low, int16_t* mem_high) {
  /* Both bands with their 32 samples of history first, and the even and odd taps in reverse, so
   * that each output is a few forward 16 x 16-bit inner products; a x (l - u) = a l - a u, and
   * the 32-bit sums wrap as the filter's definition lets them. */
  int16_t l[QMF_HALF + SPSK_MAX_FRAME / 2], u[QMF_HALF + SPSK_MAX_FRAME / 2];
  int16_t a_even[QMF_HALF], a_odd[QMF_HALF];
  if (M != SPSK_QMF_TAPS || N > SPSK_MAX_FRAME) return;
  int half = N / 2;
  for (int i = 0; i < QMF_HALF; i++) {
    l[i] = mem_low[2 * i + 1];
    u[i] = mem_high[2 * i + 1];
    a_even[i] = a[2 * (QMF_HALF - 1 - i)];
    a_odd[i] = a[2 * (QMF_HALF - 1 - i) + 1];
  }
  memcpy(&l[QMF_HALF], low, sizeof(int16_t) * (size_t)half);
  memcpy(&u[QMF_HALF], high, sizeof(int16_t) * (size_t)half);
  for (int t = 0; t < half; t++) {
    /* Output 2t takes the 32 newest samples up to t: entries t + 1 .. t + 32. */
    const int16_t* lp = &l[t + 1];
    const int16_t* up = &u[t + 1];
    int32_t el = 0, eu = 0, ol = 0, ou = 0;
    for (int j = 0; j < QMF_HALF; j++) {
      el += a_even[j] * lp[j];
      eu += a_even[j] * up[j];
      ol += a_odd[j] * lp[j];
      ou += a_odd[j] * up[j];
    }
    out[2 * t] = sat_qmf((16384 + el - eu) >> 15);
    out[2 * t + 1] = sat_qmf((16384 + ol + ou) >> 15);
  }
  for (int i = 0; i < QMF_HALF; i++) {
    mem_low[2 * i + 1] = l[half + i];
    mem_high[2 * i + 1] = u[half + i];
  }
}

void lsp_unquant_highband_fix(int32_t* lsp, int index, int order) {
  const int32_t* c1 = highband_lsp_cdbk1_fix[index & 255];
  const int32_t* c2 = highband_lsp_cdbk2_fix[(index >> 8) & 15];
  for (int k = 0; k < order && k < SPSK_HB_ORDER; k++) lsp[k] = c1[k] + c2[k];
}

int32_t gain_unquant_highband_fix(int index, const int32_t* codebook) { return codebook[index & 31]; }

void HALC_LPC_synthesizer_FIX(int16_t* out, const int16_t* exc, int16_t* mem, const int16_t* A_Q12,
                              int order, int length) {
  for (int j = 0; j < length; j++) {
    int32_t acc = 0;
    for (int k = 0; k < order; k++) acc += (int32_t)mem[j + 15 - k] * A_Q12[k];
    int16_t s = (int16_t)(exc[j] + (acc >> 12));
    out[j] = s;
    mem[16 + j] = s;
  }
}

void* spsk_decoder_init(void) {
  int32_t size;
  HALC_SDK_Get_Decoder_Size(&size);
  void* st = malloc((size_t)size);
  if (st != NULL) HALC_SDK_InitDecoder(st);
  return st;
}

void spsk_DecState_Uninit(void* dec_state) { free(dec_state); }

int spsk_decode_process(void* dec_state, HALC_bits* bits, int16_t* out, HALC_SDK_DecControl* ctrl,
                        spsk_params* par, int lost) {
  HALC_decoder_state* st = (HALC_decoder_state*)dec_state;
  uint8_t core[SPSK_MAX_CORE_BYTES];
  int16_t low[960];
  int16_t high[SPSK_MAX_FRAME / 2];
  int16_t exc[SPSK_MAX_SUBFRAME];
  int16_t A_Q12[SPSK_HB_ORDER] __attribute__((aligned(4)));
  int32_t gains[4];
  int32_t nlsf[16];
  int n = 0;

  const int N = par->dec_frame_len, half = N / 2, L = par->dec_subframe_len;
  const int order = par->dec_hb_order;

  if (!lost && bits != NULL && bits->data != NULL && bits->bit_count >= SPSK_HB_BITS + 8) {
    n = bits->bit_count / 8 - SPSK_HB_BITS / 8;
    if (n > SPSK_MAX_CORE_BYTES) n = SPSK_MAX_CORE_BYTES;
    memcpy(core, bits->data, (size_t)n);
    bits->byte_pos = n;
    bits->bit_pos = 0;
  } else {
    lost = 1;
  }

  /* One frame per payload: a corrupt multi-frame core packet must not run into the next one. */
  st->more_internal_frames = 0;
  ctrl->more_internal_frames = 0;
  memset(low, 0, sizeof low);
  int16_t n_low = 0;
  HALC_SDK_Decode(st, ctrl, lost, lost ? NULL : core, n, low, &n_low);
  par->dec_lb_samples = n_low;

  if (lost) {
    for (int i = 0; i < 4; i++) gains[i] = st->hb_gain;
    memcpy(nlsf, st->hb_NLSF_Q15, sizeof nlsf);
  } else {
    int index = (int)HALC_bits_unpack_unsigned(bits, 12);
    memset(nlsf, 0, sizeof nlsf);
    lsp_unquant_highband_fix(nlsf, index, SPSK_HB_ORDER);
    for (int i = 0; i < 4; i++) {
      gains[i] = gain_unquant_highband_fix((int)HALC_bits_unpack_unsigned(bits, 5), highband_gain_cdbk_fix);
    }
  }

  memset(high, 0, sizeof high);
  HALC_NLSF2A_stable(A_Q12, nlsf, SPSK_HB_ORDER);
  for (int i = 0; i < 4 && (i + 1) * L <= half; i++) {
    for (int j = 0; j < L; j++) {
      int16_t e = (int16_t)st->excitation_Q10[i * L + j];
      int32_t x = (int32_t)(((int64_t)gains[i] * e) >> 25);
      exc[j] = (int16_t)((x * HB_EXC_FACTOR) >> 6);
    }
    HALC_LPC_synthesizer_FIX(&high[i * L], exc, st->hb_synth_mem, A_Q12, order, L);
    memmove(st->hb_synth_mem, &st->hb_synth_mem[L], sizeof(int16_t) * 16);
  }

  if (!lost) {
    memcpy(st->hb_NLSF_Q15, nlsf, sizeof nlsf);
    st->hb_gain = gains[3];
  }
  par->dec_first_frame = 0;

  qmf_synth(low, high, spsk_qmf_filter_Q15, out, N, SPSK_QMF_TAPS, par->synth_mem_low, par->synth_mem_high);
  return 0;
}
