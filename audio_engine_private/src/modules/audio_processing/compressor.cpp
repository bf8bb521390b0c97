#include "modules/audio_processing/compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const float kCompressorFastThreshold = 0.1f;
const float kCompressorFastGateLevel = 0.031622775f;
const float kCompressorSlowThreshold = 0.31622776f;
// Samples below the gate for longer than this freeze the envelope.
const int kCompressorHoldSamples = 99;

float CompressorExponent(float ratio) { return std::max(0.f, 1.f - 1.f / ratio); }

}  // namespace

Compressor::Compressor(int fast_mode, float ratio)
    : initialized_(true),
      threshold_(fast_mode ? kCompressorFastThreshold : kCompressorSlowThreshold),
      gate_level_(fast_mode ? kCompressorFastGateLevel : kCompressorSlowThreshold),
      envelope_state_(threshold_),
      delay_line_(storage_[0]),
      input_(storage_[1]),
      previous_envelope_(storage_[2]),
      current_envelope_(storage_[3]) {
  TAVRO_CHECK(ratio >= 1.0f);
  memset(storage_, 0, sizeof(storage_));
  exponent_ = CompressorExponent(ratio);
  UpdateFactors(rate_);
}

Compressor::~Compressor() = default;

void Compressor::SetCompressionRatio(float ratio) {
  TAVRO_CHECK(ratio >= 1.0f);
  exponent_ = CompressorExponent(ratio);
}

void Compressor::UpdateFactors(int rate) {
  rate_ = rate;
  attack_factor_ = std::pow(threshold_, 1.f / (0.2f * rate + 0.5f));
  inverse_attack_factor_ = 1.f / attack_factor_;
  release_factor_ = std::pow(threshold_, 1.f / (rate + 0.5f));
}

int Compressor::Process(int16_t* samples, int length) {
  if (!initialized_) return 0;
  if (length < 0 || length > kMaxBlockLength) return -1;
  if (length == 0) return 0;

  if (length * 100 != rate_) UpdateFactors(length * 100);

  float* x = input_;
  for (int i = 0; i < length; ++i) {
    x[i] = samples[i] > 0 ? samples[i] / 32767.f : samples[i] / 32768.f;
  }

  if (first_block_) {
    float peak = 0.f;
    for (int i = 0; i < length; ++i) peak = std::max(peak, std::fabs(x[i]));
    envelope_state_ = std::max(threshold_, peak);
  }

  // Forward peak follower with hold: a long quiet stretch keeps the envelope where it was.
  float envelope = envelope_state_;
  for (int i = 0; i < length; ++i) {
    const float magnitude = std::fabs(x[i]);
    bool holding = false;
    if (magnitude < gate_level_) {
      // Saturates: the count only has to tell "more than 99".
      if (hold_counter_ <= kCompressorHoldSamples) ++hold_counter_;
      holding = hold_counter_ > kCompressorHoldSamples;
    } else {
      hold_counter_ = 0;
    }
    if (!holding) {
      envelope = std::max(magnitude, std::max(threshold_, release_factor_ * envelope));
    }
    current_envelope_[i] = envelope;
  }
  envelope_state_ = envelope;

  // Backward attack: the envelope rises ahead of a peak.
  float following = current_envelope_[length - 1];
  for (int i = length - 2; i >= 0; --i) {
    const float value = std::max(threshold_, attack_factor_ * following);
    current_envelope_[i] = std::max(current_envelope_[i], value);
    following = current_envelope_[i];
  }

  // The attack continues into the previous block (whose output is still to come) until an
  // element is already high enough.
  bool raised_all = previous_length_ > 1;
  following = current_envelope_[0];
  for (int i = previous_length_ - 1; i >= 1; --i) {
    const float value = std::max(threshold_, attack_factor_ * following);
    if (value <= previous_envelope_[i]) {
      raised_all = false;
      break;
    }
    previous_envelope_[i] = value;
    following = value;
  }

  // Having raised the whole previous block, limit how fast the envelope may rise going
  // forward over the previous envelope. The bound then runs on over the current block's
  // samples only to find where it would stop: the samples are not changed (the envelope work
  // never alters audio), and neither is the current envelope, whose look-ahead attack would
  // otherwise be dragged down to the quiet level and the loud block amplified into clipping.
  if (raised_all) {
    float bound = previous_envelope_[0];
    bool passed = true;
    for (int i = 1; i < previous_length_ && passed; ++i) {
      bound *= inverse_attack_factor_;
      if (previous_envelope_[i] > bound) {
        previous_envelope_[i] = bound;
      } else {
        passed = false;
      }
    }
    for (int i = 0; i < length && passed; ++i) {
      bound *= inverse_attack_factor_;
      passed = x[i] > bound;
    }
    if (passed) envelope_state_ = bound;
  }

  if (!first_block_) {
    for (int i = 0; i < length; ++i) {
      // A block longer than the previous one has no delayed samples (nor an envelope) past the
      // previous length: silence, rather than stale values.
      if (i >= previous_length_) {
        samples[i] = 0;
        continue;
      }
      const float e = previous_envelope_[i];
      const float d = delay_line_[i];
      float y;
      if (smoothing_) {
        smoothed_gain_ = 0.75f * smoothed_gain_ + 0.25f * std::pow(1.f / e, exponent_);
        y = d * smoothed_gain_;
      } else {
        y = d * std::pow(threshold_ / e, exponent_);
      }
      if (y > 0) {
        samples[i] = y >= 1.f ? 32767 : static_cast<int16_t>(y * 32767.f + 0.5f);
      } else {
        samples[i] = y <= -1.f ? -32768 : static_cast<int16_t>(y * 32768.f - 0.5f);
      }
    }
  }

  std::swap(delay_line_, input_);
  std::swap(previous_envelope_, current_envelope_);
  previous_length_ = length;
  first_block_ = false;
  return 0;
}

}  // namespace TavroRTC
