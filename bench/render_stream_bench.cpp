// Cost of a render stream per frame: the queue copy a decode thread makes (AddFrame), the render
// turn's release of the due frame (FrameToRender), its delivery to a channel that does nothing
// and the frame's return to the spare list, next to a memcpy of the same I420 planes in the same
// run (ratio_to_memcpy: the figure, target 1.3 or less). allocations_per_frame counts heap
// allocations once the queue is warm (target 0). The render turn is driven directly on the
// benchmark's thread with a clock that advances one frame interval per frame, so the figure is
// the work of the road, not the render thread's wake-up.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_render/include/video_render_defines.h"
#include "modules/video_render/include/video_render_frames.h"
#include "ratio_to_reference.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

class NullChannel : public VideoRenderCallback {
 public:
  int32_t RenderFrame(uint32_t, I420VideoFrame& frame) override {
    sink_ += frame.buffer(kYPlane)[0];
    return 0;
  }
  bool ViewSizeChanged(int*, int*) override { return false; }
  uint64_t sink_ = 0;
};

void Picture(int width, int height, I420VideoFrame* frame) {
  frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    uint8_t* p = frame->buffer(t);
    for (int i = 0; i < frame->allocated_size(t); ++i) p[i] = static_cast<uint8_t>(i * 7 + t);
  }
}

void BM_RenderStreamPerFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  ManualClock clock(1000000);
  VideoRenderFrames queue(42, &clock);
  NullChannel channel;
  I420VideoFrame frame;
  Picture(width, height, &frame);
  const size_t ySize = static_cast<size_t>(frame.allocated_size(kYPlane));
  const size_t cSize = static_cast<size_t>(frame.allocated_size(kUPlane));
  std::vector<uint8_t> y(ySize), u(cSize), v(cSize);
  uint32_t ts = 90000;
  auto turn = [&] {
    clock.AdvanceMs(34);
    ts += 3000;
    frame.set_timestamp(ts);
    frame.set_render_time_ms(clock.NowMs());
    queue.AddFrame(frame);
    if (I420VideoFrame* due = queue.FrameToRender()) {
      channel.RenderFrame(42, *due);
      queue.ReturnFrame(due);
    }
  };
  // Warm the queue: its spare frames are allocated once.
  for (int i = 0; i < 4; ++i) turn();
  tavro_bench::RunAgainstReference(
      state, "memcpy", turn,
      [&] {
        memcpy(y.data(), frame.buffer(kYPlane), ySize);
        memcpy(u.data(), frame.buffer(kUPlane), cSize);
        memcpy(v.data(), frame.buffer(kVPlane), cSize);
        benchmark::DoNotOptimize(y.data());
      });
  // Allocations of a warm queue, counted over turns of their own (the timing helpers' counters
  // allocate).
  const int kCountedTurns = 100;
  const uint64_t allocationsBefore = tavro_bench::g_allocations.load();
  for (int i = 0; i < kCountedTurns; ++i) turn();
  state.counters["allocations_per_frame"] =
      static_cast<double>(tavro_bench::g_allocations.load() - allocationsBefore) / kCountedTurns;
  benchmark::DoNotOptimize(channel.sink_);
}
BENCHMARK(BM_RenderStreamPerFrame)->Args({1280, 720})->Args({1920, 1080})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
