// Times a piece of our code against a reference doing the same work, alternately in each
// iteration so that load on the machine falls on both alike; the figure is the ratio.
#ifndef BENCH_RATIO_TO_REFERENCE_H_
#define BENCH_RATIO_TO_REFERENCE_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// The median of a few runs' figures (the mean of the middle two for an even count; 0 for none):
// a single run, or the smallest of several, says little on a shared machine.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One run of a side of RunAlternately: its seconds, or the text of its failure.
struct TimedRun {
  double seconds;
  const char* error;
};

// Runs ours and the reference once each per iteration, alternating which goes first so that a
// warm cache or load on the machine falls on both alike; the benchmark's time is ours (register
// it with UseManualTime()). Reports "ours_ms_per_frame", "bare_ms_per_frame" and "ratio", frames
// being the frames one run handles. False, with the benchmark skipped, when a run failed.
inline bool RunAlternately(benchmark::State& state, size_t frames, const std::function<TimedRun()>& ours,
                           const std::function<TimedRun()>& reference) {
  double ours_s = 0;
  double reference_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_t = 0;
    double reference_t = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_ours = (turn == 0) == ours_first;
      const TimedRun run = run_ours ? ours() : reference();
      if (run.error) {
        state.SkipWithError(run.error);
        return false;
      }
      (run_ours ? ours_t : reference_t) = run.seconds;
    }
    ours_first = !ours_first;
    ours_s += ours_t;
    reference_s += reference_t;
    state.SetIterationTime(ours_t);
  }
  const double total = static_cast<double>(state.iterations()) * frames;
  state.counters["ours_ms_per_frame"] = ours_s * 1e3 / total;
  state.counters["bare_ms_per_frame"] = reference_s * 1e3 / total;
  state.counters["ratio"] = ours_s / reference_s;
  return true;
}

}  // namespace tavro_bench

#endif  // BENCH_RATIO_TO_REFERENCE_H_
