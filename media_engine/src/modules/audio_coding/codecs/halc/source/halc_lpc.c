/* LPC <-> NLSF conversion, stability test and bandwidth expansion, NLSF interpolation and
 * weighting. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#define HALC_MAX_HALF_ORDER (HALC_MAX_LPC_ORDER / 2)

/* ---- NLSF to LPC ---- */

/* Half of the symmetric polynomial prod_k (1 - 2 c_k z^-1 + z^-2) over dd cosines (Q20) taken
 * at the given stride: out[0..dd] in Q20, the rest follows by symmetry. */
static void nlsf2a_find_poly(int32_t* out, const int32_t* c_Q20, int stride, int dd) {
  out[0] = 1 << 20;
  out[1] = -2 * c_Q20[0];
  for (int k = 1; k < dd; k++) {
    int64_t c = c_Q20[k * stride];
    out[k + 1] = 2 * out[k - 1] - (int32_t)RSHIFT_ROUND64(c * out[k], 19);
    for (int n = k; n > 1; n--) {
      out[n] += out[n - 2] - (int32_t)RSHIFT_ROUND64(c * out[n - 1], 19);
    }
    out[1] -= 2 * (int32_t)c;
  }
}

void HALC_NLSF2A(int16_t* a_Q12, const int32_t* nlsf_Q15, int d) {
  int32_t cos_Q20[HALC_MAX_LPC_ORDER];
  int32_t P[HALC_MAX_HALF_ORDER + 1], Q[HALC_MAX_HALF_ORDER + 1];
  int32_t a_Q16[HALC_MAX_LPC_ORDER];
  int dd = d >> 1;

  for (int k = 0; k < d; k++) {
    /* NLSFs arrive from the network through the decoder: keep the table read inside. */
    int32_t f = nlsf_Q15[k] < 0 ? 0 : (nlsf_Q15[k] > 32767 ? 32767 : nlsf_Q15[k]);
    int32_t i = f >> 8;
    int32_t t0 = HALC_LSFCosTab_FIX_Q12[i];
    cos_Q20[k] = t0 * 256 + (HALC_LSFCosTab_FIX_Q12[i + 1] - t0) * (f & 255);
  }
  nlsf2a_find_poly(P, &cos_Q20[0], 2, dd);
  nlsf2a_find_poly(Q, &cos_Q20[1], 2, dd);

  /* A = (P (1 + z^-1) + Q (1 - z^-1)) / 2, as prediction coefficients in Q16. */
  for (int k = 0; k < dd; k++) {
    int64_t p = (int64_t)P[k + 1] + P[k];
    int64_t q = (int64_t)Q[k + 1] - Q[k];
    a_Q16[k] = (int32_t)-RSHIFT_ROUND64(p + q, 5);
    a_Q16[d - k - 1] = (int32_t)RSHIFT_ROUND64(q - p, 5);
  }

  /* Coefficients beyond 16 bits: bandwidth expansion, at most 10 passes, then saturation. */
  for (int pass = 0; pass < 10; pass++) {
    /* Magnitudes are compared in Q12, so that of coefficients equal there the first one sets
     * the chirp. */
    int64_t maxabs = 0;
    int idx = 0;
    for (int k = 0; k < d; k++) {
      int64_t v = RSHIFT_ROUND64((int64_t)a_Q16[k], 4);
      if (v < 0) v = -v;
      if (v > maxabs) {
        maxabs = v;
        idx = k;
      }
    }
    if (maxabs <= 32767) break;
    if (maxabs > 98369) maxabs = 98369;
    int32_t chirp = 65470 - (int32_t)(((maxabs - 32767) * 16367) / ((maxabs * (idx + 1)) >> 2));
    HALC_bwexpander_32(a_Q16, d, chirp);
  }
  for (int k = 0; k < d; k++) a_Q12[k] = (int16_t)SAT16(RSHIFT_ROUND(a_Q16[k], 4));
}

void HALC_NLSF2A_stable(int16_t* a_Q12, const int32_t* nlsf_Q15, int d) {
  int32_t inv_gain;
  HALC_NLSF2A(a_Q12, nlsf_Q15, d);
  int i;
  for (i = 0; i < 20; i++) {
    if (!HALC_LPC_inverse_pred_gain(&inv_gain, a_Q12, d)) break;
    HALC_bwexpander(a_Q12, d, 65536 - i * (i + 10));
  }
  if (i == 20 && HALC_LPC_inverse_pred_gain(&inv_gain, a_Q12, d)) {
    memset(a_Q12, 0, sizeof(int16_t) * (size_t)d);
  }
}

/* ---- Stability ---- */

