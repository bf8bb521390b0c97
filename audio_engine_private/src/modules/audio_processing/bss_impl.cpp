/*
 * Runs the two-microphone separator in place on the split bands of a stereo capture and leaves the
 * same result in both channels. The overrides at the end create, initialise and free the single
 * separator instance, which processing, the weak-output query and the separator's setters all
 * reach as handle 0. Those setters and processing test the enabled state before they touch that
 * handle.
 */
#include "modules/audio_processing/bss_impl.h"

#include <cstring>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/bss/bss_core.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// An output this far below its input counts as weak.
const float kWeakOutputRatio = 0.3f;

BssInst* Instance(void* handle) { return static_cast<BssInst*>(handle); }

}  // namespace

BssImpl::BssImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

BssImpl::~BssImpl() = default;

int BssImpl::ProcessCaptureAudio(AudioBuffer* audio) {
  if (!is_component_enabled() || audio->num_channels() != 2) return kApmNoError;
  const int length = audio->samples_per_split_channel();
  // Only the upper bound is fatal here; a shorter band is legal and leaves through the branch
  // below.
  TAVRO_CHECK(length <= kSamplesPerSplitChannel);
  // The separator works on 16 kHz bands of 160 samples; an 8 kHz band holds 80, and reading
  // 160 would mix in stale samples. Such a capture passes through unchanged.
  if (length != kSamplesPerSplitChannel) {
    if (!narrowband_reported_) {
      narrowband_reported_ = true;
      Trace::Add(kTraceWarning, kTraceAudioProcessing, -1,
                 "source separation needs 16 kHz bands: a %d-sample band passes unchanged",
                 length);
    }
    return kApmNoError;
  }
  // Channel 0 is both first microphone and output, so its unprocessed samples are gone after this
  // call.
  if (TavroRtcBss_Process(Instance(handle(0)), audio->low_pass_split_data(0),
                          audio->high_pass_split_data(0), audio->low_pass_split_data(1),
                          audio->high_pass_split_data(1), audio->low_pass_split_data(0),
                          audio->high_pass_split_data(0)) != 0) {
    return kApmUnspecifiedError;
  }
  std::memcpy(audio->low_pass_split_data(1), audio->low_pass_split_data(0),
              sizeof(int16_t) * length);
  // The high band pointer can be null, and memcpy must not be given one.
  if (audio->high_pass_split_data(0) != nullptr) {
    std::memcpy(audio->high_pass_split_data(1), audio->high_pass_split_data(0),
                sizeof(int16_t) * length);
  }
  return kApmNoError;
}

int BssImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool BssImpl::is_enabled() const { return is_component_enabled(); }

int BssImpl::set_mode(int mode) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // The only value refused; mode_ then keeps its previous setting.
  if (mode == -1) return kApmBadParameterError;
  mode_ = mode;
  return Configure();
}

int BssImpl::mode() const { return mode_; }

int BssImpl::is_output_weak() {
  TAVRO_CHECK(num_handles() >= 1);
  // Judges by the separator's smoothed output gain, without measuring the signal: 0.25 gives 1,
  // 0.5 gives 0.
  output_weak_ = TavroRtcBss_GetGain(Instance(handle(0))) < kWeakOutputRatio ? 1 : 0;
  return output_weak_;
}

int BssImpl::set_target_angle(float degrees) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // While disabled this reports success and the angle is not stored, so it has to be given after
  // enabling. When enabled, the separator's own 0 or -1 is returned.
  if (!is_component_enabled()) return kApmNoError;
  return TavroRtcBss_SetTargetAngle(Instance(handle(0)), degrees);
}

int BssImpl::set_mic_spacing(float centimetres) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return kApmNoError;
  return TavroRtcBss_SetMicSpacing(Instance(handle(0)), centimetres);
}

int BssImpl::enable_doa_tracking(int enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return kApmNoError;
  return TavroRtcBss_SetTrackingMode(Instance(handle(0)), enable);
}

void* BssImpl::CreateHandle() const {
  BssInst* instance = nullptr;
  // The new instance is still uninitialised, and processing fails with -1 until InitializeHandle
  // has succeeded.
  if (TavroRtcBss_Create(&instance) != 0) return nullptr;
  return instance;
}

// Initialising again also puts the separator's target angle back to 90 degrees.
int BssImpl::InitializeHandle(void* handle) const { return TavroRtcBss_Init(Instance(handle)); }

int BssImpl::ConfigureHandle(void* /*handle*/) const { return kApmNoError; }

void BssImpl::DestroyHandle(void* handle) const { TavroRtcBss_Free(Instance(handle)); }

int BssImpl::num_handles_required() const { return 1; }

int BssImpl::GetHandleError(void* /*handle*/) const { return kApmUnspecifiedError; }

}  // namespace TavroRTC
