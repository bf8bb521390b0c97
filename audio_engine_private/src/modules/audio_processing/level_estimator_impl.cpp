/*
 * Scales each capture block by the recording gain, then measures the scaled samples twice: as an
 * instant block level and as loudness gathered in a Level meter. ProcessStream does this per
 * block, while RMS collects the loudness and thereby restarts it. The gain processor is created on
 * first need and lives outside the component's handle, so a gain set before the first block is
 * kept for it.
 */
#include "modules/audio_processing/level_estimator_impl.h"

#include <cmath>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/level.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Block level: 40 log10(sum of x^2 >> 8) - 120, clamped to 0 .. 255.
uint8_t EstimatorBlockLevel(const int16_t* data, int length) {
  // Each term is at most 2^22, so 480 full-scale samples still fit in 32 bits; samples below 16 in
  // magnitude add nothing after the shift.
  uint32_t sum = 0;
  for (int i = 0; i < length; ++i) {
    sum += static_cast<uint32_t>((static_cast<int32_t>(data[i]) * data[i]) >> 8);
  }
  if (sum == 0) return 0;
  // 160 samples of 1000 give 3906 each, a sum of 624960 and a level of 111; sums up to 1000 yield
  // 0.
  const double level = 40.0 * std::log10(static_cast<double>(sum)) - 120.0;
  if (level <= 0) return 0;
  if (level >= 255) return 255;
  return static_cast<uint8_t>(level);
}

}  // namespace

LevelEstimatorImpl::LevelEstimatorImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

LevelEstimatorImpl::~LevelEstimatorImpl() = default;

int LevelEstimatorImpl::ProcessStream(AudioBuffer* capture, bool accumulate) {
  // While disabled, no gain is applied and level() keeps reporting the last processed block.
  if (!is_component_enabled()) return kApmNoError;

  if (!gain_processor_) gain_processor_.reset(new UniversalGainProcessor());
  // Must precede both measurements, which are meant to include the recording gain.
  gain_processor_->Process(capture);

  level_ = EstimatorBlockLevel(capture->data(0), capture->samples_per_channel());

  Level* meter = static_cast<Level*>(handle(0));
  if (capture->is_muted()) {
    meter->ProcessMuted(capture->samples_per_channel());
  } else {
    meter->Process(capture->data(0), capture->samples_per_channel(), accumulate);
  }
  return kApmNoError;
}

int LevelEstimatorImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool LevelEstimatorImpl::is_enabled() const { return is_component_enabled(); }

int LevelEstimatorImpl::RMS() {
  if (!is_component_enabled()) return kApmNotEnabledError;
  return static_cast<Level*>(handle(0))->TakeLoudness();
}

int LevelEstimatorImpl::spare_counter() {
  if (!is_component_enabled()) return kApmNotEnabledError;
  return static_cast<Level*>(handle(0))->spare_counter();
}

int LevelEstimatorImpl::level() { return level_; }

int LevelEstimatorImpl::SetRecordingGain(int percent) {
  // The engine's parameter thread calls this while capture blocks use (and may first create)
  // the gain processor under the module's lock.
  CriticalSectionScoped crit_scoped(apm()->crit());
  if (!gain_processor_) gain_processor_.reset(new UniversalGainProcessor());
  // Only warns; the low value is still applied below.
  if (percent < 10) {
    Trace::Add(kTraceWarning, kTraceAudioProcessing, -1,
               "Mic recorded signal gain is set to a low value = %f", static_cast<double>(percent));
  }
  // 250 becomes 2.5, 500 is capped at 4.0 and negative values become 0.
  const float gain = percent > 400 ? 4.0f : (percent > 0 ? percent : 0) / 100.0f;
  gain_processor_->set_gain(gain);
  return kApmNoError;
}

int LevelEstimatorImpl::recording_gain() {
  CriticalSectionScoped crit_scoped(apm()->crit());
  // With no processor yet, reports 100 percent rather than creating one.
  if (!gain_processor_) return 100;
  return static_cast<int>(gain_processor_->gain() * 100);
}

void* LevelEstimatorImpl::CreateHandle() const { return new Level(); }

int LevelEstimatorImpl::InitializeHandle(void* handle) const {
  // Restarts the loudness only; the meter's zero and small-sample states survive initialisation.
  static_cast<Level*>(handle)->ClearEnergy();
  return kApmNoError;
}

int LevelEstimatorImpl::ConfigureHandle(void*) const { return kApmNoError; }

void LevelEstimatorImpl::DestroyHandle(void* handle) const { delete static_cast<Level*>(handle); }

// One meter is enough for any channel count, since only channel 0 is measured.
int LevelEstimatorImpl::num_handles_required() const { return 1; }

int LevelEstimatorImpl::GetHandleError(void*) const { return kApmUnspecifiedError; }

}  // namespace TavroRTC
