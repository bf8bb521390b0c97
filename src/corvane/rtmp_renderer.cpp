// The renderer's frame observers and the composition of the host's layout.
// Layout documents: rtmp_renderer_layout.cpp; built-in layouts:
// rtmp_renderer_builtin.cpp.
#include "corvane/rtmp_renderer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/event_loop.h"
#include "base/log.h"
#include "protocol/ipc_protocol.h"

namespace tavro {
namespace recording {

using tavro::base::DEBUG_LOG;
using tavro::base::INFO_LOG;

namespace {

// A playout frame larger than this (about 2.7 s of 48 kHz stereo 32-bit
// audio) is not a 10 ms frame of the engine's and is not stored.
const size_t kMaxPlayoutBytes = 1u << 20;

// Rows of Y, and of U and V rounded up, as the media engine's frames hold them.
bool usable_frame(const tavro::media::IVideoFrameObserver::VideoFrame& f) {
  if (f.width <= 0 || f.height <= 0) return false;
  if (f.yBuffer == nullptr || f.uBuffer == nullptr || f.vBuffer == nullptr) return false;
  const int chroma_width = (f.width + 1) / 2;
  return f.yStride >= f.width && f.uStride >= chroma_width && f.vStride >= chroma_width;
}

uint32_t even(double v) { return static_cast<uint32_t>(v) & ~1u; }

struct pixel_rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The region's rectangle on a w x h canvas: even position and size (the
// products in double precision, truncated, bit 0 cleared), cut at the
// canvas edge. False when its width or height rounds to 0 before the cut.
bool place_region(const tavro::recording::layout_region& region, uint32_t w, uint32_t h,
                  pixel_rect* out) {
  uint32_t ph = even(h * region.height);
  if (ph == 0) return false;
  uint32_t pw = even(w * region.width);
  if (pw == 0) return false;
  const uint32_t px = even(w * region.x);
  const uint32_t py = even(h * region.y);
  if (px + pw >= w) pw = w - px;
  if (py + ph >= h) ph = h - py;
  *out = pixel_rect{px, py, pw, ph};
  return true;
}

// Paints `colour` everywhere outside the rectangles, band by band between
// their top and bottom edges. The edges are even (or the canvas's own), so
// each chroma sample belongs to exactly one band and one gap.
void fill_uncovered(tavro::recording::i420_picture& canvas, const std::vector<pixel_rect>& rects,
                    int32_t colour) {
  const uint32_t w = canvas.width;
  const uint32_t h = canvas.height;
  if (rects.empty()) {
    canvas.fill_rect(0, 0, w, h, colour);
    return;
  }
  std::vector<uint32_t> edges{0, h};
  for (const pixel_rect& r : rects) {
    edges.push_back(r.y);
    edges.push_back(r.y + r.h);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const uint32_t y0 = edges[e];
    const uint32_t y1 = edges[e + 1];
    spans.clear();
    for (const pixel_rect& r : rects) {
      if (r.y <= y0 && r.y + r.h >= y1) spans.emplace_back(r.x, r.x + r.w);
    }
    std::sort(spans.begin(), spans.end());
    uint32_t x = 0;
    for (const auto& span : spans) {
      if (span.first > x) canvas.fill_rect(x, y0, span.first - x, y1 - y0, colour);
      x = std::max(x, span.second);
    }
    if (x < w) canvas.fill_rect(x, y0, w - x, y1 - y0, colour);
  }
}

}  // namespace

rtmp_renderer::rtmp_renderer(packet_queue_t* queue, const std::string& folder)
    : packet_queue(queue), log_folder(folder), clock_ms(&tavro::base::tick_ms) {}

rtmp_renderer::~rtmp_renderer() = default;

void rtmp_renderer::set_canvas_size(uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> guard(layout_mutex);
  mix_canvas_width = width;
  mix_canvas_height = height;
}

void rtmp_renderer::on_user_joined(uint32_t uid) {
  TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "User " << uid << " joined";
  std::lock_guard<std::mutex> guard(users_mutex);
  departed_users.erase(uid);
  if (user_pictures.find(uid) == user_pictures.end()) {
    user_pictures.emplace(uid, user_entry(now(), log_folder));
  }
}

// A user who leaves takes its entry along: its last picture is given back
// at once (outside the lock), and a layout that still names the user shows
// the background there until the user returns (pictures that still come for
// it meanwhile are dropped).
void rtmp_renderer::on_user_offline(uint32_t uid) {
  i420_picture released;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(users_mutex);
    auto it = user_pictures.find(uid);
    if (it != user_pictures.end()) {
      released.swap(it->second.picture);
      user_pictures.erase(it);
      known = true;
    }
    announced_users.erase(uid);
    departed_users.insert(uid);
  }
  if (known) TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "User " << uid << " left";
}

// ---- Video observer ----

bool rtmp_renderer::deliverRenderFrame(unsigned int uid, VideoFrame& frame) {
  TAVRO_SAFE_LOG(log_folder.c_str(), DEBUG_LOG)
      << "Received user " << uid << ", width: " << frame.width << ", height: " << frame.height;
  if (mixing) {
    if (!usable_frame(frame)) return true;
    // Copied and turned outside the lock; the lock covers a lookup and a swap.
    i420_picture picture;
    picture.set_planes(frame.rotation, static_cast<uint32_t>(frame.width),
                       static_cast<uint32_t>(frame.height), frame.yStride, frame.uStride,
                       frame.vStride, static_cast<uint8_t*>(frame.yBuffer),
                       static_cast<uint8_t*>(frame.uBuffer), static_cast<uint8_t*>(frame.vBuffer),
                       i420_picture::kOwned);
    picture.rotate_upright();
    {
      std::lock_guard<std::mutex> guard(users_mutex);
      // The engine may hand a departed user's last picture over again before it drops the
      // user's render path: the user stays off the canvas until it joins again.
      if (departed_users.count(uid) != 0) return true;
      auto it = user_pictures.find(uid);
      if (it == user_pictures.end()) it = user_pictures.emplace(uid, user_entry(now(), "")).first;
      it->second.store(picture, now());
    }
    // `picture` now holds the previous one, released here.
  } else if (decode_video_mode == 2) {
    send_yuv_frame(uid, frame);
  } else {
    // Nothing is done with the pictures in this mode: the operator's log notes a user's first
    // one (again after the user came back), not every picture.
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(users_mutex);
      first = announced_users.insert(uid).second;
    }
    if (first) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
          << "rtmp:Received user " << uid << "decode_video:" << decode_video_mode;
    }
  }
  return true;
}

