/* Fixed-point primitives of the HALC core. Every routine of the core computes with these, bit
 * for bit; they are inline so that each use compiles to the plain arithmetic it stands for.
 * Values are 32-bit two's complement and wrap on overflow (the tree builds with -fwrapv) unless
 * a primitive saturates; >> of a signed value is arithmetic. */
#ifndef HALC_FIXED_POINT_H_
#define HALC_FIXED_POINT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* int16(a) * int16(b) */
static inline int32_t SMULBB(int32_t a, int32_t b) { return (int32_t)(int16_t)a * (int32_t)(int16_t)b; }
static inline int32_t SMLABB(int32_t acc, int32_t a, int32_t b) { return acc + SMULBB(a, b); }

/* a times the low signed half of b, over 65536: floor(a * b / 65536), which always fits (one
 * 64-bit product is the same value as the high and low halves' two 32-bit products). */
static inline int32_t SMULWB(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * (int16_t)b) >> 16); }
static inline int32_t SMLAWB(int32_t acc, int32_t a, int32_t b) { return acc + SMULWB(a, b); }

/* int16(a) times the high half of b */
static inline int32_t SMULBT(int32_t a, int32_t b) { return (int32_t)(int16_t)a * (b >> 16); }

/* a times the high half of b, over 65536 */
static inline int32_t SMULWT(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * (b >> 16)) >> 16); }
static inline int32_t SMLAWT(int32_t acc, int32_t a, int32_t b) { return acc + SMULWT(a, b); }

/* ((a >> (s - 1)) + 1) >> 1 for s > 1; (a >> 1) + (a & 1) for s = 1 */
static inline int32_t RSHIFT_ROUND(int32_t a, int s) {
  return s == 1 ? (a >> 1) + (a & 1) : ((a >> (s - 1)) + 1) >> 1;
}
static inline int64_t RSHIFT_ROUND64(int64_t a, int s) {
  return s == 1 ? (a >> 1) + (a & 1) : ((a >> (s - 1)) + 1) >> 1;
}

/* a times b over 65536, for a full 32-bit b: SMULWB(a, b) + a * RSHIFT_ROUND(b, 16), wrapped to
 * 32 bits. The rounded high half times 65536 plus the signed low half is b, so this is the low 32
 * bits of floor(a * b / 65536), one 64-bit product. */
static inline int32_t SMULWW(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 16); }
static inline int32_t SMLAWW(int32_t acc, int32_t a, int32_t b) { return acc + SMULWW(a, b); }

/* The high 32 bits of the 64-bit product. */
static inline int32_t SMMUL(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 32); }

static inline int32_t SAT16(int32_t a) { return a > 32767 ? 32767 : (a < -32768 ? -32768 : a); }

static inline int32_t ADD_SAT32(int32_t a, int32_t b) {
  int64_t s = (int64_t)a + b;
  return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : (int32_t)s);
}
static inline int32_t SUB_SAT32(int32_t a, int32_t b) {
  int64_t s = (int64_t)a - b;
  return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : (int32_t)s);
}
/* a + b, and INT32_MAX when that sum is negative (both operands are non-negative at the callers) */
static inline int32_t ADD_POS_SAT32(int32_t a, int32_t b) {
  int32_t s = a + b;
  return s < 0 ? INT32_MAX : s;
}

/* a first limited to (INT32_MIN >> s)..(INT32_MAX >> s), then shifted left by s. Shifts of 32 and
 * more leave nothing of the value. */
static inline int32_t LSHIFT_SAT32(int32_t a, int s) {
  if (s <= 0) return a;
  if (s >= 32) return 0;
  int32_t lo = INT32_MIN >> s, hi = INT32_MAX >> s;
  a = a < lo ? lo : (a > hi ? hi : a);
  return (int32_t)((uint32_t)a << s);
}

static inline int32_t DIV32_16(int32_t a, int32_t b) { return a / b; }

/* Leading zero bits of a as an unsigned 32-bit value (32 for 0). */
static inline int32_t CLZ32(int32_t a) { return a == 0 ? 32 : __builtin_clz((uint32_t)a); }

/* Rotation right by rot bit positions; a negative count rotates left. */
static inline int32_t ROR32(int32_t a, int rot) {
  uint32_t x = (uint32_t)a;
  uint32_t r = (uint32_t)(rot < 0 ? -rot : rot) & 31;
  if (r == 0) return a;
  if (rot < 0) return (int32_t)((x << r) | (x >> (32 - r)));
  return (int32_t)((x << (32 - r)) | (x >> r));
}

/* The dither generator of the quantisers, the concealment and the comfort noise. */
static inline int32_t RAND(int32_t seed) { return 907633515 + seed * 196314165; }

/* About 2^Q / b. b = 0 has no quotient; it gives INT32_MAX rather than a division fault. */
static inline int32_t inverse_q(int32_t b, int Q) {
  if (b == 0) return INT32_MAX;
  int32_t h = CLZ32(b < 0 ? -b : b) - 1;
  if (h < 0) h = 0; /* only for INT32_MIN, which is already normalised */
  int32_t n = (int32_t)((uint32_t)b << h);
  int32_t inv = 0x1FFFFFFF / (n >> 16);
  int32_t r = inv << 16;
  int32_t err = -SMULWB(n, inv) << 3;
  r = SMLAWW(r, err, inv);
  int s = 61 - h - Q;
  if (s <= 0) return LSHIFT_SAT32(r, -s);
  return s < 32 ? r >> s : 0;
}

/* About a * 2^Q / b. b = 0 gives INT32_MAX rather than a division fault. */
static inline int32_t divide_q(int32_t a, int32_t b, int Q) {
  if (b == 0) return INT32_MAX;
  int32_t ha = CLZ32(a < 0 ? -a : a) - 1;
  if (ha < 0) ha = 0;
  int32_t an = (int32_t)((uint32_t)a << ha);
  int32_t hb = CLZ32(b < 0 ? -b : b) - 1;
  if (hb < 0) hb = 0;
  int32_t bn = (int32_t)((uint32_t)b << hb);
  int32_t inv = 0x1FFFFFFF / (bn >> 16);
  int32_t r = SMULWB(an, inv);
  an = an - (SMMUL(bn, r) << 3);
  r = SMLAWB(r, an, inv);
  int s = 29 + ha - hb - Q;
  if (s <= 0) return LSHIFT_SAT32(r, -s);
  return s < 32 ? r >> s : 0;
}

/* Q12 square root of a Q24 argument. */
static inline int32_t SQRT_APPROX(int32_t x) {
  if (x <= 0) return 0;
  int32_t lz = CLZ32(x);
  int32_t frac = ROR32(x, 24 - lz) & 0x7F;
  int32_t y = (lz & 1) ? 32768 : 46214;
  y >>= lz >> 1;
  return SMLAWB(y, y, SMULBB(213, frac));
}

#ifdef __cplusplus
}
#endif

#endif /* HALC_FIXED_POINT_H_ */
