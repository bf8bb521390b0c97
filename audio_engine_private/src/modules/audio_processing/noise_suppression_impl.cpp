/*
 * Runs noise suppression on the split bands of each capture channel, with one NsxHandle per
 * channel. ProcessingComponent hands out the handles as void pointers, and the methods at the end
 * create, initialise, configure and destroy them. The two processing methods work in place and do
 * nothing while the component is disabled. The reporting methods combine values from the handles,
 * two of them on a logarithmic scale.
 */
#include "modules/audio_processing/noise_suppression_impl.h"

#include <cmath>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ns/noise_suppression_x.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

// The enumerator's value is used directly as the policy number, so reordering Level would change
// what TavroRtcNsx_SetPolicy receives.
int MapSetting(NoiseSuppression::Level level) {
  TAVRO_CHECK(level >= NoiseSuppression::kLow && level <= NoiseSuppression::kVeryHigh);
  return static_cast<int>(level);
}

NsxHandle* Nsx(void* handle) { return static_cast<NsxHandle*>(handle); }

// Reporting scales: ln(a) x factor spans 1 .. 255.
const float kRatioLevelFactor = 45.985905f;
// With the limits below, 1 + 0.005 * 8.225806 = 1.041129 at the low end and 1 + 31 * 8.225806 =
// 256 at the high end, so the curve meets both limits without a jump.
const float kRatioSlope = 8.225806f;
const float kRatioFloor = 1.041129f;
const float kRatioCeiling = 31.0f;
const float kEnergyLevelFactor = 93.8f;
const float kEnergyFloor = 3.9e7f;

// The band processed alongside: the top band at 48 kHz, else the high band.
int16_t* UpperBand(AudioBuffer* audio, int channel) {
  return audio->samples_per_channel() == kSamplesPer48kHzChannel
             ? audio->extra_pass_split_data(channel)
             : audio->high_pass_split_data(channel);
}

}  // namespace

NoiseSuppressionImpl::NoiseSuppressionImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

NoiseSuppressionImpl::~NoiseSuppressionImpl() = default;

int NoiseSuppressionImpl::ProcessCaptureAudio(AudioBuffer* audio, int debug, bool keep_policy) {
  if (!is_component_enabled()) return kApmNoError;
  TAVRO_CHECK(audio->samples_per_split_channel() <= kSamplesPerSplitChannel);
  TAVRO_CHECK(audio->num_channels() == num_handles());
  for (int c = 0; c < num_handles(); ++c) {
    int16_t* low = audio->low_pass_split_data(c);
    int16_t* upper = UpperBand(audio, c);
    // Input and output pointers are the same. A failure ends the loop, which leaves earlier
    // channels processed and later ones untouched.
    if (TavroRtcNsx_Process(Nsx(handle(c)), low, upper, low, upper, 1, debug,
                            keep_policy ? 1 : 0) != 0) {
      return GetHandleError(handle(c));
    }
  }
  return kApmNoError;
}

int NoiseSuppressionImpl::ProcessHBCaptureAudio(AudioBuffer* audio, int debug) {
  if (!is_component_enabled()) return kApmNoError;
  TAVRO_CHECK(audio->samples_per_split_channel() <= kSamplesPerSplitChannel);
  TAVRO_CHECK(audio->num_channels() == num_handles());
  for (int c = 0; c < num_handles(); ++c) {
    int16_t* high = audio->high_pass_split_data(c);
    // Unless the channel has the 48 kHz length, UpperBand returns the high band too, and high and
    // upper are the same buffer.
    int16_t* upper = UpperBand(audio, c);
    if (TavroRtcNsx_Process(Nsx(handle(c)), high, upper, high, upper, 0, debug, 0) != 0) {
      return GetHandleError(handle(c));
    }
  }
  return kApmNoError;
}

int NoiseSuppressionImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool NoiseSuppressionImpl::is_enabled() const { return is_component_enabled(); }

