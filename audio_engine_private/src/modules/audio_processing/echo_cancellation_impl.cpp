/*
 * Buffers render frames as the far end of the echo canceller instances, then removes the echo from
 * capture frames and keeps the echo, far-end and near-end flags the instances report. Settings
 * live in members: a setter stores its value first and then calls Configure or Initialize, and the
 * handle hooks near the end turn the members into core calls. A capture frame is refused until the
 * stream delay is set and, with drift compensation on, until a new drift value has arrived.
 * Metrics, delay and quality reports come from instance 0 alone, and GetHandleError turns core
 * error codes into the module's.
 */
#include "modules/audio_processing/echo_cancellation_impl.h"

#include <cstring>

#include "modules/audio_processing/aec/echo_cancellation.h"
#include "modules/audio_processing/audio_buffer.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// The trace module of the echo reports.
const TraceModule kTraceAecReports = static_cast<TraceModule>(257);
// GetEchoQuality refreshes its NLP average this often, and calls it with a tiny NLP measure
// this many times in a row before warning that the near end is suppressed.
const int64_t kEchoQualityRefreshMs = 4000;
// The test against this is strictly greater, so the warning comes on the 400th low call in a row.
const int kLowNlpRunLimit = 399;
const float kLowNlpMeasure = 0.0001f;
const float kNlpAverageDivisor = 400.0f;
// Floor for the two return-loss averages in GetEchoQuality: an average of -70 is reported as -50.
const int kMinReportedDb = -50;

// A plain cast, so the numeric values of SuppressionLevel are also the core's nlp_mode values;
// renumbering the enum changes what the core is told.
int16_t MapSetting(EchoCancellation::SuppressionLevel level) { return static_cast<int16_t>(level); }

// The two structs name their extremes differently, so the fields are matched by hand.
void CopyLevel(const AecLevel& from, EchoCancellation::Statistic* to) {
  to->instant = from.instant;
  to->average = from.average;
  to->maximum = from.max;
  to->minimum = from.min;
}

// Null stands for an absent band: two absent bands are equal, one absent and one present are not,
// and memcmp is not reached with a null pointer. n counts samples, so 160 samples compare 320
// bytes.
bool SameSamples(const int16_t* a, const int16_t* b, int n) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(a, b, sizeof(int16_t) * n) == 0;
}

}  // namespace

// The refresh clock starts at construction, so GetEchoQuality works with an NLP average of 0 until
// a call arrives more than 4000 ms later.
EchoCancellationImpl::EchoCancellationImpl(AudioProcessingOwner* apm, EchoControlEnvironment* env)
    : ProcessingComponent(apm), env_(env), last_refresh_ms_(TickTime::MillisecondTimestamp()) {}

EchoCancellationImpl::~EchoCancellationImpl() = default;

// Instances are numbered output channel first: with 2 output and 2 reverse channels, output 1 and
// reverse 0 use instance 2. The same render samples go to the instances of every output channel. A
// failure stops the loop, leaving the instances before it already fed.
int EchoCancellationImpl::ProcessRenderAudio(const AudioBuffer* audio) {
  if (!is_component_enabled()) return kApmNoError;
  const int16_t length = static_cast<int16_t>(audio->samples_per_split_channel());
  int index = 0;
  for (int i = 0; i < apm()->num_output_channels(); ++i) {
    for (int j = 0; j < audio->num_channels(); ++j, ++index) {
      if (index >= num_handles()) return kApmNoHandleError;
      void* my_handle = handle(index);
      // Any nonzero result ends the call, warnings included; only the capture path lets a warning
      // pass.
      if (TavroRtcAec_BufferFarend(my_handle, audio->low_pass_split_data(j), length) != 0) {
        return GetHandleError(my_handle);
      }
    }
  }
  return kApmNoError;
}

