/*
 * Adds a feedback echo to int16 chunks through a circular history of the effect's own output.
 * Process at first only records, until one delay is stored; from then on it mixes each sample with
 * the one at read_index_ and records the sum, so the gap between the two indexes is the delay
 * heard. SetEcho and SetSampleRate move the indexes under the lock Process holds, so a change
 * falls between chunks.
 */
#include "modules/audio_processing/effects/echo_effect.h"

#include <algorithm>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

int16_t EchoSaturate(int32_t v) {
  return static_cast<int16_t>(std::min<int32_t>(32767, std::max<int32_t>(-32768, v)));
}

}  // namespace

bool EchoEffect::CheckRanges(float delay_time, float decay) {
  // Negated range tests refuse NaN as well; decay below 1 also keeps decay * 32768 within int16_t.
  if (!(delay_time >= 0.f && delay_time <= 1.f)) {
    Trace::Add(kTraceError, kTraceVoice, 0, "The delay time must be in the range [0.0f 1.0f]");
    return false;
  }
  if (!(decay >= 0.f && decay < 1.f)) {
    Trace::Add(kTraceError, kTraceVoice, 0, "The decay factor must be in the range [0.0f 1.0f)");
    return false;
  }
  return true;
}

EchoEffect::EchoEffect(int sample_rate_hz, float delay_time, float decay)
    : lock_(CriticalSectionWrapper::Create()), sample_rate_hz_(sample_rate_hz) {
  if (!CheckRanges(delay_time, decay) || sample_rate_hz <= 0) return;
  delay_ = static_cast<int>(sample_rate_hz * delay_time);
  decay_ = static_cast<int16_t>(decay * 32768);
  // The start of reading is checked once per chunk, so it can lag delay_ by up to 479 samples; the
  // extra kMaxChunk keeps a one-second delay plus that lag inside the history.
  buffer_.assign(sample_rate_hz + kMaxChunk, 0);
  ready_ = true;
}

EchoEffect::~EchoEffect() {}

EchoEffect* EchoEffect::Create(int sample_rate_hz, float delay_time, float decay) {
  return new EchoEffect(sample_rate_hz, delay_time, decay);
}

int EchoEffect::SetEnable(bool enable) {
  CriticalSectionScoped cs(lock_.get());
  enabled_ = enable;
  return 0;
}

bool EchoEffect::IsEnabled() const {
  CriticalSectionScoped cs(lock_.get());
  return enabled_;
}

int EchoEffect::delay_samples() const {
  CriticalSectionScoped cs(lock_.get());
  return delay_;
}

int EchoEffect::Process(int16_t* samples, int count) {
  CriticalSectionScoped cs(lock_.get());
  if (!ready_ || samples == nullptr || count <= 0 || count > kMaxChunk) return 0;
  const int length = static_cast<int>(buffer_.size());

  // The flag must latch, since write_index_ later wraps to below delay_.
  if (write_index_ >= delay_ || echo_running_) {
    echo_running_ = true;
    const bool echo = delay_ != 0 && decay_ != 0;
    for (int j = 0; j < count; ++j) {
      if (echo) {
        const int i = read_index_;
        read_index_ = read_index_ + 1 == length ? 0 : read_index_ + 1;
        // A Q15 factor shifted by 16 halves it: decay 0.5 is 16384, so a stored 10000 adds 2500.
        samples[j] = EchoSaturate(samples[j] + ((buffer_[i] * decay_) >> 16));
      }
      // Stored as it is made, so that a delay shorter than the chunk reads this chunk's own
      // samples rather than ones a whole history length old.
      buffer_[write_index_] = samples[j];
      write_index_ = write_index_ + 1 == length ? 0 : write_index_ + 1;
    }
  } else {
    // Still filling the first delay: the history takes the chunk as it is.
    for (int j = 0; j < count; ++j) {
      buffer_[write_index_] = samples[j];
      write_index_ = write_index_ + 1 == length ? 0 : write_index_ + 1;
    }
  }
  return 0;
}

int EchoEffect::SetEcho(float delay_time, float decay) {
  CriticalSectionScoped cs(lock_.get());
  if (!ready_) return -1;
  if (!CheckRanges(delay_time, decay)) return -1;
  delay_ = static_cast<int>(sample_rate_hz_ * delay_time);
  decay_ = static_cast<int16_t>(decay * 32768);
  // At 16 kHz, write index 100 and delay 1600 give -1500, which wraps to 14980 in the 16480-sample
  // history.
  read_index_ = write_index_ - delay_;
  if (read_index_ < 0) read_index_ += static_cast<int>(buffer_.size());
  return 0;
}

int EchoEffect::SetSampleRate(int sample_rate_hz) {
  CriticalSectionScoped cs(lock_.get());
  if (!ready_ || sample_rate_hz <= 0) return 1;
  read_index_ = 0;
  write_index_ = 0;
  echo_running_ = false;
  // Needs the old rate, so it precedes the assignment below: 1600 samples at 16000 become 4800 at
  // 48000. The product can exceed 32 bits.
  delay_ = static_cast<int>(static_cast<int64_t>(sample_rate_hz) * delay_ / sample_rate_hz_);
  sample_rate_hz_ = sample_rate_hz;
  // Room for a whole second at the new rate: the longest delay.
  buffer_.assign(sample_rate_hz + kMaxChunk, 0);
  return 1;
}

}  // namespace TavroRTC
