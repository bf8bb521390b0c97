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

/* Encoder half: not built yet. Creation fails (-1, *inst set to null), so the send codec
 * cannot be registered; the other encoder functions refuse a null instance with -1. */
typedef struct HALCEncInst_t_ HALCEncInst_t;
int16_t TavroRtcHalc_CreateEncoder(HALCEncInst_t** inst, int16_t sample_rate, int32_t bit_rate);
/* dtx 1 or 0. */
int16_t TavroRtcHalc_EncoderInit(HALCEncInst_t* inst, int16_t dtx);
/* Bytes of one frame (at most max_bytes); *flag set by the codec for a frame it marks. */
int16_t TavroRtcHalc_Encode(HALCEncInst_t* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out, int16_t* flag);
int16_t TavroRtcHalc_FreeEncoder(HALCEncInst_t* inst);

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
