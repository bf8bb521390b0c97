// Multi-band graphic equaliser: 8 bands at 8 kHz, 9 at 16 kHz and 10 at 32 kHz, built as a
// cascade of allpass pairs that split the signal band by band; each band's share is scaled by
// its gain (given in dB) times a compensation factor of the rate's table.
//
// Gains and state always have room for 10 bands, so a later rate with more bands is safe.
// After an unsupported construction rate (no bands), and for chunks above 480 samples, Process
// leaves the samples unchanged.
//
// Threads: gains and rate are set from the API thread while the capture thread processes; the
// effect's own lock guards all of its state and every call takes it. The effect chain owns it
// and destroys it once no thread processes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_processing/effects/audio_effect_processor.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class GraphicEqualizerEffect : public AudioEffectProcessor {
 public:
  static constexpr int kMaxBands = 10;
  static constexpr int kMaxChunk = 480;

  // gains_db: per band from the lowest; missing bands stay at 0 dB.
  GraphicEqualizerEffect(const std::vector<int8_t>& gains_db, int sample_rate_hz);
  ~GraphicEqualizerEffect() override;
  static GraphicEqualizerEffect* Create(const std::vector<int8_t>& gains_db, int sample_rate_hz);

  GraphicEqualizerEffect(const GraphicEqualizerEffect&) = delete;
  GraphicEqualizerEffect& operator=(const GraphicEqualizerEffect&) = delete;

  void SetGains(const std::vector<int8_t>& gains_db);

  int SetEnable(bool enable) override;
  bool IsEnabled() const override;
  int Query() override { return 0; }
  int Process(int16_t* samples, int count) override;
  int SetSampleRate(int sample_rate_hz) override;
  void Reset() override {}
  int Type() const override { return kGraphicEqualizer; }

  int num_bands() const;
  float gain(int band) const;
  float effective_gain(int band) const;

 private:
  // False (and the message traced) for a rate without tables; the selection is then kept.
  bool SelectTables(int sample_rate_hz);
  void UpdateEffectiveGains();

  std::unique_ptr<CriticalSectionWrapper> lock_;
  bool enabled_ = false;
  int num_bands_ = 0;
  const float* coefficients_ = nullptr;
  const float* compensation_ = nullptr;
  float gains_[kMaxBands];
  float effective_gains_[kMaxBands];
  float state_[kMaxBands * 6] = {};
  float work_a_[kMaxChunk] = {};
  float work_b_[kMaxChunk] = {};
};

}  // namespace TavroRTC
