#include "modules/audio_coding/codecs/halc/interface/halc_range_coder.h"

#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"

/* A carry out of base adds 1 to the bytes already written, from the last one backwards, for as
 * long as a byte wraps from 255 to 0. */
static void propagate_carry(HALC_range_coder_state* s) {
  int i = s->position - 1;
  while (i >= 0) {
    s->buffer[i]++;
    if (s->buffer[i] != 0) break;
    i--;
  }
}

/* Writes the top byte of base; 0 on success, or sets the sticky error. */
static int write_byte(HALC_range_coder_state* s) {
  if (s->position >= s->length) {
    s->error = HALC_RANGE_ENC_PAYLOAD_TOO_LONG;
    return -1;
  }
  s->buffer[s->position++] = (uint8_t)(s->base >> 24);
  s->base <<= 8;
  return 0;
}

void HALC_range_enc_init(HALC_range_coder_state* s) {
  s->length = HALC_RANGE_CODER_BUFFER_BYTES;
  s->position = 0;
  s->base = 0;
  s->range = 65535;
  s->error = 0;
}

void HALC_range_encoder(HALC_range_coder_state* s, int symbol, const uint16_t* cdf) {
  if (s->error) return;
  uint32_t low = cdf[symbol];
  uint32_t high = cdf[symbol + 1];
  uint32_t old_base = s->base;
  s->base = old_base + s->range * low;
  if (s->base < old_base) propagate_carry(s);
  uint32_t width = s->range * (high - low);
  if (width >= (1u << 24)) {
    s->range = width >> 16;
  } else if (width >= (1u << 16)) {
    s->range = width >> 8;
    write_byte(s);
  } else {
    s->range = width;
    if (write_byte(s) == 0) write_byte(s);
  }
}

void HALC_range_encoder_multi(HALC_range_coder_state* s, const int* symbols,
                              const uint16_t* const* cdfs, int count) {
  for (int i = 0; i < count; i++) HALC_range_encoder(s, symbols[i], cdfs[i]);
}

/* The code value that wrap-up stores must lie, with any fill bits below it, inside the final
 * interval of width range x 2^8 in Q24 units. k = CLZ32(range - 1) - 14 bits (2 to 10) always
 * leave it there: an aligned block of 2^(24 - k) values is at most half the width. It is also
 * the count every other coder of this format computes; at a range that is a power of two, where
 * CLZ32(range - 1) exceeds CLZ32(range) by one, a count one bit shorter would read a sender's
 * last code bit as a fill bit and fail its check, or ask a receiver for a byte never sent. */
int HALC_range_coder_get_length(const HALC_range_coder_state* s, int* n_bytes) {
  int n_bits = (s->position << 3) + CLZ32((int32_t)(s->range - 1)) - 14;
  *n_bytes = (n_bits + 7) >> 3;
  return n_bits;
}

void HALC_range_enc_wrap_up(HALC_range_coder_state* s) {
  int n_bytes;
  int n_bits = HALC_range_coder_get_length(s, &n_bytes);
  /* k bits are still to be stored; a zero-width symbol (never in a valid table) could ask for
   * more than the 24 bits base holds below its top byte. */
  int k = n_bits - (s->position << 3);
  if (k < 1) k = 1;
  if (k > 24) k = 24;
  uint32_t value = (s->base >> 8) + (0x00800000u >> (k - 1));
  value &= 0xFFFFFFFFu << (24 - k);
  if (value & 0x01000000u) propagate_carry(s);
  /* The bytes go behind the written ones without moving position: the coded length stays the
   * byte count of HALC_range_coder_get_length. */
  if (s->position < s->length) {
    s->buffer[s->position] = (uint8_t)(value >> 16);
    if (k > 8 && s->position + 1 < s->length) s->buffer[s->position + 1] = (uint8_t)(value >> 8);
  }
  if ((n_bits & 7) && n_bytes <= s->length && n_bytes >= 1) {
    s->buffer[n_bytes - 1] |= (uint8_t)(0xFF >> (n_bits & 7));
  }
}

