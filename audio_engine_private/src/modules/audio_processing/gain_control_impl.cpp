/*
 * Levels captured audio through a set of AGC instances and scales mono playout frames for listed
 * devices. For each frame, ProcessRenderAudio hands over the far signal, AnalyzeCaptureAudio lets
 * the instances see the microphone signal, and ProcessCaptureAudio then applies the gain. The
 * capture calls share capture_levels_, one level per channel. In adaptive-analog mode the caller
 * must report the device level through set_stream_analog_level before ProcessCaptureAudio and can
 * read the new one from stream_analog_level afterwards. The playout gain and the far-end
 * compressor work whether or not the component is enabled.
 */
#include "modules/audio_processing/gain_control_impl.h"

#include <cstdint>

#include "modules/audio_processing/agc/legacy/gain_control.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/compressor.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {
namespace {

int16_t MapSetting(AgcModes mode) {
  switch (mode) {
    case kAgcAdaptiveAnalog:
      return kAgcModeAdaptiveAnalog;
    case kAgcAdaptiveDigital:
      return kAgcModeAdaptiveDigital;
    case kAgcFixedDigital:
      return kAgcModeFixedDigital;
  }
  return -1;
}

bool IsAgcMode(int mode) { return mode >= kAgcAdaptiveAnalog && mode <= kAgcFixedDigital; }

// One row of the playout gain table: device IDs, the routes it covers (bit per route, 0 for
// any route) and the gain; profile_zero restricts the row to the communication profile.
struct PlayoutGainRow {
  int ids[9];
  int routes;
  bool profile_zero;
  float gain;
};

constexpr int kAnyRoute = 0;
constexpr int Route(int r) { return 1 << r; }

// Rows are tried from the top and the first match wins, so a new row for a listed device matters
// only where no earlier row covers the same route and profile.
const PlayoutGainRow kPlayoutGainRows[] = {
    {{6, 7, 19}, Route(0) | Route(2) | Route(3), false, 0.1f},
    {{6, 7, 19}, Route(1), false, 0.5f},
    {{8}, Route(3), false, 0.25f},
    {{12}, Route(1) | Route(3), false, 0.8f},
    {{14, 82, 93, 94, 151, 203, 313}, Route(3), false, 0.2f},
    {{15}, Route(0) | Route(2), false, 0.5f},
    {{20, 33, 135, 136, 139}, Route(3), false, 0.5f},
    {{24}, Route(0), false, 0.1f},
    {{25, 30, 52, 57, 127, 145, 809, 4000, 4003}, Route(3), false, 0.3f},
    {{48}, Route(3), false, 1.5f},
    {{179}, Route(3), true, 0.3f},
    {{990}, kAnyRoute, false, 0.5f},
    {{3001, 3002}, kAnyRoute, false, 0.1f},
};

}  // namespace

GainControlImpl::GainControlImpl(AudioProcessingOwner* apm, GainControlEnvironment* env)
    : ProcessingComponent(apm), env_(env) {}

GainControlImpl::~GainControlImpl() = default;

// Device 6 on route 2 tests 13 & 4, which is set, and gets 0.1. On route 1 the test 13 & 2 gives
// 0, so the search moves to the second row and returns 0.5. Device 8 on route 0 fits no row and
// gets 0.
float GainControlImpl::PlayoutGainFor(int magic_id, int routing, int channel_profile) {
  if (magic_id == 0) return 0.f;
  for (const PlayoutGainRow& row : kPlayoutGainRows) {
    bool id_matches = false;
    for (int id : row.ids) id_matches = id_matches || (id != 0 && id == magic_id);
    if (!id_matches) continue;
    // The range check comes before Route so that no shift is negative or reaches the sign bit. A
    // routing value outside 0 to 30 can match only a row open to any route.
    if (row.routes != kAnyRoute && (routing < 0 || routing > 30 || !(row.routes & Route(routing))))
      continue;
    if (row.profile_zero && channel_profile != 0) continue;
    return row.gain;
  }
  return 0.f;
}

