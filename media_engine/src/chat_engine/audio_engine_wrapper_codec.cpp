// The wrapper's codec keys and operations: the handlers of the send-codec keys, the server-mode
// switch and the forwards to the codec control, kept together so that the codec work reads as
// one piece (the keys are bound with the others, in the wrapper's one binding list).
#include <string>

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/audio_engine_wrapper_internal.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using CodecKeys = MediaEngineParameterCollection;

// "che.audio.audioSampleRate" values that pick the codec of a restarted server-mode call.
constexpr int kServerModeAacRate = 48000;
constexpr int kServerModeHwAacRate = 32000;

}  // namespace

int AudioEngineWrapper::setAlternativeMode() {
  applyApplicationMode();
  codecControl_->setCodecByName("PESK");
  return 0;
}

int AudioEngineWrapper::applyCodecBitrateKey() {
  // The operation answers the rate in force; a key set answers success.
  codecControl_->setAacBitrate(-1);
  return 0;
}

int AudioEngineWrapper::specifyCodec(const char* name) {
  MediaEngineParameterCollection* c = collection();
  if (name && *name) {
    c->codecSpecified = true;
    WRAPPER_TRACE(TavroRTC::kTraceInfo, "SetCodec is specified to be %s", name);
    return codecControl_->setCodecByName(name);
  }
  c->codecSpecified = false;
  c->codecOverride = false;
  WRAPPER_TRACE(TavroRTC::kTraceInfo, "SetCodec is not specified any more");
  return codecControl_->setCodecByName("PESK");
}

int AudioEngineWrapper::switchServerMode(bool mosaic) {
  WRAPPER_TRACE(TavroRTC::kTraceInfo, "%s : mosaic=%d", "switchServerMode", mosaic ? 1 : 0);
  MediaEngineParameterCollection* p = collection();
  CodecKeys::storeBool(p->audio_use_raw_stream.parameter, !mosaic);
  CodecKeys::storeBool(p->audio_external_device.parameter, mosaic);
  if (!started_) return 0;
  stopCall();
  base_->Terminate();
  base_->Init(readBool(p->audio_use_dualmic));
  if (mosaic) {
    const int rate = readInt(p->audio_audioSampleRate.parameter);
    const char* name = rate == kServerModeAacRate     ? "AACLC"
                       : rate == kServerModeHwAacRate ? "HWAAC"
                                                      : "HALC";
    // Chosen through the control, so that the AAC rate follows it; the restart below sends it.
    const int index = codecControl_->codecIndexByName(name);
    if (codecControl_->setCodecByIndex(index) < 0) codecControl_->setLastCodecIndex(index);
  }
  startCall();
  return 0;
}

int AudioEngineWrapper::codecCount() { return codecControl_->codecCount(); }

int AudioEngineWrapper::codecDescription(int index, char* text, int size) {
  return codecControl_->codecDescription(index, text, size);
}

int AudioEngineWrapper::setCodecByIndex(int index) { return codecControl_->setCodecByIndex(index); }

int AudioEngineWrapper::setRedStatus(bool enable) { return codecControl_->setRedStatus(enable); }

int AudioEngineWrapper::onUplinkReport(const AudioUplinkReport& report) {
  return codecControl_->adaptAacBitrate(report);
}

}  // namespace media
}  // namespace tavro
