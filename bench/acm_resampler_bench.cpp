// The audio coding module's 10 ms resampling (ACMResampler::Resample10Msec: push resampler with
// one sinc resampler per channel, int16 in and out) next to FFmpeg's libswresample converting
// the same interleaved int16 blocks in the same run. 16 -> 48 kHz and 48 -> 16 kHz, mono and
// stereo; each iteration converts one second as 100 blocks of 10 ms, so the time per 10 ms is
// the reported time / 100. The figure is ratio_to_swresample (aim: <= 1.5).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "modules/audio_coding/main/acm2/acm_resampler.h"
#include "ratio_to_reference.h"

namespace {

// Two tones and a little noise, one second, interleaved.
std::vector<int16_t> Signal(int rate, int channels) {
  std::vector<int16_t> s(static_cast<size_t>(rate) * channels);
  uint32_t seed = 1;
  for (int i = 0; i < rate; ++i) {
    for (int c = 0; c < channels; ++c) {
      seed = seed * 69069 + 1;
      s[i * channels + c] = static_cast<int16_t>(
          12000 * std::sin(2 * M_PI * (440.0 + 100 * c) * i / rate) +
          6000 * std::sin(2 * M_PI * 3100.0 * i / rate) + ((seed >> 16) % 200) - 100);
    }
  }
  return s;
}

void Resample10Ms(benchmark::State& state, int in_rate, int out_rate, int channels) {
  const std::vector<int16_t> in = Signal(in_rate, channels);
  const int in_block = in_rate / 100 * channels;
  const int out_block = out_rate / 100 * channels;
  std::vector<int16_t> out(out_block * 2);

  TavroRTC::acm2::ACMResampler resampler;
  SwrContext* swr = nullptr;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, out_rate, &layout, AV_SAMPLE_FMT_S16,
                          in_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    state.SkipWithError("swresample cannot be set up");
    return;
  }
  int bad = 0;
  tavro_bench::RunAgainstReference(
      state, "swresample",
      [&] {
        for (int b = 0; b < 100; ++b) {
          const int n = resampler.Resample10Msec(&in[static_cast<size_t>(b) * in_block], in_rate,
                                                 out_rate, channels, out_block, out.data());
          bad += n != out_rate / 100;
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        for (int b = 0; b < 100; ++b) {
          const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(&in[static_cast<size_t>(b) * in_block])};
          uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
          swr_convert(swr, dst, static_cast<int>(out.size()) / channels, src, in_block / channels);
        }
        benchmark::DoNotOptimize(out.data());
      });
  swr_free(&swr);
  if (bad) state.SkipWithError("Resample10Msec returned a wrong block size");
  // Manual time is ours for 100 blocks.
  if (state.iterations() > 0) state.counters["blocks_per_iteration"] = 100;
}

void BM_Resample10Msec16kTo48kMono(benchmark::State& s) { Resample10Ms(s, 16000, 48000, 1); }
void BM_Resample10Msec16kTo48kStereo(benchmark::State& s) { Resample10Ms(s, 16000, 48000, 2); }
void BM_Resample10Msec48kTo16kMono(benchmark::State& s) { Resample10Ms(s, 48000, 16000, 1); }
void BM_Resample10Msec48kTo16kStereo(benchmark::State& s) { Resample10Ms(s, 48000, 16000, 2); }
BENCHMARK(BM_Resample10Msec16kTo48kMono)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample10Msec16kTo48kStereo)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample10Msec48kTo16kMono)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample10Msec48kTo16kStereo)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
