/* Delayed-decision noise-shaping quantiser. Several candidate quantisations run side by side,
 * each with its own short histories, dither seed and accumulated rate-distortion cost; every
 * sample each candidate tries two levels and the best candidates are kept. A sample leaves the
 * search a fixed delay later, taken from the best candidate; candidates that disagree with what
 * has left are replaced by copies of the best, so the pulses decode to exactly quant_out.
 *
 * The long histories (local LTP history, long-term shaping history) hold only samples that have
 * left; the delay never exceeds the pitch lag minus 3, so the LTP prediction and the harmonic
 * shaping read nothing newer. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/source/halc_nsq_common.h"

#define DD_RING 64 /* above the longest decision delay (32), a power of two */
#define DD_MASK (DD_RING - 1)

typedef struct {
  int32_t lpc_Q14[DD_RING];
  int32_t ar_shape_Q14[HALC_MAX_SHAPE_LPC_ORDER];
  int32_t low_freq_Q12;
  int32_t seed;
  int32_t seed_init;
  int64_t cost;
  int8_t q[DD_RING];
  int16_t xq[DD_RING];
  int32_t shape_Q10[DD_RING];
  int32_t ltp_Q16[DD_RING];
} dd_candidate;

/* What one candidate computed for the current sample, before its level is chosen. */
typedef struct {
  int32_t dither;
  int32_t seed;
  int32_t lpc;
  int32_t ltp_round;
  int32_t n_ar;
  int32_t n_lf;
  int32_t ar_shape_Q14[HALC_MAX_SHAPE_LPC_ORDER];
  int32_t level[2]; /* [0] the better */
  int64_t cost[2];
} dd_trial;

static int dd_best(const dd_candidate* c, int n) {
  int best = 0;
  for (int s = 1; s < n; s++) {
    if (c[s].cost < c[best].cost) best = s;
  }
  return best;
}

static int64_t dd_rd_cost(int32_t r, int32_t q, int32_t rd_lambda_Q10) {
  int64_t err = (int64_t)r - ((int64_t)q << 10);
  int64_t rate = q < 0 ? -q : q;
  return err * err + ((int64_t)rd_lambda_Q10 * rate << 10);
}

static void dd_apply(dd_candidate* c, const dd_trial* tr, int which, int t, int32_t offset_Q10,
                     int32_t gain_Q16) {
  int32_t q = tr->level[which];
  int32_t exc = (((q << 10) + offset_Q10) ^ tr->dither) - tr->dither;
  int32_t lexc = exc + tr->ltp_round;
  int32_t y = lexc + tr->lpc;
  int idx = t & DD_MASK;
  c->q[idx] = (int8_t)q;
  c->xq[idx] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(y, gain_Q16), 10));
  c->lpc_Q14[idx] = y << 4;
  memcpy(c->ar_shape_Q14, tr->ar_shape_Q14, sizeof c->ar_shape_Q14);
  int32_t lf10 = y - tr->n_ar;
  c->low_freq_Q12 = lf10 << 2;
  c->shape_Q10[idx] = lf10 - tr->n_lf;
  c->ltp_Q16[idx] = lexc << 6;
  c->seed = tr->seed + q;
  c->cost += tr->cost[which];
}

typedef struct {
  HALC_nsq_state* nsq;
  int8_t* pulses;
  int32_t* ltp_local_Q16;
  int frame_len;
  int committed; /* first frame sample not yet out */
} dd_out;

/* Sample t leaves from candidate c; next_ltp/next_shape are the write positions of sample t_next. */
static void dd_commit(dd_out* o, const dd_candidate* c, int t, int t_next, int next_ltp,
                      int next_shape) {
  int idx = t & DD_MASK;
  int back = t_next - t;
  o->pulses[t] = c->q[idx];
  o->nsq->quant_out[o->frame_len + t] = c->xq[idx];
  o->ltp_local_Q16[next_ltp - back] = c->ltp_Q16[idx];
  o->nsq->ltp_shape_Q10[next_shape - back] = c->shape_Q10[idx];
  o->committed = t + 1;
}

