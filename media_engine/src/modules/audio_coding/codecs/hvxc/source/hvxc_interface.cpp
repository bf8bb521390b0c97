// HVXC codec interface: one frame-layer handle per record.
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"

#include <cstring>
#include <new>

#include "modules/audio_coding/codecs/hvxc/source/hvxc_frame.h"

struct TavroRtcHvxcEncInst {
  hvxc_frame::EncHvxcHandle* handle = nullptr;
};

struct TavroRtcHvxcDecInst {
  hvxc_frame::DecHvxcHandle* handle = nullptr;
};

extern "C" {

// The out-pointer is cleared before any allocation, so after a failure the caller holds null,
// which TavroRtcHvxc_FreeEncoder accepts.
int16_t TavroRtcHvxc_CreateEncoder(HVXCEncInst** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* inst = new (std::nothrow) TavroRtcHvxcEncInst();
  if (!inst) return -1;
  inst->handle = hvxc_frame::EncHvxcOpen();
  if (!inst->handle) {
    delete inst;
    return -1;
  }
  *out = inst;
  return 0;
}

// Any bitrate other than 4000 selects 2000, so 3000 is accepted and gives 5-byte frames.
int16_t TavroRtcHvxc_EncoderInit(HVXCEncInst* inst, int bitrate) {
  if (!inst || !inst->handle) return -1;
  uint8_t header = 0;
  // The interface does not delay the encoder (delay mode 0).
  return hvxc_frame::EncHvxcInit(8000, bitrate == 4000 ? 4000.0 : 2000.0, 0, 0, 0, 0,
                                 inst->handle, &header) == 0
             ? 0
             : -1;
}

// The two unnamed length arguments are not consulted: speech must hold 160 samples, and out needs
// room for 5 bytes at 2000 or 10 at 4000.
int16_t TavroRtcHvxc_Encode(HVXCEncInst* inst, const int16_t* speech, int16_t, int16_t,
                            uint8_t* out) {
  if (!inst || !inst->handle) return -1;
  int32_t bytes = 0;
  if (hvxc_frame::EncHvxcFrame(inst->handle, speech, out, &bytes) != 0) return -1;
  return static_cast<int16_t>(bytes);
}

int16_t TavroRtcHvxc_FreeEncoder(HVXCEncInst* inst) {
  // The handle is released through the frame layer before the record that points to it.
  if (inst) hvxc_frame::EncHvxcFree(inst->handle);
  delete inst;
  return 0;
}

int16_t TavroRtcHvxc_CreateDecoder(HVXCDecInst** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* inst = new (std::nothrow) TavroRtcHvxcDecInst();
  if (!inst) return -1;
  inst->handle = hvxc_frame::DecHvxcOpen();
  if (!inst->handle) {
    delete inst;
    return -1;
  }
  *out = inst;
  return 0;
}

int16_t TavroRtcHvxc_DecoderInit(HVXCDecInst* inst, int bitrate) {
  if (!inst || !inst->handle) return -1;
  const bool high = bitrate == 4000;
  // No header travels with the stream, so the byte the encoder would write is rebuilt from the
  // bitrate: 0x20 for 4000, 0x00 otherwise. Both ends must therefore be initialised with the same
  // rate.
  return hvxc_frame::DecHvxcInit(8000, high ? 4000.0f : 2000.0f, 0, 1, inst->handle,
                                 high ? 0x20 : 0x00) == 0
             ? 0
             : -1;
}

int16_t TavroRtcHvxc_Decode(HVXCDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type) {
  // Set before the checks, so the caller gets a defined type even when -1 is returned.
  if (speech_type) *speech_type = 0;
  if (!inst || !inst->handle) return -1;
  int32_t bits = 0, samples = 0;
  if (hvxc_frame::DecHvxcFrame(inst->handle, payload, bytes, out, &bits, &samples, 1.0f, 1.0f) !=
          0 ||
      samples < 0)
    return -1;
  // A concealed frame returns its sample count just as a decoded one does; the caller cannot tell
  // them apart here.
  return static_cast<int16_t>(samples);
}

int16_t TavroRtcHvxc_FreeDecoder(HVXCDecInst* inst) {
  if (inst) hvxc_frame::DecHvxcFree(inst->handle);
  delete inst;
  return 0;
}

int16_t TavroRtcHvxc_Version(char* text, int16_t capacity) {
  static const char kVersion[] = "1.0.0\n";
  // The text has 6 characters and the copy includes the terminator, so a capacity of 6 is refused
  // and 7 is enough.
  if (!text || static_cast<int>(std::strlen(kVersion)) >= capacity) return -1;
  std::memcpy(text, kVersion, sizeof kVersion);
  return 0;
}

}  // extern "C"
