// Stand-in for the HVXC decoder until its kit lands: see the interface header.
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"

#include <new>

#include "system_wrappers/interface/logging.h"

struct TavroRtcHvxcDecInst {
  int bitrate = 2000;
  bool logged = false;
};

extern "C" {

int16_t TavroRtcHvxc_CreateDecoder(HVXCDecInst** out) {
  if (!out) return -1;
  *out = new (std::nothrow) TavroRtcHvxcDecInst();
  return *out ? 0 : -1;
}

int16_t TavroRtcHvxc_DecoderInit(HVXCDecInst* inst, int bitrate) {
  if (!inst) return -1;
  inst->bitrate = bitrate == 4000 ? 4000 : 2000;
  return 0;
}

int16_t TavroRtcHvxc_Decode(HVXCDecInst* inst, const uint8_t*, int16_t, int16_t*,
                            int16_t* speech_type) {
  if (speech_type) *speech_type = 0;
  if (inst && !inst->logged) {
    inst->logged = true;
    TAVRO_LOG(LS_WARNING) << "HVXC decoding is not available; its packets are concealed";
  }
  return -1;
}

int16_t TavroRtcHvxc_FreeDecoder(HVXCDecInst* inst) {
  delete inst;
  return 0;
}

}  // extern "C"

// No encoder without the kit: creation fails, so the send codec cannot be registered.
extern "C" {

int16_t TavroRtcHvxc_CreateEncoder(HVXCEncInst** out) {
  if (out) *out = nullptr;
  return -1;
}

int16_t TavroRtcHvxc_EncoderInit(HVXCEncInst*, int) { return -1; }

int16_t TavroRtcHvxc_Encode(HVXCEncInst*, const int16_t*, int16_t, int16_t, uint8_t*) {
  return -1;
}

int16_t TavroRtcHvxc_FreeEncoder(HVXCEncInst* inst) { return inst ? -1 : 0; }

}  // extern "C"