static int inverse_pred_gain_Q16(int32_t* inv_gain_Q30, int32_t* a_Q16, int order) {
  int32_t tmp[HALC_MAX_LPC_ORDER];
  int32_t inv_gain = 1 << 30;
  for (int k = order - 1; k > 0; k--) {
    if (a_Q16[k] > 65520 || a_Q16[k] < -65520) return 1;
    int32_t rc_Q31 = -a_Q16[k] * 32768;
    int32_t m_Q30 = (1 << 30) - 1 - SMMUL(rc_Q31, rc_Q31);
    inv_gain = SMMUL(inv_gain, m_Q30) << 2;
    int32_t g = inverse_q(m_Q30, 46);
    int32_t h = CLZ32(g) - 1;
    int32_t g_norm = g << h;
    memcpy(tmp, a_Q16, sizeof(int32_t) * (size_t)k);
    for (int n = 0; n < k; n++) {
      int32_t t = tmp[n] - (SMMUL(tmp[k - 1 - n], rc_Q31) << 1);
      a_Q16[n] = SMMUL(t, g_norm) << (16 - h);
    }
  }
  if (a_Q16[0] > 65520 || a_Q16[0] < -65520) return 1;
  int32_t rc_Q31 = -a_Q16[0] * 32768;
  int32_t m_Q30 = (1 << 30) - 1 - SMMUL(rc_Q31, rc_Q31);
  *inv_gain_Q30 = SMMUL(inv_gain, m_Q30) << 2;
  return 0;
}

int HALC_LPC_inverse_pred_gain(int32_t* inv_gain_Q30, const int16_t* a_Q12, int order) {
  int32_t a_Q16[HALC_MAX_LPC_ORDER];
  for (int k = 0; k < order; k++) a_Q16[k] = (int32_t)a_Q12[k] << 4;
  return inverse_pred_gain_Q16(inv_gain_Q30, a_Q16, order);
}

int HALC_LPC_inverse_pred_gain_Q24(int32_t* inv_gain_Q30, const int32_t* a_Q24, int order) {
  int32_t a_Q16[HALC_MAX_LPC_ORDER];
  for (int k = 0; k < order; k++) a_Q16[k] = RSHIFT_ROUND(a_Q24[k], 8);
  return inverse_pred_gain_Q16(inv_gain_Q30, a_Q16, order);
}

/* ---- Bandwidth expansion ---- */

void HALC_bwexpander(int16_t* a, int d, int32_t chirp_Q16) {
  int32_t c = chirp_Q16;
  int32_t step = chirp_Q16 - 65536;
  for (int i = 0; i < d - 1; i++) {
    a[i] = (int16_t)RSHIFT_ROUND(c * a[i], 16);
    c += RSHIFT_ROUND(c * step, 16);
  }
  a[d - 1] = (int16_t)RSHIFT_ROUND(c * a[d - 1], 16);
}

void HALC_bwexpander_32(int32_t* a, int d, int32_t chirp_Q16) {
  int32_t c = chirp_Q16;
  for (int i = 0; i < d - 1; i++) {
    a[i] = SMULWW(a[i], c);
    c = SMULWW(chirp_Q16, c);
  }
  a[d - 1] = SMULWW(a[d - 1], c);
}

/* ---- NLSF helpers ---- */

void HALC_interpolate(int32_t* out, const int32_t* x0, const int32_t* x1, int factor_Q2, int d) {
  for (int i = 0; i < d; i++) out[i] = x0[i] + (((x1[i] - x0[i]) * factor_Q2) >> 2);
}

void HALC_NLSF_VQ_weights_laroia(int32_t* weights, const int32_t* nlsf_Q15, int d) {
  for (int k = 0; k < d; k++) {
    int32_t left = nlsf_Q15[k] - (k > 0 ? nlsf_Q15[k - 1] : 0);
    int32_t right = (k + 1 < d ? nlsf_Q15[k + 1] : 32768) - nlsf_Q15[k];
    if (left < 3) left = 3;
    if (right < 3) right = 3;
    int32_t w = (1 << 21) / left + (1 << 21) / right;
    weights[k] = w > 32767 ? 32767 : w;
  }
}

/* ---- LPC to NLSF ---- */

/* Integer coefficients of 2 cos(n w) as a polynomial in y = 2 cos(w), n = 0..8, lowest power
 * first. */
static void chebyshev_rows(int64_t rows[HALC_MAX_HALF_ORDER + 1][HALC_MAX_HALF_ORDER + 1]) {
  memset(rows, 0, sizeof(int64_t) * (HALC_MAX_HALF_ORDER + 1) * (HALC_MAX_HALF_ORDER + 1));
  rows[0][0] = 2;
  rows[1][1] = 1;
  for (int n = 2; n <= HALC_MAX_HALF_ORDER; n++) {
    for (int j = 0; j <= HALC_MAX_HALF_ORDER; j++) {
      rows[n][j] = (j > 0 ? rows[n - 1][j - 1] : 0) - rows[n - 2][j];
    }
  }
}

/* The symmetric (P) and antisymmetric (Q) polynomials of A with their trivial roots at z = -1
 * and z = 1 removed, each as a polynomial in y = 2 cos(w) (Q16, lowest power first). */
