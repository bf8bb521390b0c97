// The wrapper's codec keys and operations: the bindings of the send-codec keys, the server-mode
// switch and the forwards to the codec control. Kept apart from the wrapper's other bindings so
// that the codec work reads as one piece.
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

void AudioEngineWrapper::bindCodecParameters() {
  MediaEngineParameterCollection* p = collection();
  p->audio_alternative_mode.connect(
      this,
      [this](const bool&) {
        applyApplicationMode();
        codecControl_->setCodecByName("PESK");
        return 0;
      },
      nullptr, false);
  p->audio_server_mode.connect(
      this, [this](const bool& mosaic) { return switchServerMode(mosaic); }, nullptr, false);
  p->audio_frame_number.connect(
      this, [this](const int& frames) { return setPacketization(frames, -1); }, nullptr, false);
  p->audio_interleave_number.connect(
      this, [this](const int& interleave) { return setPacketization(-1, interleave); }, nullptr,
      false);
  p->audio_codec_bitrate.connect(
      this,
      [this](const int&) {
        // The operation answers the rate in force; a key set answers success.
        codecControl_->setAacBitrate(-1);
        return 0;
      },
      nullptr, false);
  p->audio_codec_name.connect(
      this, [this](const char* const& name) { return codecControl_->setCodecByName(name); },
      nullptr, false);
  p->audio_specify_codec.connect(
      this,
      [this](const char* const& name) {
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
      },
      nullptr, true);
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
