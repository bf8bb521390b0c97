/* The SB-ADPCM coder of ITU-T G.722: transmit and receive quadrature-mirror filters, a 6-bit
 * ADPCM low sub-band and a 2-bit ADPCM high sub-band with their adaptive predictors, and the
 * options beyond the plain 64 kbit/s mode: 56 and 48 kbit/s (7 and 6 bits per code), an 8 kHz
 * low-band-only mode, and packing of 6- and 7-bit codes without padding.
 *
 * One record per direction; encoder and decoder records have the same layout. */
#ifndef MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_CORE_H_
#define MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_CORE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option bits of the init functions. */
#define G722_SAMPLE_RATE_8000 0x0001 /* code only the low band, one code per 8 kHz sample */
#define G722_PACKED 0x0002           /* pack 6- or 7-bit codes; ignored with 8 bits per code */

/* Adaptive state of one sub-band. Index 0 of the delay lines holds the newest value. */
typedef struct {
  int32_t s;     /* signal estimate */
  int32_t sp;    /* pole-section output */
  int32_t sz;    /* zero-section output */
  int32_t r[3];  /* reconstructed signal */
  int32_t a[3];  /* pole coefficients 1..2 */
  int32_t ap[3]; /* pole coefficients before limiting */
  int32_t p[3];  /* partially reconstructed signal */
  int32_t d[7];  /* quantised differences */
  int32_t b[7];  /* zero coefficients 1..6 */
  int32_t sg[7]; /* signs of the quantised differences (0 or -1) */
  int32_t nb;    /* logarithmic scale factor */
  int32_t det;   /* linear scale factor */
} TavroRtc_g722_band;

/* The QMF history is the last 24 values of a longer buffer, so that appending a pair rarely has
 * to move it. */
#define G722_QMF_TAPS 24
#define G722_QMF_BUFFER (G722_QMF_TAPS + 2 * 160)

struct TavroRtc_g722_state {
  int eight_k;          /* 1: 8 kHz low-band-only mode */
  int packed;           /* 1: codes packed without padding */
  int bits_per_sample;  /* 8, 7 or 6 */
  int16_t x[G722_QMF_BUFFER]; /* QMF history: x[x_end - 24 .. x_end); every value fits 16 bits */
  int x_end;
  TavroRtc_g722_band band[2]; /* low, high */
  uint32_t in_buffer;   /* unpacking accumulator and its bit count */
  int in_bits;
  uint32_t out_buffer;  /* packing accumulator and its bit count */
  int out_bits;
};

/* Resets s (or allocates a record when s is null; null returned when that fails). rate 48000
 * gives 6 bits per code, 56000 gives 7, anything else 8; options from the bits above. */
struct TavroRtc_g722_state* TavroRtc_g722_encode_init(struct TavroRtc_g722_state* s, int rate,
                                                      int options);
/* Codes len samples (16 kHz mode: pairs, a lone last sample is left uncoded); returns the
 * number of bytes written. */
int TavroRtc_g722_encode(struct TavroRtc_g722_state* s, uint8_t g722_data[], const int16_t amp[],
                         int len);
int TavroRtc_g722_encode_release(struct TavroRtc_g722_state* s);

struct TavroRtc_g722_state* TavroRtc_g722_decode_init(struct TavroRtc_g722_state* s, int rate,
                                                      int options);
/* Decodes len bytes; returns the number of samples written (two per code in 16 kHz mode). In
 * packed mode every code the bytes complete is decoded; leftover bits wait for the next call. */
int TavroRtc_g722_decode(struct TavroRtc_g722_state* s, int16_t amp[], const uint8_t g722_data[],
                         int len);
int TavroRtc_g722_decode_release(struct TavroRtc_g722_state* s);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_AUDIO_CODING_CODECS_G722_INTERFACE_G722_CORE_H_ */