// Refusals for a missing delay or drift come before the flags are cleared, so such a frame leaves
// the previous frame's flags readable. After that the flags start at 0 and are only raised, so one
// channel with echo is enough to mark the whole frame.
int EchoCancellationImpl::ProcessCaptureAudio(AudioBuffer* audio, int dump,
                                              float voice_probability) {
  if (!is_component_enabled()) return kApmNoError;
  if (!apm()->was_stream_delay_set()) return kApmStreamParameterNotSetError;
  // The mark is cleared at the end of a successful frame, so with compensation on, the next frame
  // needs a new set_stream_drift_samples call; a frame that fails keeps the mark for the next
  // attempt.
  if (drift_compensation_enabled_ && !was_stream_drift_set_.load()) {
    return kApmStreamParameterNotSetError;
  }
  stream_has_echo_ = stream_has_far_signal_ = stream_has_near_signal_ = 0;

  const int length = audio->samples_per_split_channel();
  int channels = audio->num_channels();
  // A stereo capture of one microphone is cancelled once and copied.
  const bool identical =
      channels == 2 &&
      SameSamples(audio->low_pass_split_data(0), audio->low_pass_split_data(1), length) &&
      SameSamples(audio->high_pass_split_data(0), audio->high_pass_split_data(1), length);
  // The comparison has to come before the loop, since cancelling channel 0 overwrites its samples.
  // From here only instance 0 runs, and channel 1 is filled by the copy after the loop.
  if (identical) channels = 1;

  const int16_t delay = static_cast<int16_t>(apm()->stream_delay_ms());
  const int32_t drift = stream_drift_samples_.load();
  for (int c = 0; c < channels; ++c) {
    if (c >= num_handles()) return kApmNoHandleError;
    void* my_handle = handle(c);
    if (TavroRtcAec_Process(my_handle, audio->low_pass_split_data(c),
                            audio->high_pass_split_data(c), audio->low_pass_split_data(c),
                            audio->high_pass_split_data(c), static_cast<int16_t>(length), delay,
                            drift, dump, voice_probability) != 0) {
      // The code tells a warning from a real error; a warning falls through to the status reads,
      // so the flags are still updated for this channel.
      const int err = GetHandleError(my_handle);
      // The delay and skew warnings only say that a value was clamped.
      if (err != kApmBadStreamParameterWarning) return err;
    }
    // Each status is kept as soon as it is read: a later failing channel leaves what the
    // channels before it reported.
    int status = 0;
    if (TavroRtcAec_get_echo_status(my_handle, &status) != 0) return GetHandleError(my_handle);
    if (status == 1) stream_has_echo_ = 1;
    if (TavroRtcAec_get_far_status(my_handle, &status) != 0) return GetHandleError(my_handle);
    if (status == 1) stream_has_far_signal_ = 1;
    if (TavroRtcAec_get_near_status(my_handle, &status) != 0) return GetHandleError(my_handle);
    if (status == 1) stream_has_near_signal_ = 1;
  }
  if (identical) {
    std::memcpy(audio->low_pass_split_data(1), audio->low_pass_split_data(0),
                sizeof(int16_t) * length);
    // Identical channels have either both high bands or neither, because SameSamples treats a
    // single null as a difference, so testing channel 0 covers both.
    if (audio->high_pass_split_data(0) != nullptr) {
      std::memcpy(audio->high_pass_split_data(1), audio->high_pass_split_data(0),
                  sizeof(int16_t) * length);
    }
  }
  was_stream_drift_set_ = false;
  return kApmNoError;
}

// Also runs from set_device_sample_rate_hz, so changing the rate of a running canceller makes the
// next drift-compensated frame wait for a new drift value. A base-class failure returns before the
// mark is touched.
int EchoCancellationImpl::Initialize() {
  const int err = ProcessingComponent::Initialize();
  if (err != kApmNoError) return err;
  // Only a running canceller forgets the drift: inside Enable(true) the component does not
  // count as enabled yet, so a drift set for the coming frame before the enable still holds.
  if (is_component_enabled()) was_stream_drift_set_ = false;
  return kApmNoError;
}

