// The media-engine bridge's receive paths inside a running engine with the recording media
// engine (call_engine/tests/fake_media_engine.h).
//
// Filtering on (a host packet observer is registered): the latency from the bridge's
// onFilterAudioPacket to the audio engine's entry on "RtcAudioThread", p50 and p99, at 50 and
// 500 packets/s. The reference, interleaved in the same run, is a bare commons async_task post of
// a same-size copy, measured from the post to the task's start. The figure is ratio_p50 (target
// <= 1.2); ratio_p99 is shown beside it.
//
// Filtering off: the in-place path (onFilterAudioPacket handing the packet to the audio engine
// on "RtcEngineThread") against a direct call of the same receive function of the fake engine,
// alternately in the same run. The figure is ratio_to_direct (target <= 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPacketObserver.h"
#include "call_engine/chat_engine_binding.h"
#include "che_test_engine.h"
#include "common/async_task.h"
#include "fake_media_engine.h"
#include "ratio_to_reference.h"

namespace {

using namespace tavro::rtc;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 120;  // a 20 ms Opus frame behind its header

class PassObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet&) override { return true; }
  bool onSendVideoPacket(Packet&) override { return true; }
  bool onReceiveAudioPacket(Packet&) override { return true; }
  bool onReceiveVideoPacket(Packet&) override { return true; }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

audio_packet_t packet(uint32_t seq) {
  audio_packet_t p;
  p.uid = 42;
  p.seq = seq;
  p.codec = 122;
  p.timestamp = 960 * seq;
  p.media = 1;
  p.payload.assign(kPayload, 'a');
  p.payloadLength = kPayload;
  return p;
}

void BM_FilteredLatency(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int count = rate == 50 ? 200 : 1000;
  const auto interval = std::chrono::microseconds(1000000 / rate);
  testing::FakeMediaEngine& fake = testing::FakeMediaEngine::instance();
  fake.reset();
  che::setChatEngineBinding(&fake);
  fake.lightAudio = true;
  std::atomic<int64_t> entered{0};
  fake.audioEntryHook = [&entered] { entered.store(Clock::now().time_since_epoch().count()); };

  PassObserver observer;
  std::vector<double> ours, reference;
  {
    testing::CheEngine e(&observer);
    if (!e.started || e.join() != 0) {
      state.SkipWithError("engine did not start");
      return;
    }
    std::unique_ptr<tavro::commons::async_task> ref = tavro::commons::make_unique<tavro::commons::async_task>("RefWorker");
    for (auto _ : state) {
      ours.clear();
      reference.clear();
      auto next = Clock::now();
      for (int i = 0; i < count; ++i) {
        next += interval;
        std::this_thread::sleep_until(next);
        // Ours: on "RtcEngineThread", from the filter call to the engine's entry on the worker.
        auto runOurs = [&] {
          uint64_t before = fake.audioCount.load();
          int64_t start = 0;
          e.withBridge([&](che::ChatEngine& b, CallContext&) {
            audio_packet_t p = packet(static_cast<uint32_t>(i));
            start = Clock::now().time_since_epoch().count();
            b.onFilterAudioPacket(p);
          });
          while (fake.audioCount.load() == before) std::this_thread::yield();
          ours.push_back(static_cast<double>(entered.load() - start) / 1000.0);
        };
        // Reference: a same-size copy posted to a bare worker.
        auto runReference = [&] {
          std::atomic<int64_t> began{0};
          std::string copy(kPayload, 'a');
          int64_t posted = Clock::now().time_since_epoch().count();
          ref->post([&began, bytes = std::string(copy)] {
            benchmark::DoNotOptimize(bytes.data());
            began.store(Clock::now().time_since_epoch().count());
          });
          while (began.load() == 0) std::this_thread::yield();
          reference.push_back(static_cast<double>(began.load() - posted) / 1000.0);
        };
        // Alternate which goes first so that the machine's load falls on both alike.
        if (i % 2 == 0) {
          runOurs();
          runReference();
        } else {
          runReference();
          runOurs();
        }
      }
    }
    e.leave();
    ref->stop(true);
  }
  fake.audioEntryHook = nullptr;
  che::setChatEngineBinding(nullptr);
  double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  double r50 = percentile(reference, 0.5), r99 = percentile(reference, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["ref_p50_us"] = r50;
  state.counters["ref_p99_us"] = r99;
  state.counters["ratio_p50"] = r50 > 0 ? p50 / r50 : 0;
  state.counters["ratio_p99"] = r99 > 0 ? p99 / r99 : 0;
}
BENCHMARK(BM_FilteredLatency)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InPlace(benchmark::State& state) {
  constexpr int kBatch = 2000;
  testing::FakeMediaEngine& fake = testing::FakeMediaEngine::instance();
  fake.reset();
  che::setChatEngineBinding(&fake);
  fake.lightAudio = true;
  {
    testing::CheEngine e;
    if (!e.started || e.join() != 0) {
      state.SkipWithError("engine did not start");
      return;
    }
    audio_packet_t p = packet(1);
    e.withBridge([&](che::ChatEngine& b, CallContext&) {
      che::ChatEngineBinding& binding = che::chatEngineBinding();
      // The engine object the bridge holds is opaque to it; the fake ignores it.
      auto ours = [&] {
        for (int i = 0; i < kBatch; ++i) {
          b.onFilterAudioPacket(p);
          benchmark::DoNotOptimize(p.engineResult);
        }
      };
      auto direct = [&] {
        for (int i = 0; i < kBatch; ++i) {
          p.engineResult = binding.receiveAudioPacket(nullptr, p.uid, reinterpret_cast<const uint8_t*>(p.payload.data()),
                                                      p.payloadLength, p.codec, p.timestamp,
                                                      static_cast<uint16_t>(p.seq));
          benchmark::DoNotOptimize(p.engineResult);
        }
      };
      // Medians of alternate batches: a loaded machine preempts single batches of either side.
      std::vector<double> oursS, directS;
      for (auto _ : state) {
        double t = tavro_bench::Seconds(ours);
        oursS.push_back(t);
        directS.push_back(tavro_bench::Seconds(direct));
        state.SetIterationTime(t);
      }
      double o = percentile(oursS, 0.5), d = percentile(directS, 0.5);
      state.counters["direct_us"] = d * 1e6;
      state.counters["ratio_to_direct"] = d > 0 ? o / d : 0;
    });
    e.leave();
  }
  che::setChatEngineBinding(nullptr);
}
BENCHMARK(BM_InPlace)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
