// Test access to the mixing renderer's private state: the layout, the placed
// regions, the stored pictures, the activity clock, and a decoded SEI layout
// handed straight to the renderer.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "corvane/rtmp_renderer.h"

namespace tavro {
namespace recording {

struct rtmp_renderer_test_peer {
  static bool install_sei(rtmp_renderer& r, const sei_layout& layout) {
    return r.install_sei_layout(layout);
  }
  static std::vector<layout_region> layout(rtmp_renderer& r) {
    std::lock_guard<std::mutex> guard(r.layout_mutex);
    return r.layout_regions;
  }
  static int32_t background(rtmp_renderer& r) {
    std::lock_guard<std::mutex> guard(r.layout_mutex);
    return r.background_color;
  }
  static std::vector<layout_region> placed(rtmp_renderer& r) {
    std::lock_guard<std::mutex> guard(r.placed_mutex);
    return r.placed_regions;
  }
  // The stored picture of a user, or null without an entry. The test thread
  // is the only one that touches the renderer.
  static const i420_picture* picture(rtmp_renderer& r, uint32_t uid) {
    std::lock_guard<std::mutex> guard(r.users_mutex);
    auto it = r.user_pictures.find(uid);
    return it == r.user_pictures.end() ? nullptr : &it->second.picture;
  }
  static size_t user_count(rtmp_renderer& r) {
    std::lock_guard<std::mutex> guard(r.users_mutex);
    return r.user_pictures.size();
  }
  static void set_clock(rtmp_renderer& r, uint64_t (*clock)()) { r.clock_ms = clock; }
  static size_t texture_count(rtmp_renderer& r) { return r.textures.size(); }
};

}  // namespace recording
}  // namespace tavro
