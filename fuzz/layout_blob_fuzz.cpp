// The mixing layout as the recorder reads it: the bytes of a video_mixing_layout_packet handed
// to the renderer's update_layout, as the event handler does for every non-empty layout packet
// (a tagged JSON document or an SEI payload), then used the way the recorder uses it: the next
// captured frame is composed from it, with two users' pictures stored, and both exporters print
// the placed regions. One renderer lives for the whole run, as in the recorder, and takes layout
// after layout. The canvas planes are heap buffers of exactly their size, so ASan sees a region
// painted outside them.
#include <memory>
#include <vector>

#include "base/event_loop.h"
#include "corvane/rtmp_renderer.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

namespace {

struct renderer_host : tavro::base::async_event_handler<std::unique_ptr<tavro::base::packet>> {
  void on_async_event(std::unique_ptr<tavro::base::packet>&) override {}
};

// An I420 picture in three exactly sized heap planes.
struct planes {
  int width, height;
  std::vector<uint8_t> y, u, v;
  planes(int w, int h, uint8_t shade)
      : width(w),
        height(h),
        y(static_cast<size_t>(w) * h, shade),
        u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128),
        v(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128) {}
  tavro::media::IVideoFrameObserver::VideoFrame frame(int rotation) {
    tavro::media::IVideoFrameObserver::VideoFrame f{};
    f.type = 0;
    f.width = width;
    f.height = height;
    f.yStride = width;
    f.uStride = (width + 1) / 2;
    f.vStride = (width + 1) / 2;
    f.yBuffer = y.data();
    f.uBuffer = u.data();
    f.vBuffer = v.data();
    f.rotation = rotation;
    return f;
  }
};

tavro::recording::rtmp_renderer* g_renderer;
volatile size_t g_sink;

// The event handler's call: the renderer takes the packet's bytes as pointer and length, or as
// the packet's vector.
template <typename R>
auto update(R& r, const std::vector<unsigned char>& bytes, int)
    -> decltype(r.update_layout(bytes.data(), static_cast<unsigned>(bytes.size())), void()) {
  r.update_layout(bytes.data(), static_cast<unsigned>(bytes.size()));
}
template <typename R>
void update(R& r, const std::vector<unsigned char>& bytes, long) {
  r.update_layout(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  static tavro::base::event_loop loop;
  static renderer_host host;
  static tavro::recording::rtmp_renderer::packet_queue_t queue(&loop, &host);
  static tavro::recording::rtmp_renderer renderer(&queue, "");
  renderer.mixing = true;
  renderer.set_canvas_size(64, 36);
  renderer.set_composition_mode(3);  // the host's layout
  // The users the seeds place: a landscape picture, and a portrait one that arrives turned.
  planes wide(32, 18, 60);
  planes tall(18, 31, 200);
  auto f1 = wide.frame(0);
  auto f2 = tall.frame(90);
  renderer.deliverRenderFrame(1001, f1);
  renderer.deliverRenderFrame(1002, f2);
  renderer.deliverRenderFrame(1003, f1);
  g_renderer = &renderer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // empty layout packets never reach the renderer
  // A heap copy of exactly the packet's bytes: a read past them is caught.
  std::vector<unsigned char> layout(data, data + size);
  update(*g_renderer, layout, 0);
  planes canvas(64, 36, 16);
  auto frame = canvas.frame(0);
  g_renderer->deliverCapturedFrame(frame);
  g_sink += g_renderer->export_tagged_layout().size() + g_renderer->export_layout_json().size();
  return 0;
}
