// Composition time per frame of the mixing renderer, next to libyuv doing
// the same drawing alone in the same run:
//  - canvases of 360x640 and 1280x720 with 1, 4 and 9 regions in a grid,
//    each showing a 640x360 user picture, opaque and with alpha 0.5;
//  - the reference scales the same source bands into the same rectangles
//    with libyuv's I420Scale (box filter), and for the alpha runs scales into
//    a scratch picture and blends it with I420Blend.
// ratio_to_libyuv is the renderer's time over the reference's (the aim is
// at most 1.25); the renderer also paints the background first.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/event_queue.h"
#include "base/log.h"
#include "corvane/rtmp_renderer.h"
#include "rtmp_renderer_test_peer.h"

namespace {

using tavro::recording::rtmp_renderer;
using tavro::recording::sei_layout;
using Clock = std::chrono::steady_clock;
using packet_ptr = std::unique_ptr<tavro::base::packet>;

// Measures the renderer and a plain libyuv drawing of the same scene in alternation. Composition
// builds the scene once: it delivers one synthetic picture under a separate uid per region and
// installs a grid layout given in fractions of the canvas, while grid() works out the matching
// pixel rectangles for the reference. After that, compose() hands the renderer a captured frame
// and reference() draws the rectangles directly, both working with the same canvas_. BM_Compose
// runs each once untimed, then times them in turn and reports the ratio of the sums.
constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 360;

// An I420 picture without row padding, so the strides are width and cw(). Chroma sizes round up
// for odd dimensions. v takes its size from u, which therefore has to stay declared before it.
struct Plane420 {
  Plane420(int w, int h)
      : width(w),
        height(h),
        y(static_cast<size_t>(w) * h),
        u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)),
        v(u.size()) {}
  int width, height;
  std::vector<uint8_t> y, u, v;
  int cw() const { return (width + 1) / 2; }
};

// Gives the renderer's packet queue a consumer that ignores what it receives.
struct NullConsumer : tavro::base::async_event_handler<packet_ptr> {
  void on_async_event(packet_ptr&) override {}
};

struct Region {
  uint32_t x, y, w, h;
};

// The grid of n regions as the renderer places it: even pixel rectangles.
std::vector<Region> grid(int n, uint32_t width, uint32_t height) {
  // Counts other than 1 and 4 use three columns, so only 1, 4 and 9 fill a square grid.
  const int side = n == 1 ? 1 : (n == 4 ? 2 : 3);
  std::vector<Region> out;
  for (int i = 0; i < n; ++i) {
    const double fx = static_cast<double>(i % side) / side;
    const double fy = static_cast<double>(i / side) / side;
    const double f = 1.0 / side;
    Region r;
    // Clearing the lowest bit rounds down to even, so that halving gives exact chroma positions.
    // At width 1280 with 9 regions, x is 0, 426 and 852 and w is 426; the last two pixel columns
    // stay uncovered.
    r.x = static_cast<uint32_t>(width * fx) & ~1u;
    r.y = static_cast<uint32_t>(height * fy) & ~1u;
    r.w = static_cast<uint32_t>(width * f) & ~1u;
    r.h = static_cast<uint32_t>(height * f) & ~1u;
    if (r.x + r.w >= width) r.w = width - r.x;
    if (r.y + r.h >= height) r.h = height - r.y;
    out.push_back(r);
  }
  return out;
}

