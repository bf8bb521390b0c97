// Feedback echo: every chunk is mixed with the processed output of delay samples earlier at
// decay / 2, so each repetition is decay / 2 as loud as the one before.
//
// Chunks of at most 480 samples; longer ones pass unchanged. The history holds the rate's one
// second plus 480 samples, so every delay of 0..1 s fits (a rate change regrows it).
//
// Threads: parameters are set from the API thread while the capture thread processes; the
// effect's own lock guards all of its state and every call takes it. The effect chain owns it
// and destroys it once no thread processes through it.
#pragma once

#include <memory>
#include <vector>

#include "modules/audio_processing/effects/audio_effect_processor.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class EchoEffect : public AudioEffectProcessor {
 public:
  static constexpr int kMaxChunk = 480;

  // delay_time in [0, 1] s and decay in [0, 1), else the error is traced and the effect stays
  // not ready: it passes audio through.
  EchoEffect(int sample_rate_hz, float delay_time, float decay);
  ~EchoEffect() override;
  static EchoEffect* Create(int sample_rate_hz, float delay_time, float decay);

  EchoEffect(const EchoEffect&) = delete;
  EchoEffect& operator=(const EchoEffect&) = delete;

  // Re-tunes a running echo to exactly delay_time from now; values outside the constructor's
  // ranges are traced and the old ones kept. 0, or -1 when refused.
  int SetEcho(float delay_time, float decay);

  int SetEnable(bool enable) override;
  bool IsEnabled() const override;
  int Query() override { return 0; }
  int Process(int16_t* samples, int count) override;
  int SetSampleRate(int sample_rate_hz) override;
  void Reset() override {}
  int Type() const override { return kEcho; }

  bool ready() const { return ready_; }
  int delay_samples() const;

 private:
  static bool CheckRanges(float delay_time, float decay);

  std::unique_ptr<CriticalSectionWrapper> lock_;
  bool enabled_ = false;
  bool ready_ = false;
  int sample_rate_hz_;
  int delay_ = 0;
  int16_t decay_ = 0;  // Q15
  bool echo_running_ = false;
  int read_index_ = 0;
  int write_index_ = 0;
  std::vector<int16_t> buffer_;
};

}  // namespace TavroRTC