int GainControlImpl::ProcessRenderAudio(AudioBuffer* render) {
  if (!is_component_enabled()) return kApmNoError;
  const int16_t* far = render->low_pass_split_data(0);
  if (render->num_channels() > 1) {
    render->CopyAndMixLowPass(1);
    far = render->mixed_low_pass_data(0);
  }
  for (int i = 0; i < num_handles(); ++i) {
    if (TavroRtcAgc_AddFarend(handle(i), far,
                              static_cast<int16_t>(render->samples_per_split_channel())) != 0) {
      return GetHandleError(handle(i));
    }
  }
  return kApmNoError;
}

int GainControlImpl::AnalyzeCaptureAudio(AudioBuffer* capture, int /*dump*/) {
  if (!is_component_enabled()) return kApmNoError;
  const int channels =
      capture->num_channels() < num_handles() ? capture->num_channels() : num_handles();
  const int16_t length = static_cast<int16_t>(capture->samples_per_split_channel());
  // Channels without a level yet start from the common one, while those present keep theirs. The
  // digital loop below indexes this vector directly, so it must be long enough first.
  if (static_cast<int>(capture_levels_.size()) < channels) {
    capture_levels_.resize(channels, analog_capture_level_);
  }
  if (mode_ == kAgcAdaptiveAnalog) {
    for (int c = 0; c < channels; ++c) {
      if (TavroRtcAgc_AddMic(handle(c), capture->low_pass_split_data(c),
                             capture->high_pass_split_data(c), length) != 0) {
        return GetHandleError(handle(c));
      }
    }
  } else if (mode_ == kAgcAdaptiveDigital) {
    // VirtualMic takes the common level and returns one for the channel, which ProcessCaptureAudio
    // passes on as its input level. Without this step that call would run on the level left by the
    // previous frame. Fixed-digital mode takes neither branch.
    for (int c = 0; c < channels; ++c) {
      int32_t level = 0;
      if (TavroRtcAgc_VirtualMic(handle(c), capture->low_pass_split_data(c),
                                 capture->high_pass_split_data(c), length, analog_capture_level_,
                                 &level) != 0) {
        return GetHandleError(handle(c));
      }
      capture_levels_[c] = level;
    }
  }
  return kApmNoError;
}

int GainControlImpl::ProcessCaptureAudio(AudioBuffer* capture, int /*dump*/) {
  if (!is_component_enabled()) return kApmNoError;
  // The flag is cleared at the end of a successful frame, so one reported level serves one frame,
  // and a second call without a new report is refused before it touches the audio.
  if (mode_ == kAgcAdaptiveAnalog && !was_analog_level_set_) {
    return kApmStreamParameterNotSetError;
  }
  const int channels =
      capture->num_channels() < num_handles() ? capture->num_channels() : num_handles();
  const int16_t length = static_cast<int16_t>(capture->samples_per_split_channel());
  if (static_cast<int>(capture_levels_.size()) < channels) {
    capture_levels_.resize(channels, analog_capture_level_);
  }
  stream_is_saturated_ = false;
  for (int c = 0; c < channels; ++c) {
    const bool echo = env_ != nullptr && env_->capture_has_echo();
    int32_t level_out = 0;
    uint8_t saturation = 0;
    int16_t* low = capture->low_pass_split_data(c);
    int16_t* high = capture->high_pass_split_data(c);
    if (TavroRtcAgc_Process(handle(c), low, high, length, low, high, capture_levels_[c], &level_out,
                            echo ? 1 : 0, &saturation) != 0) {
      return GetHandleError(handle(c));
    }
    capture_levels_[c] = level_out;
    if (saturation == 1) stream_is_saturated_ = true;
  }
  // Only analog mode derives a common level for the device, the mean of the channel levels with
  // the fraction dropped: 100 and 103 give 203 / 2 = 101. The other modes leave
  // analog_capture_level_ alone.
  if (mode_ == kAgcAdaptiveAnalog && channels > 0) {
    int64_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += capture_levels_[c];
    analog_capture_level_ = static_cast<int>(sum / channels);
  }
  was_analog_level_set_ = false;
  return kApmNoError;
}

int GainControlImpl::SetFarEndCompressionRatio(float ratio) {
  if (ratio <= 1.0f) return kApmNoError;
  if (far_end_compressor_) {
    far_end_compressor_->SetCompressionRatio(ratio);
  } else {
    far_end_compressor_.reset(new Compressor(1, ratio));
  }
  return kApmNoError;
}

int GainControlImpl::CompressFarEnd(AudioBuffer* render) {
  if (!far_end_compressor_) return kApmUnspecifiedError;
  far_end_compressor_->Process(render->data(0), render->samples_per_channel());
  return kApmNoError;
}

