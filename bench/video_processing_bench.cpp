// Cost of preparing local pictures for the encoder, next to libswscale doing
// the same conversion in the same run (ratio_to_swscale: below 1 is faster):
//  - PreprocessFrame from 1280x720 to the encoder's 640x360, against
//    sws_scale's bilinear 1280x720 -> 640x360;
//  - PreprocessFrame of a 640x360 picture turned by 90 degrees for a 640x360
//    encoder (turn and crop of the centre band to 360x202, then rescale to
//    640x360), against sws_scale's bilinear rescale of an already turned
//    360x202 band to 640x360 (swscale cannot turn: the reference leaves the
//    turn out and so does less work);
//  - ConvertToI420 from 1280x720 ARGB, against sws_scale BGRA -> YUV420P.
// And the content analysis of the SSE2 sums against the plain ones in the same
// run (ratio_to_plain, target 0.5 or less), at the encoder's 640x360 and at
// 1280x720: two moving pictures taken in turn, so both measures are computed.
// Ours and the reference run alternately in each iteration, so load on the
// machine affects both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "modules/video_processing/main/source/content_analysis.h"
#include "ratio_to_reference.h"

namespace {

using namespace TavroRTC;

void Scene(int width, int height, I420VideoFrame* frame) {
  frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    const int w = t == kYPlane ? width : (width + 1) / 2;
    const int h = t == kYPlane ? height : (height + 1) / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        frame->buffer(t)[y * frame->stride(t) + x] =
            static_cast<uint8_t>(t == kYPlane ? (x ^ y) + x / 3 : 96 + ((x + 2 * y) & 63));
      }
    }
  }
}

void Run(benchmark::State& state, const std::function<void()>& ours,
         const std::function<void()>& reference) {
  tavro_bench::RunAgainstReference(state, "swscale", ours, reference);
}

SwsContext* Sws(int sw, int sh, AVPixelFormat src, int dw, int dh) {
  return sws_getContext(sw, sh, src, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                        nullptr);
}

void SwsI420(SwsContext* sws, const I420VideoFrame& in, int x0, int rows, I420VideoFrame* out) {
  const uint8_t* src[4] = {in.buffer(kYPlane) + x0, in.buffer(kUPlane) + x0 / 2,
                           in.buffer(kVPlane) + x0 / 2, nullptr};
  const int src_stride[4] = {in.stride(kYPlane), in.stride(kUPlane), in.stride(kVPlane), 0};
  uint8_t* dst[4] = {out->buffer(kYPlane), out->buffer(kUPlane), out->buffer(kVPlane), nullptr};
  const int dst_stride[4] = {out->stride(kYPlane), out->stride(kUPlane), out->stride(kVPlane), 0};
  sws_scale(sws, src, src_stride, 0, rows, dst, dst_stride);
}

struct ModuleDeleter {
  void operator()(VideoProcessingModule* m) const { VideoProcessingModule::Destroy(m); }
};

void BM_PreprocessDownscale720pTo360p(benchmark::State& state) {
  I420VideoFrame frame, reference_out;
  Scene(1280, 720, &frame);
  reference_out.CreateEmptyFrame(640, 360, 640, 320, 320);
  std::unique_ptr<VideoProcessingModule, ModuleDeleter> module(VideoProcessingModule::Create(0));
  module->EnableTemporalDecimation(false);
  module->SetTargetResolution(640, 360, 30);
  SwsContext* sws = Sws(1280, 720, AV_PIX_FMT_YUV420P, 640, 360);
  Run(
      state,
      [&] {
        I420VideoFrame* out = nullptr;
        module->PreprocessFrame(frame, &out, 0, 640, 360);
        benchmark::DoNotOptimize(out);
      },
      [&] { SwsI420(sws, frame, 0, 720, &reference_out); });
  sws_freeContext(sws);
}
BENCHMARK(BM_PreprocessDownscale720pTo360p)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PreprocessTurn90At360p(benchmark::State& state) {
  I420VideoFrame frame, reference_out;
  Scene(640, 360, &frame);
  reference_out.CreateEmptyFrame(640, 360, 640, 320, 320);
  std::unique_ptr<VideoProcessingModule, ModuleDeleter> module(VideoProcessingModule::Create(0));
  module->EnableTemporalDecimation(false);
  module->SetTargetResolution(640, 360, 30);
  // The turned centre band, as the turn leaves it.
  I420VideoFrame band;
  Scene(360, 202, &band);
  SwsContext* sws = Sws(360, 202, AV_PIX_FMT_YUV420P, 640, 360);
  Run(
      state,
      [&] {
        I420VideoFrame* out = nullptr;
        module->PreprocessFrame(frame, &out, 90, 640, 360);
        benchmark::DoNotOptimize(out);
      },
      [&] { SwsI420(sws, band, 0, 202, &reference_out); });
  sws_freeContext(sws);
}
BENCHMARK(BM_PreprocessTurn90At360p)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ConvertToI420FromArgb720p(benchmark::State& state) {
  const int w = 1280, h = 720;
  std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  I420VideoFrame ours, reference_out;
  ours.CreateEmptyFrame(w, h, w, w / 2, w / 2);
  reference_out.CreateEmptyFrame(w, h, w, w / 2, w / 2);
  SwsContext* sws = Sws(w, h, AV_PIX_FMT_BGRA, w, h);
  const uint8_t* src[4] = {argb.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {w * 4, 0, 0, 0};
  Run(
      state,
      [&] { ConvertToI420(kARGB, argb.data(), 0, 0, w, h, argb.size(), kRotateNone, &ours); },
      [&] {
        uint8_t* dst[4] = {reference_out.buffer(kYPlane), reference_out.buffer(kUPlane),
                           reference_out.buffer(kVPlane), nullptr};
        const int dst_stride[4] = {w, w / 2, w / 2, 0};
        sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
      });
  sws_freeContext(sws);
}
BENCHMARK(BM_ConvertToI420FromArgb720p)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ContentAnalysisSse2(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  I420VideoFrame pictures[2];
  Scene(w, h, &pictures[0]);
  Scene(w, h, &pictures[1]);
  // The second picture moves two pixels to the right.
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pictures[1].buffer(kYPlane) + y * pictures[1].stride(kYPlane);
    memmove(row + 2, row, w - 2);
  }
  VPMContentAnalysis sse2(true), plain(false);
  int ours_turn = 0, plain_turn = 0;
  tavro_bench::RunAgainstReference(
      state, "plain",
      [&] { benchmark::DoNotOptimize(sse2.ComputeContentMetrics(pictures[ours_turn++ & 1])); },
      [&] { benchmark::DoNotOptimize(plain.ComputeContentMetrics(pictures[plain_turn++ & 1])); });
  if (kContentSpatialSumsSse2 == nullptr) state.SkipWithError("built without SSE2");
}
BENCHMARK(BM_ContentAnalysisSse2)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
