// Stand-in for the SILK decoder until its kit lands: see the interface header.
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"

#include <new>

#include "system_wrappers/interface/logging.h"

// There is no codec state here: the instance holds the accepted rate and whether its warning has
// been given.
struct TavroRtcSilkDecInst {
  int16_t sample_rate = 0;
  bool logged = false;
};

namespace {
// Decode and DecodePLC both end here and share the flag, so an instance warns once however many
// packets arrive. A null instance fails without a log line.
int16_t Unavailable(SILKDecInst* inst) {
  if (inst && !inst->logged) {
    inst->logged = true;
    TAVRO_LOG(LS_WARNING) << "SILK decoding is not available; its packets are concealed";
  }
  return -1;
}
}  // namespace

extern "C" {

int16_t TavroRtcSilk_CreateDecoder(SILKDecInst** out, int16_t sample_rate) {
  if (!out) return -1;
  *out = nullptr;
  // Creation succeeds for valid rates, so the failure shows up only when a packet is decoded or
  // concealed.
  if (sample_rate != 8000 && sample_rate != 16000) return -1;
  *out = new (std::nothrow) TavroRtcSilkDecInst();
  if (!*out) return -1;
  (*out)->sample_rate = sample_rate;
  return 0;
}

int16_t TavroRtcSilk_DecoderInit(SILKDecInst* inst) { return inst ? 0 : -1; }

int16_t TavroRtcSilk_Decode(SILKDecInst* inst, const uint8_t*, int16_t, int16_t*,
                            int16_t* speech_type) {
  if (speech_type) *speech_type = 0;
  return Unavailable(inst);
}

int16_t TavroRtcSilk_DecodePLC(SILKDecInst* inst, int16_t*, int16_t) { return Unavailable(inst); }

int16_t TavroRtcSilk_FreeDecoder(SILKDecInst* inst) {
  delete inst;
  return 0;
}

}  // extern "C"

// No encoder without the kit: creation fails, so the send codec cannot be registered.
extern "C" {

int16_t TavroRtcSilk_CreateEncoder(SILKEncInst** out, int32_t, int32_t) {
  // Cleared although the call fails, so the caller is not left with a stale pointer.
  if (out) *out = nullptr;
  return -1;
}

int16_t TavroRtcSilk_EncoderInit(SILKEncInst*) { return -1; }

int16_t TavroRtcSilk_Encode(SILKEncInst*, const int16_t*, int16_t, int16_t, int16_t*, uint8_t*) {
  return -1;
}

// CreateEncoder hands out no instance, so null is the only pointer accepted; anything else is
// reported as an error and left untouched.
int16_t TavroRtcSilk_FreeEncoder(SILKEncInst* inst) { return inst ? -1 : 0; }

}  // extern "C"
