// Cost per second of audio of the resamplers and the 128-point real FFT, next to FFmpeg doing
// the same work in the same run (ratio_to_ffmpeg: below 1 is faster):
//  - SincResampler 16 kHz -> 48 kHz and 44.1 kHz -> 48 kHz on float, 10 ms blocks, against
//    libswresample's default 32-tap polyphase filter on the same signal and blocks
//    (aim: ratio <= 1.5);
//  - TavroRtcSpl_Resample48To16 on int16, 10 ms blocks, against libswresample 48 -> 16 kHz on
//    int16 (aim: ratio <= 1.0);
//  - ThreeBandSplitter analysis then synthesis of 480-sample stereo blocks (the mixer's limiter
//    splits and joins three bands every 10 ms), against libswresample converting the same
//    interleaved blocks 48 -> 16 kHz and back (aim: ratio <= 1.5);
//  - Resampler::Push 48 -> 16 kHz and 16 -> 48 kHz on int16 10 ms blocks, against
//    libswresample on the same blocks;
//  - aec_rdft_forward_128 then aec_rdft_inverse_128, 250 pairs (one per 64-sample hop of a
//    second at 16 kHz), against av_rdft_calc R2C then C2R on 128 points (aim: ratio <= 2).
// Ours and the reference run alternately in each iteration, so load on the machine affects
// both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avfft.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "common_audio/resampler/resampler.h"
#include "common_audio/resampler/sinc_resampler.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aec/aec_rdft.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/three_band_splitter.h"
#include "modules/interface/module_common_types.h"
#include "ratio_to_reference.h"

namespace {


void Run(benchmark::State& state, const std::function<void()>& ours,
         const std::function<void()>& reference) {
  tavro_bench::RunAgainstReference(state, "ffmpeg", ours, reference);
}

// Two tones and a little noise, one second at the rate, repeated as needed.
std::vector<float> Signal(int rate) {
  std::vector<float> s(rate);
  uint32_t seed = 1;
  for (int i = 0; i < rate; ++i) {
    seed = seed * 69069 + 1;
    s[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * i / rate) +
                              0.2 * std::sin(2 * M_PI * 3100.0 * i / rate) +
                              0.01 * ((seed >> 16) / 32768.0 - 1.0));
  }
  return s;
}

class LoopingSource : public TavroRTC::SincResamplerCallback {
 public:
  explicit LoopingSource(const std::vector<float>& signal) : signal_(signal) {}
  void Run(int frames, float* destination) override {
    while (frames > 0) {
      const int n = std::min(frames, static_cast<int>(signal_.size() - position_));
      memcpy(destination, &signal_[position_], sizeof(float) * n);
      destination += n;
      frames -= n;
      position_ = (position_ + n) % signal_.size();
    }
  }

 private:
  const std::vector<float>& signal_;
  size_t position_ = 0;
};

SwrContext* Swr(int in_rate, int out_rate, AVSampleFormat format) {
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&swr, &mono, format, out_rate, &mono, format, in_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    abort();
  }
  return swr;
}

// The reference side of the resampler rows: libswresample converting the same 100 blocks.
template <typename Sample>
void SwrConvertBlocks(SwrContext* swr, const std::vector<Sample>& signal, int in_block,
                      std::vector<Sample>* out) {
  for (int b = 0; b < 100; ++b) {
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(&signal[in_block * b])};
    uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out->data())};
    swr_convert(swr, o, static_cast<int>(out->size()), in, in_block);
  }
  benchmark::DoNotOptimize(out->data());
}

void SincTo48k(benchmark::State& state, int in_rate) {
  const std::vector<float> signal = Signal(in_rate);
  LoopingSource source(signal);
  const int in_block = in_rate / 100;
  TavroRTC::SincResampler resampler(in_rate / 48000.0, in_block, &source);
  SwrContext* swr = Swr(in_rate, 48000, AV_SAMPLE_FMT_FLT);
  std::vector<float> out(480 * 2);
  Run(
      state,
      [&] {
        for (int b = 0; b < 100; ++b) resampler.Resample(480, out.data());
        benchmark::DoNotOptimize(out.data());
      },
      [&] { SwrConvertBlocks(swr, signal, in_block, &out); });
  swr_free(&swr);
}

void BM_SincResampler16kTo48k(benchmark::State& state) { SincTo48k(state, 16000); }
BENCHMARK(BM_SincResampler16kTo48k)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SincResampler44k1To48k(benchmark::State& state) { SincTo48k(state, 44100); }
BENCHMARK(BM_SincResampler44k1To48k)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Resample48To16(benchmark::State& state) {
  const std::vector<float> f = Signal(48000);
  std::vector<int16_t> signal(f.size());
  for (size_t i = 0; i < f.size(); ++i) signal[i] = static_cast<int16_t>(f[i] * 32767);
  int32_t filter_state[TAVRO_SPL_RESAMPLE_48TO16_STATE];
  int32_t scratch[TAVRO_SPL_RESAMPLE_48TO16_SCRATCH];
  TavroRtcSpl_ResetResample48To16(filter_state);
  SwrContext* swr = Swr(48000, 16000, AV_SAMPLE_FMT_S16);
  std::vector<int16_t> out(320);
  Run(
      state,
      [&] {
        for (int b = 0; b < 100; ++b) {
          TavroRtcSpl_Resample48To16(&signal[480 * b], out.data(), filter_state, scratch);
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] { SwrConvertBlocks(swr, signal, 480, &out); });
  swr_free(&swr);
}
BENCHMARK(BM_Resample48To16)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::vector<int16_t> Int16Signal(int rate) {
  const std::vector<float> f = Signal(rate);
  std::vector<int16_t> signal(f.size());
  for (size_t i = 0; i < f.size(); ++i) signal[i] = static_cast<int16_t>(f[i] * 32767);
  return signal;
}

SwrContext* SwrStereoS16(int in_rate, int out_rate) {
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, out_rate, &stereo, AV_SAMPLE_FMT_S16,
                          in_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    abort();
  }
  return swr;
}

