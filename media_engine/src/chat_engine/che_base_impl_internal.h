// Helpers shared by the files of the chat engine base (che_base_impl*.cpp): the state-word bits,
// the send path's sizes, the raw formats, the engine's clock and the parameter reads.
#pragma once

#include <cstdint>

#include "IChatEngine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace che_base_internal {

constexpr int kStateLayerMask = 0x0F;
constexpr int kStateRecording = 0x10;
constexpr int kStatePlaying = 0x20;
constexpr int kStateClearedOnRecording = 0x100 | 0x800;

using Words = tavro::media::ChatEngineEventData;

constexpr int kRedPayloadType = 127;
constexpr int kMinRawSamplesPerCall = 80;
// The smoothing of the speaker-volume report.
constexpr int kVolumeSmoothing = 3;

inline bool IsRawRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

// A raw tap's format, each refusal traced with its own message.
inline bool RawFormatSupported(int instanceId, int sampleRate, int channels, int mode) {
  if (!IsRawRate(sampleRate)) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support raw sample rate = %d", sampleRate);
    return false;
  }
  if (channels != 1 && channels != 2) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support channel count = %d", channels);
    return false;
  }
  if (mode < 0 || mode > 2) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support operation mode = %d", mode);
    return false;
  }
  return true;
}

// The engine's tick clock: monotonic, and the one tests inject.
inline int64_t MonotonicMs() { return TickTime::MillisecondTimestamp(); }

inline tavro::media::MediaEngineParameterCollection* Parameters(tavro::media::MediaEngineContext* c) {
  return c ? c->parameters : nullptr;
}

inline bool ReadBool(tavro::media::MediaEngineContext* context, bool external) {
  tavro::media::MediaEngineParameterCollection* p = Parameters(context);
  if (!p) return false;
  using C = tavro::media::MediaEngineParameterCollection;
  bool value = false;
  tavro::config::IParameter* parameter =
      external ? C::parameterOf(p->audio_external_device) : C::parameterOf(p->audienceMode);
  return C::readBool(parameter, value) && value;
}

using Collection = tavro::media::MediaEngineParameterCollection;

// "Readable and true": the parameter exists, reads, and is true.
template <typename Entry>
inline bool IsSet(tavro::media::MediaEngineContext* context, Entry Collection::*entry) {
  return Collection::isSet(Parameters(context), entry);
}

constexpr int kPayloadBytes = 2048;
constexpr int kMaxDeviceSamplesPerChannel = 960;
constexpr int kLoopbackSamples = 38400;
constexpr int kFrameTypeEmpty = 8;      // DTX silence
constexpr int kFrameTypeRefresh = 9;    // DTX refresh
constexpr int kSecondaryPayloadFlag = 0x80;
// The gain control's mode that proposes a microphone level for each block.
constexpr int kAgcModeAdaptiveAnalog = 1;
// The exception detector's value is its state x 1024 plus an event count: above this, a state.
constexpr int kExceptionWarningLevel = 1024;

}  // namespace che_base_internal
}  // namespace TavroRTC