static void dd_flush(dd_out* o, dd_candidate* c, int n, int t_next) {
  int best = dd_best(c, n);
  for (int t = o->committed; t < t_next; t++) {
    dd_commit(o, &c[best], t, t_next, o->nsq->ltp_pos, o->nsq->shape_pos);
  }
  for (int s = 0; s < n; s++) {
    if (s != best) c[s] = c[best];
  }
}

static void dd_rescale(dd_candidate* c, int n, int32_t adj) {
  for (int s = 0; s < n; s++) {
    for (int i = 0; i < DD_RING; i++) {
      c[s].lpc_Q14[i] = SMULWW(adj, c[s].lpc_Q14[i]);
      c[s].shape_Q10[i] = SMULWW(adj, c[s].shape_Q10[i]);
      c[s].ltp_Q16[i] = SMULWW(adj, c[s].ltp_Q16[i]);
    }
    for (int i = 0; i < HALC_MAX_SHAPE_LPC_ORDER; i++) {
      c[s].ar_shape_Q14[i] = SMULWW(adj, c[s].ar_shape_Q14[i]);
    }
    c[s].low_freq_Q12 = SMULWW(adj, c[s].low_freq_Q12);
  }
}

static int dd_delay(const HALC_encoder_state* st, const HALC_encoder_control* ctrl, int last_lag) {
  int delay = st->subframe_len < 32 ? st->subframe_len : 32;
  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      if (ctrl->pitch_lags[k] - 3 < delay) delay = ctrl->pitch_lags[k] - 3;
    }
  } else if (last_lag > 0 && last_lag - 3 < delay) {
    delay = last_lag - 3;
  }
  return delay < 1 ? 1 : delay;
}