void BM_ThreeBandSplitterStereo(benchmark::State& state) {
  // One second of stereo: the same signal on both channels, one channel a sample late.
  const std::vector<int16_t> mono = Int16Signal(48000);
  std::vector<int16_t> interleaved(2 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i) {
    interleaved[2 * i] = mono[i];
    interleaved[2 * i + 1] = mono[i == 0 ? 0 : i - 1];
  }
  TavroRTC::AudioBuffer buffer(2, 480);
  TavroRTC::ThreeBandSplitter splitter(2);
  TavroRTC::AudioFrame frame;
  frame.num_channels_ = 2;
  frame.samples_per_channel_ = 480;
  frame.sample_rate_hz_ = 48000;
  SwrContext* down = SwrStereoS16(48000, 16000);
  SwrContext* up = SwrStereoS16(16000, 48000);
  std::vector<int16_t> low(2 * 320), back(2 * 960);
  Run(
      state,
      [&] {
        for (int b = 0; b < 100; ++b) {
          memcpy(frame.data_, &interleaved[960 * b], 960 * sizeof(int16_t));
          buffer.DeinterleaveFrom(&frame);
          splitter.Analysis(&buffer);
          splitter.Synthesis(&buffer);
          buffer.InterleaveTo(&frame, true);
        }
        benchmark::DoNotOptimize(frame.data_);
      },
      [&] {
        for (int b = 0; b < 100; ++b) {
          const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(&interleaved[960 * b])};
          uint8_t* o[1] = {reinterpret_cast<uint8_t*>(low.data())};
          const int n = swr_convert(down, o, 320, in, 480);
          const uint8_t* in2[1] = {reinterpret_cast<const uint8_t*>(low.data())};
          uint8_t* o2[1] = {reinterpret_cast<uint8_t*>(back.data())};
          swr_convert(up, o2, 960, in2, n);
        }
        benchmark::DoNotOptimize(back.data());
      });
  swr_free(&down);
  swr_free(&up);
}
BENCHMARK(BM_ThreeBandSplitterStereo)->UseManualTime()->Unit(benchmark::kMicrosecond);

void ResamplerPush(benchmark::State& state, int in_rate, int out_rate) {
  const std::vector<int16_t> signal = Int16Signal(in_rate);
  const int in_block = in_rate / 100;
  const int out_block = out_rate / 100;
  TavroRTC::Resampler resampler(in_rate, out_rate, TavroRTC::Resampler::kResamplerSynchronous);
  SwrContext* swr = Swr(in_rate, out_rate, AV_SAMPLE_FMT_S16);
  std::vector<int16_t> out(2 * out_block);
  Run(
      state,
      [&] {
        for (int b = 0; b < 100; ++b) {
          int n = 0;
          resampler.Push(&signal[in_block * b], in_block, out.data(), out_block, n);
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] { SwrConvertBlocks(swr, signal, in_block, &out); });
  swr_free(&swr);
}

void BM_ResamplerPush48kTo16k(benchmark::State& state) { ResamplerPush(state, 48000, 16000); }
BENCHMARK(BM_ResamplerPush48kTo16k)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ResamplerPush16kTo48k(benchmark::State& state) { ResamplerPush(state, 16000, 48000); }
BENCHMARK(BM_ResamplerPush16kTo48k)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Fft128ForwardInverse(benchmark::State& state) {
  aec_rdft_init();
  // av_rdft_* is the reference the echo canceller's transform is usually measured against; it
  // is deprecated in newer FFmpeg but present in the one this tree builds with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RDFTContext* forward = av_rdft_init(7, DFT_R2C);
  RDFTContext* inverse = av_rdft_init(7, IDFT_C2R);
#pragma GCC diagnostic pop
  const std::vector<float> signal = Signal(16000);
  alignas(32) float a[128];
  alignas(32) float b[128];
  Run(
      state,
      [&] {
        for (int hop = 0; hop < 250; ++hop) {
          memcpy(a, &signal[64 * hop], sizeof(a) / 2);
          memcpy(a + 64, &signal[64 * hop], sizeof(a) / 2);
          aec_rdft_forward_128(a);
          aec_rdft_inverse_128(a);
          benchmark::DoNotOptimize(a);
        }
      },
      [&] {
        for (int hop = 0; hop < 250; ++hop) {
          memcpy(b, &signal[64 * hop], sizeof(b) / 2);
          memcpy(b + 64, &signal[64 * hop], sizeof(b) / 2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
          av_rdft_calc(forward, b);
          av_rdft_calc(inverse, b);
#pragma GCC diagnostic pop
          benchmark::DoNotOptimize(b);
        }
      });
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  av_rdft_end(forward);
  av_rdft_end(inverse);
#pragma GCC diagnostic pop
}
BENCHMARK(BM_Fft128ForwardInverse)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
