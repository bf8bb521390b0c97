/* SB-ADPCM of ITU-T G.722. Block names in the comments are the Recommendation's. */
#include "modules/audio_coding/codecs/g722/interface/g722_core.h"

#include <stdlib.h>
#include <string.h>

/* ---- Tables of ITU-T G.722 ------------------------------------------------------------------ */

/* The 24-tap QMF: its even taps h0..h11 are 3, -11, 12, 32, -210, 951, 3876, -805, 362, -156,
 * 53, -11 and its odd taps the same in reverse order. Laid out against the 24-value history:
 * kQmfEvenTaps[2i] = h[i] (zeros between), kQmfOddTaps[2i + 1] = h[11 - i], so each sum is one
 * contiguous 16-bit dot product. */
static const int16_t kQmfEvenTaps[G722_QMF_TAPS] = {3,    0, -11, 0, 12,  0, 32,  0,
                                                    -210, 0, 951, 0, 3876, 0, -805, 0,
                                                    362,  0, -156, 0, 53, 0, -11, 0};
static const int16_t kQmfOddTaps[G722_QMF_TAPS] = {0, -11, 0, 53,  0, -156, 0, 362,
                                                   0, -805, 0, 3876, 0, 951, 0, -210,
                                                   0, 32,  0, 12,   0, -11,  0, 3};

/* Low band: decision levels of the 6-bit quantiser (QUANTL), index 1..29, Q12 of the scale. */
static const int kLowDecisionLevels[30] = {
    0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,  473,  530,  587,  650,
    714,  786,  858,  940,  1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919};
/* 6-bit codes of the quantiser intervals 1..30 for negative and positive differences. */
static const int kLowCodesNegative[31] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24,
                                          23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                          12, 11, 10, 9,  8,  7,  6,  5,  4};
static const int kLowCodesPositive[31] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52,
                                          51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                          40, 39, 38, 37, 36, 35, 34, 33, 32};
/* Inverse quantisers (INVQAL, INVQBL) by code, in Q15 of the scale factor (the levels are
 * eight times those of the Recommendation's Q12 tables). */
static const int kLowInverse4[16] = {0,    -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                     20456, 12896, 8968,   6288,  4240,  2584,  1200,  0};
static const int kLowInverse5[32] = {
    -280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184, -6864, -5712, -4696,
    -3784, -2960, -2208,  -1520,  -880,   23352,  17560, 14120, 11664, 9752,  8184,
    6864,  5712,  4696,   3784,   2960,   2208,   1520,  880,   280,   -280};