void HALC_range_dec_init(HALC_range_coder_state* s, const uint8_t* payload, int length) {
  if (length > HALC_RANGE_CODER_BUFFER_BYTES || length < 0) {
    s->error = HALC_RANGE_DEC_PAYLOAD_TOO_LONG;
    return;
  }
  if (length > 0) memcpy(s->buffer, payload, (size_t)length);
  s->length = length;
  s->position = 0;
  s->base = 0;
  for (int i = 0; i < 4; i++) {
    s->base = (s->base << 8) | (i < length ? s->buffer[i] : 0);
  }
  s->range = 65535;
  s->error = 0;
}

/* The payload byte at 4 + position, 0 at or past the payload's end; position moves on either
 * way so that the decoder's bit count keeps step with the encoder's. */
static uint32_t next_byte(HALC_range_coder_state* s) {
  int32_t i = s->position + 4;
  uint32_t b = (i >= 4 && i < s->length) ? s->buffer[i] : 0;
  if (s->position < INT32_MAX) s->position++;
  return b;
}

void HALC_range_decoder(int* symbol, HALC_range_coder_state* s, const uint16_t* cdf,
                        int start_index) {
  if (s->error) {
    *symbol = 0;
    return;
  }
  int i = start_index;
  uint32_t range = s->range;
  uint32_t base = s->base;
  uint32_t low = range * cdf[i];
  uint32_t high;
  if (low > base) {
    /* Search down. cdf[0] is 0, so a valid table stops at its first entry at the latest. */
    do {
      if (cdf[i] == 0 || i == 0) {
        s->error = HALC_RANGE_DEC_OFF_TABLE;
        *symbol = 0;
        return;
      }
      i--;
      high = low;
      low = range * cdf[i];
    } while (low > base);
  } else {
    /* Search up; the last entry 65535 bounds it. */
    for (;;) {
      high = range * cdf[i + 1];
      if (high > base) break;
      if (cdf[i + 1] == 65535) {
        s->error = HALC_RANGE_DEC_OFF_TABLE;
        *symbol = 0;
        return;
      }
      i++;
      low = high;
    }
  }
  *symbol = i;
  base -= low;
  uint32_t width = high - low;
  if (width >= (1u << 24)) {
    range = width >> 16;
  } else if (width >= (1u << 16)) {
    range = width >> 8;
    if (base >= (1u << 24)) {
      s->error = HALC_RANGE_DEC_RENORM;
      *symbol = 0;
      return;
    }
    base = (base << 8) | next_byte(s);
  } else {
    range = width;
    if (base >= (1u << 16)) {
      s->error = HALC_RANGE_DEC_RENORM;
      *symbol = 0;
      return;
    }
    base <<= 16;
    base |= next_byte(s) << 8;
    base |= next_byte(s);
  }
  s->range = range;
  s->base = base;
  if (range == 0) {
    s->error = HALC_RANGE_DEC_ZERO_INTERVAL;
    *symbol = 0;
  }
}

void HALC_range_decoder_multi(int* symbols, HALC_range_coder_state* s,
                              const uint16_t* const* cdfs, const int* start_indices, int count) {
  for (int i = 0; i < count; i++) HALC_range_decoder(&symbols[i], s, cdfs[i], start_indices[i]);
}

void HALC_range_coder_check_after_decoding(HALC_range_coder_state* s) {
  if (s->error) return;  /* the first error stays */
  int n_bytes;
  int n_bits = HALC_range_coder_get_length(s, &n_bytes);
  if (n_bytes > s->length) {
    s->error = HALC_RANGE_DEC_PAYLOAD_CHECK;
  } else if (n_bits & 7) {
    uint8_t mask = (uint8_t)(0xFF >> (n_bits & 7));
    if (n_bytes < 1 || (s->buffer[n_bytes - 1] & mask) != mask) {
      s->error = HALC_RANGE_DEC_PAYLOAD_CHECK;
    }
  }
}
