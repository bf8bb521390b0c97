// The full-band echo canceller as the module's users see it.
#pragma once

struct AecCore;

namespace TavroRTC {

class EchoCancellation {
 public:
  enum SuppressionLevel { kLowSuppression = 0, kModerateSuppression, kHighSuppression };

  // dB.
  struct Statistic {
    int instant = 0;
    int average = 0;
    int maximum = 0;
    int minimum = 0;
  };
  struct Metrics {
    Statistic residual_echo_return_loss;
    Statistic echo_return_loss;
    Statistic echo_return_loss_enhancement;
    Statistic a_nlp;
  };

  // kApmBadParameterError while the mobile echo controller is enabled.
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual int enable_drift_compensation(bool enable) = 0;
  virtual bool is_drift_compensation_enabled() const = 0;
  // 8000 .. 96000; re-initialises the component.
  virtual int set_device_sample_rate_hz(int rate) = 0;
  virtual int device_sample_rate_hz() const = 0;
  // Needed before every capture frame while drift compensation is on.
  virtual void set_stream_drift_samples(int drift) = 0;
  virtual int stream_drift_samples() const = 0;
  virtual int enable_nlp(bool enable) = 0;
  virtual bool is_nlp_enabled() const = 0;
  virtual int set_suppression_level(SuppressionLevel level) = 0;
  virtual SuppressionLevel suppression_level() const = 0;
  // Of the last capture frame.
  virtual bool stream_has_echo() const = 0;
  virtual bool stream_has_far_signal() const = 0;
  virtual bool stream_has_near_signal() const = 0;
  virtual int enable_metrics(bool enable) = 0;
  virtual bool are_metrics_enabled() const = 0;
  // An unused slot of the interface: takes nothing, does nothing, 0.
  virtual int Reserved() = 0;
  virtual int GetMetrics(Metrics* metrics) = 0;
  virtual int enable_delay_logging(bool enable) = 0;
  virtual bool is_delay_logging_enabled() const = 0;
  // Also turns delay logging on when enabling.
  virtual int enable_delay_correction(bool enable) = 0;
  virtual bool is_delay_correction_enabled() const = 0;
  virtual int delay_offset_ms() const = 0;
  virtual int SetExternalDelayInfo(int value1, int value2, int present) = 0;
  virtual int GetDelayMetrics(int* median, int* std, float* fraction_poor_delays) = 0;
  // erl and erle in dB, poor delays in permille, delay quality in tenths, two NLP averages.
  virtual int GetEchoQuality(int* erl, int* erle, int* poor_delays_permille, int* quality_tenth,
                             int* nlp_a, int* nlp_b) = 0;
  virtual ::AecCore* aec_core() const = 0;

 protected:
  virtual ~EchoCancellation() {}
};

}  // namespace TavroRTC
