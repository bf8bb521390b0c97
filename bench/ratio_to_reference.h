// Times a piece of our code against a reference doing the same work, alternately in each
// iteration so that load on the machine falls on both alike; the figure is the ratio.
#ifndef BENCH_RATIO_TO_REFERENCE_H_
#define BENCH_RATIO_TO_REFERENCE_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavro_bench {

inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports "<name>_us" (the reference's time per iteration) and "ratio_to_<name>"; the
// benchmark's own time is ours (register it with UseManualTime()).
inline void RunAgainstReference(benchmark::State& state, const std::string& name,
                                const std::function<void()>& ours,
                                const std::function<void()>& reference) {
  double ours_s = 0.0, reference_s = 0.0;
  int iterations = 0;
  for (auto _ : state) {
    const double t = Seconds(ours);
    ours_s += t;
    reference_s += Seconds(reference);
    state.SetIterationTime(t);
    ++iterations;
  }
  if (iterations == 0 || reference_s <= 0.0) return;
  state.counters[name + "_us"] = reference_s / iterations * 1e6;
  state.counters["ratio_to_" + name] = ours_s / reference_s;
}

}  // namespace tavro_bench

#endif  // BENCH_RATIO_TO_REFERENCE_H_
