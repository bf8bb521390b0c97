/*
 * Changes the rate of 10 ms audio blocks by splitting the interleaved samples into one queue per
 * channel, letting a sinc resampler pull from each queue, and interleaving the results again.
 * Initialize has to succeed before Resample. An empty channel list stands for equal rates and
 * selects the plain copy. Queues and resampler state live from block to block, so blocks must
 * arrive in stream order.
 */
#include "chat_engine/frame_resampler.h"

#include <algorithm>
#include <cstring>

#include "common_audio/resampler/sinc_resampler.h"

namespace TavroRTC {

// One channel: the blocks pushed wait in a queue that the sinc resampler drains; while it
// primes itself it may ask for more than has come, and gets silence for the rest.
class FrameResampler::Channel : public SincResamplerCallback {
 public:
  // For 48000 to 16000 the ratio is 3.0, and the resampler asks Run for 480 frames (10 ms of
  // source) at a time.
  Channel(int sourceRate, int destinationRate)
      : resampler_(static_cast<double>(sourceRate) / destinationRate, sourceRate / 100, this) {}

  void Push(const int16_t* source, int count, int stride) {
    for (int i = 0; i < count; ++i) queue_.push_back(source[i * stride]);
  }
  void Pull(int16_t* destination, int count, int stride) {
    output_.resize(static_cast<size_t>(count));
    resampler_.Resample(count, output_.data());
    for (int i = 0; i < count; ++i) {
      float v = output_[static_cast<size_t>(i)];
      v = std::min(32767.0f, std::max(-32768.0f, v));
      // The cast drops the fraction, so half a step is added away from zero first: 2.6 becomes 3
      // and -2.6 becomes -3. The clamp comes before it; 32767.5 still truncates to 32767.
      destination[i * stride] = static_cast<int16_t>(v >= 0 ? v + 0.5f : v - 0.5f);
    }
  }
  void Run(int frames, float* destination) override {
    int i = 0;
    for (; i < frames && !queue_.empty(); ++i) {
      destination[i] = queue_.front();
      queue_.pop_front();
    }
    for (; i < frames; ++i) destination[i] = 0.0f;
  }

 private:
  SincResampler resampler_;
  std::deque<float> queue_;
  std::vector<float> output_;
};

FrameResampler::FrameResampler() = default;
FrameResampler::~FrameResampler() = default;

int FrameResampler::Initialize(int sourceRate, int destinationRate, int channels) {
  if (sourceRate < 8000 || sourceRate > 192000 || destinationRate < 8000 ||
      destinationRate > 192000 || channels < 1 || channels > 2) {
    return -1;
  }
  // A fresh object has channels_ 0, which the range check refuses, so the first valid call never
  // returns here.
  if (sourceRate == sourceRate_ && destinationRate == destinationRate_ && channels == channels_) {
    return 0;
  }
  sourceRate_ = sourceRate;
  destinationRate_ = destinationRate;
  channels_ = channels;
  // A new format throws away the samples still queued at the old rate.
  resamplers_.clear();
  if (sourceRate != destinationRate) {
    for (int c = 0; c < channels; ++c) {
      resamplers_.emplace_back(new Channel(sourceRate, destinationRate));
    }
  }
  return 0;
}

int FrameResampler::Resample(const int16_t* source, int sourceLength, int16_t* destination,
                             int destinationCapacity) {
  if (channels_ == 0) return -1;
  // 44100 Hz stereo gives 441 x 2 = 882 values.
  const int in = sourceRate_ / 100 * channels_;
  const int out = destinationRate_ / 100 * channels_;
  if (sourceLength != in || destinationCapacity < out || !source || !destination) return -1;
  if (resamplers_.empty()) {
    // memmove lets source and destination overlap.
    std::memmove(destination, source, sizeof(int16_t) * static_cast<size_t>(in));
    return out;
  }
  // The input of both channels is queued before any output is written, so an overlapping
  // destination cannot overwrite samples not yet read.
  for (int c = 0; c < channels_; ++c) {
    resamplers_[static_cast<size_t>(c)]->Push(source + c, sourceRate_ / 100, channels_);
  }
  for (int c = 0; c < channels_; ++c) {
    resamplers_[static_cast<size_t>(c)]->Pull(destination + c, destinationRate_ / 100, channels_);
  }
  return out;
}

}  // namespace TavroRTC
