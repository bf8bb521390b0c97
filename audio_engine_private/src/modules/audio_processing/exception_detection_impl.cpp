/*
 * Runs a grid of detector instances, one for each pair of output and reverse channel, and
 * translates their error codes into those of the processing module. Render frames are buffered in
 * the instances as far-end signal, and capture frames are then processed against it, both
 * addressing the grid by the same index. Settings are stored in members first and reach the
 * instances through the InitializeHandle and ConfigureHandle hooks. Setters and queries take the
 * module's lock; the two frame methods do not take it themselves.
 */
#include "modules/audio_processing/exception_detection_impl.h"

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ed/exception_detection.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

ExceptionDetectionImpl::ExceptionDetectionImpl(AudioProcessingOwner* apm)
    : ProcessingComponent(apm) {}

ExceptionDetectionImpl::~ExceptionDetectionImpl() = default;

int ExceptionDetectionImpl::ProcessRenderAudio(const AudioBuffer* audio) {
  if (!is_component_enabled()) return kApmNoError;
  TAVRO_CHECK(audio->samples_per_split_channel() <= kSamplesPerSplitChannel);
  // Keeps j below the row length used in the index, so that two channel pairs can never share an
  // instance.
  TAVRO_CHECK(audio->num_channels() == apm()->num_reverse_channels());
  const int16_t length = static_cast<int16_t>(audio->samples_per_split_channel());
  const int reverse = apm()->num_reverse_channels();
  for (int i = 0; i < apm()->num_output_channels(); ++i) {
    for (int j = 0; j < audio->num_channels(); ++j) {
      // Row by output channel, column by reverse channel: with two of each, output 1 and reverse 0
      // use instance 2. ProcessCaptureAudio and num_handles_required depend on the same layout.
      const int index = i * reverse + j;
      if (index >= num_handles()) return kApmNoHandleError;
      void* my_handle = handle(index);
      if (TavroRtcEd_BufferFarend(my_handle, audio->low_pass_split_data(j), length) != 0) {
        // Stops at the first failure, so the instances after it do not receive this frame. A
        // warning is returned here as well, unlike on the capture side.
        return GetHandleError(my_handle);
      }
    }
  }
  return kApmNoError;
}

int ExceptionDetectionImpl::ProcessCaptureAudio(AudioBuffer* audio, int debug,
                                                float voice_probability) {
  if (!is_component_enabled()) return kApmNoError;
  // The delay has to be set before a capture frame, but only while the component is enabled.
  if (!apm()->was_stream_delay_set()) return kApmStreamParameterNotSetError;
  TAVRO_CHECK(audio->samples_per_split_channel() <= kSamplesPerSplitChannel);
  TAVRO_CHECK(audio->num_channels() == apm()->num_output_channels());
  const int16_t length = static_cast<int16_t>(audio->samples_per_split_channel());
  const int16_t delay = static_cast<int16_t>(apm()->stream_delay_ms());
  const int reverse = apm()->num_reverse_channels();
  for (int c = 0; c < audio->num_channels(); ++c) {
    for (int r = 0; r < reverse; ++r) {
      // Same layout as on the render side, so each instance meets the far-end channel it has
      // buffered.
      const int index = c * reverse + r;
      if (index >= num_handles()) return kApmNoHandleError;
      void* my_handle = handle(index);
      // Each capture channel passes through its instances one after another, one per reverse
      // channel, with the same band pointers every time.
      if (TavroRtcEd_Process(my_handle, audio->low_pass_split_data(c),
                             audio->high_pass_split_data(c), length, delay, debug,
                             voice_probability) != 0) {
        const int err = GetHandleError(my_handle);
        // A clamped delay is only a warning.
        if (err != kApmBadStreamParameterWarning) return err;
      }
    }
  }
  return kApmNoError;
}

int ExceptionDetectionImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool ExceptionDetectionImpl::is_enabled() const { return is_component_enabled(); }

int ExceptionDetectionImpl::set_device_sample_rate_hz(int rate) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // Both limits are accepted; a refused rate leaves the stored one and the instances as they were.
  if (rate < 8000 || rate > 96000) return kApmBadParameterError;
  // Stored before Initialize, because InitializeHandle reads it.
  device_sample_rate_hz_ = rate;
  return Initialize();
}

int ExceptionDetectionImpl::device_sample_rate_hz() const { return device_sample_rate_hz_; }

int ExceptionDetectionImpl::enable_delay_logging(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  delay_logging_enabled_ = enable;
  return Configure();
}

bool ExceptionDetectionImpl::is_delay_logging_enabled() const { return delay_logging_enabled_; }

int ExceptionDetectionImpl::enable_detection(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  detection_enabled_ = enable;
  // Detection brings delay logging with it, but switching detection off leaves logging on: the
  // instances then get mode 0 with flag 1.
  if (enable) delay_logging_enabled_ = true;
  return Configure();
}

bool ExceptionDetectionImpl::is_detection_enabled() const { return detection_enabled_; }

