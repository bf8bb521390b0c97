/* Growable bit buffer of the HALC/PESK layer: the encoder writes the core packet's bytes into it
 * and appends the high-band fields; the decoder reads the high-band fields back. Bits are packed
 * most significant first: the first bit written goes to bit 7 of the first byte. */
#ifndef HALC_BITS_H_
#define HALC_BITS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALC_BITS_INITIAL_BYTES 2000

typedef struct {
  uint8_t* data;
  int bit_count;   /* bits written (encoder) or available (decoder) */
  int byte_pos;    /* byte being written or read */
  int bit_pos;     /* bits already used in that byte, 0..7 */
  int owns_buffer; /* 1 when data came from HALC_bits_init and may be grown and freed */
  int overflow;    /* set when a read asked for more bits than available; sticky */
  int capacity;    /* size of data in bytes */
} HALC_bits;

/* Allocates 2000 zeroed bytes; returns 0, or -1 (data absent, nothing else set) when memory
 * runs out. */
int HALC_bits_init(HALC_bits* bits);
void HALC_bits_reset(HALC_bits* bits);
void HALC_bits_pack(HALC_bits* bits, uint32_t value, int n_bits);
void HALC_bits_insert_terminator(HALC_bits* bits);
uint32_t HALC_bits_unpack_unsigned(HALC_bits* bits, int n_bits);
/* Copies min((bit_count + 7) / 8, max_bytes) bytes with the terminator bits filled in; the
 * record's counts are unchanged. Returns the number of bytes copied. */
int HALC_bits_write(HALC_bits* bits, uint8_t* destination, int max_bytes);
void HALC_bits_destroy(HALC_bits* bits);

#ifdef __cplusplus
}
#endif

#endif /* HALC_BITS_H_ */