// A gain of 0 means that no table row applies, so the frame is left as it is and not muted. Frames
// with more than one channel also pass unchanged.
int GainControlImpl::ApplyPlayoutGain(AudioFrame& frame) {
  const int magic_id = env_ != nullptr ? env_->magic_id() : 0;
  const int profile = env_ != nullptr ? env_->channel_profile() : 0;
  const float gain = PlayoutGainFor(magic_id, apm()->routing_mode(), profile);
  if (frame.num_channels_ != 1 || gain == 0.f) return kApmNoError;
  int length = frame.samples_per_channel_;
  if (length > AudioFrame::kMaxDataSizeSamples) length = AudioFrame::kMaxDataSizeSamples;
  for (int i = 0; i < length; ++i) {
    float v = frame.data_[i] * gain;
    // The limit lies inside the 16-bit range, so the cast cannot overflow: 24000 at gain 1.5 gives
    // 36000 and becomes 30000, while 10000 becomes 15000.
    if (v > 30000.f) v = 30000.f;
    if (v < -30000.f) v = -30000.f;
    frame.data_[i] = static_cast<int16_t>(v);
  }
  return kApmNoError;
}

// The base class goes first because the handles must be settled before the levels are sized to
// their number; if it fails, the levels stay as they were. With limits of 100 to 255 the start
// level is 100 + (155 >> 1) = 177.
int GainControlImpl::Initialize() {
  const int err = ProcessingComponent::Initialize();
  if (err != kApmNoError) return err;
  // Only a component asked for restarts its level: Enable runs this before the component counts
  // as enabled, and a disabled one keeps the level it had (its handles stay allocated).
  if (is_component_requested()) {
    // The middle of the limits: half the span alone lies below a minimum above 0, a level the
    // component itself refuses and the AGC instance rejects on every frame.
    analog_capture_level_ =
        minimum_capture_level_ + ((maximum_capture_level_ - minimum_capture_level_) >> 1);
    capture_levels_.assign(num_handles(), analog_capture_level_);
    was_analog_level_set_ = false;
  }
  return kApmNoError;
}

int GainControlImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool GainControlImpl::is_enabled() const { return is_component_enabled(); }

// Sending back the mean from stream_analog_level leaves the separate channel levels alone; in
// analog mode another value overrides them. With channels at 100 and 110 the mean is 105: a report
// of 105 keeps both, and 120 sets both to 120.
int GainControlImpl::set_stream_analog_level(int level) {
  was_analog_level_set_ = true;
  if (level < minimum_capture_level_ || level > maximum_capture_level_) {
    return kApmBadParameterError;
  }
  if (mode_ == kAgcAdaptiveAnalog && level != analog_capture_level_) {
    for (int& l : capture_levels_) l = level;
  }
  analog_capture_level_ = level;
  return kApmNoError;
}

int GainControlImpl::stream_analog_level() { return analog_capture_level_; }

// The mode reaches an AGC instance in InitializeHandle, so a change needs a full Initialize, which
// also restarts the levels of a requested component. ConfigureHandle passes on just the target,
// gain and limiter.
int GainControlImpl::set_mode(AgcModes mode) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!IsAgcMode(mode)) return kApmBadParameterError;
  mode_ = mode;
  return Initialize();
}

AgcModes GainControlImpl::mode() const { return mode_; }

// Out-of-range targets are clamped, so 40 is stored as 31, unlike in set_compression_gain_db,
// which refuses a bad value and keeps the old one.
int GainControlImpl::set_target_level_dbfs(int level) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (level < 0) level = 0;
  if (level > 31) level = 31;
  target_level_dbfs_ = level;
  return Configure();
}

int GainControlImpl::target_level_dbfs() const { return target_level_dbfs_; }

int GainControlImpl::set_compression_gain_db(int gain) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (gain < 0 || gain > 90) return kApmBadParameterError;
  compression_gain_db_ = gain;
  return Configure();
}

int GainControlImpl::compression_gain_db() const { return compression_gain_db_; }

int GainControlImpl::enable_limiter(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  limiter_enabled_ = enable;
  return Configure();
}

bool GainControlImpl::is_limiter_enabled() const { return limiter_enabled_; }

