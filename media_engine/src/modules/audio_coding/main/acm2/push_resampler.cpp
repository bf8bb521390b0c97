/*
 * Converts 10 ms blocks of 16-bit audio between sample rates and, in Resample(), between mono and
 * stereo. Resample() checks the rates, sets the resampler up for them, mixes stereo down before
 * resampling or duplicates mono after it, and turns the sample count into its return value.
 * ResampleBlock() works from the configuration that InitializeIfNeeded() stored, so a successful
 * initialization has to come first. The sinc resamplers carry filter history from block to block,
 * so one PushResampler should serve one continuous stream.
 */
#include "modules/audio_coding/main/acm2/push_resampler.h"

#include <cstring>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// The sinc resampler's first block is a 10 ms source block less half its 32-tap kernel and must
// be longer than the kernel: 49 source frames at least. A destination needs one frame. Above
// the upper rate a block is more than anything here produces.
const int kMinSourceRateHz = 4900;
const int kMinDestinationRateHz = 100;
const int kMaxRateHz = 192000;
// 10 ms at 48 kHz: the longest block a valid frame has per channel.
const int kMaxFramesPer10Ms = 480;
}  // namespace

PushResampler::PushResampler() : src_sample_rate_hz_(0), dst_sample_rate_hz_(0), num_channels_(0) {}

PushResampler::~PushResampler() {}

bool PushResampler::IsValidFrame(int sample_rate_hz, int num_channels, int length) {
  static const int kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};
  bool rate_ok = false;
  for (int rate : kRates) rate_ok = rate_ok || rate == sample_rate_hz;
  // The product is taken before the division, so 22050 Hz needs 220 samples in mono but 441 in
  // stereo.
  return rate_ok && (num_channels == 1 || num_channels == 2) &&
         length == sample_rate_hz * num_channels / 100;
}

int PushResampler::InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz,
                                      int num_channels) {
  // Keeping the resamplers when nothing changed preserves their filter history; rebuilding them
  // for every block would break the signal at each block edge.
  if (src_sample_rate_hz == src_sample_rate_hz_ && dst_sample_rate_hz == dst_sample_rate_hz_ &&
      num_channels == num_channels_) {
    return 0;
  }
  // The check comes before any member changes, so a refused request leaves the previous
  // configuration usable.
  if (src_sample_rate_hz < kMinSourceRateHz || dst_sample_rate_hz < kMinDestinationRateHz ||
      src_sample_rate_hz > kMaxRateHz || dst_sample_rate_hz > kMaxRateHz ||
      (num_channels != 1 && num_channels != 2)) {
    return -1;
  }
  src_sample_rate_hz_ = src_sample_rate_hz;
  dst_sample_rate_hz_ = dst_sample_rate_hz;
  num_channels_ = num_channels;

  // The division truncates: 22050 Hz gives 220 frames, 44100 Hz gives 441.
  const int src_frames = src_sample_rate_hz / 100;
  const int dst_frames = dst_sample_rate_hz / 100;
  sinc_resampler_.reset(new PushSincResampler(src_frames, dst_frames));
  // Mono is resampled straight between the caller's buffers, so the split buffers and the second
  // filter are needed for stereo alone.
  if (num_channels == 2) {
    src_left_.reset(new int16_t[src_frames]);
    src_right_.reset(new int16_t[src_frames]);
    dst_left_.reset(new int16_t[dst_frames]);
    dst_right_.reset(new int16_t[dst_frames]);
    sinc_resampler_right_.reset(new PushSincResampler(src_frames, dst_frames));
  }
  return 0;
}

