/*
 * Feeds render frames to the mobile echo controller instances and then runs capture frames through
 * them in place, keeping the echo state they report. Both paths use the same instance numbering,
 * so an instance meets the render channel and the capture channel it was made for. Settings are
 * stored in members and reach the core through ConfigureHandle, while a saved echo path is loaded
 * by InitializeHandle. A capture frame needs the stream delay to be set beforehand.
 */
#include "modules/audio_processing/echo_control_mobile_impl.h"

#include <cstring>

#include "modules/audio_processing/aecm/echo_control_mobile.h"
#include "modules/audio_processing/audio_buffer.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

// SetEchoPath and GetEchoPath accept exactly this size, so callers should size their buffers with
// it.
size_t EchoControlMobile::echo_path_size_bytes() { return TavroRtcAecm_echo_path_size_bytes(); }

EchoControlMobileImpl::EchoControlMobileImpl(AudioProcessingOwner* apm, EchoControlEnvironment* env)
    : ProcessingComponent(apm), env_(env) {}

EchoControlMobileImpl::~EchoControlMobileImpl() = default;

// The far-end samples of a reverse channel go to one instance per output channel. An error ends
// the call with the earlier instances already fed.
int EchoControlMobileImpl::ProcessRenderAudio(const AudioBuffer* audio, int dump) {
  if (!is_component_enabled()) return kApmNoError;
  const bool split = apm()->sample_rate_hz() == 32000;
  const int16_t length = static_cast<int16_t>(audio->samples_per_split_channel());
  int index = 0;
  for (int i = 0; i < apm()->num_output_channels(); ++i) {
    for (int j = 0; j < audio->num_channels(); ++j, ++index) {
      if (index >= num_handles()) return kApmNoHandleError;
      void* my_handle = handle(index);
      // The low band, as on the capture side (the full band below 32 kHz); at 48 kHz the
      // full-band frame would be three times too long for the split length.
      const int16_t* low = audio->low_pass_split_data(j);
      // The high band is passed at 32 kHz only; at other rates the core gets null in its place.
      const int16_t* high = split ? audio->high_pass_split_data(j) : nullptr;
      if (TavroRtcAecm_BufferFarend(my_handle, low, length, high, dump) != 0) {
        return GetHandleError(my_handle);
      }
    }
  }
  return kApmNoError;
}

// The delay check comes before the echo state is cleared, so a frame refused for a missing delay
// leaves the previous state readable.
int EchoControlMobileImpl::ProcessCaptureAudio(AudioBuffer* audio, int dump) {
  if (!is_component_enabled()) return kApmNoError;
  if (!apm()->was_stream_delay_set()) return kApmStreamParameterNotSetError;
  echo_state_ = 0;
  const bool split = apm()->sample_rate_hz() == 32000;
  const int16_t length = static_cast<int16_t>(audio->samples_per_split_channel());
  const int16_t delay = static_cast<int16_t>(apm()->stream_delay_ms());
  const int reverse = apm()->num_reverse_channels();
  for (int c = 0; c < audio->num_channels(); ++c) {
    for (int r = 0; r < reverse; ++r) {
      // The same layout as the running index in ProcessRenderAudio: with 2 reverse channels,
      // capture channel 1 and reverse channel 0 give 1 * 2 + 0 = 2. Changing one side alone would
      // pair a capture channel with the wrong far end.
      const int index = c * reverse + r;
      if (index >= num_handles()) return kApmNoHandleError;
      void* my_handle = handle(index);
      // Input and output share these bands, so with several reverse channels the passes chain: the
      // instance for r = 1 works on what r = 0 left behind.
      int16_t* low = audio->low_pass_split_data(c);
      int16_t* high = split ? audio->high_pass_split_data(c) : nullptr;
      if (TavroRtcAecm_Process(my_handle, low, nullptr, low, length, delay, high, high, dump) !=
          0) {
        // Unlike the echo canceller, a clamped delay is reported (-13).
        return GetHandleError(my_handle);
      }
      // Starts at 0 because the result of the status call is not checked; if the call writes
      // nothing, the state reads as 0.
      int state = 0;
      TavroRtcAecm_get_echo_state(my_handle, &state);
      echo_state_ = static_cast<int16_t>(state);
    }
  }
  return kApmNoError;
}

// Mirrors EchoCancellationImpl::Enable: under the same module lock, it refuses to start while the
// full canceller is on. Disabling is not subject to the check.
int EchoControlMobileImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (enable && env_ != nullptr && env_->is_echo_cancellation_enabled()) {
    return kApmBadParameterError;
  }
  return EnableComponent(enable);
}

bool EchoControlMobileImpl::is_enabled() const { return is_component_enabled(); }