// The two echo components exclude each other. The check is made under the module's lock, which
// EchoControlMobileImpl::Enable also takes, so the check and the switch form one step. Disabling
// skips the check.
int EchoCancellationImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (enable && env_ != nullptr && env_->is_echo_control_mobile_enabled()) {
    return kApmBadParameterError;
  }
  return EnableComponent(enable);
}

bool EchoCancellationImpl::is_enabled() const { return is_component_enabled(); }

// The member is stored before Configure because ConfigureHandle builds the core's config from the
// members; in the other order the core would get the old value. The other enable_* setters that
// call Configure keep the same order.
int EchoCancellationImpl::enable_drift_compensation(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  drift_compensation_enabled_ = enable;
  return Configure();
}

bool EchoCancellationImpl::is_drift_compensation_enabled() const {
  return drift_compensation_enabled_;
}

// Both limits are accepted: 8000 and 96000 pass, while 7999 fails and keeps the old rate. The rate
// reaches the core through InitializeHandle, not ConfigureHandle, so a change needs Initialize
// rather than Configure.
int EchoCancellationImpl::set_device_sample_rate_hz(int rate) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (rate < 8000 || rate > 96000) return kApmBadParameterError;
  device_sample_rate_hz_ = rate;
  return Initialize();
}

int EchoCancellationImpl::device_sample_rate_hz() const { return device_sample_rate_hz_; }

// Takes no lock, so the order matters: the value goes in before the mark, and the capture path
// tests the mark before reading the value, so a compensated frame that sees the mark gets this
// drift or a newer one.
void EchoCancellationImpl::set_stream_drift_samples(int drift) {
  stream_drift_samples_ = drift;
  was_stream_drift_set_ = true;
}

int EchoCancellationImpl::stream_drift_samples() const { return stream_drift_samples_; }

// Reconfigures instances a capture frame may be using: under the module's lock.
int EchoCancellationImpl::enable_nlp(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  nlp_enabled_ = enable;
  return Configure();
}

bool EchoCancellationImpl::is_nlp_enabled() const { return nlp_enabled_; }

// The range test relies on kLowSuppression and kHighSuppression being the smallest and largest
// levels. A rejected level leaves the current one in force.
int EchoCancellationImpl::set_suppression_level(SuppressionLevel level) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (level < kLowSuppression || level > kHighSuppression) return kApmBadParameterError;
  suppression_level_ = level;
  return Configure();
}

EchoCancellation::SuppressionLevel EchoCancellationImpl::suppression_level() const {
  return suppression_level_;
}

bool EchoCancellationImpl::stream_has_echo() const { return stream_has_echo_ != 0; }
bool EchoCancellationImpl::stream_has_far_signal() const { return stream_has_far_signal_ != 0; }
bool EchoCancellationImpl::stream_has_near_signal() const { return stream_has_near_signal_ != 0; }

int EchoCancellationImpl::enable_metrics(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  metrics_enabled_ = enable;
  return Configure();
}

bool EchoCancellationImpl::are_metrics_enabled() const { return metrics_enabled_; }

// A null pointer or a disabled report leaves the caller's struct alone. Past those checks it is
// reset first, so a missing instance or a core error leaves default values, not stale ones.
int EchoCancellationImpl::GetMetrics(Metrics* metrics) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (metrics == nullptr) return kApmNullPointerError;
  if (!is_component_enabled() || !metrics_enabled_) return kApmNotEnabledError;
  *metrics = Metrics();
  if (num_handles() < 1) return kApmNoHandleError;
  AecMetrics aec;
  if (TavroRtcAec_GetMetrics(handle(0), &aec) != 0) return GetHandleError(handle(0));
  CopyLevel(aec.rerl, &metrics->residual_echo_return_loss);
  CopyLevel(aec.erl, &metrics->echo_return_loss);
  CopyLevel(aec.erle, &metrics->echo_return_loss_enhancement);
  CopyLevel(aec.a_nlp, &metrics->a_nlp);
  return kApmNoError;
}

int EchoCancellationImpl::enable_delay_logging(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  delay_logging_enabled_ = enable;
  return Configure();
}

