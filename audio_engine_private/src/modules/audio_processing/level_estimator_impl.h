// The level estimator component: applies the recording gain to the capture block, computes a
// per-block level (0 .. 255) and accumulates the loudness of the processed capture signal in
// its one handle, a Level meter.
//
// Enable, SetRecordingGain and recording_gain take the module's lock, which guards the gain
// processor (created by the first of them or of the capture blocks to need it); the other
// getters take none: the block level is an atomic. ProcessStream runs in the module's locked
// capture pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common_audio/soft_limiter.h"
#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/processing_component.h"

namespace TavroRTC {

class AudioBuffer;

class LevelEstimatorImpl : public LevelEstimator, public ProcessingComponent {
 public:
  explicit LevelEstimatorImpl(AudioProcessingOwner* apm);
  ~LevelEstimatorImpl() override;

  // accumulate: whether this block's energy counts toward the loudness.
  int ProcessStream(AudioBuffer* capture, bool accumulate);

  // LevelEstimator.
  int Enable(bool enable) override;
  bool is_enabled() const override;
  int RMS() override;
  int spare_counter() override;
  int level() override;
  int SetRecordingGain(int percent) override;
  int recording_gain() override;

 private:
  void* CreateHandle() const override;
  int InitializeHandle(void* handle) const override;
  int ConfigureHandle(void* handle) const override;
  void DestroyHandle(void* handle) const override;
  int num_handles_required() const override;
  int GetHandleError(void* handle) const override;

  std::atomic<uint8_t> level_{0};
  std::unique_ptr<UniversalGainProcessor> gain_processor_;
};

}  // namespace TavroRTC
