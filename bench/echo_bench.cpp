// Cost of the echo canceller core per 10 ms on the echo scene of its tests (the speech fixture
// heard back through a decaying room response 40 ms late), at 16 and 32 kHz, against
// libspeexdsp's echo canceller on the same frames with the same 48 ms tail, in the same run
// (ratio_to_speexdsp: below 1 is faster; aim: ratio <= 2.0). Time is per run of 400 frames.
// At 32 kHz the core filters the 16 kHz low band and carries the high band (the split is the
// caller's and is done beforehand); libspeexdsp filters the full band.
#include <speex/speex_echo.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aec/aec_core.h"
#include "modules/audio_processing/aec/tests/aec_test_scene.h"
#include "ratio_to_reference.h"

namespace {

const double kSceneSeconds = 4.0;
const int kTailMs = 48;

struct SplitScene {
  int rate;
  aec_test::EchoScene scene;
  std::vector<int16_t> far_low, near_low, near_high;  // band signals at 32 kHz, else full rate
};

SplitScene MakeSplitScene(int rate) {
  SplitScene s{rate, aec_test::MakeScene(rate, kSceneSeconds, 40), {}, {}, {}};
  if (rate != 32000) {
    s.far_low = s.scene.far;
    s.near_low = s.scene.near;
    return s;
  }
  int32_t far_state[2][6] = {}, near_state[2][6] = {};
  std::vector<int16_t> far_high(160), low(160), high(160);
  for (size_t start = 0; start + 320 <= s.scene.far.size(); start += 320) {
    TavroRtcSpl_AnalysisQMF(&s.scene.far[start], low.data(), far_high.data(), far_state[0],
                            far_state[1]);
    s.far_low.insert(s.far_low.end(), low.begin(), low.end());
    TavroRtcSpl_AnalysisQMF(&s.scene.near[start], low.data(), high.data(), near_state[0],
                            near_state[1]);
    s.near_low.insert(s.near_low.end(), low.begin(), low.end());
    s.near_high.insert(s.near_high.end(), high.begin(), high.end());
  }
  return s;
}

void RunCore(AecCore* aec, const SplitScene& s) {
  const int band_rate = s.rate == 32000 ? 16000 : s.rate;
  TavroRtcAec_InitCore(aec, s.rate);
  std::vector<float> fifo;
  std::vector<int16_t> out(AEC_FRAME_LEN), out_h(AEC_FRAME_LEN);
  const int band_frame = band_rate / 100;
  for (size_t start = 0; start + band_frame <= s.far_low.size(); start += band_frame) {
    fifo.insert(fifo.end(), s.far_low.begin() + start, s.far_low.begin() + start + band_frame);
    TavroRtcAec_SetSystemDelay(aec, TavroRtcAec_system_delay(aec) + band_frame);
    size_t used = 0;
    while (fifo.size() - used >= AEC_PART_LEN2) {
      TavroRtcAec_BufferFarendBlockCore(aec, fifo.data() + used);
      used += AEC_PART_LEN;
    }
    fifo.erase(fifo.begin(), fifo.begin() + used);
    for (int i = 0; i < band_frame; i += AEC_FRAME_LEN) {
      const int16_t* high = s.near_high.empty() ? &s.near_low[start + i] : &s.near_high[start + i];
      TavroRtcAec_ProcessFrameCore(aec, &s.near_low[start + i], high, 0, out.data(), out_h.data(),
                                   0.f, 0);
    }
  }
  benchmark::DoNotOptimize(out.data());
}

void RunSpeex(const SplitScene& s) {
  const int frame = s.rate / 100;
  SpeexEchoState* st = speex_echo_state_init(frame, s.rate * kTailMs / 1000);
  int rate = s.rate;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<spx_int16_t> out(frame);
  for (size_t start = 0; start + frame <= s.scene.far.size(); start += frame) {
    speex_echo_cancellation(st, &s.scene.near[start], &s.scene.far[start], out.data());
  }
  benchmark::DoNotOptimize(out.data());
  speex_echo_state_destroy(st);
}

void BM_EchoCanceller(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  static SplitScene scenes[2] = {MakeSplitScene(16000), MakeSplitScene(32000)};
  const SplitScene& s = scenes[rate == 32000 ? 1 : 0];
  AecCore* aec = nullptr;
  if (TavroRtcAec_CreateCore(&aec) != 0) {
    state.SkipWithError("core creation failed");
    return;
  }
  tavro_bench::RunAgainstReference(
      state, "speexdsp", [&] { RunCore(aec, s); }, [&] { RunSpeex(s); });
  const double frames = kSceneSeconds * 100;
  if (state.iterations() > 0) {
    state.counters["frames_per_run"] = frames;
    state.counters["speexdsp_us_per_10ms"] = state.counters["speexdsp_us"] / frames;
  }
  TavroRtcAec_FreeCore(aec);
}
BENCHMARK(BM_EchoCanceller)->Arg(16000)->Arg(32000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
