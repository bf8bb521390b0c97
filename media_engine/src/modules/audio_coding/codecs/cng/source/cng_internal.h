/* The comfort-noise instances and the SID coefficient byte rule, shared by cng.c and its
 * tests. */
#ifndef MODULES_AUDIO_CODING_CODECS_CNG_SOURCE_CNG_INTERNAL_H_
#define MODULES_AUDIO_CODING_CODECS_CNG_SOURCE_CNG_INTERNAL_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/cng/interface/cng.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CNG_enc_inst {
  int16_t order;             /* LPC order 1..12 */
  uint16_t fs;               /* sample rate, Hz */
  int16_t interval;          /* ms between SID frames */
  int16_t ms_since_sid;      /* elapsed since the last SID frame */
  int32_t energy;            /* smoothed frame energy, at least 1 after every encode */
  int16_t refl[CNG_MAX_LPC_ORDER + 1]; /* smoothed reflection coefficients, Q15 */
  int16_t error_code;
  int16_t initialised;
};

struct CNG_dec_inst {
  uint32_t seed;
  int32_t target_energy;
  int32_t used_energy;
  int16_t target_refl[CNG_MAX_LPC_ORDER + 1];      /* Q15, zero beyond the SID's order */
  int16_t used_refl[CNG_MAX_LPC_ORDER + 1];        /* Q15, gliding towards the targets */
  int16_t filter_state[CNG_MAX_LPC_ORDER + 1];     /* high words of the filter history */
  int16_t filter_state_low[CNG_MAX_LPC_ORDER + 1]; /* low words */
  int16_t order;  /* of the last SID frame */
  int16_t scale;  /* excitation gain of the last block, Q13 */
  int16_t error_code;
  int16_t initialised;
};

/* Reflection-coefficient bytes: the Q15 coefficient rounded to Q7; below order 12 offset by
 * 127 (127 means 0), at order 12 a two's-complement byte (0 means 0). */
#define CNG_REFL_OFFSET 127

static inline uint8_t CNG_ReflectionByte(int16_t refl, int order) {
  const int value = (refl + 128) >> 8;
  return (uint8_t)(order == CNG_MAX_LPC_ORDER ? value : value + CNG_REFL_OFFSET);
}

static inline int16_t CNG_ReflectionFromByte(uint8_t byte, int order) {
  return order == CNG_MAX_LPC_ORDER ? (int16_t)(uint16_t)(byte << 8)
                                    : (int16_t)((byte - CNG_REFL_OFFSET) * 256);
}

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_CNG_SOURCE_CNG_INTERNAL_H_ */
