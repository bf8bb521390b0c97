// Cost of one 10 ms mixing tick of the conference mixer for N users at 48 kHz mono (each user's
// frame pushed, Process, GetMixedFrame), next to a plain saturating sum of the same N frames
// measured in the same run (ratio_to_reference). Ours and the reference alternate in each
// iteration, so load on the machine affects both alike. The users speak at once (voice
// active), so with N > 3 the selection by energy runs every tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kBlock = 480;
const int kTicks = 100;  // one second of audio per iteration

double Seconds(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per user, 100 ticks of a tone with a slow envelope, so that energies cross over time.
std::vector<std::vector<TavroRTC::AudioFrame>> MakeFrames(int users) {
  std::vector<std::vector<TavroRTC::AudioFrame>> frames(users,
                                                        std::vector<TavroRTC::AudioFrame>(kTicks));
  for (int u = 0; u < users; ++u) {
    for (int t = 0; t < kTicks; ++t) {
      TavroRTC::AudioFrame& f = frames[u][t];
      f.id_ = u + 1;
      f.sample_rate_hz_ = 48000;
      f.samples_per_channel_ = kBlock;
      f.num_channels_ = 1;
      f.speech_type_ = TavroRTC::AudioFrame::kNormalSpeech;
      f.vad_activity_ = TavroRTC::AudioFrame::kVadActive;
      f.mix_level_ = 1.0f;
      const double envelope = 0.5 + 0.5 * std::sin(0.1 * t + u);
      for (int i = 0; i < kBlock; ++i) {
        const double phase = 2.0 * M_PI * (200.0 + 50.0 * u) * (t * kBlock + i) / 48000.0;
        f.data_[i] = static_cast<int16_t>(12000.0 * envelope * std::sin(phase));
      }
    }
  }
  return frames;
}

void BM_MixTick(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const auto frames = MakeFrames(users);
  std::unique_ptr<TavroRTC::AudioConferenceMixer> mixer(
      TavroRTC::AudioConferenceMixer::Create(nullptr, 1));
  TavroRTC::AudioFrame out;
  std::vector<int16_t> sum(kBlock);
  std::vector<double> tick_us;
  tick_us.reserve(1 << 16);
  auto ours = [&] {
    for (int t = 0; t < kTicks; ++t) {
      const Clock::time_point start = Clock::now();
      for (int u = 0; u < users; ++u) mixer->PushParticipantFrame(u + 1, frames[u][t]);
      mixer->Process();
      mixer->GetMixedFrame(&out);
      tick_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      benchmark::DoNotOptimize(out.data_[0]);
    }
  };
  auto reference = [&] {
    for (int t = 0; t < kTicks; ++t) {
      for (int i = 0; i < kBlock; ++i) {
        int32_t s = 0;
        for (int u = 0; u < users; ++u) s += frames[u][t].data_[i];
        sum[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, s)));
      }
      benchmark::DoNotOptimize(sum.data());
    }
  };
  double ours_s = 0.0, reference_s = 0.0;
  for (auto _ : state) {
    const double t = Seconds(ours);
    ours_s += t;
    reference_s += Seconds(reference);
    state.SetIterationTime(t);
  }
  std::sort(tick_us.begin(), tick_us.end());
  state.counters["tick_us"] = ours_s / (state.iterations() * kTicks) * 1e6;
  state.counters["p99_tick_us"] = tick_us[tick_us.size() * 99 / 100];
  state.counters["reference_tick_us"] = reference_s / (state.iterations() * kTicks) * 1e6;
  state.counters["ratio_to_reference"] = ours_s / reference_s;
}
BENCHMARK(BM_MixTick)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Arg(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
