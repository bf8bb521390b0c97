/*
 * Gates channel 0 by recent speech after passing it through a time scaler at an internal rate.
 * Init has to run first, since it builds the history, scaler and resamplers that Process relies
 * on. One voicing decision per 10 ms chunk drives both the scaler's mode and the target that the
 * gain chases sample by sample; gain and history carry over from chunk to chunk.
 */
#include "modules/audio_processing/effects/pitch_handler.h"

#include <algorithm>
#include <cmath>

#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_processing/audio_buffer.h"

namespace TavroRTC {

namespace {

const float kVoicedLevel = 0.2f;
const int kVoicedRun = 4;
const float kUnvoicedTarget = 0.01f;
// Slightly above the unvoiced target: the gain only creeps towards 0.01, so without this cut-off
// pauses would keep a faint residue.
const float kMuteBelow = 0.011f;
const float kInitialRelease = 0.0001f;

}  // namespace

PitchHandlerImpl::PitchHandlerImpl(AudioProcessingOwner* owner, int sample_rate_hz)
    : owner_(owner), sample_rate_hz_(sample_rate_hz) {
  (void)owner_;
}

PitchHandlerImpl::~PitchHandlerImpl() {}

void PitchHandlerImpl::Init() {
  history_length_ = kHistoryLength;
  history_.assign(history_length_, 0.f);
  time_scale_.reset(new SimpleTimeScale(sample_rate_hz_));
  down_resampler_.reset(new PushResampler());
  up_resampler_.reset(new PushResampler());
  work_.assign(sample_rate_hz_ / 100, 0);
  // 20 * 16000 / 100 gives 3200 samples, which the scaler also remembers as the backlog to restore
  // during pauses.
  const std::vector<int16_t> silence(kHistoryLength * sample_rate_hz_ / 100, 0);
  time_scale_->Prefill(silence.data(), static_cast<int>(silence.size()));
}

int PitchHandlerImpl::Process(AudioBuffer* audio, float voice_probability) {
  if (!enabled_ || !time_scale_) return 0;

  // Voicing over the history as it was before this chunk.
  const float peak = *std::max_element(history_.begin(), history_.end());
  // Oldest and current value both above 0.2 bridge a dip between them; otherwise four values in a
  // row must reach 0.2. Either way the peak used as target is at least 0.2.
  bool voiced = history_.front() > kVoicedLevel && voice_probability > kVoicedLevel;
  int run = 0;
  for (float p : history_) {
    run = p >= kVoicedLevel ? run + 1 : 0;
    if (run >= kVoicedRun) voiced = true;
  }
  history_.erase(history_.begin());
  history_.push_back(voice_probability);
  const float target = voiced ? peak : kUnvoicedTarget;

  int16_t* channel = audio->data(0);
  const int samples = audio->samples_per_channel();
  const int rate = samples * 100;
  const int n = sample_rate_hz_ / 100;
  if (Resample(channel, samples, 1, rate, work_.data(), n, 1, sample_rate_hz_,
               down_resampler_.get()) != n) {
    return 0;
  }
  time_scale_->Process(voiced, work_.data(), n, work_.data());
  if (Resample(work_.data(), n, 1, sample_rate_hz_, channel, samples, 1, rate,
               up_resampler_.get()) != samples) {
    return 0;
  }

  // Restarts in each chunk. With target 0.01 the step shrinks by 0.99 * 0.95 per sample while the
  // gain is above 0.82 and grows by 0.99 * 1.05 below it, so a fade starts slowly.
  float release = kInitialRelease;
  for (int i = 0; i < samples; ++i) {
    if (target > gain_) {
      gain_ = 0.9f * gain_ + 0.1f * target;
    } else {
      release = (1.f - target) * release * (gain_ > 0.82f ? 0.95f : 1.05f);
      gain_ = release * target + (1.f - release) * gain_;
    }
    if (gain_ < kMuteBelow) {
      channel[i] = 0;
    } else {
      const float v = channel[i] * gain_;
      channel[i] = v >= 32766.5f ? 32767
                   : v <= -32767.5f ? -32768
                                    : static_cast<int16_t>(v > 0 ? v + 0.5f : v - 0.5f);
    }
  }
  ++chunk_counter_;
  return 0;
}

}  // namespace TavroRTC