// Equal limits are allowed and pin the level to that one value. The limits are handed over in
// InitializeHandle, so they need Initialize, which also moves a requested component's level to the
// middle of the new range.
int GainControlImpl::set_analog_level_limits(int minimum, int maximum) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (minimum < 0 || maximum > 65535 || maximum < minimum) return kApmBadParameterError;
  minimum_capture_level_ = minimum;
  maximum_capture_level_ = maximum;
  return Initialize();
}

int GainControlImpl::analog_level_minimum() const { return minimum_capture_level_; }

int GainControlImpl::analog_level_maximum() const { return maximum_capture_level_; }

bool GainControlImpl::stream_is_saturated() const { return stream_is_saturated_; }

void* GainControlImpl::CreateHandle() const {
  void* handle = nullptr;
  if (TavroRtcAgc_Create(&handle) != 0) return nullptr;
  return handle;
}

int GainControlImpl::InitializeHandle(void* handle) const {
  return TavroRtcAgc_Init(handle, minimum_capture_level_, maximum_capture_level_, MapSetting(mode_),
                          static_cast<uint32_t>(apm()->sample_rate_hz()));
}

int GainControlImpl::ConfigureHandle(void* handle) const {
  TavroRtcAgcConfig config;
  config.target_level = static_cast<int16_t>(target_level_dbfs_);
  config.compression_gain = static_cast<int16_t>(compression_gain_db_);
  config.limiter = limiter_enabled_ ? 1 : 0;
  return TavroRtcAgc_set_config(handle, config);
}

void GainControlImpl::DestroyHandle(void* handle) const { TavroRtcAgc_Free(handle); }

int GainControlImpl::num_handles_required() const { return apm()->num_output_channels(); }

int GainControlImpl::GetHandleError(void*) const { return kApmUnspecifiedError; }

GainControlAdaptor::GainControlAdaptor(GainControlImpl* gain_control)
    : gain_control_(gain_control) {}

GainControlAdaptor::~GainControlAdaptor() = default;

int GainControlAdaptor::Enable(bool enable) { return gain_control_->Enable(enable); }
bool GainControlAdaptor::is_enabled() const { return gain_control_->is_enabled(); }
int GainControlAdaptor::set_stream_analog_level(int level) {
  volume_ = level;
  return gain_control_->set_stream_analog_level(level);
}
// Returns the stored volume and not the level the AGC computed, so changes made by
// ProcessCaptureAudio do not show up here.
int GainControlAdaptor::stream_analog_level() { return volume_; }
int GainControlAdaptor::set_mode(AgcModes mode) {
  // An unknown mode is not remembered but still forwarded, so the caller gets the component's
  // kApmBadParameterError. A mode set directly on the component does not show in mode().
  if (IsAgcMode(mode)) mode_ = mode;
  return gain_control_->set_mode(mode);
}
AgcModes GainControlAdaptor::mode() const { return mode_; }
int GainControlAdaptor::set_target_level_dbfs(int level) {
  return gain_control_->set_target_level_dbfs(level);
}
int GainControlAdaptor::target_level_dbfs() const { return gain_control_->target_level_dbfs(); }
int GainControlAdaptor::set_compression_gain_db(int gain) {
  return gain_control_->set_compression_gain_db(gain);
}
int GainControlAdaptor::compression_gain_db() const { return gain_control_->compression_gain_db(); }
int GainControlAdaptor::enable_limiter(bool enable) {
  return gain_control_->enable_limiter(enable);
}
bool GainControlAdaptor::is_limiter_enabled() const { return gain_control_->is_limiter_enabled(); }
int GainControlAdaptor::set_analog_level_limits(int minimum, int maximum) {
  return gain_control_->set_analog_level_limits(minimum, maximum);
}
int GainControlAdaptor::analog_level_minimum() const {
  return gain_control_->analog_level_minimum();
}
int GainControlAdaptor::analog_level_maximum() const {
  return gain_control_->analog_level_maximum();
}
bool GainControlAdaptor::stream_is_saturated() const {
  return gain_control_->stream_is_saturated();
}
// Touches only volume_; the component learns of a level through set_stream_analog_level.
void GainControlAdaptor::SetMicVolume(int volume) { volume_ = volume; }
int GainControlAdaptor::GetMicVolume() { return volume_; }

}  // namespace TavroRTC
