// Cost per 10 ms of the mobile echo controller core on its echo scene (the speech fixture heard
// back through a 200-tap decaying room response 32 ms late), at 8 and 16 kHz, next to
// libspeexdsp's echo canceller on the same frames with a 64 ms tail (ratio_to_speexdsp: below 1
// is cheaper; aim: ratio <= 1.0); and of the echo exception detection core with howling
// detection on (16 kHz, far partitions buffered as its component does) next to libspeexdsp's
// preprocessor on the same near frames (aim: ratio <= 1.0). One iteration is the whole scene;
// ours and the reference alternate in each iteration, so load on the machine affects both alike.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstdlib>
#include <vector>

#include "modules/audio_processing/aecm/aecm_core.h"
#include "modules/audio_processing/aecm/tests/aecm_test_scene.h"
#include "modules/audio_processing/ed/ed_core.h"
#include "ratio_to_reference.h"

namespace {

const double kMobileEchoSeconds = 6.0;
const int kMobileEchoTailMs = 64;

const aecm_test::AecmScene& MobileEchoScene(int rate) {
  static const aecm_test::AecmScene scenes[2] = {
      aecm_test::MakeAecmScene(8000, kMobileEchoSeconds),
      aecm_test::MakeAecmScene(16000, kMobileEchoSeconds)};
  return scenes[rate == 8000 ? 0 : 1];
}

void BM_MobileEchoController(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const aecm_test::AecmScene& s = MobileEchoScene(rate);
  AecmCore* aecm = nullptr;
  if (TavroRtcAecm_CreateCore(&aecm) != 0) abort();
  std::vector<int16_t> out(s.near.size());
  const int frame = rate / 100;
  tavro_bench::RunAgainstReference(
      state, "speexdsp",
      [&] {
        TavroRtcAecm_InitCore(aecm, rate);
        for (size_t f = 0; f + AECM_FRAME_LEN <= s.near.size(); f += AECM_FRAME_LEN) {
          TavroRtcAecm_ProcessFrame(aecm, &s.far[f], nullptr, &s.near[f], nullptr, &out[f], nullptr,
                                    nullptr);
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        SpeexEchoState* st = speex_echo_state_init(frame, rate * kMobileEchoTailMs / 1000);
        int r = rate;
        speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        for (size_t f = 0; f + frame <= s.near.size(); f += frame) {
          speex_echo_cancellation(st, &s.near[f], &s.far[f], &out[f]);
        }
        benchmark::DoNotOptimize(out.data());
        speex_echo_state_destroy(st);
      });
  const double blocks = kMobileEchoSeconds * 100;
  if (state.iterations() > 0) {
    state.counters["blocks_per_run"] = blocks;
    state.counters["speexdsp_us_per_10ms"] = state.counters["speexdsp_us"] / blocks;
  }
  TavroRtcAecm_FreeCore(aecm);
}
BENCHMARK(BM_MobileEchoController)
    ->Arg(8000)
    ->Arg(16000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ExceptionDetector(benchmark::State& state) {
  const int rate = 16000;
  const aecm_test::AecmScene& s = MobileEchoScene(rate);
  EdCore* ed = nullptr;
  if (TavroRtcEd_CreateCore(&ed) != 0) abort();
  std::vector<int16_t> near(s.near.size());
  std::vector<float> fifo;
  const int frame = rate / 100;
  tavro_bench::RunAgainstReference(
      state, "speexdsp",
      [&] {
        TavroRtcEd_InitCore(ed, rate);
        TavroRtcEd_SetModeCore(ed, 0, 3);
        TavroRtcEd_EnableHowlingDetection(ed, 1);
        near = s.near;
        fifo.clear();
        for (size_t f = 0; f + ED_FRAME_LEN <= s.near.size(); f += ED_FRAME_LEN) {
          fifo.insert(fifo.end(), s.far.begin() + f, s.far.begin() + f + ED_FRAME_LEN);
          TavroRtcEd_SetSystemDelay(ed, TavroRtcEd_system_delay(ed) + ED_FRAME_LEN);
          size_t used = 0;
          while (fifo.size() - used >= ED_PART_LEN2) {
            TavroRtcEd_BufferFarendPartition(ed, fifo.data() + used);
            used += ED_PART_LEN;
          }
          fifo.erase(fifo.begin(), fifo.begin() + used);
          TavroRtcEd_ProcessFrame(ed, &near[f], nullptr, 0, 0.5f);
        }
        benchmark::DoNotOptimize(near.data());
      },
      [&] {
        SpeexPreprocessState* st = speex_preprocess_state_init(frame, rate);
        near = s.near;
        for (size_t f = 0; f + frame <= s.near.size(); f += frame) {
          speex_preprocess_run(st, &near[f]);
        }
        benchmark::DoNotOptimize(near.data());
        speex_preprocess_state_destroy(st);
      });
  const double blocks = kMobileEchoSeconds * 100;
  if (state.iterations() > 0) {
    state.counters["blocks_per_run"] = blocks;
    state.counters["speexdsp_us_per_10ms"] = state.counters["speexdsp_us"] / blocks;
  }
  TavroRtcEd_FreeCore(ed);
}
BENCHMARK(BM_ExceptionDetector)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