static void a2nlsf_polys(const int32_t* a_Q16, int d, int64_t* gp, int64_t* gq) {
  int64_t rows[HALC_MAX_HALF_ORDER + 1][HALC_MAX_HALF_ORDER + 1];
  int64_t p[HALC_MAX_HALF_ORDER + 1], q[HALC_MAX_HALF_ORDER + 1];
  int m = d >> 1;
  chebyshev_rows(rows);
  p[0] = q[0] = 65536;
  for (int k = 1; k <= m; k++) {
    int64_t lo = a_Q16[k - 1], hi = a_Q16[d - k];
    p[k] = -lo - hi - p[k - 1];
    q[k] = -lo + hi + q[k - 1];
  }
  for (int j = 0; j <= m; j++) gp[j] = gq[j] = 0;
  gp[0] = p[m];
  gq[0] = q[m];
  for (int n = 1; n <= m; n++) {
    for (int j = 0; j <= n; j++) {
      gp[j] += p[m - n] * rows[n][j];
      gq[j] += q[m - n] * rows[n][j];
    }
  }
}

/* Value of a y-polynomial at x = cos(w) given in Q16. */
static int64_t a2nlsf_eval(const int64_t* g, int m, int64_t x_Q16) {
  int64_t y_Q16 = 2 * x_Q16;
  int64_t v = g[m];
  for (int j = m - 1; j >= 0; j--) v = ((v * y_Q16) >> 16) + g[j];
  return v;
}

static int sign_change(int64_t a, int64_t b) {
  return (a <= 0 && b >= 0 && !(a == 0 && b == 0)) || (a >= 0 && b <= 0 && !(a == 0 && b == 0));
}

#define A2NLSF_GRID 128
#define A2NLSF_BISECTIONS 3
#define A2NLSF_MAX_PASSES 30

void HALC_A2NLSF(int32_t* nlsf_Q15, int32_t* a_Q16, int d) {
  int64_t g[2][HALC_MAX_HALF_ORDER + 1];
  int m = d >> 1;
  int pass = 0;

  for (;;) {
    a2nlsf_polys(a_Q16, d, g[0], g[1]);
    int found = 0;
    int cur = 0;
    int k = 1;
    int64_t x0 = (int64_t)HALC_LSFCosTab_FIX_Q12[0] << 4;
    /* The sign each polynomial has past its last root: a search that restarts just before a
     * root already found (the estimate is not exact) must not find that root again. */
    int side[2] = {a2nlsf_eval(g[0], m, x0) > 0 ? 1 : -1, a2nlsf_eval(g[1], m, x0) > 0 ? 1 : -1};
    int64_t xlo = x0;
    int64_t ylo = a2nlsf_eval(g[cur], m, xlo);
    if ((ylo > 0 ? 1 : -1) != side[cur]) ylo = side[cur];
    while (k <= A2NLSF_GRID) {
      int64_t xhi = (int64_t)HALC_LSFCosTab_FIX_Q12[k] << 4;
      int64_t yhi = a2nlsf_eval(g[cur], m, xhi);
      if (!sign_change(ylo, yhi)) {
        xlo = xhi;
        ylo = yhi;
        k++;
        continue;
      }
      /* Refine the bracket: bisections, then a straight line through its ends. */
      for (int s = 0; s < A2NLSF_BISECTIONS; s++) {
        int64_t xmid = (xlo + xhi + 1) >> 1;
        int64_t ymid = a2nlsf_eval(g[cur], m, xmid);
        if (sign_change(ylo, ymid)) {
          xhi = xmid;
          yhi = ymid;
        } else {
          xlo = xmid;
          ylo = ymid;
        }
      }
      int64_t xroot = xlo;
      if (ylo != yhi) xroot = xlo + ((xhi - xlo) * ylo) / (ylo - yhi);
      /* NLSF = 256 x grid interval + the root's place inside it. */
      int64_t g0 = (int64_t)HALC_LSFCosTab_FIX_Q12[k - 1] << 4;
      int64_t g1 = (int64_t)HALC_LSFCosTab_FIX_Q12[k] << 4;
      int64_t frac = ((g0 - xroot) * 256) / (g0 - g1);
      if (frac < 0) frac = 0;
      if (frac > 255) frac = 255;
      int32_t nlsf = ((k - 1) << 8) + (int32_t)frac;
      nlsf_Q15[found++] = nlsf > 32767 ? 32767 : nlsf;
      if (found == d) return;
      side[cur] = -side[cur];
      /* The next root belongs to the other polynomial and lies above this one. */
      cur ^= 1;
      xlo = xroot;
      ylo = a2nlsf_eval(g[cur], m, xlo);
      if ((ylo > 0 ? 1 : -1) != side[cur]) ylo = side[cur];
    }
    /* Fewer than d roots: widen the bandwidth and start again. */
    pass++;
    if (pass > A2NLSF_MAX_PASSES) {
      for (int i = 0; i < d; i++) nlsf_Q15[i] = (i + 1) * (32768 / (d + 1));
      return;
    }
    HALC_bwexpander_32(a_Q16, d, 65536 - pass * (pass + 10));
  }
}