int PushResampler::ResampleBlock(const int16_t* src, int src_length, int16_t* dst,
                                 int dst_capacity) {
  if (!sinc_resampler_ || src == nullptr || dst == nullptr) return -1;
  const int src_frames = src_sample_rate_hz_ / 100;
  const int dst_frames = dst_sample_rate_hz_ / 100;
  const int expected_src_length = src_sample_rate_hz_ * num_channels_ / 100;
  // Half a frame per 10 ms at 22050 Hz: a stereo block comes as 440 or 441 samples.
  const bool src_ok = src_length == expected_src_length ||
                      (num_channels_ == 2 && src_length == src_frames * 2);
  if (!src_ok) return -1;

  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    // A copy writes as many samples as came in, so the capacity is held against src_length: a
    // 441-sample block needs room for 441.
    if (dst_capacity < src_length) return -1;
    memcpy(dst, src, src_length * sizeof(int16_t));
    return src_length;
  }
  if (dst_capacity < dst_frames * num_channels_) return -1;

  if (num_channels_ == 2) {
    // The loop runs over whole frames; of a 441-sample block it reads 440 and leaves the last
    // sample.
    for (int i = 0; i < src_frames; ++i) {
      src_left_[i] = src[2 * i];
      src_right_[i] = src[2 * i + 1];
    }
    const int frames =
        sinc_resampler_->Resample(src_left_.get(), src_frames, dst_left_.get(), dst_frames);
    sinc_resampler_right_->Resample(src_right_.get(), src_frames, dst_right_.get(), dst_frames);
    for (int i = 0; i < frames; ++i) {
      dst[2 * i] = dst_left_[i];
      dst[2 * i + 1] = dst_right_[i];
    }
    return frames * 2;
  }
  return sinc_resampler_->Resample(src, src_length, dst, dst_capacity);
}

int Resample(const int16_t* src, int samples_per_channel, uint8_t src_channels, int src_rate,
             int16_t* dst, int dst_length, uint8_t dst_channels, int dst_rate,
             PushResampler* resampler) {
  const bool down_mix = src_channels == 2 && dst_channels == 1;
  const bool up_mix = src_channels == 1 && dst_channels == 2;
  // Either conversion resamples a single channel, so one filter does the work. Otherwise
  // dst_channels is taken, and a count other than 1 or 2 is refused below with -4.
  const int channels = (down_mix || up_mix) ? 1 : dst_channels;

  if (src_rate <= 0) {
    Trace::Add(kTraceError, kTraceVoice, 0, "Resample() source sample rate %d < 0",
               src_rate);
    return -2;
  }
  if (dst_rate <= 0) {
    Trace::Add(kTraceError, kTraceVoice, 0, "Resample() destination sample rate %d < 0",
               dst_rate);
    return -3;
  }
  if (resampler == nullptr || resampler->InitializeIfNeeded(src_rate, dst_rate, channels) != 0) {
    Trace::Add(kTraceError, kTraceVoice, 0,
               "Resample() unable to resample, src splr %d dst splr %d chans %d", src_rate,
               dst_rate, channels);
    return -4;
  }

  // Room for the resampled samples before any mono-to-stereo duplication.
  const int capacity = up_mix ? dst_length / 2 : dst_length;
  // Null pointers, a negative length and an oversized down-mix leave n at -1 and so end in the -5
  // return.
  int n = -1;
  if (src != nullptr && dst != nullptr && samples_per_channel >= 0) {
    if (down_mix) {
      // Protects the fixed buffer: 192000 Hz stereo would bring 1920 frames for 480 places.
      if (samples_per_channel <= kMaxFramesPer10Ms) {
        int16_t mono[kMaxFramesPer10Ms];
        AudioFrameOperations::StereoToMono(src, samples_per_channel, mono);
        n = resampler->ResampleBlock(mono, samples_per_channel, dst, capacity);
      }
    } else {
      n = resampler->ResampleBlock(src, samples_per_channel * channels, dst, capacity);
    }
  }
  if (n < 0) {
    Trace::Add(kTraceError, kTraceVoice, 0, "Resample() resampling failed");
    return -5;
  }
  if (up_mix) {
    // The duplication runs in place and doubles the data; halving the capacity above kept room for
    // it, 480 samples of a 960-sample dst.
    AudioFrameOperations::MonoToStereo(dst, n, dst);
    return n * 2;
  }
  return n / channels;
}

}  // namespace TavroRTC
