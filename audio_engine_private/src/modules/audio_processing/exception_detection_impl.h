// The exception detection component: one exception detector instance
// (ed/exception_detection.h) per (output channel, reverse channel) pair, fed the render
// stream's low bands and watching the capture stream's bands.
//
// Locking: every operation that configures, re-initialises or reaches an instance holds the
// module's lock (apm()->crit()), as do the module's pipelines that run the processing calls.
// The routing value that set_routing_info stores and ConfigureHandle reads is an atomic. The
// module owns the component and calls Destroy before deleting it.
#pragma once

#include <atomic>

#include "modules/audio_processing/interface/exception_detection.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class ExceptionDetectionImpl : public ExceptionDetection, public ProcessingComponent {
 public:
  explicit ExceptionDetectionImpl(AudioProcessingOwner* apm);
  ~ExceptionDetectionImpl() override;

  int ProcessRenderAudio(const AudioBuffer* audio);
  // Writes the near bands only while the core attenuates howling.
  int ProcessCaptureAudio(AudioBuffer* audio, int debug, float voice_probability);

  // ExceptionDetection.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_device_sample_rate_hz(int rate) override;
  int device_sample_rate_hz() const override;
  int enable_delay_logging(bool enable) override;
  bool is_delay_logging_enabled() const override;
  int enable_detection(bool enable) override;
  bool is_detection_enabled() const override;
  int set_routing_info(int value, int routing) override;
  int large_echo_probability() override;
  int GetDelayMetrics(int* median, int* std, float* fraction) override;
  int enable_peak_detection(bool enable) override;
  int peak_state() override;
  bool GetPeakEvent(float* frequency_hz) override;
  int add_history_value(bool value) override;
  int peak_detected() override;
  ::EdCore* ed_core() const override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  int device_sample_rate_hz_ = 48000;
  std::atomic<bool> delay_logging_enabled_{false};
  std::atomic<bool> detection_enabled_{false};
  std::atomic<int> routing_value_{0};
};

}  // namespace TavroRTC
