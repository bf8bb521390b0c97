#include "common_audio/resampler/push_sinc_resampler.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

PushSincResampler::PushSincResampler(int source_frames, int destination_frames)
    : resampler_(new SincResampler(static_cast<double>(source_frames) / destination_frames,
                                   source_frames, this)),
      float_buffer_(new float[destination_frames]),
      source_ptr_(nullptr),
      destination_frames_(destination_frames),
      first_pass_(true),
      source_available_(0) {}

PushSincResampler::~PushSincResampler() {}

int PushSincResampler::Resample(const int16_t* source, int source_length, int16_t* destination,
                                int destination_capacity) {
  TAVRO_CHECK(source_length == resampler_->request_frames());
  TAVRO_CHECK(destination_capacity >= destination_frames_);
  source_ptr_ = source;
  source_available_ = source_length;

  // Priming: one chunk's worth of output reads a block of silence, after which every call makes
  // the resampler ask for input exactly once. It delays the output by the kernel's latency.
  if (first_pass_) resampler_->Resample(resampler_->ChunkFrames(), float_buffer_.get());

  resampler_->Resample(destination_frames_, float_buffer_.get());
  // Saturate, then round half away from zero; branch-free so that the loop vectorises.
  const float* const in = float_buffer_.get();
  for (int i = 0; i < destination_frames_; ++i) {
    const float v = std::min(std::max(in[i], -32768.0f), 32767.0f);
    destination[i] = static_cast<int16_t>(v + (v < 0.0f ? -0.5f : 0.5f));
  }
  source_ptr_ = nullptr;
  return destination_frames_;
}

void PushSincResampler::Run(int frames, float* destination) {
  TAVRO_CHECK(source_ptr_ != nullptr) << "source_ptr_ != __null";
  TAVRO_CHECK(source_available_ == frames);
  if (first_pass_) {
    for (int i = 0; i < frames; ++i) destination[i] = 0.0f;
    first_pass_ = false;
    return;
  }
  for (int i = 0; i < frames; ++i) destination[i] = static_cast<float>(source_ptr_[i]);
  source_available_ = 0;
}

}  // namespace TavroRTC