class Composition {
 public:
  Composition(uint32_t width, uint32_t height, int regions, bool translucent)
      : canvas_(static_cast<int>(width), static_cast<int>(height)),
        picture_(kPictureWidth, kPictureHeight),
        queue_(&loop_, &consumer_, 16),
        renderer_(&queue_, ""),
        regions_(grid(regions, width, height)),
        translucent_(translucent) {
    // Samples vary along the row and from row to row: sample 0 is 0, while sample 640, the first
    // of the next row, is 4481 mod 256 = 129.
    for (size_t i = 0; i < picture_.y.size(); ++i)
      picture_.y[i] = static_cast<uint8_t>(i * 7 + i / 640);
    for (size_t i = 0; i < picture_.u.size(); ++i) picture_.u[i] = static_cast<uint8_t>(i * 3);
    for (size_t i = 0; i < picture_.v.size(); ++i) picture_.v[i] = static_cast<uint8_t>(i * 5);
    renderer_.mixing = true;
    renderer_.set_composition_mode(3);
    sei_layout layout;
    layout.background_color = 0x203040;
    layout.region_count = regions;
    // Must follow the same rule as side in grid(), or the renderer and the reference would draw
    // different rectangles.
    const int side = regions == 1 ? 1 : (regions == 4 ? 2 : 3);
    for (int i = 0; i < regions; ++i) {
      tavro::media::IVideoFrameObserver::VideoFrame frame{0,
                                                          kPictureWidth,
                                                          kPictureHeight,
                                                          kPictureWidth,
                                                          picture_.cw(),
                                                          picture_.cw(),
                                                          picture_.y.data(),
                                                          picture_.u.data(),
                                                          picture_.v.data(),
                                                          0,
                                                          0};
      // The uid i + 1 has to match the one set in the layout region below, which ties the picture
      // to its place. The frame points into picture_, which is declared before renderer_ and so is
      // destroyed after it.
      renderer_.deliverRenderFrame(static_cast<unsigned>(i + 1), frame);
      sei_layout::region& r = layout.regions[i];
      r.uid = static_cast<uint32_t>(i + 1);
      r.x = static_cast<double>(i % side) / side;
      r.y = static_cast<double>(i / side) / side;
      r.width = r.height = 1.0 / side;
      // 128 of 255 is about 0.5, the same value that fills alpha_ for the reference.
      r.alpha = translucent ? 128 : 255;
      r.zorder = i;
    }
    tavro::recording::rtmp_renderer_test_peer::install_sei(renderer_, layout);
    // One scratch picture per rectangle, at the same index as in regions_, allocated here so that
    // reference() doesn't pay for it.
    for (const Region& r : regions_) {
      scratch_.emplace_back(static_cast<int>(r.w), static_cast<int>(r.h));
    }
    // A single row of alpha serves every line, because reference() passes an alpha stride of 0. It
    // is as wide as the canvas, so each region fits.
    alpha_.assign(static_cast<size_t>(width) + 2, 128);
  }

  void compose() {
    tavro::media::IVideoFrameObserver::VideoFrame frame{0,
                                                        canvas_.width,
                                                        canvas_.height,
                                                        canvas_.width,
                                                        canvas_.cw(),
                                                        canvas_.cw(),
                                                        canvas_.y.data(),
                                                        canvas_.u.data(),
                                                        canvas_.v.data(),
                                                        0,
                                                        0};
    renderer_.deliverCapturedFrame(frame);
  }