bool EchoCancellationImpl::is_delay_logging_enabled() const { return delay_logging_enabled_; }

// Switching correction on forces delay logging on as well. Switching it off leaves logging as it
// is, so a caller who wants both off must also call enable_delay_logging(false).
int EchoCancellationImpl::enable_delay_correction(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  delay_correction_enabled_ = enable;
  if (enable) delay_logging_enabled_ = true;
  return Configure();
}

bool EchoCancellationImpl::is_delay_correction_enabled() const { return delay_correction_enabled_; }

// Sums the module's offset and the core's own correction: 20 from env and 15 from the core give
// 35. Without an instance the result is 0, even if env has an offset.
int EchoCancellationImpl::delay_offset_ms() const {
  if (num_handles() < 1) return 0;
  return (env_ != nullptr ? env_->delay_offset_ms() : 0) + TavroRtcAec_delay_correction(handle(0));
}

// The values are stored even while the component is disabled, and ConfigureHandle later reads
// external_present_ to choose the correction mode. A disabled component counts as success, and the
// core's result is returned as it is, without GetHandleError.
int EchoCancellationImpl::SetExternalDelayInfo(int value1, int value2, int present) {
  external_value1_ = value1;
  external_value2_ = value2;
  external_present_ = present;
  // The core call reaches an instance a capture frame may be using.
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled()) return kApmNoError;
  if (num_handles() < 1) return kApmNoHandleError;
  return TavroRtcAec_SetExternalDelayInfo(handle(0), value1,
                                          static_cast<int>(apm()->routing_mode()), value2, present);
}

int EchoCancellationImpl::GetDelayMetrics(int* median, int* std, float* fraction_poor_delays) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (median == nullptr || std == nullptr) return kApmNullPointerError;
  if (!is_component_enabled() || !delay_logging_enabled_) return kApmNotEnabledError;
  if (num_handles() < 1) return kApmNoHandleError;
  if (TavroRtcAec_GetDelayMetrics(handle(0), median, std, fraction_poor_delays) != 0) {
    return GetHandleError(handle(0));
  }
  return kApmNoError;
}

// Needs delay logging and metrics both on, since it combines the two reports. Null output pointers
// are skipped. A disabled report or a missing instance fills the first four outputs with -1 and
// leaves nlp_a and nlp_b alone; a core error leaves all six untouched.
int EchoCancellationImpl::GetEchoQuality(int* erl, int* erle, int* poor_delays_permille,
                                         int* quality_tenth, int* nlp_a, int* nlp_b) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  auto fill_unknown = [&]() {
    if (erl) *erl = -1;
    if (erle) *erle = -1;
    if (poor_delays_permille) *poor_delays_permille = -1;
    if (quality_tenth) *quality_tenth = -1;
  };
  if (!is_component_enabled() || !delay_logging_enabled_ || !metrics_enabled_) {
    fill_unknown();
    return kApmNotEnabledError;
  }
  if (num_handles() < 1) {
    fill_unknown();
    return kApmNoHandleError;
  }
  void* my_handle = handle(0);
  int delay_ms = 0, quality_q14 = 0, third = 0, median = 0, std_dev = 0;
  float poor = 0, nlp_first = 0, nlp_second = 0;
  AecMetrics metrics;
  // The queries stop at the first failure, and the return comes before the run counter and the sum
  // change, so a failed call does not count as a reading.
  if (TavroRtcAec_GetDelayEstimate(my_handle, &delay_ms, &quality_q14, &third) != 0 ||
      TavroRtcAec_GetDelayMetrics(my_handle, &median, &std_dev, &poor) != 0 ||
      TavroRtcAec_GetMetrics(my_handle, &metrics) != 0 ||
      TavroRtcAec_GetNlpLevels(my_handle, &nlp_first, &nlp_second) != 0) {
    return GetHandleError(my_handle);
  }
  // A single reading at or above the limit restarts the run at 0.
  low_nlp_run_ = nlp_first < kLowNlpMeasure ? low_nlp_run_ + 1 : 0;
  nlp_sum_ += nlp_first;
  const int64_t now_ms = TickTime::MillisecondTimestamp();
  if (now_ms - last_refresh_ms_ > kEchoQualityRefreshMs) {
    reported_nlp_average_ = nlp_sum_ / kNlpAverageDivisor;
    last_refresh_ms_ = now_ms;
  }
  // Clearing the run after the trace spaces the warnings out: the next one needs another 400 low
  // readings in a row.
  if (low_nlp_run_ > kLowNlpRunLimit) {
    Trace::Add(kTraceInfo, kTraceAecReports, -1, "near-end signal is suppressed by NLP of AEC");
    low_nlp_run_ = 0;
  }
  if (erl) *erl = metrics.erl.average < kMinReportedDb ? kMinReportedDb : metrics.erl.average;
  if (erle) {
    *erle = metrics.erle.average < kMinReportedDb ? kMinReportedDb : metrics.erle.average;
  }
  if (poor_delays_permille) *poor_delays_permille = static_cast<int>(1000 * poor + 1);
  // The cast cuts the fraction off and does not round: 16384 gives 1638.
  if (quality_tenth) *quality_tenth = static_cast<int>(0.1 * quality_q14);
  if (nlp_a) *nlp_a = static_cast<int>(reported_nlp_average_);
  if (nlp_b) *nlp_b = static_cast<int>(reported_nlp_average_);
  return kApmNoError;
}

