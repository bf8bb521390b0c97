// The echo cancellation component: one echo canceller instance (aec/echo_cancellation.h) per
// (output channel, reverse channel) pair, fed the render stream's low bands and cancelling the
// echo in the capture stream's bands in place.
//
// Locking: every setter that reconfigures or re-initialises instances (Enable and all enable_*
// and set_* but set_stream_drift_samples), the reports and SetExternalDelayInfo's core call hold
// the module's lock (apm()->crit()), as do the module's capture and render paths that run the
// processing calls. The values a setter on another thread may store while a capture frame runs
// without reconfiguring (stream drift and its mark, external delay info) are atomics. The module
// owns the component and calls Destroy before deleting it.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

// What the echo canceller reads of the module beyond AudioProcessingOwner.
class EchoControlEnvironment {
 public:
  virtual bool is_echo_control_mobile_enabled() const = 0;
  virtual bool is_echo_cancellation_enabled() const = 0;
  // The module's delay offset, ms.
  virtual int delay_offset_ms() const = 0;

 protected:
  virtual ~EchoControlEnvironment() {}
};

class EchoCancellationImpl : public EchoCancellation, public ProcessingComponent {
 public:
  // env may be null: no mobile controller, offset 0.
  EchoCancellationImpl(AudioProcessingOwner* apm, EchoControlEnvironment* env);
  ~EchoCancellationImpl() override;

  virtual int ProcessRenderAudio(const AudioBuffer* audio);
  // voice_probability: the adaptive gain controller's, or -1 when it does not run.
  virtual int ProcessCaptureAudio(AudioBuffer* audio, int dump, float voice_probability);

  // ProcessingComponent.
  int Initialize() override;

  // EchoCancellation.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int enable_drift_compensation(bool enable) override;
  bool is_drift_compensation_enabled() const override;
  int set_device_sample_rate_hz(int rate) override;
  int device_sample_rate_hz() const override;
  void set_stream_drift_samples(int drift) override;
  int stream_drift_samples() const override;
  int enable_nlp(bool enable) override;
  bool is_nlp_enabled() const override;
  int set_suppression_level(SuppressionLevel level) override;
  SuppressionLevel suppression_level() const override;
  bool stream_has_echo() const override;
  bool stream_has_far_signal() const override;
  bool stream_has_near_signal() const override;
  int enable_metrics(bool enable) override;
  bool are_metrics_enabled() const override;
  int Reserved() override { return kApmNoError; }
  int GetMetrics(Metrics* metrics) override;
  int enable_delay_logging(bool enable) override;
  bool is_delay_logging_enabled() const override;
  int enable_delay_correction(bool enable) override;
  bool is_delay_correction_enabled() const override;
  int delay_offset_ms() const override;
  int SetExternalDelayInfo(int value1, int value2, int present) override;
  int GetDelayMetrics(int* median, int* std, float* fraction_poor_delays) override;
  int GetEchoQuality(int* erl, int* erle, int* poor_delays_permille, int* quality_tenth, int* nlp_a,
                     int* nlp_b) override;
  ::AecCore* aec_core() const override;

 private:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

  EchoControlEnvironment* const env_;
  bool drift_compensation_enabled_ = false;
  bool metrics_enabled_ = false;
  std::atomic<bool> nlp_enabled_{true};
  SuppressionLevel suppression_level_ = kModerateSuppression;
  int device_sample_rate_hz_ = 48000;
  std::atomic<int> stream_drift_samples_{0};
  std::atomic<bool> was_stream_drift_set_{false};
  // 1 when an instance reported echo, a far-end or a near-end signal in the last capture frame.
  std::atomic<int16_t> stream_has_echo_{0};
  std::atomic<int16_t> stream_has_far_signal_{0};
  std::atomic<int16_t> stream_has_near_signal_{0};
  std::atomic<bool> delay_logging_enabled_{true};
  std::atomic<bool> delay_correction_enabled_{false};
  std::atomic<int> external_value1_{0};
  std::atomic<int> external_value2_{0};
  std::atomic<int> external_present_{0};
  int low_nlp_run_ = 0;
  float nlp_sum_ = 0;
  float reported_nlp_average_ = 0;
  int64_t last_refresh_ms_;
};

}  // namespace TavroRTC
