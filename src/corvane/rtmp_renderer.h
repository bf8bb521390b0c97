// The recorder's process-wide frame observer. It is to paint the users'
// pictures into the local frame in mixing mode and to turn pictures and
// playout audio into packets for the library when raw frames are requested.
//
// It does neither yet: only the set-up and the user notices exist, every
// frame passes through unchanged and no packet is made, so mixing mode
// records the local frame as captured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IMediaFrameObserver.h"
#include "base/event_queue.h"
#include "base/packer.h"

namespace tavro {
namespace recording {

class rtmp_renderer : public tavro::media::IVideoFrameObserver,
                      public tavro::media::IAudioFrameObserver {
 public:
  using packet_queue_t = tavro::base::event_queue<std::unique_ptr<tavro::base::packet>>;

  rtmp_renderer(packet_queue_t* queue, const std::string& log_folder);
  ~rtmp_renderer();
  rtmp_renderer(const rtmp_renderer&) = delete;
  rtmp_renderer& operator=(const rtmp_renderer&) = delete;

  bool deliverCapturedFrame(VideoFrame& frame) override;
  bool deliverRenderFrame(unsigned int uid, VideoFrame& frame) override;
  bool deliverRecordedFrame(AudioFrame& frame) override;
  bool deliverPlaybackFrame(AudioFrame& frame) override;
  bool deliverMixedFrame(AudioFrame& frame) override;
  bool deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) override;

  void set_canvas_size(uint32_t width, uint32_t height);
  void set_composition_mode(int mode);
  void on_user_joined(uint32_t uid);
  void on_user_offline(uint32_t uid);
  // One mixing layout document from the library.
  void update_layout(const std::vector<unsigned char>& data);

  // Written before the observers are registered, read only afterwards.
  uint32_t decode_video_mode = 0;
  uint32_t decode_audio_mode = 0;
  bool mixing = false;

 private:
  packet_queue_t* packet_queue;
  std::string log_folder;
  uint32_t mix_canvas_width = 0;
  uint32_t mix_canvas_height = 0;
  int composition_mode = 1;
};

}  // namespace recording
}  // namespace tavro
