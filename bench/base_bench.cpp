// Packer and unpacker throughput on the largest routine message, a 640x360
// I420 frame (345,600 bytes of planes), next to a plain memcpy of the same
// bytes measured in the same run. The figure is speed_vs_memcpy of
// BM_PackUnpackFrame (1.0 = as fast as one memcpy). Pack and unpack each copy
// the planes once, so 0.5 is its ceiling; the pack-only and unpack-only runs
// show how close each step comes to a memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/packer.h"

namespace {

using tavro::base::packer;
using tavro::base::packet;
using tavro::base::unpacker;

const size_t kFrameBytes = 640 * 360 * 3 / 2;  // 345,600
double g_memcpy_ns_per_frame = 0;

// Same fields as the pipe protocol's raw video frame.
struct frame_packet : packet {
  frame_packet() : packet(10) {}
  uint16_t rotation = 0;
  uint32_t uid = 0, frame_ms = 0;
  uint16_t width = 0, height = 0, ystride = 0, ustride = 0, vstride = 0;
  std::string data;
  void marshall(packer& p) const override {
    p << uri << rotation << uid << frame_ms << width << height << ystride << ustride << vstride
      << data;
  }
  void unmarshall(unpacker& p) override {
    p >> uri >> rotation >> uid >> frame_ms >> width >> height >> ystride >> ustride >> vstride >>
        data;
  }
};

template <typename F>
double ns_per_iteration(benchmark::State& state, F body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(took).count() /
         static_cast<double>(state.iterations());
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<char> src(kFrameBytes, 7), dst(kFrameBytes);
  g_memcpy_ns_per_frame = ns_per_iteration(state, [&] {
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_MemcpyFrame);

frame_packet sample_frame() {
  frame_packet f;
  f.uid = 1234;
  f.width = 640;
  f.height = 360;
  f.ystride = 640;
  f.ustride = f.vstride = 320;
  f.data.assign(kFrameBytes, 7);
  return f;
}

void report(benchmark::State& state, double ns) {
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
  if (g_memcpy_ns_per_frame > 0) state.counters["speed_vs_memcpy"] = g_memcpy_ns_per_frame / ns;
}

void BM_PackUnpackFrame(benchmark::State& state) {
  frame_packet out = sample_frame();
  frame_packet in;
  packer pk;  // reused, as the pipe writer does
  double ns = ns_per_iteration(state, [&] {
    pk.reset();
    out.pack(pk);
    unpacker up(pk.buffer(), pk.length(), false);
    up.rewind();
    in.unmarshall(up);
    benchmark::DoNotOptimize(in.data.data());
  });
  if (in.data != out.data) state.SkipWithError("frame did not round-trip");
  report(state, ns);
}
BENCHMARK(BM_PackUnpackFrame);

void BM_PackFrameOnly(benchmark::State& state) {
  frame_packet out = sample_frame();
  packer pk;
  double ns = ns_per_iteration(state, [&] {
    pk.reset();
    out.pack(pk);
    benchmark::DoNotOptimize(pk.buffer());
    benchmark::ClobberMemory();
  });
  report(state, ns);
}
BENCHMARK(BM_PackFrameOnly);

void BM_UnpackFrameOnly(benchmark::State& state) {
  frame_packet out = sample_frame();
  packer pk;
  out.pack(pk);
  frame_packet in;
  double ns = ns_per_iteration(state, [&] {
    unpacker up(pk.buffer(), pk.length(), false);
    up.rewind();
    in.unmarshall(up);
    benchmark::DoNotOptimize(in.data.data());
  });
  report(state, ns);
}
BENCHMARK(BM_UnpackFrameOnly);

}  // namespace

BENCHMARK_MAIN();
