// Stand-in for the G.722.1C decoder until its kit lands: see the interface header.
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"

#include <new>

#include "system_wrappers/interface/logging.h"

struct TavroRtcG7221CDecInst {
  int32_t bitrate = 0;
  bool logged = false;
};

extern "C" {

int16_t TavroRtcG7221C_CreateDecoder(G7221CDecInst** out) {
  if (!out) return -1;
  *out = new (std::nothrow) TavroRtcG7221CDecInst();
  return *out ? 0 : -1;
}

int16_t TavroRtcG7221C_DecoderInit(G7221CDecInst* dec, int32_t bitrate) {
  if (!dec || (bitrate != 48000 && bitrate != 32000 && bitrate != 24000)) return -1;
  dec->bitrate = bitrate;
  return static_cast<int16_t>(bitrate / 800);
}

int16_t TavroRtcG7221C_Decode(G7221CDecInst* dec, const int16_t*, int16_t, int16_t*) {
  if (dec && !dec->logged) {
    dec->logged = true;
    TAVRO_LOG(LS_WARNING) << "G.722.1C decoding is not available; its packets are concealed";
  }
  return -1;
}

int16_t TavroRtcG7221C_FreeDecoder(G7221CDecInst* dec) {
  delete dec;
  return 0;
}

}  // extern "C"

// No encoder without the kit: creation fails, so the send codec cannot be registered.
extern "C" {

int16_t TavroRtcG7221C_CreateEncoder(G7221CEncInst** out) {
  if (out) *out = nullptr;
  return -1;
}

int16_t TavroRtcG7221C_EncoderInit(G7221CEncInst*, int32_t) { return -1; }

int16_t TavroRtcG7221C_Encode(G7221CEncInst*, const int16_t*, int16_t, uint8_t*) { return -1; }

int16_t TavroRtcG7221C_FreeEncoder(G7221CEncInst* enc) { return enc ? -1 : 0; }

}  // extern "C"
