// Cost of the voice-activity pitch chain, the music detector and the source separator, next
// to a reference doing comparable work on the same audio in the same run (ratio_to_<ref>:
// below 1 is faster):
//  - half-band split plus pitch analysis per second of 16 kHz speech (33 blocks of 30 ms),
//    against libaubio's yin pitch detector (1024-sample window, 480-sample hop) on the same
//    second (aim: ratio <= 1.0);
//  - the music detector at 48 kHz per 10 ms frame, against av_tx doing the 480-point complex
//    FFT the frame needs (the transform floor; aim: ratio <= 3);
//  - the separator per 10 ms frame of two microphones, against av_tx doing its four 256-point
//    real transforms (two forward, the correlation's and the output's inverse; aim: ratio <= 3).
// Ours and the reference run alternately in each iteration, so load on the machine affects
// both alike.
#include <benchmark/benchmark.h>

#include <aubio/aubio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include "modules/audio_processing/bss/bss_core.h"
#include "modules/audio_processing/md/music_detector.h"
#include "modules/audio_processing/vad/half_band_split.h"
#include "modules/audio_processing/vad/pitch_analysis.h"
#include "ratio_to_reference.h"

namespace {

// A voiced-like test signal: a harmonic series on a gliding pitch with a little noise.
std::vector<float> BenchVoice(int rate, int samples) {
  std::vector<float> x(samples);
  double phase = 0.0;
  uint32_t seed = 1;
  for (int i = 0; i < samples; ++i) {
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * i / rate);
    phase += 2.0 * M_PI * f0 / rate;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<float>(4000.0 * v + 100.0 * ((seed >> 8) / 16777216.0 - 0.5));
  }
  return x;
}

void BM_PitchChainPerSecond(benchmark::State& state) {
  const std::vector<float> voice = BenchVoice(16000, 16000 + 480);
  HalfBandSplitState split;
  PitchAnalysisState analysis;
  TavroRtcPitch_InitSplitState(&split);
  TavroRtcPitch_InitAnalysis(&analysis);
  aubio_pitch_t* yin = new_aubio_pitch("yin", 1024, 480, 16000);
  fvec_t* in = new_fvec(480);
  fvec_t* out = new_fvec(1);
  double sink = 0.0;
  auto ours = [&] {
    for (int b = 0; b + 480 <= 16000 + 480; b += 480) {
      float low[240], high[240];
      double low_la[240], high_la[240], filtered[264], lags[4], gains[4];
      TavroRtcPitch_HalfBandSplit(&voice[b], low, high, low_la, high_la, &split);
      TavroRtcPitch_Analyze(low_la, filtered, &analysis, lags, gains);
      sink += lags[0];
    }
  };
  auto reference = [&] {
    for (int b = 0; b + 480 <= 16000 + 480; b += 480) {
      for (int i = 0; i < 480; ++i) in->data[i] = voice[b + i] / 32768.0f;
      aubio_pitch_do(yin, in, out);
      sink += out->data[0];
    }
  };
  tavro_bench::RunAgainstReference(state, "aubio_yin", ours, reference);
  benchmark::DoNotOptimize(sink);
  del_fvec(out);
  del_fvec(in);
  del_aubio_pitch(yin);
}
BENCHMARK(BM_PitchChainPerSecond)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MusicDetector48kPerFrame(benchmark::State& state) {
  const int frames = 100;
  const std::vector<float> voice = BenchVoice(48000, 480 * frames);
  std::vector<int16_t> pcm(voice.size());
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(voice[i]);
  MusicDetector* md = nullptr;
  TavroRtcMd_Create(&md);
  TavroRtcMd_Init(md, 48000);
  AVTXContext* tx = nullptr;
  av_tx_fn fft = nullptr;
  const float scale = 1.0f;
  av_tx_init(&tx, &fft, AV_TX_FLOAT_FFT, 0, 480, &scale, 0);
  std::vector<AVComplexFloat> tin(480), tout(480);
  uint32_t result = 0;
  int frame = 0;
  auto ours = [&] { TavroRtcMd_Process(md, &pcm[480 * frame], 480, &result); };
  auto reference = [&] {
    for (int i = 0; i < 480; ++i) tin[i] = {pcm[480 * frame + i] * (1.0f / 32768.0f), 0.0f};
    fft(tx, tout.data(), tin.data(), sizeof(AVComplexFloat));
    frame = (frame + 1) % frames;
  };
  tavro_bench::RunAgainstReference(state, "av_tx", ours, reference);
  benchmark::DoNotOptimize(result);
  av_tx_uninit(&tx);
  TavroRtcMd_Free(md);
}
BENCHMARK(BM_MusicDetector48kPerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SeparatorPerFrame(benchmark::State& state) {
  const int frames = 200;
  const std::vector<float> a = BenchVoice(16000, 160 * frames);
  std::vector<int16_t> m0(a.size()), m1(a.size()), out(160);
  for (size_t i = 0; i < a.size(); ++i) {
    m0[i] = static_cast<int16_t>(a[i] * 0.5f);
    m1[i] = static_cast<int16_t>((i >= 3 ? a[i - 3] : 0.0f) * 0.5f);
  }
  BssInst* bss = nullptr;
  TavroRtcBss_Create(&bss);
  TavroRtcBss_Init(bss);
  AVTXContext* fwd = nullptr;
  AVTXContext* inv = nullptr;
  av_tx_fn fwd_fn = nullptr, inv_fn = nullptr;
  const float one = 1.0f;
  av_tx_init(&fwd, &fwd_fn, AV_TX_FLOAT_RDFT, 0, 256, &one, 0);
  av_tx_init(&inv, &inv_fn, AV_TX_FLOAT_RDFT, 1, 256, &one, 0);
  float* time = static_cast<float*>(av_malloc(sizeof(float) * 258));
  AVComplexFloat* spectrum = static_cast<AVComplexFloat*>(av_malloc(sizeof(AVComplexFloat) * 129));
  int frame = 0;
  auto ours = [&] {
    TavroRtcBss_Process(bss, &m0[160 * frame], nullptr, &m1[160 * frame], nullptr, out.data(),
                        nullptr);
  };
  auto reference = [&] {
    for (int mic = 0; mic < 2; ++mic) {
      const std::vector<int16_t>& m = mic == 0 ? m0 : m1;
      for (int i = 0; i < 160; ++i) time[i] = m[160 * frame + i];
      std::memset(time + 160, 0, sizeof(float) * 96);
      fwd_fn(fwd, spectrum, time, sizeof(AVComplexFloat));
    }
    for (int t = 0; t < 2; ++t) inv_fn(inv, time, spectrum, sizeof(AVComplexFloat));
    frame = (frame + 1) % frames;
  };
  tavro_bench::RunAgainstReference(state, "av_tx", ours, reference);
  benchmark::DoNotOptimize(out.data());
  av_free(spectrum);
  av_free(time);
  av_tx_uninit(&inv);
  av_tx_uninit(&fwd);
  TavroRtcBss_Free(bss);
}
BENCHMARK(BM_SeparatorPerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
