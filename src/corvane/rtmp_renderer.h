// The recorder's process-wide frame observer (video and audio).
//
// - Mixing (`mixing`): keeps every user's latest upright picture and paints
//   them into each captured local frame by the layout, before the media
//   engine encodes it; that encoded stream is recorded as uid 0.
// - Always: hands the mixed playout audio back as the recorder's captured
//   audio, so the mixed sound travels with the mixed picture.
// - decode_video 2 without mixing: every decoded picture becomes a
//   yuv_frame2 packet; decode_audio 2: every user's playout frame becomes a
//   pcm_frame packet. Packets go through the event handler's queue.
//
// Layouts come from the host as documents (update_layout): a tagged JSON
// document, or an SEI layout payload (Thrift compact protocol behind a
// 4-byte header). The renderer also carries built-in layouts (composition
// modes 0 to 2); the recorder selects mode 3, the host's layout.
//
// Threads: set-up (the decode modes, the canvas size, the composition mode
// and the texture folder) before the observers are registered, then only
// read. deliverCapturedFrame on the capture thread; deliverRenderFrame on the
// users' video threads; the audio slots on the audio device thread, one at a
// time, playout before capture in each 10 ms step (stored_playout needs no
// lock); on_user_joined/offline on the engine's event thread; update_layout
// on the loop thread; the exporters on any thread.
// Lock order: layout_mutex -> users_mutex. placed_mutex is always taken
// alone. users_mutex is held for a lookup and a swap, or while one region of
// a frame is drawn (the built-in layouts hold it for the whole frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "IMediaFrameObserver.h"
#include "base/event_queue.h"
#include "base/packer.h"
#include "corvane/i420_picture.h"
#include "corvane/yuv_image.h"

namespace tavro {
namespace recording {

// One region of a layout. The geometry is in fractions of the canvas and is
// always stored clamped to [0, 1] (not above 0, NaN included, is 0).
struct layout_region {
  uint32_t uid = 0;
  int32_t zorder = 0;
  double alpha = 1;  // 0 transparent .. 1 opaque
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;

  static double clamped(double v) { return v > 1 ? 1 : (v > 0 ? v : 0); }
  void set_geometry(double left, double top, double w, double h) {
    x = clamped(left);
    y = clamped(top);
    width = clamped(w);
    height = clamped(h);
  }
};

// A decoded SEI layout as the renderer reads it: the background colour and
// the regions the decoder walked, in payload order (at most 9). A region
// without a uid carries uid 0, which never has a picture.
struct sei_layout {
  static constexpr int kMaxRegions = 9;
  struct region {
    uint32_t uid = 0;
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    int32_t alpha = 255;  // 0 .. 255
    int32_t zorder = 0;
  };
  int32_t background_color = 0;  // 0xRRGGBB, 0 when absent
  int32_t region_count = 0;
  region regions[kMaxRegions];
};

// The SEI route's decoder: true with `out` filled, false when the payload
// cannot be decoded. It calls tavro::rtc::decode_sei_layout of the RTC stack
// (media_sdk3/include/sei_layout.h), which whoever links the recorder's
// application layer supplies, as it supplies the rest of the stack.
bool decode_sei_payload(const unsigned char* data, unsigned length, sei_layout* out);

class rtmp_renderer : public tavro::media::IVideoFrameObserver,
                      public tavro::media::IAudioFrameObserver {
 public:
  using packet_queue_t = tavro::base::event_queue<std::unique_ptr<tavro::base::packet>>;

  // "pelua9a427d1zorq": the first 16 bytes of a tagged JSON layout document.
  static const char layout_tag[16];
  static constexpr size_t kTaggedHeaderBytes = 18;  // tag and 16-bit length
  static constexpr int32_t kEmptyPlaceColor = 0x1C1F29;

  rtmp_renderer(packet_queue_t* queue, const std::string& log_folder);
  ~rtmp_renderer();
  rtmp_renderer(const rtmp_renderer&) = delete;
  rtmp_renderer& operator=(const rtmp_renderer&) = delete;

  // Video observer: the composition, and each user's decoded pictures.
  bool deliverCapturedFrame(VideoFrame& frame) override;
  bool deliverRenderFrame(unsigned int uid, VideoFrame& frame) override;
  // Audio observer: the capture is replaced by the last mixed playout frame.
  bool deliverRecordedFrame(AudioFrame& frame) override;
  bool deliverPlaybackFrame(AudioFrame& frame) override;
  bool deliverMixedFrame(AudioFrame& frame) override;
  bool deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) override;

  // Set-up, before registration.
  void set_canvas_size(uint32_t width, uint32_t height);
  // 0 side by side, 1 main and thumbnails, 2 seats with textures (loaded
  // now from the texture folder), 3 and 4 the host's layout.
  void set_composition_mode(int32_t mode);
  // Folder of the default textures of mode 2 (ends with '/'; empty: the
  // working directory).
  void set_texture_dir(const std::string& dir) { texture_dir = dir; }

