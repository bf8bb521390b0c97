/*
 * Packs values of up to 32 bits into a byte buffer, most significant bit first, and reads them
 * back. Writing and reading advance the same byte and bit cursor, while bit_count limits what may
 * be read. An owned buffer grows on demand; one that is not owned refuses a value that does not
 * fit, which shows only as an unchanged bit_count.
 */
#include "modules/audio_coding/codecs/halc/interface/halc_bits.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int HALC_bits_init(HALC_bits* bits) {
  bits->data = (uint8_t*)calloc(HALC_BITS_INITIAL_BYTES, 1);
  if (bits->data == NULL) return -1;
  bits->capacity = HALC_BITS_INITIAL_BYTES;
  bits->owns_buffer = 1;
  HALC_bits_reset(bits);
  return 0;
}

void HALC_bits_reset(HALC_bits* bits) {
  /* Bits are ORed in, so a byte must be zero before use. Only the first is cleared here;
     HALC_bits_pack clears each later one on reaching it. */
  bits->data[0] = 0;
  bits->bit_count = 0;
  bits->byte_pos = 0;
  bits->bit_pos = 0;
  bits->overflow = 0;
}

void HALC_bits_pack(HALC_bits* bits, uint32_t value, int n_bits) {
  if (n_bits <= 0) return;
  if (n_bits > 32) n_bits = 32;
  if ((bits->bit_pos + n_bits) / 8 + bits->byte_pos >= bits->capacity) {
    fprintf(stderr, "notification: %s\n", "Buffer too small to pack bits");
    if (!bits->owns_buffer) {
      fprintf(stderr, "warning: %s\n", "Do not own input buffer: not packing");
      return;
    }
    /* One step is enough: it adds at least 7 bytes, and 32 bits advance byte_pos by at most 4. */
    int new_capacity = (bits->capacity * 3 + 15) / 2;
    uint8_t* grown = (uint8_t*)realloc(bits->data, (size_t)new_capacity);
    if (grown == NULL) {
      fprintf(stderr, "warning: %s\n", "Could not resize input buffer: not packing");
      return;
    }
    bits->data = grown;
    bits->capacity = new_capacity;
  }
  for (int b = n_bits - 1; b >= 0; b--) {
    uint32_t bit = (value >> b) & 1u;
    bits->data[bits->byte_pos] |= (uint8_t)(bit << (7 - bits->bit_pos));
    bits->bit_count++;
    if (++bits->bit_pos == 8) {
      bits->bit_pos = 0;
      bits->byte_pos++;
      bits->data[bits->byte_pos] = 0;
    }
  }
}

/* Fills the last byte with a 0 and then 1s; with 5 bits used it adds 0, 1, 1. A full byte gets
   nothing. */
void HALC_bits_insert_terminator(HALC_bits* bits) {
  if (bits->bit_pos == 0) return;
  int before = bits->bit_count;
  HALC_bits_pack(bits, 0, 1);
  /* A buffer that could not take the bits (not owned, or not grown) ends the padding. */
  while (bits->bit_pos != 0 && bits->bit_count != before) {
    before = bits->bit_count;
    HALC_bits_pack(bits, 1, 1);
  }
}

uint32_t HALC_bits_unpack_unsigned(HALC_bits* bits, int n_bits) {
  /* A read past bit_count consumes nothing and sets overflow, after which every read returns 0
     until a reset. */
  if (n_bits < 0 || bits->bit_pos + 8 * bits->byte_pos + n_bits > bits->bit_count) {
    bits->overflow = 1;
    return 0;
  }
  if (bits->overflow || n_bits == 0) return 0;
  uint32_t result = 0;
  for (int i = 0; i < n_bits; i++) {
    result = (result << 1) | ((bits->data[bits->byte_pos] >> (7 - bits->bit_pos)) & 1u);
    if (++bits->bit_pos == 8) {
      bits->bit_pos = 0;
      bits->byte_pos++;
    }
  }
  return result;
}

int HALC_bits_write(HALC_bits* bits, uint8_t* destination, int max_bytes) {
  int bit_count = bits->bit_count, bit_pos = bits->bit_pos, byte_pos = bits->byte_pos;
  HALC_bits_insert_terminator(bits);
  bits->bit_count = bit_count;
  bits->bit_pos = bit_pos;
  bits->byte_pos = byte_pos;
  /* Padding stays within the last started byte, so the count from before it suffices: 13 bits give
     2 bytes. */
  int n = (bit_count + 7) / 8;
  if (n > max_bytes) n = max_bytes;
  if (n > 0) memcpy(destination, bits->data, (size_t)n);
  return n < 0 ? 0 : n;
}

void HALC_bits_destroy(HALC_bits* bits) {
  if (bits->owns_buffer) free(bits->data);
  bits->data = NULL;
  bits->owns_buffer = 0;
  bits->capacity = 0;
}
