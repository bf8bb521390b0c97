/* The HALC/PESK codec interface, decoder half: HALC at 16 kHz (320-sample, 20 ms frames) and PESK
 * at 32 kHz (640 samples), the same split-band codec at two rates. TavroRtcHalc_* is the uniform
 * codec interface the jitter buffer calls; HALC_Decoder_* the object below it.
 *
 * Every payload gives a full frame: a lost, short, corrupt or oversized one (above 1254 bytes,
 * refused before any copy) is concealed. An instance is used by one thread at a time. */
#ifndef HALC_INTERFACE_H_
#define HALC_INTERFACE_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_bits.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"
#include "modules/audio_coding/codecs/halc/interface/halc_split_band.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HALCDecInst_t_ HALCDecInst_t;

typedef struct {
  int unused;
  int sample_rate; /* 16000 (HALC) or 32000 (PESK) */
} HALC_DecoderConfig;

typedef struct {
  void* core_state;
  HALC_SDK_DecControl core_ctrl;
  spsk_params params;
  HALC_bits bits;
} HALC_Decoder;

/* Decoder parameters of HALC_Decoder_SetPar. */
enum {
  HALC_DEC_PAR_API_RATE = 1,         /* 8000..48000 */
  HALC_DEC_PAR_FRAMES_PER_PACKET = 2,
  HALC_DEC_PAR_FIRST_FRAME = 3,
  HALC_DEC_PAR_HB_ORDER = 4,         /* 1..8 */
  HALC_DEC_PAR_FRAME_LEN = 5,        /* N: 2..640, even */
  HALC_DEC_PAR_LB_SAMPLES = 6,
  HALC_DEC_PAR_SUBFRAME_LEN = 7      /* L: 1..80 */
};

/* 0, or -1 with *inst cleared when the rate is not 16000 or 32000 or memory runs out. */
int16_t TavroRtcHalc_CreateDecoder(HALCDecInst_t** inst, int16_t sample_rate);
int16_t TavroRtcHalc_DecoderInit(HALCDecInst_t* inst);
/* Speech type 0; returns N (320 or 640) for every payload of one byte or more, lost or corrupt
 * ones included, 0 for an empty one; out must hold N samples. */
int16_t TavroRtcHalc_Decode(HALCDecInst_t* inst, const uint8_t* payload, int16_t n_bytes,
                            int16_t* out, int16_t* speech_type);
int16_t TavroRtcHalc_FreeDecoder(HALCDecInst_t* inst);
/* "1.0.0\n" and its terminator (7 bytes); -1 when the buffer is smaller. */
int16_t TavroRtcHalc_Version(char* text, int16_t capacity);

/* Encoder half. TavroRtcHalc_* always codes in mode 1 (complexity 0, warped noise shaping);
 * HALC_Encoder_Init offers all four modes. The core gets the bit rate less the high band's
 * 1600 bit/s. PESK needs a rate of 15600 bit/s or more for a correct high band: below it the
 * core runs at 12 kHz while the high band assumes the low band's 16 kHz (the stream stays valid;
 * the encoder says so once). */
typedef struct HALCEncInst_t_ HALCEncInst_t;

typedef struct {
  int coding_mode; /* 0..3 */
  int bit_rate;    /* bit/s, both bands */
  int sample_rate; /* 16000 or 32000 */
  int dtx;         /* 0 off, other on */
} HALC_EncoderConfig;

typedef struct {
  void* core_state;
  HALC_SDK_EncControl core_ctrl;
  spsk_params params;
  HALC_bits bits;
} HALC_Encoder;

/* Encoder parameters of HALC_Encoder_SetPar. */
enum {
  HALC_ENC_PAR_API_RATE = 1,
  HALC_ENC_PAR_MAX_INTERNAL_RATE = 2, /* 0: min(API rate, 24000) */
  HALC_ENC_PAR_PACKET_MS = 3,
  HALC_ENC_PAR_PACKET_LOSS = 4,
  HALC_ENC_PAR_IN_BAND_FEC = 5,
  HALC_ENC_PAR_DTX = 6,
  HALC_ENC_PAR_COMPLEXITY = 7,
  HALC_ENC_PAR_BIT_RATE = 8,          /* the core's; negative becomes 0 */
  HALC_ENC_PAR_WARPING = 9,
  HALC_ENC_PAR_FIRST_FRAME = 10,
  HALC_ENC_PAR_HB_ORDER = 11,         /* 1..8 */
  HALC_ENC_PAR_FRAME_LEN = 12,        /* N: 2..640, even */
  HALC_ENC_PAR_LB_FRAME_LEN = 13,
  HALC_ENC_PAR_SUBFRAME_LEN = 14      /* L: 1..80 */
};

/* 0, or -1 with *inst cleared when the rate is not 16000 or 32000 or memory runs out. */
int16_t TavroRtcHalc_CreateEncoder(HALCEncInst_t** inst, int16_t sample_rate, int32_t bit_rate);
/* dtx 1 or 0; always 0. */
int16_t TavroRtcHalc_EncoderInit(HALCEncInst_t* inst, int16_t dtx);
/* Codes one 20 ms frame (N = 320 or 640 samples; fewer gives -1 and nothing is read) into out,
 * which must hold 2 x samples bytes; max_bytes is not used. Returns the byte count: 0 when the
 * core delivers no packet (DTX), else core bytes + 4. *flag is 1 for a DTX refresh frame. */
int16_t TavroRtcHalc_Encode(HALCEncInst_t* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out, int16_t* flag);
int16_t TavroRtcHalc_FreeEncoder(HALCEncInst_t* inst);

/* The new encoder, or NULL when memory runs out or the coding mode is outside 0..3 (one line
 * on the standard error stream). */
HALC_Encoder* HALC_Encoder_Init(const HALC_EncoderConfig* config);
/* 0, or -1 for an absent encoder, another id or a value that would not fit the buffers. */
int HALC_Encoder_SetPar(HALC_Encoder* enc, int id, int value);
int HALC_Encoder_GetPar(void);
/* Codes N samples; returns the bytes written (at most max_bytes), -1 for an absent encoder. */
int HALC_Encoder_Encode(HALC_Encoder* enc, const int16_t* in, uint8_t* out, int max_bytes,
                        int16_t* refresh);
int HALC_Encoder_Uninit(HALC_Encoder* enc);

HALC_Decoder* HALC_Decoder_Init(const HALC_DecoderConfig* config);
/* 0, or -1 for an absent decoder, another id or a value that would not fit the buffers. */
int HALC_Decoder_SetPar(HALC_Decoder* dec, int id, int value);
int HALC_Decoder_GetPar(void);
/* 0, or -1 for an absent decoder or a byte count of 0 or less. */
int HALC_Decoder_Decode(HALC_Decoder* dec, int16_t* out, uint16_t* n_samples, const uint8_t* payload,
                        int n_bytes, int lost);
int HALC_Decoder_Uninit(HALC_Decoder* dec);

#ifdef __cplusplus
}
#endif

#endif /* HALC_INTERFACE_H_ */
