/*
 * Wraps the detector core for callers that hold an opaque handle. Create allocates it with the
 * marker cleared, Init has the core fill in the state and set the marker, and set_mode and Process
 * refuse a handle without it. Process then checks rate and length, dispatches by rate and folds
 * the core's result to 1 or 0.
 */
#include "common_audio/vad/vad.h"

#include <cstdlib>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/vad/vad_core.h"

namespace {

const int kValidRates[] = {8000, 16000, 32000, 48000};
const int kValidFrameMs[] = {10, 20, 30};

}  // namespace

extern "C" {

int TavroRtcVad_Create(VadInst** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  VadCore* self = static_cast<VadCore*>(std::calloc(1, sizeof(VadCore)));
  if (self == nullptr) return -1;
  TavroRtcSpl_Init();
  self->init_marker = 0;
  *handle = self;
  return 0;
}

int TavroRtcVad_Free(VadInst* handle) {
  if (handle == nullptr) return -1;
  std::free(handle);
  return 0;
}

// Also returns the mode to 0, so a mode chosen earlier must be set again after each Init.
int TavroRtcVad_Init(VadInst* handle) {
  // The core sets the marker once its state is ready.
  return TavroRtcVad_CoreInit(handle);
}

int TavroRtcVad_set_mode(VadInst* handle, int mode) {
  if (handle == nullptr) return -1;
  if (handle->init_marker != TAVRO_VAD_INIT_MARKER) return -1;
  return TavroRtcVad_CoreSetMode(handle, mode);
}

int TavroRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, int frame_length) {
  if (handle == nullptr || audio_frame == nullptr) return -1;
  if (handle->init_marker != TAVRO_VAD_INIT_MARKER) return -1;
  if (TavroRtcVad_ValidRateAndFrameLength(fs, frame_length) != 0) return -1;
  int vad = -1;
  switch (fs) {
    case 48000: vad = TavroRtcVad_Classify48kHz(handle, audio_frame, frame_length); break;
    case 32000: vad = TavroRtcVad_Classify32kHz(handle, audio_frame, frame_length); break;
    case 16000: vad = TavroRtcVad_Classify16kHz(handle, audio_frame, frame_length); break;
    case 8000: vad = TavroRtcVad_Classify8kHz(handle, audio_frame, frame_length); break;
    default: break;
  }
  // The core reports hangover frames as 2 and above; callers only see speech or not.
  return vad > 0 ? 1 : vad;
}

int TavroRtcVad_ValidRateAndFrameLength(int rate, int frame_length) {
  for (int valid_rate : kValidRates) {
    if (valid_rate != rate) continue;
    for (int ms : kValidFrameMs) {
      // For 16000 Hz the accepted lengths are 160, 320 and 480. The four valid rates divide by
      // 1000 exactly, so nothing is lost to rounding.
      if (frame_length == rate / 1000 * ms) return 0;
    }
    return -1;
  }
  return -1;
}

}  // extern "C"