void HALC_NSQ_del_dec(const HALC_encoder_state* st, HALC_encoder_control* ctrl,
                      HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
                      const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER],
                      const int16_t* ltp_taps_Q14, const int16_t* shape_synthesis_Q13,
                      const int32_t* harmonic_shape_gain_Q14, const int32_t* spectral_tilt_Q14,
                      const int32_t* low_freq_shape_Q14, const int32_t* subframe_gain_Q16,
                      int32_t rd_lambda_Q10, int32_t ltp_state_scale_Q14) {
  const int N = st->frame_len;
  const int L = st->subframe_len;
  const int order = st->shaping_order;
  const int16_t w = (int16_t)st->warp_factor_Q16;
  int n = st->decision_states;
  if (n < 1) n = 1;
  if (n > HALC_MAX_DEL_DEC_STATES) n = HALC_MAX_DEL_DEC_STATES;
  HALC_nsq_frame f;
  int32_t ltp_local_Q16[2 * HALC_MAX_FRAME_LENGTH];
  int16_t whitened[HALC_MAX_FRAME_LENGTH];
  int16_t A[HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  dd_candidate cand[HALC_MAX_DEL_DEC_STATES], next[HALC_MAX_DEL_DEC_STATES];
  dd_trial trial[HALC_MAX_DEL_DEC_STATES];
  int32_t adj;

  memset(ltp_local_Q16, 0, sizeof ltp_local_Q16);
  HALC_nsq_frame_setup(&f, st, ctrl, nsq, nlsf_interp_Q2, rd_lambda_Q10);
  int lag = f.lag;
  const int voiced = ctrl->signal_type == HALC_SIGNAL_VOICED;
  const int delay = dd_delay(st, ctrl, nsq->last_lag);
  dd_out out = {nsq, pulses, ltp_local_Q16, N, 0};

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    memcpy(A, lpc_coef_Q12[(k >> 1) | (1 - f.interpolated)], sizeof A);
    const int16_t* B = &ltp_taps_Q14[k * HALC_LTP_ORDER];
    const int16_t* AR = &shape_synthesis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER];
    int32_t g = harmonic_shape_gain_Q14[k];
    int32_t harm_packed = (g >> 2) | (int32_t)((uint32_t)(g >> 1) << 16);
    nsq->rewhitened = 0;
    if (voiced) {
      lag = ctrl->pitch_lags[k];
      if ((k & f.mask) == 0) {
        /* Rewhitening reads the output up to here: everything pending leaves first. */
        if (k == 2) dd_flush(&out, cand, n, k * L);
        HALC_nsq_rewhiten(st, nsq, A, k, lag, whitened);
      }
    }
    int32_t inv = HALC_nsq_scale(st, nsq, ltp_local_Q16, whitened, k, lag, subframe_gain_Q16[k],
                                 ltp_state_scale_Q14, 0, &adj);
    if (k == 0) {
      /* Candidates start from the carried state, each with its own dither seed. */
      memset(&cand[0], 0, sizeof cand[0]);
      for (int j = 0; j < 32; j++) cand[0].lpc_Q14[(-1 - j) & DD_MASK] = nsq->lpc_hist_Q14[31 - j];
      memcpy(cand[0].ar_shape_Q14, nsq->ar_shape_Q14, sizeof cand[0].ar_shape_Q14);
      cand[0].low_freq_Q12 = nsq->low_freq_Q12;
      cand[0].shape_Q10[DD_MASK] = nsq->ltp_shape_Q10[nsq->shape_pos - 1];
      for (int s = 0; s < n; s++) {
        if (s > 0) cand[s] = cand[0];
        cand[s].seed = (ctrl->frame_seed + s) & 3;
        cand[s].seed_init = cand[s].seed;
      }
    } else if (adj != 65536) {
      dd_rescale(cand, n, adj);
    }
    const int32_t tilt_k = spectral_tilt_Q14[k];
    const int32_t lf_k = low_freq_shape_Q14[k];
    const int32_t gain = subframe_gain_Q16[k];

    for (int i = 0; i < L; i++) {
      const int t = k * L + i;
      const int32_t x10 = SMULBB(x[t], (int16_t)inv) >> 6;
      /* Predictions that all candidates share: LTP and harmonic shaping read only samples that
       * have left. */
      int32_t ltp = 0;
      if (voiced) {
        const int32_t* p = &ltp_local_Q16[nsq->ltp_pos - lag + 2];
        for (int tap = 0; tap < HALC_LTP_ORDER; tap++) ltp += SMULWB(p[-tap], B[tap]);
      }
      int32_t n_ltp = 0;
      if (lag > 0) {
        const int32_t* q = &nsq->ltp_shape_Q10[nsq->shape_pos - lag + 1];
        n_ltp = SMULWB(q[0] + q[-2], harm_packed);
        n_ltp = SMLAWT(n_ltp, q[-1], harm_packed);
        n_ltp = (int32_t)((uint32_t)n_ltp << 6);
      }
      for (int s = 0; s < n; s++) {
        dd_candidate* c = &cand[s];
        dd_trial* tr = &trial[s];
        tr->seed = RAND(c->seed);
        tr->dither = tr->seed >> 31;
        int32_t lpc = 0;
        for (int j = 0; j < st->lpc_order; j++) lpc += SMULWB(c->lpc_Q14[(t - 1 - j) & DD_MASK], A[j]);
        tr->lpc = lpc;
        tr->ltp_round = RSHIFT_ROUND(ltp, 4);
        /* Shaping of this candidate's past outputs through its warped chain (a delay line
         * without warping), matching the warped analysis of the prefilter. */
        int32_t* sh = tr->ar_shape_Q14;
        memcpy(sh, c->ar_shape_Q14, sizeof tr->ar_shape_Q14);
        int32_t t2 = c->lpc_Q14[(t - 1) & DD_MASK] + SMULWB(sh[0], w);
        int32_t t1 = sh[0] + SMULWB(sh[1] - t2, w);
        sh[0] = t2;
        int32_t n_ar = SMULWB(t2, AR[0]);
        for (int j = 2; j < order; j += 2) {
          t2 = sh[j - 1] + SMULWB(sh[j] - t1, w);
          sh[j - 1] = t1;
          n_ar = SMLAWB(n_ar, t1, AR[j - 1]);
          t1 = sh[j] + SMULWB(sh[j + 1] - t2, w);
          sh[j] = t2;
          n_ar = SMLAWB(n_ar, t2, AR[j]);
        }
        sh[order - 1] = t1;
        n_ar = SMLAWB(n_ar, t1, AR[order - 1]);
        tr->n_ar = SMLAWB(n_ar >> 1, c->low_freq_Q12, tilt_k);
        int32_t n_lf = SMULWB(c->shape_Q10[(t - 1) & DD_MASK], lf_k) << 2;
        tr->n_lf = SMLAWT(n_lf, c->low_freq_Q12, lf_k);

        int32_t r = x10 - (RSHIFT_ROUND(ltp - n_ltp, 4) + lpc - tr->n_ar - tr->n_lf);
        r = ((r ^ tr->dither) - tr->dither) - f.offset_Q10;
        if (r < -65536) r = -65536;
        if (r > 65536) r = 65536;
        /* The threshold decision and its neighbour towards the residual. */
        int32_t q0 = HALC_nsq_decide(r, &f);
        int32_t q1 = r > (q0 << 10) ? q0 + 1 : q0 - 1;
        if (q1 > 64) q1 = 63;
        if (q1 < -64) q1 = -63;
        int64_t c0 = dd_rd_cost(r, q0, rd_lambda_Q10);
        int64_t c1 = dd_rd_cost(r, q1, rd_lambda_Q10);
        if (c1 < c0) {
          tr->level[0] = q1; tr->cost[0] = c1;
          tr->level[1] = q0; tr->cost[1] = c0;
        } else {
          tr->level[0] = q0; tr->cost[0] = c0;
          tr->level[1] = q1; tr->cost[1] = c1;
        }
      }
      /* Each candidate keeps its better level; second choices then replace the worst kept ones
       * while they cost less. */
      int used[HALC_MAX_DEL_DEC_STATES] = {0};
      int64_t kept_cost[HALC_MAX_DEL_DEC_STATES];
      int from[HALC_MAX_DEL_DEC_STATES], which[HALC_MAX_DEL_DEC_STATES];
      for (int s = 0; s < n; s++) {
        from[s] = s;
        which[s] = 0;
        kept_cost[s] = cand[s].cost + trial[s].cost[0];
      }
      for (;;) {
        int worst = 0, second = -1;
        for (int s = 1; s < n; s++) {
          if (kept_cost[s] > kept_cost[worst]) worst = s;
        }
        for (int s = 0; s < n; s++) {
          if (used[s]) continue;
          if (second < 0 || cand[s].cost + trial[s].cost[1] < cand[second].cost + trial[second].cost[1]) second = s;
        }
        if (second < 0) break;
        int64_t sc = cand[second].cost + trial[second].cost[1];
        if (sc >= kept_cost[worst]) break;
        used[second] = 1;
        from[worst] = second;
        which[worst] = 1;
        kept_cost[worst] = sc;
      }
      for (int s = 0; s < n; s++) {
        next[s] = cand[from[s]];
        dd_apply(&next[s], &trial[from[s]], which[s], t, f.offset_Q10, gain);
      }
      memcpy(cand, next, sizeof(dd_candidate) * (size_t)n);

      nsq->ltp_pos++;
      nsq->shape_pos++;
      if (t - delay >= out.committed) {
        int best = dd_best(cand, n);
        int tc = t - delay;
        dd_commit(&out, &cand[best], tc, t + 1, nsq->ltp_pos, nsq->shape_pos);
        for (int s = 0; s < n; s++) {
          if (s == best) continue;
          if (cand[s].q[tc & DD_MASK] != cand[best].q[tc & DD_MASK] ||
              cand[s].seed_init != cand[best].seed_init) {
            cand[s] = cand[best];
          }
        }
      }
    }
  }
  dd_flush(&out, cand, n, N);
  const dd_candidate* win = &cand[0];
  for (int j = 0; j < 32; j++) nsq->lpc_hist_Q14[31 - j] = win->lpc_Q14[(N - 1 - j) & DD_MASK];
  memcpy(nsq->ar_shape_Q14, win->ar_shape_Q14, sizeof nsq->ar_shape_Q14);
  nsq->low_freq_Q12 = win->low_freq_Q12;
  nsq->dither_seed = win->seed;
  ctrl->frame_seed = win->seed_init;
  nsq->last_lag = ctrl->pitch_lags[3];
  memmove(nsq->quant_out, &nsq->quant_out[N], sizeof(int16_t) * (size_t)N);
  memmove(nsq->ltp_shape_Q10, &nsq->ltp_shape_Q10[N], sizeof(int32_t) * (size_t)N);
}