void rtmp_renderer::send_yuv_frame(uint32_t uid, const VideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.yStride <= 0 || frame.uStride <= 0 ||
      frame.vStride <= 0 || frame.yBuffer == nullptr || frame.uBuffer == nullptr ||
      frame.vBuffer == nullptr) {
    return;
  }
  std::unique_ptr<tavro::protocol::yuv_frame2> packet(new tavro::protocol::yuv_frame2);
  packet->rotation = static_cast<uint16_t>(frame.rotation);
  packet->uid = uid;
  packet->frame_ms = static_cast<uint32_t>(tavro::base::tick_ms());
  packet->width = static_cast<uint16_t>(frame.width);
  packet->height = static_cast<uint16_t>(frame.height);
  packet->ystride = static_cast<uint16_t>(frame.yStride);
  packet->ustride = static_cast<uint16_t>(frame.uStride);
  packet->vstride = static_cast<uint16_t>(frame.vStride);
  // Contiguous blocks from the start of each plane; the chroma blocks stay
  // inside the ceil(height / 2) rows the engine's planes hold.
  const size_t h = static_cast<size_t>(frame.height);
  const size_t y_bytes = h * static_cast<size_t>(frame.yStride);
  const size_t u_bytes = h * static_cast<size_t>(frame.uStride) / 2;
  const size_t v_bytes = h * static_cast<size_t>(frame.vStride) / 2;
  packet->data.reserve(y_bytes + u_bytes + v_bytes);
  packet->data.append(static_cast<const char*>(frame.yBuffer), y_bytes);
  packet->data.append(static_cast<const char*>(frame.uBuffer), u_bytes);
  packet->data.append(static_cast<const char*>(frame.vBuffer), v_bytes);
  // A refused packet is destroyed by the queue, which logs it.
  packet_queue->push(std::move(packet));
}

bool rtmp_renderer::deliverCapturedFrame(VideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  if (frame.yBuffer == nullptr || frame.uBuffer == nullptr || frame.vBuffer == nullptr) {
    return false;
  }
  // The frame's planes, borrowed: painted in place, never freed here.
  i420_picture canvas;
  canvas.set_planes(0, static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height),
                    frame.yStride, frame.uStride, frame.vStride,
                    static_cast<uint8_t*>(frame.yBuffer), static_cast<uint8_t*>(frame.uBuffer),
                    static_cast<uint8_t*>(frame.vBuffer), i420_picture::kBorrowed);
  switch (composition_mode) {
    case 0:
      return compose_side_by_side(canvas);
    case 1:
      return compose_main_and_thumbnails(canvas);
    case 2:
      return compose_seats(canvas);
    case 3:
    case 4:
      return compose(canvas);
    default:
      return false;
  }
}

