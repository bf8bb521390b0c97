/* The HALC/PESK encoder half of the codec interface: not built yet, so creation fails and the
 * send codec cannot be registered. */
#include <stddef.h>

#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"

int16_t TavroRtcHalc_CreateEncoder(HALCEncInst_t** inst, int16_t sample_rate, int32_t bit_rate) {
  (void)sample_rate;
  (void)bit_rate;
  if (inst != NULL) *inst = NULL;
  return -1;
}

int16_t TavroRtcHalc_EncoderInit(HALCEncInst_t* inst, int16_t dtx) {
  (void)inst;
  (void)dtx;
  return -1;
}

int16_t TavroRtcHalc_Encode(HALCEncInst_t* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, uint8_t* out, int16_t* flag) {
  (void)inst;
  (void)speech;
  (void)samples;
  (void)max_bytes;
  (void)out;
  (void)flag;
  return -1;
}

int16_t TavroRtcHalc_FreeEncoder(HALCEncInst_t* inst) { return inst != NULL ? -1 : 0; }