int ExceptionDetectionImpl::set_routing_info(int value, int routing) {
  // Kept even while disabled, so that ConfigureHandle can choose the mode from it later. It is
  // written ahead of the lock, which is why it is read with an atomic load.
  routing_value_ = value;
  // The core's routing is read by capture frames.
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return kApmNoError;
  if (num_handles() < 1) return kApmNoHandleError;
  // Only the first instance is told, and the routing argument is not stored, so it has no effect
  // while the component is disabled.
  TavroRtcEd_set_routing(handle(0), value, routing);
  return kApmNoError;
}

int ExceptionDetectionImpl::large_echo_probability() {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return 0;
  if (num_handles() < 1) return kApmNoHandleError;
  // The first instance answers for the whole grid, as in the other queries below. The result
  // shares its int with the error code for an empty grid, and 0 also stands for a disabled
  // component.
  return TavroRtcEd_large_echo_probability(handle(0));
}

int ExceptionDetectionImpl::GetDelayMetrics(int* median, int* std, float* fraction) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // fraction is not checked here but handed on as it is; only median and std are refused when
  // null.
  if (median == nullptr || std == nullptr) return kApmNullPointerError;
  // Delay logging must be on too, either directly or through enable_detection.
  if (!is_component_enabled() || !delay_logging_enabled_) return kApmNotEnabledError;
  if (num_handles() < 1) return kApmNoHandleError;
  if (TavroRtcEd_GetDelayMetrics(handle(0), median, std, fraction) != 0) {
    return GetHandleError(handle(0));
  }
  return kApmNoError;
}

int ExceptionDetectionImpl::enable_peak_detection(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return 0;
  if (num_handles() < 1) return kApmNoHandleError;
  return TavroRtcEd_enable_peak_detection(handle(0), enable ? 1 : 0);
}

int ExceptionDetectionImpl::peak_state() {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return 0;
  if (num_handles() < 1) return kApmNoHandleError;
  return TavroRtcEd_peak_state(handle(0));
}

bool ExceptionDetectionImpl::GetPeakEvent(float* frequency_hz) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // False means disabled or no instance as well as no event; in the first two cases frequency_hz
  // is left unwritten.
  if (!is_component_enabled() || num_handles() < 1) return false;
  return TavroRtcEd_get_peak_event(handle(0), frequency_hz) != 0;
}

int ExceptionDetectionImpl::add_history_value(bool value) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return 0;
  if (num_handles() < 1) return kApmNoHandleError;
  return TavroRtcEd_add_history_value(handle(0), value ? 1 : 0);
}

int ExceptionDetectionImpl::peak_detected() {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return 0;
  if (num_handles() < 1) return kApmNoHandleError;
  return TavroRtcEd_peak_detected(handle(0));
}

::EdCore* ExceptionDetectionImpl::ed_core() const {
  // The lock covers only the lookup, not what the caller later does with the pointer. Null means
  // disabled or no instance.
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled() || num_handles() < 1) return nullptr;
  return TavroRtcEd_ed_core(handle(0));
}

void* ExceptionDetectionImpl::CreateHandle() const {
  void* my_handle = nullptr;
  // A failed creation is reported as null, whatever the call may have left in my_handle.
  if (TavroRtcEd_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

int ExceptionDetectionImpl::InitializeHandle(void* handle) const {
  // Passes two rates: the one the module processes at and the one of the audio device, which
  // set_device_sample_rate_hz can change on its own.
  return TavroRtcEd_Init(handle, apm()->sample_rate_hz(), device_sample_rate_hz_);
}

int ExceptionDetectionImpl::ConfigureHandle(void* handle) const {
  EdConfig config;
  // Detection off gives mode 0; with detection on, a routing value of 0 gives mode 2 and any other
  // value mode 1.
  config.mode = !detection_enabled_ ? 0 : (routing_value_.load() == 0 ? 2 : 1);
  config.flag = delay_logging_enabled_ ? 1 : 0;
  return TavroRtcEd_set_config(handle, config);
}

void ExceptionDetectionImpl::DestroyHandle(void* handle) const { TavroRtcEd_Free(handle); }

int ExceptionDetectionImpl::num_handles_required() const {
  // Must stay equal to the range of the index in the frame methods: 2 outputs and 2 reverse
  // channels need 4 instances.
  return apm()->num_output_channels() * apm()->num_reverse_channels();
}

int ExceptionDetectionImpl::GetHandleError(void* handle) const {
  // Meant for use right after a call on the same handle has failed; a code not listed here, even
  // one for no error, becomes the unspecified error.
  switch (TavroRtcEd_get_error_code(handle)) {
    case ED_UNSUPPORTED_FUNCTION_ERROR:
      return kApmUnsupportedFunctionError;
    case ED_BAD_PARAMETER_ERROR:
      return kApmBadParameterError;
    case ED_BAD_PARAMETER_WARNING:
      return kApmBadStreamParameterWarning;
    default:
      return kApmUnspecifiedError;
  }
}

}  // namespace TavroRTC