  void on_user_joined(uint32_t uid);
  // Drops the user's entry and frees its last picture.
  void on_user_offline(uint32_t uid);

  // One layout document; true when the layout was replaced. A refused
  // document is logged and changes nothing.
  bool update_layout(const unsigned char* data, unsigned length);
  bool update_layout(const std::vector<unsigned char>& data) {
    return update_layout(data.data(), static_cast<unsigned>(data.size()));
  }
  bool parse_json_layout(const unsigned char* data, unsigned length);
  bool parse_sei_layout(const unsigned char* data, unsigned length);
  // The regions of the last composed frame as a tagged document, and as a
  // plain JSON document with the canvas.
  std::string export_tagged_layout();
  std::string export_layout_json();

  // Paints the background and the layout's regions into the canvas.
  bool compose(i420_picture& canvas);

  // Built-in layouts and user activity (nothing in the recorder calls these).
  void set_thumbnail_size(int32_t width, int32_t height);
  void set_seat_uids(std::vector<uint32_t> uids);
  void set_enabled(bool value) { enabled.store(value); }
  void remove_expired_users();
  void report_bandwidth(uint32_t uid, int32_t kbps);
  void touch_user(uint32_t uid, int32_t state);
  bool has_visible_layout_users();
  bool is_single_full_canvas_layout(uint32_t* uid);

  // Written before the observers are registered, read only afterwards.
  uint32_t decode_video_mode = 0;
  uint32_t decode_audio_mode = 0;
  bool mixing = false;

  // Activity limits of the users' entries.
  static constexpr int64_t kExpireMs = 90000;
  static constexpr int64_t kStaleMs = 3500;

 private:
  friend struct rtmp_renderer_test_peer;

  struct user_entry {
    user_entry(int64_t now, std::string folder)
        : created_ms(now), last_picture_ms(now), log_folder(std::move(folder)) {}
    int64_t created_ms;
    int64_t last_picture_ms;
    bool waiting = true;  // no picture stored yet
    i420_picture picture;
    std::string log_folder;  // set when the entry was made by a join

    // Swaps the new picture in; the old one is left in `p`.
    void store(i420_picture& p, int64_t now) {
      waiting = false;
      last_picture_ms = now;
      picture.swap(p);
    }
    int64_t last_activity() const {
      return created_ms > last_picture_ms ? created_ms : last_picture_ms;
    }
  };

  // The last mixed playout frame.
  struct pcm_buffer {
    std::unique_ptr<uint8_t[]> data;
    int32_t samples = 0;
    int32_t bytes_per_sample = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    size_t bytes() const {
      return static_cast<size_t>(samples) * static_cast<size_t>(bytes_per_sample) *
             static_cast<size_t>(channels);
    }
    // Takes the shape of a frame: nothing changes when all four agree (and the bytes exist);
    // otherwise the bytes are allocated anew, not initialised. False, with the buffer left
    // empty, when they cannot be.
    bool reshape(int32_t new_samples, int32_t new_bytes_per_sample, int32_t new_channels,
                 int32_t new_sample_rate);
  };

  void send_yuv_frame(uint32_t uid, const VideoFrame& frame);
  // Applies a decoded SEI layout: regions sorted by zorder, background set.
  bool install_sei_layout(const sei_layout& decoded);
  bool compose_side_by_side(i420_picture& canvas);
  bool compose_main_and_thumbnails(i420_picture& canvas);
  bool compose_seats(i420_picture& canvas);
  void load_textures();
  void release_textures();
  int64_t now() const { return static_cast<int64_t>(clock_ms()); }

  std::mutex users_mutex;
  std::unordered_map<uint32_t, user_entry> user_pictures;
  // Users whose first picture outside mixing was logged; a user leaves it when going offline.
  std::unordered_set<uint32_t> announced_users;  // under users_mutex
  // Users gone offline and not joined again: their late pictures are not kept.
  std::unordered_set<uint32_t> departed_users;  // under users_mutex
  pcm_buffer stored_playout;

  std::mutex layout_mutex;
  uint32_t mix_canvas_width = 0;
  uint32_t mix_canvas_height = 0;
  int32_t background_color = 0;
  std::vector<layout_region> layout_regions;
  std::mutex placed_mutex;
  std::vector<layout_region> placed_regions;
  int64_t layout_ts_offset = 0;

  packet_queue_t* packet_queue;
  std::string log_folder;

  int32_t composition_mode = 1;
  int32_t thumb_width = 90;
  int32_t thumb_height = 120;
  std::vector<uint32_t> seat_uids;  // under users_mutex
  bool seat_uids_set = false;       // under users_mutex
  std::string texture_dir;
  std::vector<std::unique_ptr<yuv_image>> textures;  // host, guest, room boy, room girl
  std::atomic<bool> enabled{false};
  // Monotonic milliseconds of the users' activity times.
  uint64_t (*clock_ms)();
};

}  // namespace recording
}  // namespace tavro
