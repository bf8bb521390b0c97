// Cost of the media platform layer's hot calls, each next to a reference measured in the
// same run: Trace::Add against formatting the same line with snprintf alone (what the
// caller's thread cannot avoid), a filtered-out Trace::Add against an empty call, and
// Sort against std::sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "system_wrappers/interface/sort.h"
#include "system_wrappers/interface/trace.h"

namespace {

using TavroRTC::Trace;

// Consumes lines on the writer thread without doing anything with them.
class NullCallback : public TavroRTC::TraceCallback {
 public:
  void Print(TavroRTC::TraceLevel, const char*, int) override {}
};

void BM_TraceAdd_WriterRunning(benchmark::State& state) {
  NullCallback callback;
  Trace::Acquire();
  Trace::SetTraceCallback(&callback);
  const uint32_t saved = Trace::level_filter;
  Trace::level_filter = TavroRTC::kTraceDefault;
  int i = 0;
  for (auto _ : state) {
    Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVoice, 1, "frame %d size %d ssrc %u", i,
               i * 3, 0x12345678u);
    ++i;
  }
  Trace::level_filter = saved;
  Trace::SetTraceCallback(nullptr);
  Trace::Release();
}
BENCHMARK(BM_TraceAdd_WriterRunning);

void BM_Reference_SnprintfLine(benchmark::State& state) {
  char line[256];
  int i = 0;
  for (auto _ : state) {
    int n = snprintf(line, sizeof(line), "WARN    (%2u:%2u:%2u:%3u |%5lu) %6u; ", 12u, 34u, 56u,
                     789u, 0ul, 4711u);
    n += snprintf(line + n, sizeof(line) - n, "frame %d size %d ssrc %u", i, i * 3, 0x12345678u);
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(n);
    ++i;
  }
}
BENCHMARK(BM_Reference_SnprintfLine);

void BM_TraceAdd_LevelFilteredOut(benchmark::State& state) {
  Trace::Acquire();
  int i = 0;
  for (auto _ : state) {
    Trace::Add(TavroRTC::kTraceDebug, TavroRTC::kTraceVoice, 1, "frame %d", i);
    ++i;
  }
  Trace::Release();
}
BENCHMARK(BM_TraceAdd_LevelFilteredOut);

__attribute__((noinline)) void EmptyCall(int value) { benchmark::DoNotOptimize(value); }

void BM_Reference_EmptyCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) EmptyCall(i++);
}
BENCHMARK(BM_Reference_EmptyCall);

std::vector<uint8_t> Luma(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> values(n);
  for (uint8_t& v : values) v = static_cast<uint8_t>(rng());
  return values;
}

// The deflickering filter sorts a frame's sampled luminance bytes.
void BM_Sort_UWord8(benchmark::State& state) {
  const std::vector<uint8_t> source = Luma(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> values;
  for (auto _ : state) {
    values = source;
    TavroRTC::Sort(values.data(), static_cast<uint32_t>(values.size()), TavroRTC::TYPE_UWord8);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_Sort_UWord8)->Arg(999)->Arg(30000);

void BM_Reference_StdSortUWord8(benchmark::State& state) {
  const std::vector<uint8_t> source = Luma(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> values;
  for (auto _ : state) {
    values = source;
    std::sort(values.begin(), values.end());
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_Reference_StdSortUWord8)->Arg(999)->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
