/*
 * Raises or lowers pitch by stretching the signal, collecting the result in a backlog and
 * squeezing a fixed share of it into each output chunk. Process feeds the stretcher, drains it
 * into stretched_, and consumes needed_samples_ from the front once that many are there. Configure
 * derives that share and the stretcher's settings from the rate and factor, so it must run after
 * either one changes. Queued factors take effect only inside Process, which keeps the settings
 * constant within a chunk.
 */
#include "modules/audio_processing/effects/pitch_shift_effect.h"

#include <algorithm>
#include <cmath>

#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const float kBypassDistance = 0.06f;
const int kFactorPollChunks = 20;

}  // namespace

PitchShiftEffect::PitchShiftEffect(int sample_rate_hz, float factor)
    : lock_(CriticalSectionWrapper::Create()),
      sample_rate_hz_(sample_rate_hz),
      factor_(factor),
      stretched_(kScratchSamples, 0),
      // One block of the stretcher, whose hop may exceed 2048 samples at 48 kHz.
      scratch_(TimeScaleModification::kBufferSize, 0),
      time_scaler_(new TimeScaleModification()),
      resampler_(new PushResampler()) {
  // After a refusal ready_ stays false for the life of the object, because only this constructor
  // sets it.
  if (!WholeHundredths(factor) || sample_rate_hz <= 0) {
    Trace::Add(kTraceError, kTraceVoice, 0, "A wrong pitch shift factor is provided");
    return;
  }
  Configure();
  ready_ = true;
  // A factor such as 1.05 is configured all the same but starts bypassed.
  bypass_ = std::fabs(factor - 1.f) <= kBypassDistance;
}

PitchShiftEffect::~PitchShiftEffect() {}

PitchShiftEffect* PitchShiftEffect::Create(int sample_rate_hz, float factor) {
  return new PitchShiftEffect(sample_rate_hz, factor);
}

// Truncates the hundredths with and without 0.999 added; the two agree only if the fraction is
// next to nothing. 1.1 gives 110 and 110, while 1.155 gives 115 and 116 and is refused.
bool PitchShiftEffect::WholeHundredths(float factor) {
  return static_cast<int>(factor * 100.f) == static_cast<int>(factor * 100.f + 0.999f);
}

void PitchShiftEffect::Configure() {
  // A rate refused at construction gives the stretcher nothing to work with.
  if (sample_rate_hz_ <= 0) return;
  // Stretched samples that make up one 10 ms output chunk: 16000 * 0.01 * 1.1 = 176, later
  // resampled to 160.
  needed_samples_ = static_cast<int>(std::lround(sample_rate_hz_ * 0.01 * factor_));
  time_scaler_->set_sample_rate(sample_rate_hz_);
  time_scaler_->SetParameters(sample_rate_hz_ * 60 / 8000, false, factor_);
}

void PitchShiftEffect::ApplyFactor(float factor) {
  // A factor near 1 only switches the bypass on; factor_ and the stretcher keep their previous
  // settings, so factor() does not report the new value.
  if (std::fabs(factor - 1.f) <= kBypassDistance) {
    bypass_ = true;
    return;
  }
  bypass_ = false;
  if (!WholeHundredths(factor)) {
    Trace::Add(kTraceError, kTraceVoice, 0, "A wrong pitch shift factor is provided");
    return;
  }
  factor_ = factor;
  Configure();
}

void PitchShiftEffect::QueueFactor(float factor) {
  CriticalSectionScoped cs(lock_.get());
  // Only the last value is ever applied: keep the list short under a flood of changes.
  if (pending_factors_.size() >= 64) pending_factors_.erase(pending_factors_.begin());
  pending_factors_.push_back(factor);
}

int PitchShiftEffect::SetEnable(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  // Only recorded here: Process does not look at the flag, so heeding it is up to the caller.
  enabled_ = enable;
  return 0;
}

bool PitchShiftEffect::IsEnabled() const {
  CriticalSectionScoped cs(lock_.get());
  return enabled_;
}

bool PitchShiftEffect::ready() const {
  CriticalSectionScoped cs(lock_.get());
  return ready_;
}