  // The same bands into the same rectangles with libyuv alone.
  void reference() {
    const int cs = canvas_.cw();
    for (size_t i = 0; i < regions_.size(); ++i) {
      const Region& r = regions_[i];
      // Centre crop to the rectangle's shape, as the renderer does.
      const double rx = static_cast<double>(r.w) / kPictureWidth;
      // rx and ry are the scales needed to fill the rectangle in each direction. The larger one
      // wins, and the source is cropped in the other direction.
      const double ry = static_cast<double>(r.h) / kPictureHeight;
      const uint8_t* sy = picture_.y.data();
      const uint8_t* su = picture_.u.data();
      const uint8_t* sv = picture_.v.data();
      int bw = kPictureWidth, bh = kPictureHeight;
      if (rx >= ry) {
        // With equal scales, such as 2 and 2 for one region on 1280x720, bh stays 360 and nothing
        // is cropped.
        bh = std::min(kPictureHeight, static_cast<int>(ry / rx * kPictureHeight));
        sy += (kPictureHeight - bh) / 2 * kPictureWidth;
        su += (kPictureHeight - bh) / 4 * picture_.cw();
        sv += (kPictureHeight - bh) / 4 * picture_.cw();
      } else {
        // For one region on 360x640, rx is 0.5625 and ry about 1.78, so bw is 202.5 cut to 202.
        // Luma then starts 219 samples in and chroma 109.
        bw = std::min(kPictureWidth, static_cast<int>(rx / ry * kPictureWidth));
        sy += (kPictureWidth - bw) / 2;
        su += (kPictureWidth - bw) / 4;
        sv += (kPictureWidth - bw) / 4;
      }
      // r.x and r.y are even, so the halved chroma offsets land on the same spot as the luma
      // offset.
      uint8_t* dy = canvas_.y.data() + r.x + static_cast<size_t>(r.y) * canvas_.width;
      uint8_t* du = canvas_.u.data() + r.x / 2 + static_cast<size_t>(r.y / 2) * cs;
      uint8_t* dv = canvas_.v.data() + r.x / 2 + static_cast<size_t>(r.y / 2) * cs;
      if (!translucent_) {
        libyuv::I420Scale(sy, kPictureWidth, su, picture_.cw(), sv, picture_.cw(), bw, bh, dy,
                          canvas_.width, du, cs, dv, cs, static_cast<int>(r.w),
                          static_cast<int>(r.h), libyuv::kFilterBox);
        continue;
      }
      Plane420& t = scratch_[i];
      libyuv::I420Scale(sy, kPictureWidth, su, picture_.cw(), sv, picture_.cw(), bw, bh, t.y.data(),
                        t.width, t.u.data(), t.cw(), t.v.data(), t.cw(), t.width, t.height,
                        libyuv::kFilterBox);
      // Blends in place: the canvas is both the lower layer and the destination.
      libyuv::I420Blend(t.y.data(), t.width, t.u.data(), t.cw(), t.v.data(), t.cw(), dy,
                        canvas_.width, du, cs, dv, cs, alpha_.data(), 0, dy, canvas_.width, du, cs,
                        dv, cs, t.width, t.height);
    }
  }

 private:
  Plane420 canvas_;
  Plane420 picture_;
  // Order matters from here to renderer_: the queue takes pointers to the loop and the consumer,
  // and the renderer one to the queue. Members are built in this order and destroyed in reverse.
  tavro::base::event_loop loop_;
  NullConsumer consumer_;
  rtmp_renderer::packet_queue_t queue_;
  rtmp_renderer renderer_;
  std::vector<Region> regions_;
  std::vector<Plane420> scratch_;
  std::vector<uint8_t> alpha_;
  bool translucent_;
};

template <typename F>
double seconds(F body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Arguments: canvas width, canvas height, regions, translucent (0/1).
void BM_Compose(benchmark::State& state) {
  Composition c(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                static_cast<int>(state.range(2)), state.range(3) != 0);
  // Warm both paths (first-touch of the planes, libyuv's CPU detection).
  c.compose();
  c.reference();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    const double t = seconds([&] { c.compose(); });
    reference += seconds([&] { c.reference(); });
    ours += t;
    // Only the renderer's time becomes the benchmark's time; the reference shows up in the
    // counters alone.
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  // Mean per iteration in microseconds. The ratio below needs no division by n, as both sums cover
  // the same iterations: 3000 us against 2500 us gives 1.2.
  state.counters["libyuv_us"] = reference / n * 1e6;
  state.counters["ratio_to_libyuv"] = ours / reference;
}

// Registers 2 canvases x 3 region counts x 2 alpha settings = 12 runs, with values in the order
// BM_Compose reads them through range(0) to range(3).
void Arguments(benchmark::internal::Benchmark* b) {
  for (const auto& canvas : {std::pair<int, int>{360, 640}, std::pair<int, int>{1280, 720}}) {
    for (int regions : {1, 4, 9}) {
      for (int translucent : {0, 1}) b->Args({canvas.first, canvas.second, regions, translucent});
    }
  }
}

// Without UseManualTime the reported time would also include reference(), which runs inside the
// same loop.
BENCHMARK(BM_Compose)
    ->ArgNames({"w", "h", "regions", "alpha_half"})
    ->Apply(Arguments)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