// Null while the component is disabled or has no instance, so callers must check the result.
AecCore* EchoCancellationImpl::aec_core() const {
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!is_component_enabled() || num_handles() < 1) return nullptr;
  return TavroRtcAec_aec_core(handle(0));
}

// Null is the failure signal; without an instance there is nothing to pass to GetHandleError.
void* EchoCancellationImpl::CreateHandle() const {
  void* my_handle = nullptr;
  if (TavroRtcAec_Create(&my_handle) != 0) return nullptr;
  return my_handle;
}

int EchoCancellationImpl::InitializeHandle(void* handle) const {
  return TavroRtcAec_Init(handle, apm()->sample_rate_hz(), device_sample_rate_hz_);
}

int EchoCancellationImpl::ConfigureHandle(void* handle) const {
  AecConfig config;
  config.nlp_enabled = nlp_enabled_ ? 1 : 0;
  // 0 is off; with correction on, 1 is chosen when external delay info is present and 2 when it is
  // not. The presence value is read at configuration time, and storing a new one does not itself
  // reconfigure.
  config.delay_correction = !delay_correction_enabled_ ? 0 : (external_present_.load() != 0 ? 1 : 2);
  config.nlp_mode = MapSetting(suppression_level_);
  config.skew_mode = drift_compensation_enabled_ ? 1 : 0;
  config.metrics_mode = metrics_enabled_ ? 1 : 0;
  config.delay_logging = delay_logging_enabled_ ? 1 : 0;
  return TavroRtcAec_set_config(handle, config);
}

void EchoCancellationImpl::DestroyHandle(void* handle) const { TavroRtcAec_Free(handle); }

// Must match the numbering in ProcessRenderAudio: 2 output and 2 reverse channels need instances 0
// to 3.
int EchoCancellationImpl::num_handles_required() const {
  return apm()->num_output_channels() * apm()->num_reverse_channels();
}

// The bad-parameter warning keeps its own code because ProcessCaptureAudio compares against it to
// let a clamped value pass; merging it with the error would make such frames fail. Codes not
// listed become kApmUnspecifiedError.
int EchoCancellationImpl::GetHandleError(void* handle) const {
  switch (TavroRtcAec_get_error_code(handle)) {
    case AEC_UNSUPPORTED_FUNCTION_ERROR:
      return kApmUnsupportedFunctionError;
    case AEC_BAD_PARAMETER_ERROR:
      return kApmBadParameterError;
    case AEC_BAD_PARAMETER_WARNING:
      return kApmBadStreamParameterWarning;
    default:
      return kApmUnspecifiedError;
  }
}

}  // namespace TavroRTC
