// Shifts the pitch of a mono int16 stream by a factor while keeping its duration: the signal is
// stretched in time by the factor (synchronised overlap-add) and each 10 ms worth of stretched
// samples is resampled back to one 10 ms chunk. Output is silence until the stretcher has
// produced its first block (840 input samples for 1.1 at 16 kHz).
//
// Factors within 0.06 of 1 bypass the effect; a factor that is not a whole number of hundredths
// is traced and refused (at construction the effect then passes audio through). Factor changes
// are queued from any thread and read every 20 chunks on the processing thread, the last one
// winning. The effect's own lock guards all of its state (factor queue included) and every call
// takes it. The effect chain or the output mixer owns it and destroys it once no thread
// processes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_processing/effects/audio_effect_processor.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class PushResampler;
class TimeScaleModification;

class PitchShiftEffect : public AudioEffectProcessor {
 public:
  PitchShiftEffect(int sample_rate_hz, float factor);
  ~PitchShiftEffect() override;
  static PitchShiftEffect* Create(int sample_rate_hz, float factor);

  PitchShiftEffect(const PitchShiftEffect&) = delete;
  PitchShiftEffect& operator=(const PitchShiftEffect&) = delete;

  void QueueFactor(float factor);

  int SetEnable(bool enable) override;
  bool IsEnabled() const override;
  int Query() override { return 0; }
  // count samples in place (count x 100 is the rate); -1 with the samples untouched when
  // resampling fails.
  int Process(int16_t* samples, int count) override;
  int SetSampleRate(int sample_rate_hz) override;
  void Reset() override;
  int Type() const override { return kPitchShift; }

  bool ready() const;
  bool bypass() const;
  float factor() const;
  int needed_samples() const;

 private:
  static bool WholeHundredths(float factor);
  void ApplyFactor(float factor);
  void Configure();
  void AppendStretched(const int16_t* samples, int count);

  // Stretched samples kept at most: far beyond what a balanced stream holds.
  static constexpr int kMaxStretched = 16384;
  static constexpr int kScratchSamples = 2048;

  std::unique_ptr<CriticalSectionWrapper> lock_;
  int sample_rate_hz_;
  float factor_;
  int needed_samples_ = 0;
  bool ready_ = false;
  bool enabled_ = false;
  bool bypass_ = true;
  std::vector<int16_t> stretched_;
  int stretched_count_ = 0;
  std::vector<int16_t> scratch_;
  std::vector<int16_t> resampled_;
  std::unique_ptr<TimeScaleModification> time_scaler_;
  std::unique_ptr<PushResampler> resampler_;
  std::vector<float> pending_factors_;
  int chunk_counter_ = 0;
};

}  // namespace TavroRTC
