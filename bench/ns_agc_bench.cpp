// Cost per 10 ms block of the noise suppressor (16 kHz, policy 2) and of the digital gain stage
// on the speech fixture, next to libspeexdsp's preprocessor doing the comparable work on the
// same blocks in the same run (ratio_to_speexdsp: below 1 is cheaper):
//  - TavroRtcNsx_Process against speex_preprocess_run with denoise on (aim: ratio <= 1.0);
//  - TavroRtcAgc_ProcessDigital (compression 9 dB, target 3 dBFS, limiter on) against
//    speex_preprocess_run with AGC on and denoise off (aim: ratio <= 1.0).
// One iteration is the first 10 s of the fixture (1000 blocks); ours and the reference alternate
// in each iteration, so load on the machine affects both alike.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common_audio/tests/speech_fixture.h"
#include "modules/audio_processing/agc/legacy/digital_agc.h"
#include "modules/audio_processing/ns/noise_suppression_x.h"
#include "ratio_to_reference.h"

namespace {

constexpr int kNsAgcBenchRate = 16000;
constexpr int kNsAgcBenchBlock = 160;
constexpr int kNsAgcBenchBlocks = 1000;

const std::vector<int16_t>& BenchSpeech() {
  static const std::vector<int16_t> speech = [] {
    std::vector<int16_t> s = tavro_test::LoadSpeech(kNsAgcBenchRate);
    if (s.size() < static_cast<size_t>(kNsAgcBenchBlock) * kNsAgcBenchBlocks) abort();
    s.resize(static_cast<size_t>(kNsAgcBenchBlock) * kNsAgcBenchBlocks);
    return s;
  }();
  return speech;
}

SpeexPreprocessState* Speex(bool denoise, bool agc) {
  SpeexPreprocessState* st = speex_preprocess_state_init(kNsAgcBenchBlock, kNsAgcBenchRate);
  int on = denoise ? 1 : 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  on = agc ? 1 : 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  int off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return st;
}

// The reference side of both rows: speexdsp's preprocessor over the same blocks.
void RunSpeex(SpeexPreprocessState* speex, const std::vector<int16_t>& speech,
              std::vector<int16_t>* work) {
  memcpy(work->data(), speech.data(), speech.size() * sizeof(int16_t));
  for (int b = 0; b < kNsAgcBenchBlocks; ++b) {
    speex_preprocess_run(speex, &(*work)[static_cast<size_t>(b) * kNsAgcBenchBlock]);
  }
  benchmark::DoNotOptimize(work->data());
}

void BM_NoiseSuppression(benchmark::State& state) {
  const std::vector<int16_t>& speech = BenchSpeech();
  NsxHandle* ns = nullptr;
  if (TavroRtcNsx_Create(&ns) != 0 || TavroRtcNsx_Init(ns, kNsAgcBenchRate) != 0 ||
      TavroRtcNsx_SetPolicy(ns, 2) != 0) {
    abort();
  }
  SpeexPreprocessState* speex = Speex(true, false);
  std::vector<int16_t> work(speech.size());
  tavro_bench::RunAgainstReference(
      state, "speexdsp",
      [&] {
        memcpy(work.data(), speech.data(), speech.size() * sizeof(int16_t));
        for (int b = 0; b < kNsAgcBenchBlocks; ++b) {
          int16_t* block = &work[static_cast<size_t>(b) * kNsAgcBenchBlock];
          TavroRtcNsx_Process(ns, block, nullptr, block, nullptr, 0, 0, 1);
        }
        benchmark::DoNotOptimize(work.data());
      },
      [&] { RunSpeex(speex, speech, &work); });
  speex_preprocess_state_destroy(speex);
  TavroRtcNsx_Free(ns);
}

void BM_DigitalGain(benchmark::State& state) {
  const std::vector<int16_t>& speech = BenchSpeech();
  DigitalAgc agc;
  memset(&agc, 0, sizeof(agc));
  if (TavroRtcAgc_CalculateGainTable(agc.gainTable, 9, 3, 1, 0) != 0) abort();
  TavroRtcAgc_InitDigital(&agc, 2);
  SpeexPreprocessState* speex = Speex(false, true);
  std::vector<int16_t> work(speech.size());
  tavro_bench::RunAgainstReference(
      state, "speexdsp",
      [&] {
        memcpy(work.data(), speech.data(), speech.size() * sizeof(int16_t));
        for (int b = 0; b < kNsAgcBenchBlocks; ++b) {
          int16_t* block = &work[static_cast<size_t>(b) * kNsAgcBenchBlock];
          TavroRtcAgc_ProcessDigital(&agc, block, nullptr, block, nullptr, kNsAgcBenchRate, 0);
        }
        benchmark::DoNotOptimize(work.data());
      },
      [&] { RunSpeex(speex, speech, &work); });
  speex_preprocess_state_destroy(speex);
}

BENCHMARK(BM_NoiseSuppression)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigitalGain)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
