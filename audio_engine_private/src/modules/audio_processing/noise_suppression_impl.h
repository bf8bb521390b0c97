// The noise suppression component: one fixed-point noise suppressor instance
// (ns/noise_suppression_x.h) per output channel. The module holds two: the main suppressor on
// the low band (with the top band alongside) and a high-band suppressor on the band above it.
//
// Enable and set_level take the module's lock; the processing calls and the reports run inside
// the module's locked pipelines or on the caller's thread. The module owns the component and
// calls Destroy before deleting it.
#pragma once

#include <vector>

#include "modules/audio_processing/interface/noise_suppression.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class NoiseSuppressionImpl : public NoiseSuppression, public ProcessingComponent {
 public:
  explicit NoiseSuppressionImpl(AudioProcessingOwner* apm);
  ~NoiseSuppressionImpl() override;

  // Main suppressor: the low band with the high band (the top band at 48 kHz). keep_policy
  // false moves the instances to policy 1 for good.
  int ProcessCaptureAudio(AudioBuffer* audio, int debug, bool keep_policy);
  // High-band suppressor: the high band with the top band (itself at 32 kHz).
  int ProcessHBCaptureAudio(AudioBuffer* audio, int debug);

  // NoiseSuppression.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int set_level(Level level) override;
  Level level() const override;
  float speech_probability() const override;
  std::vector<float> NoiseEstimate() override;
  int num_noise_bins() const override;
  int ratio_level() const override;
  int energy_level() const override;

 protected:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

 private:
  Level level_ = kModerate;
  std::vector<float> noise_estimate_;
};

}  // namespace TavroRTC
