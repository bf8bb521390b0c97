// The mixing layout as the recorder reads it: the bytes of a video_mixing_layout_packet handed
// to the renderer's update_layout, as the event handler does for every non-empty layout packet.
// Both encodings it accepts come from the library's side of the pipe: the SEI form (4-byte
// header, Thrift compact VideoCompositingLayout) and the tagged JSON document. One renderer lives
// for the whole run, as in the recorder, and takes layout after layout.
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

tavro::recording::rtmp_renderer* g_renderer;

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
  renderer.set_canvas_size(640, 360);
  g_renderer = &renderer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // empty layout packets never reach the renderer
  // A heap copy of exactly the packet's bytes: a read past them is caught.
  std::vector<unsigned char> layout(data, data + size);
  update(*g_renderer, layout, 0);
  return 0;
}
