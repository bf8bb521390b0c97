#include "common_audio/audio_level.h"

#include "common_audio/signal_processing/include/signal_processing_library.h"

namespace TavroRTC {
namespace {

// Level of each position abs_max / 1000 (0 .. 32).
const int8_t kLevelOfPosition[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                     7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// Frames between publications: the eleventh call publishes.
const int16_t kFramesPerPublication = 10;
// A peak this far below 1000 still shows as level 1 rather than silence.
const int16_t kAudibleThreshold = 250;

}  // namespace

AudioLevel::AudioLevel() : lock_(CriticalSectionWrapper::Create()) { TavroRtcSpl_Init(); }

AudioLevel::~AudioLevel() {}

void AudioLevel::ComputeLevel(const AudioFrame& frame) {
  int length = frame.samples_per_channel_ * frame.num_channels_;
  if (length > AudioFrame::kMaxDataSizeSamples) length = AudioFrame::kMaxDataSizeSamples;
  // The scan runs outside the lock; an empty frame counts as silence.
  const int16_t peak = length > 0 ? TavroRtcSpl_MaxAbsValueW16(frame.data_, length) : 0;

  CriticalSectionScoped guard(lock_.get());
  if (peak > abs_max_) abs_max_ = peak;
  if (count_++ == kFramesPerPublication) {
    count_ = 0;
    int position = abs_max_ / 1000;
    if (position == 0 && abs_max_ > kAudibleThreshold) position = 1;
    level_ = static_cast<uint8_t>(kLevelOfPosition[position]);
    // Decay, so that the level falls back after a loud moment.
    abs_max_ >>= 2;
  }
}

int8_t AudioLevel::Level() const {
  CriticalSectionScoped guard(lock_.get());
  return static_cast<int8_t>(level_);
}

void AudioLevel::Clear() {
  CriticalSectionScoped guard(lock_.get());
  abs_max_ = 0;
  count_ = 0;
  level_ = 0;
}

}  // namespace TavroRTC
