/*
 * Wraps a voice detector and a music detector as components of the capture pipeline. Each mixes
 * multichannel audio to one channel, runs its single detector on it and keeps the latest result
 * for a getter. The voice component works on the low band, also marks the buffer active or
 * passive, and can be overruled for a block by a decision from outside. Create, init, configure
 * and free are supplied as hooks on an untyped handle.
 */
#include "modules/audio_processing/voice_detection_impl.h"

#include <cstdint>
#include <cstring>

#include "common_audio/vad/vad.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/md/music_detector.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {
namespace {

// Aggressiveness falls as the expected likelihood of voice rises.
int MapSetting(VoiceDetection::Likelihood likelihood) {
  switch (likelihood) {
    case VoiceDetection::kVeryLowLikelihood:
      return 3;
    case VoiceDetection::kLowLikelihood:
      return 2;
    case VoiceDetection::kModerateLikelihood:
      return 1;
    case VoiceDetection::kHighLikelihood:
      return 0;
  }
  // Reached by a value outside the enumeration, which is fatal.
  TAVRO_CHECK(false);
  return -1;
}

}  // namespace

VoiceDetectionImpl::VoiceDetectionImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

VoiceDetectionImpl::~VoiceDetectionImpl() = default;

// A decision from set_stream_has_voice is consumed by the exchange, so it covers one block. For
// that block the detector is not run and the buffer's activity is not set here.
int VoiceDetectionImpl::ProcessCaptureAudio(AudioBuffer* audio, int /*debug*/) {
  if (!is_component_enabled()) return kApmNoError;
  // The caller's decision stands for this block.
  if (using_external_vad_.exchange(false)) return kApmNoError;
  TAVRO_CHECK(audio->samples_per_split_channel() <= kSamplesPerSplitChannel);
  const int16_t* input = audio->low_pass_split_data(0);
  // There is one detector for the stream, so several channels are mixed down first.
  if (audio->num_channels() > 1) {
    audio->CopyAndMixLowPass(1);
    input = audio->mixed_low_pass_data(0);
  }
  const int result = TavroRtcVad_Process(static_cast<VadInst*>(handle(0)),
                                         apm()->split_sample_rate_hz(), input, frame_size_samples_);
  // Results other than 0 and 1 count as errors and leave the previous decision in place.
  if (result == 1) {
    stream_has_voice_ = true;
    audio->set_activity(AudioFrame::kVadActive);
  } else if (result == 0) {
    stream_has_voice_ = false;
    audio->set_activity(AudioFrame::kVadPassive);
  } else {
    return kApmUnspecifiedError;
  }
  return kApmNoError;
}

int VoiceDetectionImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool VoiceDetectionImpl::is_enabled() const { return is_component_enabled(); }

bool VoiceDetectionImpl::stream_has_voice() const { return stream_has_voice_; }

// The flag is raised after the decision is stored, so a capture call that sees the flag finds the
// decision already there. Calling this again before the next block just replaces the decision.
int VoiceDetectionImpl::set_stream_has_voice(bool has_voice) {
  stream_has_voice_ = has_voice;
  using_external_vad_ = true;
  return kApmNoError;
}

int VoiceDetectionImpl::set_likelihood(Likelihood likelihood) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // Called for its check alone: an invalid value stops the process before it is stored.
  MapSetting(likelihood);
  likelihood_ = likelihood;
  // ConfigureHandle reads likelihood_, so the new value must be in place before this call.
  return Configure();
}

VoiceDetection::Likelihood VoiceDetectionImpl::likelihood() const { return likelihood_; }

int VoiceDetectionImpl::set_frame_size_ms(int size) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // No other frame size is accepted. Initialize then recomputes the sample count from it.
  TAVRO_CHECK(size == 10);
  frame_size_ms_ = size;
  return Initialize();
}

int VoiceDetectionImpl::frame_size_ms() const { return frame_size_ms_; }

int VoiceDetectionImpl::Initialize() {
  // Also runs inside Enable(true), before the component counts as enabled.
  const int err = ProcessingComponent::Initialize();
  // On an error, or when the component is not requested, the flag and the frame size stay
  // unchanged.
  if (err != kApmNoError || !is_component_requested()) return err;
  // Drops an outside decision that no block has used yet.
  using_external_vad_ = false;
  // At a split rate of 16000 Hz this gives 10 * 16 = 160 samples.
  frame_size_samples_ = frame_size_ms_ * (apm()->split_sample_rate_hz() / 1000);
  return kApmNoError;
}

void* VoiceDetectionImpl::CreateHandle() const {
  VadInst* my_handle = nullptr;
  if (TavroRtcVad_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

int VoiceDetectionImpl::InitializeHandle(void* handle) const {
  return TavroRtcVad_Init(static_cast<VadInst*>(handle));
}

int VoiceDetectionImpl::ConfigureHandle(void* handle) const {
  // The initial kLowLikelihood maps to mode 2.
  return TavroRtcVad_set_mode(static_cast<VadInst*>(handle), MapSetting(likelihood_));
}

void VoiceDetectionImpl::DestroyHandle(void* handle) const {
  TavroRtcVad_Free(static_cast<VadInst*>(handle));
}

int VoiceDetectionImpl::num_handles_required() const { return 1; }

int VoiceDetectionImpl::GetHandleError(void* /*handle*/) const { return kApmUnspecifiedError; }

MusicDetectionImpl::MusicDetectionImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

MusicDetectionImpl::~MusicDetectionImpl() = default;

// Unlike the voice component, this one reads the full-band samples, which is why InitializeHandle
// passes the full sample rate and not the split rate.
int MusicDetectionImpl::ProcessCaptureAudio(AudioBuffer* audio) {
  if (!is_component_enabled()) return kApmNoError;
  const int16_t* input = audio->data(0);
  if (audio->num_channels() > 1) {
    audio->CopyAndMix(1);
    input = audio->mixed_data(0);
  }
  // The detector writes the score's bit pattern.
  uint32_t bits = 0;
  // A failed call returns before the copy below, so music_score_ keeps the last good value.
  if (TavroRtcMd_Process(static_cast<MusicDetector*>(handle(0)), input,
                         static_cast<int16_t>(audio->samples_per_channel()), &bits) != 0) {
    return kApmUnspecifiedError;
  }
  // Copying the bytes reinterprets the bits as a float without breaking the aliasing rules; a cast
  // would convert the integer's value instead.
  std::memcpy(&music_score_, &bits, sizeof(music_score_));
  return kApmNoError;
}

int MusicDetectionImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool MusicDetectionImpl::is_enabled() const { return is_component_enabled(); }

float MusicDetectionImpl::music_score() const { return music_score_; }

void* MusicDetectionImpl::CreateHandle() const {
  MusicDetector* my_handle = nullptr;
  if (TavroRtcMd_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

int MusicDetectionImpl::InitializeHandle(void* handle) const {
  return TavroRtcMd_Init(static_cast<MusicDetector*>(handle),
                         static_cast<uint32_t>(apm()->sample_rate_hz()));
}

// The music detector has no settings to apply, so this just reports success.
int MusicDetectionImpl::ConfigureHandle(void* /*handle*/) const { return kApmNoError; }

void MusicDetectionImpl::DestroyHandle(void* handle) const {
  TavroRtcMd_Free(static_cast<MusicDetector*>(handle));
}

// One handle is enough because the channels are mixed before the detector runs.
int MusicDetectionImpl::num_handles_required() const { return 1; }

int MusicDetectionImpl::GetHandleError(void* /*handle*/) const { return kApmUnspecifiedError; }

}  // namespace TavroRTC