int NoiseSuppressionImpl::set_level(Level level) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // Called for its range check alone, before level_ changes.
  MapSetting(level);
  level_ = level;
  return Configure();
}

NoiseSuppression::Level NoiseSuppressionImpl::level() const { return level_; }

// Returns an error code as a float, so callers must not read it as a probability.
float NoiseSuppressionImpl::speech_probability() const {
  return static_cast<float>(kApmUnsupportedFunctionError);
}

std::vector<float> NoiseSuppressionImpl::NoiseEstimate() {
  noise_estimate_.assign(TavroRtcNsx_GetNumBins(), 0.f);
  const int handles = num_handles();
  for (int i = 0; i < handles; ++i) {
    int q = 0;
    const uint32_t* values = TavroRtcNsx_GetNoiseEstimate(Nsx(handle(i)), &q);
    if (values == nullptr) continue;
    // Undoes the 2^q scaling and averages in one step: with two handles and q = 8, a value of 1024
    // stands for 4 and adds 2. A handle without an estimate is skipped but still counts in the
    // divisor.
    const float scale = 1.0f / (handles * std::ldexp(1.0f, q));
    for (size_t k = 0; k < noise_estimate_.size(); ++k) noise_estimate_[k] += values[k] * scale;
  }
  return noise_estimate_;
}

int NoiseSuppressionImpl::num_noise_bins() const { return TavroRtcNsx_GetNumBins(); }

// An average ratio of 1 gives a = 9.2258 and a level of 102. Without handles, or from an average
// of 31 up, a stays at 256, the top of the scale.
int NoiseSuppressionImpl::ratio_level() const {
  float a = 256.f;
  const int handles = num_handles();
  if (handles > 0) {
    float sum = 0;
    for (int i = 0; i < handles; ++i) sum += TavroRtcNsx_GetSpeechNoiseRatio(Nsx(handle(i)));
    const float average = sum / handles;
    if (average <= 0.005f) {
      a = kRatioFloor;
    } else if (average < kRatioCeiling) {
      a = 1 + average * kRatioSlope;
    }
  }
  return static_cast<int>(std::log(a) * kRatioLevelFactor);
}

// Quiet input keeps a at 1.5, which gives 39, and kEnergyFloor keeps a zero average away from the
// logarithm. From l = 17.5 on, l - 16 continues from 1.5 without a jump; l = 20 gives a = 4 and
// 131.
int NoiseSuppressionImpl::energy_level() const {
  float a = 1.5f;
  const int handles = num_handles();
  if (handles > 0) {
    float sum = 0;
    for (int i = 0; i < handles; ++i) sum += TavroRtcNsx_GetResidualNoise(Nsx(handle(i)));
    const float average = sum / handles;
    if (average >= kEnergyFloor) {
      const float l = std::log(average);
      if (l > 17.5f) a = l - 16;
    }
  }
  return static_cast<int>(std::log(a) * kEnergyLevelFactor + 1);
}

void* NoiseSuppressionImpl::CreateHandle() const {
  NsxHandle* my_handle = nullptr;
  if (TavroRtcNsx_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

int NoiseSuppressionImpl::InitializeHandle(void* handle) const {
  return TavroRtcNsx_Init(Nsx(handle), static_cast<uint32_t>(apm()->sample_rate_hz()));
}

int NoiseSuppressionImpl::ConfigureHandle(void* handle) const {
  return TavroRtcNsx_SetPolicy(Nsx(handle), MapSetting(level_));
}

void NoiseSuppressionImpl::DestroyHandle(void* handle) const { TavroRtcNsx_Free(Nsx(handle)); }

int NoiseSuppressionImpl::num_handles_required() const { return apm()->num_output_channels(); }

// The handle is ignored, so a failure in any channel is reported as the same unspecified error.
int NoiseSuppressionImpl::GetHandleError(void* /*handle*/) const { return kApmUnspecifiedError; }

}  // namespace TavroRTC