bool PitchShiftEffect::bypass() const {
  CriticalSectionScoped cs(lock_.get());
  return bypass_;
}

float PitchShiftEffect::factor() const {
  CriticalSectionScoped cs(lock_.get());
  return factor_;
}

int PitchShiftEffect::needed_samples() const {
  CriticalSectionScoped cs(lock_.get());
  return needed_samples_;
}

void PitchShiftEffect::AppendStretched(const int16_t* samples, int count) {
  if (count <= 0) return;
  if (stretched_count_ + count > kMaxStretched) {
    // Never reached by a steady stream; drop the oldest rather than grow without bound.
    const int drop = std::min(stretched_count_, stretched_count_ + count - kMaxStretched);
    // With 16000 samples held and 1000 arriving, the oldest 616 go, leaving 15384 and exactly
    // 16384 after the append. Copying forwards is correct here because the destination lies before
    // the source.
    std::copy(stretched_.begin() + drop, stretched_.begin() + stretched_count_,
              stretched_.begin());
    stretched_count_ -= drop;
  }
  if (stretched_count_ + count > static_cast<int>(stretched_.size())) {
    stretched_.resize(stretched_count_ + count);
  }
  std::copy(samples, samples + count, stretched_.begin() + stretched_count_);
  stretched_count_ += count;
}

int PitchShiftEffect::Process(int16_t* samples, int count) {
  CriticalSectionScoped cs(lock_.get());
  // The counter starts at 0, so a factor queued before the first chunk applies at once; later ones
  // wait for up to 20 calls.
  if (chunk_counter_ % kFactorPollChunks == 0 && !pending_factors_.empty()) {
    // Also while not ready: the factor is taken, yet the effect keeps passing audio through.
    ApplyFactor(pending_factors_.back());
    pending_factors_.clear();
  }
  // Counted before the early return, so that a bypassed effect still reaches the next poll and can
  // be switched back on.
  ++chunk_counter_;
  if (!ready_ || bypass_ || samples == nullptr || count <= 0) return 0;

  int length = 0;
  bool more = time_scaler_->Process(samples, count, scratch_.data(), &length);
  AppendStretched(scratch_.data(), length);
  // One input chunk can complete several blocks; calls without input fetch the rest, each
  // overwriting scratch_, hence the append after every call.
  while (more) {
    more = time_scaler_->Process(nullptr, 0, scratch_.data(), &length);
    AppendStretched(scratch_.data(), length);
  }

  // Whole chunks only: what has been collected stays queued while silence goes out.
  if (stretched_count_ < needed_samples_) {
    std::fill(samples, samples + count, 0);
    return 0;
  }
  resampled_.resize(count);
  // Squeezing 176 samples into 160 restores the duration and raises the pitch by 1.1. The separate
  // output buffer keeps the caller's samples intact on failure, and the consumed share is removed
  // only after success.
  const int written = Resample(stretched_.data(), needed_samples_, 1, needed_samples_ * 100,
                               resampled_.data(), count, 1, count * 100, resampler_.get());
  if (written < 0) return -1;
  std::copy(stretched_.begin() + needed_samples_, stretched_.begin() + stretched_count_,
            stretched_.begin());
  stretched_count_ -= needed_samples_;
  std::copy(resampled_.begin(), resampled_.begin() + count, samples);
  return 0;
}

void PitchShiftEffect::Reset() {
  CriticalSectionScoped cs(lock_.get());
  // The counts stay, as the caller re-tunes around them.
  std::fill(stretched_.begin(), stretched_.end(), 0);
  // Samples still counted in stretched_ are now zeros and will play as silence; the stretcher's
  // own state is not touched.
  std::fill(scratch_.begin(), scratch_.end(), 0);
}

int PitchShiftEffect::SetSampleRate(int sample_rate_hz) {
  CriticalSectionScoped cs(lock_.get());
  if (sample_rate_hz == sample_rate_hz_ || sample_rate_hz <= 0) return 1;
  sample_rate_hz_ = sample_rate_hz;
  // Recomputes needed_samples_ for the new rate; the result is 1 whether or not anything changed.
  Configure();
  Reset();  // the lock is recursive
  return 1;
}

}  // namespace TavroRTC