// The range test relies on the quiet earpiece and loud speakerphone modes being the ends of the
// enum. A rejected mode keeps the old routing.
int EchoControlMobileImpl::set_routing_mode(RoutingMode mode) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (mode < kQuietEarpieceOrHeadset || mode > kLoudSpeakerphone) return kApmBadParameterError;
  routing_mode_ = mode;
  return Configure();
}

RoutingMode EchoControlMobileImpl::routing_mode() const { return routing_mode_; }

int EchoControlMobileImpl::enable_comfort_noise(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  comfort_noise_enabled_ = enable;
  return Configure();
}

bool EchoControlMobileImpl::is_comfort_noise_enabled() const { return comfort_noise_enabled_; }

int EchoControlMobileImpl::set_magic_id(int id) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  magic_id_ = id;
  return Configure();
}

int EchoControlMobileImpl::echo_state() const { return echo_state_; }

// 0 is also the answer when no instance exists, so it does not prove that a controller is running.
int EchoControlMobileImpl::GetSuppressionDb() {
  if (num_handles() < 1) return 0;
  return TavroRtcAecm_GetSuppressionDb(handle(0));
}

// Keeps its own copy, so the caller may free the buffer afterwards. Initialize, not Configure,
// follows because InitializeHandle is what loads the path; the copy stays and is loaded again at
// later initialisations.
int EchoControlMobileImpl::SetEchoPath(const void* echo_path, size_t size_bytes) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (echo_path == nullptr) return kApmNullPointerError;
  if (size_bytes != echo_path_size_bytes()) return kApmBadParameterError;
  // Allocated once and reused: the size check above admits one size only, so a later path fits the
  // same buffer.
  if (!external_echo_path_) external_echo_path_.reset(new unsigned char[size_bytes]);
  std::memcpy(external_echo_path_.get(), echo_path, size_bytes);
  return Initialize();
}

// Reads the path from instance 0, not the copy saved by SetEchoPath, so it needs an enabled
// component with an instance.
int EchoControlMobileImpl::GetEchoPath(void* echo_path, size_t size_bytes) const {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (echo_path == nullptr) return kApmNullPointerError;
  if (size_bytes != echo_path_size_bytes()) return kApmBadParameterError;
  if (!is_component_enabled()) return kApmNotEnabledError;
  if (num_handles() < 1) return kApmNoHandleError;
  if (TavroRtcAecm_GetEchoPath(handle(0), echo_path, size_bytes) != 0) {
    return GetHandleError(handle(0));
  }
  return kApmNoError;
}

void* EchoControlMobileImpl::CreateHandle() const {
  void* my_handle = nullptr;
  if (TavroRtcAecm_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

// The saved path is loaded only after Init has succeeded. Without a saved path, the instance keeps
// what Init set up.
int EchoControlMobileImpl::InitializeHandle(void* handle) const {
  if (TavroRtcAecm_Init(handle, apm()->sample_rate_hz()) != 0) return GetHandleError(handle);
  if (external_echo_path_ &&
      TavroRtcAecm_InitEchoPath(handle, external_echo_path_.get(), echo_path_size_bytes()) != 0) {
    return GetHandleError(handle);
  }
  return kApmNoError;
}

int EchoControlMobileImpl::ConfigureHandle(void* handle) const {
  AecmConfig config;
  config.cng_mode = comfort_noise_enabled_ ? 1 : 0;
  config.echo_mode = static_cast<int16_t>(routing_mode_);
  // Derived from the routing mode, not set separately: 1 for kQuietEarpieceOrHeadset and 0 for the
  // other modes, so it cannot disagree with echo_mode.
  config.quiet_route = routing_mode_ == kQuietEarpieceOrHeadset ? 1 : 0;
  config.magic_id = static_cast<int16_t>(magic_id_);
  return TavroRtcAecm_set_config(handle, config);
}

void EchoControlMobileImpl::DestroyHandle(void* handle) const { TavroRtcAecm_Free(handle); }

// One instance per index that the two processing loops can form: 1 output and 2 reverse channels
// need instances 0 and 1.
int EchoControlMobileImpl::num_handles_required() const {
  return apm()->num_output_channels() * apm()->num_reverse_channels();
}

// Null-pointer errors keep their own code here, unlike in the full canceller's mapping. Unlisted
// codes become kApmUnspecifiedError.
int EchoControlMobileImpl::GetHandleError(void* handle) const {
  switch (TavroRtcAecm_get_error_code(handle)) {
    case AECM_UNSUPPORTED_FUNCTION_ERROR:
      return kApmUnsupportedFunctionError;
    case AECM_NULL_POINTER_ERROR:
      return kApmNullPointerError;
    case AECM_BAD_PARAMETER_ERROR:
      return kApmBadParameterError;
    case AECM_BAD_PARAMETER_WARNING:
      return kApmBadStreamParameterWarning;
    default:
      return kApmUnspecifiedError;
  }
}

}  // namespace TavroRTC