static const int kLowInverse6[64] = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360, -8576, -7856, -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008, -3576, -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904, 19008, 16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,  6576,  6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,  1688,  1360,  1040,  728,    432,    136,    -432,   -136};
/* Scale-factor adaptation of the low band (LOGSCL): 4-bit code -> magnitude class -> weight. */
static const int kLowCodeMap4[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
static const int kLowWeights[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};

/* High band: decision level (QUANTH), codes, inverse quantiser (INVQAH) and adaptation. */
#define HIGH_DECISION_LEVEL 564
static const int kHighCodesNegative[3] = {0, 1, 0};
static const int kHighCodesPositive[3] = {0, 3, 2};
static const int kHighInverse2[4] = {-7408, -1616, 7408, 1616};
static const int kHighCodeMap2[4] = {2, 1, 2, 1};
static const int kHighWeights[3] = {0, -214, 798};

/* Inverse logarithm (SCALEL, SCALEH): 2048 * 2^(i / 32), rounded. */
static const int kInverseLog[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383,
                                    2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
                                    2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
                                    3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

#define LOW_LOG_SCALE_MAX 18432
#define HIGH_LOG_SCALE_MAX 22528
#define LOW_SCALE_INIT 32
#define HIGH_SCALE_INIT 8

/* ---- Arithmetic ----------------------------------------------------------------------------- */

static int32_t Saturate16(int32_t v) {
  return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

static int32_t Limit(int32_t v, int32_t low, int32_t high) {
  return v > high ? high : (v < low ? low : v);
}

static int32_t Dot24(const int16_t* x, const int16_t* taps) {
  int32_t sum = 0;
  for (int i = 0; i < G722_QMF_TAPS; i++) sum += x[i] * taps[i];
  return sum;
}

/* Appends a pair to the QMF history and returns its 24 newest values, oldest first. */
static const int16_t* QmfPush(struct TavroRtc_g722_state* s, int16_t first, int16_t second) {
  if (s->x_end + 2 > G722_QMF_BUFFER) {
    memmove(s->x, s->x + s->x_end - (G722_QMF_TAPS - 2), (G722_QMF_TAPS - 2) * sizeof(s->x[0]));
    s->x_end = G722_QMF_TAPS - 2;
  }
  s->x[s->x_end] = first;
  s->x[s->x_end + 1] = second;
  s->x_end += 2;
  return s->x + s->x_end - G722_QMF_TAPS;
}

/* ---- Shared blocks -------------------------------------------------------------------------- */

/* LOGSCL/SCALEL (low band, shift base 8) and LOGSCH/SCALEH (high band, base 10). */
static void AdaptScale(TavroRtc_g722_band* band, int weight, int log_max, int shift_base) {
  int32_t nb = ((band->nb * 127) >> 7) + weight;
  band->nb = Limit(nb, 0, log_max);
  const int32_t base = kInverseLog[(band->nb >> 6) & 31];
  const int shift = shift_base - (band->nb >> 11);
  const int32_t scale = shift < 0 ? base << -shift : base >> shift;
  band->det = scale << 2;
}

/* RECONS, PARREC, UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ and PREDIC: adapts the band's
 * predictor to the quantised difference d and forms the next signal estimate. The same in the
 * encoder and the decoder, so both track each other exactly. It runs twice per code, so the
 * blocks work on locals and the zero section's update, delay and filter share one pass. */
static void UpdatePredictor(TavroRtc_g722_band* band, int32_t d) {
  const int32_t r0 = Saturate16(band->s + d);
  const int32_t p0 = Saturate16(band->sz + d);
  const int32_t a1 = band->a[1], a2 = band->a[2];

  /* UPPOL2, from the signs of the partial reconstructions p0, p1 and p2. */
  const int32_t sign_p0 = p0 >> 15;
  const int same01 = sign_p0 == (band->p[1] >> 15);
  const int same02 = sign_p0 == (band->p[2] >> 15);
  const int32_t wd1 = Saturate16(a1 << 2);
  int32_t wd2 = same01 ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  const int32_t ap2 =
      Limit((wd2 >> 7) + (same02 ? 128 : -128) + ((a2 * 32512) >> 15), -12288, 12288);

  /* UPPOL1 */
  const int32_t bound = Saturate16(15360 - ap2);
  const int32_t ap1 =
      Limit(Saturate16((same01 ? 192 : -192) + ((a1 * 32640) >> 15)), -bound, bound);

  /* UPZERO, DELAYA and FILTEZ: coefficient i adapts to the sign of the old d[i], then meets the
   * delayed difference d[i - 1] (d itself for i = 1); the signs move along with the
   * differences. */
  const int32_t step = d == 0 ? 0 : 128;
  const int32_t sign_d = d >> 15;
  int32_t sz = 0;
  band->d[0] = d;
  band->sg[0] = sign_d;
  for (int i = 6; i > 0; i--) {
    const int32_t bi =
        Saturate16((band->sg[i] == sign_d ? step : -step) + ((band->b[i] * 32640) >> 15));
    const int32_t di = band->d[i - 1];
    band->b[i] = bi;
    band->d[i] = di;
    band->sg[i] = band->sg[i - 1];
    sz += (bi * Saturate16(di + di)) >> 15;
  }
  band->sz = Saturate16(sz);

  /* DELAYA of the pole section, then FILTEP. */
  const int32_t r1 = r0, r2 = band->r[1];
  band->r[2] = r2;
  band->r[1] = r1;
  band->r[0] = r0;
  band->p[2] = band->p[1];
  band->p[1] = p0;
  band->p[0] = p0;
  band->ap[1] = ap1;
  band->ap[2] = ap2;
  band->a[1] = ap1;
  band->a[2] = ap2;
  band->sp = Saturate16(((ap1 * Saturate16(r1 + r1)) >> 15) + ((ap2 * Saturate16(r2 + r2)) >> 15));

  /* PREDIC */
  band->s = Saturate16(band->sp + band->sz);
}

static struct TavroRtc_g722_state* Init(struct TavroRtc_g722_state* s, int rate, int options) {
  if (s == NULL) {
    s = (struct TavroRtc_g722_state*)malloc(sizeof(*s));
    if (s == NULL) return NULL;
  }
  memset(s, 0, sizeof(*s));
  s->bits_per_sample = rate == 48000 ? 6 : (rate == 56000 ? 7 : 8);
  s->eight_k = (options & G722_SAMPLE_RATE_8000) != 0;
  s->packed = (options & G722_PACKED) != 0 && s->bits_per_sample != 8;
  s->band[0].det = LOW_SCALE_INIT;
  s->band[1].det = HIGH_SCALE_INIT;
  s->x_end = G722_QMF_TAPS;
  return s;
}

/* ---- Encoder -------------------------------------------------------------------------------- */

struct TavroRtc_g722_state* TavroRtc_g722_encode_init(struct TavroRtc_g722_state* s, int rate,
                                                      int options) {
  return Init(s, rate, options);
}

int TavroRtc_g722_encode_release(struct TavroRtc_g722_state* s) {
  free(s);
  return 0;
}

/* QUANTL, INVQAL and the low band's adaptation; returns the 6-bit code. */
static int EncodeLow(TavroRtc_g722_band* band, int32_t xlow) {
  const int32_t el = Saturate16(xlow - band->s);
  const int32_t magnitude = el >= 0 ? el : -(el + 1);
  int i;
  for (i = 1; i < 30; i++) {
    if (magnitude < ((kLowDecisionLevels[i] * band->det) >> 12)) break;
  }
  const int code = el < 0 ? kLowCodesNegative[i] : kLowCodesPositive[i];
  const int code4 = code >> 2;
  const int32_t dlow = (band->det * kLowInverse4[code4]) >> 15;
  AdaptScale(band, kLowWeights[kLowCodeMap4[code4]], LOW_LOG_SCALE_MAX, 8);
  UpdatePredictor(band, dlow);
  return code;
}

/* QUANTH, INVQAH and the high band's adaptation; returns the 2-bit code. */
static int EncodeHigh(TavroRtc_g722_band* band, int32_t xhigh) {
  const int32_t eh = Saturate16(xhigh - band->s);
  const int32_t magnitude = eh >= 0 ? eh : -(eh + 1);
  const int level = magnitude >= ((HIGH_DECISION_LEVEL * band->det) >> 12) ? 2 : 1;
  const int code = eh < 0 ? kHighCodesNegative[level] : kHighCodesPositive[level];
  const int32_t dhigh = (band->det * kHighInverse2[code]) >> 15;
  AdaptScale(band, kHighWeights[kHighCodeMap2[code]], HIGH_LOG_SCALE_MAX, 10);
  UpdatePredictor(band, dhigh);
  return code;
}

/* Writes one code word: a byte of its own, or appended least significant bit first to the
 * packing accumulator, which gives up a byte whenever it holds eight bits. */
static int EmitCode(struct TavroRtc_g722_state* s, int code, uint8_t* out) {
  if (!s->packed) {
    *out = (uint8_t)code;
    return 1;
  }
  s->out_buffer |= (uint32_t)code << s->out_bits;
  s->out_bits += s->bits_per_sample;
  if (s->out_bits < 8) return 0;
  *out = (uint8_t)(s->out_buffer & 0xFF);
  s->out_bits -= 8;
  s->out_buffer >>= 8;
  return 1;
}

int TavroRtc_g722_encode(struct TavroRtc_g722_state* s, uint8_t g722_data[], const int16_t amp[],
                         int len) {
  int bytes = 0;
  int j = 0;
  while (j < len) {
    int word;
    if (s->eight_k) {
      /* No high band: its code is sent as 3. */
      word = 0xC0 | EncodeLow(&s->band[0], amp[j++] >> 1);
    } else {
      /* Transmit QMF: one low-band and one high-band sample per input pair. Callers pass even
       * counts; a lone last sample would need one past the end, so it is left uncoded. */
      if (j + 1 >= len) break;
      const int16_t* x = QmfPush(s, amp[j], amp[j + 1]);
      j += 2;
      const int32_t sum_odd = Dot24(x, kQmfEvenTaps);
      const int32_t sum_even = Dot24(x, kQmfOddTaps);
      const int low = EncodeLow(&s->band[0], (sum_even + sum_odd) >> 14);
      const int high = EncodeHigh(&s->band[1], (sum_even - sum_odd) >> 14);
      word = (high << 6) | low;
    }
    bytes += EmitCode(s, word >> (8 - s->bits_per_sample), &g722_data[bytes]);
  }
  return bytes;
}

/* ---- Decoder -------------------------------------------------------------------------------- */

struct TavroRtc_g722_state* TavroRtc_g722_decode_init(struct TavroRtc_g722_state* s, int rate,
                                                      int options) {
  return Init(s, rate, options);
}

int TavroRtc_g722_decode_release(struct TavroRtc_g722_state* s) {
  free(s);
  return 0;
}

int TavroRtc_g722_decode(struct TavroRtc_g722_state* s, int16_t amp[], const uint8_t g722_data[],
                         int len) {
  const int bits = s->bits_per_sample;
  int samples = 0;
  int j = 0;
  for (;;) {
    int code;
    if (s->packed) {
      if (s->in_bits < bits) {
        if (j >= len) break;
        s->in_buffer |= (uint32_t)g722_data[j++] << s->in_bits;
        s->in_bits += 8;
      }
      code = (int)(s->in_buffer & ((1u << bits) - 1));
      s->in_buffer >>= bits;
      s->in_bits -= bits;
    } else {
      if (j >= len) break;
      code = g722_data[j++];
    }

    /* Split the word by the mode; the low band's output uses the inverse quantiser of its
     * width, its adaptation always the 4-bit one. */
    int low_code, high_code, inverse, code4;
    switch (bits) {
      case 7:
        low_code = code & 0x1F;
        high_code = (code >> 5) & 0x03;
        inverse = kLowInverse5[low_code];
        code4 = low_code >> 1;
        break;
      case 6:
        low_code = code & 0x0F;
        high_code = (code >> 4) & 0x03;
        inverse = kLowInverse4[low_code];
        code4 = low_code;
        break;
      default:
        low_code = code & 0x3F;
        high_code = (code >> 6) & 0x03;
        inverse = kLowInverse6[low_code];
        code4 = low_code >> 2;
        break;
    }
    TavroRtc_g722_band* low = &s->band[0];
    const int32_t rlow = Limit(low->s + ((low->det * inverse) >> 15), -16384, 16383);
    const int32_t dlow = (low->det * kLowInverse4[code4]) >> 15;
    AdaptScale(low, kLowWeights[kLowCodeMap4[code4]], LOW_LOG_SCALE_MAX, 8);
    UpdatePredictor(low, dlow);

    if (s->eight_k) {
      amp[samples++] = (int16_t)(rlow << 1);
      continue;
    }

    TavroRtc_g722_band* high = &s->band[1];
    const int32_t dhigh = (high->det * kHighInverse2[high_code]) >> 15;
    const int32_t rhigh = Limit(high->s + dhigh, -16384, 16383);
    AdaptScale(high, kHighWeights[kHighCodeMap2[high_code]], HIGH_LOG_SCALE_MAX, 10);
    UpdatePredictor(high, dhigh);

    /* Receive QMF: two output samples per code. */
    /* Both fit 16 bits: each band is limited to -16384..16383. */
    const int16_t* x = QmfPush(s, (int16_t)(rlow + rhigh), (int16_t)(rlow - rhigh));
    const int32_t out1 = Dot24(x, kQmfOddTaps);
    const int32_t out2 = Dot24(x, kQmfEvenTaps);
    amp[samples++] = (int16_t)Saturate16(out1 >> 11);
    amp[samples++] = (int16_t)Saturate16(out2 >> 11);
  }
  return samples;
}