bool rtmp_renderer::compose(i420_picture& canvas) {
  const uint32_t w = canvas.width;
  const uint32_t h = canvas.height;
  std::vector<layout_region> placed;
  {
    std::lock_guard<std::mutex> layout_guard(layout_mutex);
    // Opaque regions with a picture paint every sample of their rectangle:
    // the background is painted only around them.
    std::vector<bool> covering(layout_regions.size(), false);
    std::vector<pixel_rect> covered;
    for (size_t i = 0; i < layout_regions.size(); ++i) {
      const layout_region& region = layout_regions[i];
      pixel_rect r;
      if (region.alpha * 256 < 255 || !place_region(region, w, h, &r) || r.w == 0 || r.h == 0) {
        continue;
      }
      std::lock_guard<std::mutex> users_guard(users_mutex);
      auto it = user_pictures.find(region.uid);
      if (it == user_pictures.end() || !it->second.picture.drawable()) continue;
      covering[i] = true;
      covered.push_back(r);
    }
    fill_uncovered(canvas, covered, background_color);

    placed.reserve(layout_regions.size());
    // List order: later regions lie on top.
    for (size_t i = 0; i < layout_regions.size(); ++i) {
      const layout_region& region = layout_regions[i];
      std::lock_guard<std::mutex> users_guard(users_mutex);
      auto it = user_pictures.find(region.uid);
      if (it == user_pictures.end()) continue;
      pixel_rect r;
      if (!place_region(region, w, h, &r)) continue;
      layout_region drawn = region;
      drawn.width = layout_region::clamped(static_cast<double>(r.w) / w);
      drawn.height = layout_region::clamped(static_cast<double>(r.h) / h);
      placed.push_back(drawn);
      const i420_picture& picture = it->second.picture;
      if (picture.drawable()) {
        canvas.draw_scaled(picture, r.x, r.y, r.w, r.h, region.alpha);
      } else if (covering[i]) {
        // The picture went away since the background was painted (its new
        // one could not be turned upright): the background shows instead.
        canvas.fill_rect(r.x, r.y, r.w, r.h, background_color);
      }
      // A user without a picture yet leaves what lies below visible.
    }
  }
  {
    std::lock_guard<std::mutex> guard(placed_mutex);
    placed_regions.swap(placed);
  }
  return true;
}

// ---- Audio observer ----

bool rtmp_renderer::deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) {
  if (decode_audio_mode != 2) return true;
  if (frame.buffer == nullptr || frame.samples <= 0 || frame.bytesPerSample <= 0 ||
      frame.channels <= 0) {
    return true;
  }
  const size_t bytes = static_cast<size_t>(frame.samples) *
                       static_cast<size_t>(frame.bytesPerSample) *
                       static_cast<size_t>(frame.channels);
  std::unique_ptr<tavro::protocol::pcm_frame> packet(new tavro::protocol::pcm_frame);
  packet->uid = uid;
  packet->frame_ms = static_cast<uint32_t>(tavro::base::tick_ms());
  packet->channels = static_cast<uint8_t>(frame.channels);
  packet->bits = static_cast<uint8_t>(frame.bytesPerSample * 8);
  packet->sample_rates = static_cast<uint32_t>(frame.samplesPerSec);
  packet->data.assign(static_cast<const char*>(frame.buffer), bytes);
  packet_queue->push(std::move(packet));
  return true;
}

bool rtmp_renderer::deliverPlaybackFrame(AudioFrame& frame) {
  if (frame.samples <= 0 || frame.bytesPerSample <= 0 || frame.channels <= 0) return true;
  const size_t bytes = static_cast<size_t>(frame.samples) *
                       static_cast<size_t>(frame.bytesPerSample) *
                       static_cast<size_t>(frame.channels);
  if (bytes > kMaxPlayoutBytes) return true;
  pcm_buffer& s = stored_playout;
  if (!s.reshape(frame.samples, frame.bytesPerSample, frame.channels, frame.samplesPerSec)) {
    return true;
  }
  if (frame.buffer != nullptr) std::memcpy(s.data.get(), frame.buffer, bytes);
  return true;
}

bool rtmp_renderer::pcm_buffer::reshape(int32_t new_samples, int32_t new_bytes_per_sample,
                                        int32_t new_channels, int32_t new_sample_rate) {
  if (data && samples == new_samples && bytes_per_sample == new_bytes_per_sample &&
      channels == new_channels && sample_rate == new_sample_rate) {
    return true;
  }
  samples = new_samples;
  bytes_per_sample = new_bytes_per_sample;
  channels = new_channels;
  sample_rate = new_sample_rate;
  data.reset(new (std::nothrow) uint8_t[bytes()]);
  if (!data) {
    samples = bytes_per_sample = channels = sample_rate = 0;
    return false;
  }
  return true;
}

bool rtmp_renderer::deliverRecordedFrame(AudioFrame& frame) {
  const pcm_buffer& s = stored_playout;
  // Only a frame of the stored shape is filled: copying the stored size into
  // a smaller frame would write past its samples.
  if (!s.data || frame.buffer == nullptr || frame.samples != s.samples ||
      frame.bytesPerSample != s.bytes_per_sample || frame.channels != s.channels) {
    return true;
  }
  std::memcpy(frame.buffer, s.data.get(), s.bytes());
  return true;
}

bool rtmp_renderer::deliverMixedFrame(AudioFrame&) { return true; }

}  // namespace recording
}  // namespace tavro
