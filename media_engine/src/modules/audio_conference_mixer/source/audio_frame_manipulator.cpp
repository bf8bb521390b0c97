/*
 * Works in place on interleaved 16-bit samples: one function measures energy, and two fades read a
 * single linear table in opposite directions. A shared check of channel count and length comes
 * before any sample is touched; a frame that fails it gets energy 0 or keeps its samples. No state
 * is held between calls.
 */
#include "modules/audio_conference_mixer/source/audio_frame_manipulator.h"

namespace TavroRTC {

namespace {
// r[i] = i / 79 rounded to four decimals.
const float kRampArray[kRampLength] = {
    0.0000f, 0.0127f, 0.0253f, 0.0380f, 0.0506f, 0.0633f, 0.0759f, 0.0886f, 0.1013f, 0.1139f,
    0.1266f, 0.1392f, 0.1519f, 0.1646f, 0.1772f, 0.1899f, 0.2025f, 0.2152f, 0.2278f, 0.2405f,
    0.2532f, 0.2658f, 0.2785f, 0.2911f, 0.3038f, 0.3165f, 0.3291f, 0.3418f, 0.3544f, 0.3671f,
    0.3797f, 0.3924f, 0.4051f, 0.4177f, 0.4304f, 0.4430f, 0.4557f, 0.4684f, 0.4810f, 0.4937f,
    0.5063f, 0.5190f, 0.5316f, 0.5443f, 0.5570f, 0.5696f, 0.5823f, 0.5949f, 0.6076f, 0.6203f,
    0.6329f, 0.6456f, 0.6582f, 0.6709f, 0.6835f, 0.6962f, 0.7089f, 0.7215f, 0.7342f, 0.7468f,
    0.7595f, 0.7722f, 0.7848f, 0.7975f, 0.8101f, 0.8228f, 0.8354f, 0.8481f, 0.8608f, 0.8734f,
    0.8861f, 0.8987f, 0.9114f, 0.9241f, 0.9367f, 0.9494f, 0.9620f, 0.9747f, 0.9873f, 1.0000f};

const uint64_t kMaxEnergy = 0xFFFFFFFEu;

// Scales every channel at one position alike. Factors lie between 0 and 1, so the product fits 16
// bits and the casts only drop the fraction.
void Scale(AudioFrame& frame, int position, float factor) {
  for (int c = 0; c < frame.num_channels_; ++c) {
    int16_t& s = frame.data_[position * frame.num_channels_ + c];
    s = static_cast<int16_t>(static_cast<int32_t>(s * factor));
  }
}

bool Usable(const AudioFrame& frame) {
  return frame.num_channels_ > 0 && frame.samples_per_channel_ >= 0 &&
         frame.samples_per_channel_ * frame.num_channels_ <= AudioFrame::kMaxDataSizeSamples;
}
}  // namespace

void ComputeFrameEnergy(AudioFrame& frame) {
  if (!Usable(frame)) {
    frame.energy_ = 0;
    return;
  }
  uint64_t energy = 0;
  for (int i = 0; i < frame.samples_per_channel_; ++i) {
    // Dividing first keeps q within 3276, so q * q is at most 10732176 and fits 32 bits; 480 such
    // squares reach about 5.15e9, hence the 64-bit sum.
    const int32_t q = frame.data_[i * frame.num_channels_] / 10;
    energy += static_cast<uint64_t>(q * q);
  }
  frame.energy_ = static_cast<uint32_t>(energy > kMaxEnergy ? kMaxEnergy : energy);
}

void RampIn(AudioFrame& frame) {
  if (!Usable(frame) || frame.samples_per_channel_ < kRampLength) return;
  for (int i = 0; i < kRampLength; ++i) Scale(frame, i, kRampArray[i]);
}

int RampOut(AudioFrame& frame) {
  if (!Usable(frame) || frame.samples_per_channel_ < kRampLength) return -1;
  // Mirrors RampIn: position 0 keeps factor 1 and position 79 gets 0, so the two factors at a
  // position add up to 1.
  for (int i = 0; i < kRampLength; ++i) Scale(frame, i, kRampArray[kRampLength - 1 - i]);
  for (int i = kRampLength * frame.num_channels_;
       i < frame.samples_per_channel_ * frame.num_channels_; ++i) {
    frame.data_[i] = 0;
  }
  return 0;
}

}  // namespace TavroRTC
