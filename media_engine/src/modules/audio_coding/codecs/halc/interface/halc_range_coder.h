/* Range coder of every HALC core packet: the core's symbols, each with a cumulative
 * distribution table (CDF), become one byte string, most significant byte first, and back.
 * Fixed point with 32-bit unsigned arithmetic; nothing allocates.
 *
 * A CDF is an array of uint16: symbol s occupies [cdf[s], cdf[s+1]); the first entry is 0 and
 * the last 65535, so a table of n symbols has n + 1 entries. The decoder's start index only
 * decides where its search begins, never the result.
 *
 * Errors are sticky and silent: the first one stays in the state's error field, later calls do
 * nothing and decoders write 0 for every symbol asked. The decoder is the one routine here that
 * reads network bytes: it never reads past the payload or its buffer. */
#ifndef HALC_RANGE_CODER_H_
#define HALC_RANGE_CODER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALC_RANGE_CODER_BUFFER_BYTES 1024

/* Error codes stored in the state's error field (never returned by these routines). */
enum {
  HALC_RANGE_ENC_PAYLOAD_TOO_LONG = -1,     /* a byte would be written at or past length */
  HALC_RANGE_DEC_OFF_TABLE = -2,            /* the search ran off the table */
  HALC_RANGE_DEC_RENORM = -3,               /* the interval cannot be renormalised */
  HALC_RANGE_DEC_ZERO_INTERVAL = -4,        /* the interval width became 0 */
  HALC_RANGE_DEC_PAYLOAD_CHECK = -5,        /* more bytes needed than given, or bad fill bits */
  HALC_RANGE_DEC_FRAME_TOO_LONG = -6,       /* set by the core frame decoder */
  HALC_RANGE_DEC_BAD_SAMPLING_RATE = -7,    /* set by the core frame decoder */
  HALC_RANGE_DEC_PAYLOAD_TOO_LONG = -8      /* decoder init with more than 1024 bytes */
};

typedef struct {
  int32_t length;   /* bytes that may be written (encoder: 1024) or that the payload holds */
  int32_t position; /* encoder: bytes written; decoder: bytes taken after the first four */
  uint32_t base;    /* lower end of the interval, Q32 */
  uint32_t range;   /* width of the interval, Q16 */
  int32_t error;    /* 0 or the first error code */
  uint8_t buffer[HALC_RANGE_CODER_BUFFER_BYTES];
} HALC_range_coder_state;

void HALC_range_enc_init(HALC_range_coder_state* state);
void HALC_range_encoder(HALC_range_coder_state* state, int symbol, const uint16_t* cdf);
void HALC_range_encoder_multi(HALC_range_coder_state* state, const int* symbols,
                              const uint16_t* const* cdfs, int count);
void HALC_range_enc_wrap_up(HALC_range_coder_state* state);

void HALC_range_dec_init(HALC_range_coder_state* state, const uint8_t* payload, int length);
void HALC_range_decoder(int* symbol, HALC_range_coder_state* state, const uint16_t* cdf,
                        int start_index);
void HALC_range_decoder_multi(int* symbols, HALC_range_coder_state* state,
                              const uint16_t* const* cdfs, const int* start_indices, int count);

/* Returns the number of bits coded so far and writes the bytes they need. */
int HALC_range_coder_get_length(const HALC_range_coder_state* state, int* n_bytes);
void HALC_range_coder_check_after_decoding(HALC_range_coder_state* state);

#ifdef __cplusplus
}
#endif

#endif /* HALC_RANGE_CODER_H_ */
