#include "corvane/peer_stream.h"

#include "base/event_loop.h"
#include "base/log.h"

namespace tavro {
namespace recording {

using tavro::base::INFO_LOG;

event_handler::PeerStream::PeerStream(event_handler* h, uint32_t u, const std::string& dir,
                                      const std::vector<tavro::Ostrel2::AVIOHandle*>& decoders)
    : uid(u),
      handler(h),
      media_file(u, dir),
      log_dir(dir),
      av_source(new tavro::Ostrel2::AVSourceHandle(u, decoders)),
      next_capture_ms(tavro::base::tick_ms()) {}

event_handler::PeerStream::~PeerStream() = default;

// Frame-number tracking, H.264 frames for the library and snapshots are
// completed with the rest of the per-user stream; files are written here.
int32_t event_handler::PeerStream::writeVideoFrame(uint32_t timestamp, uint8_t payloadType,
                                                   const uint8_t* data, int length,
                                                   TavroRTC::VideoFileFrameInfo info) {
  yuv_count.fetch_add(1);
  h264_count.fetch_add(1);
  const recorder_options& o = handler->options;
  if (o.audio_only || o.mix) return 0;
  std::lock_guard<std::mutex> guard(video_lock);
  if (o.decode_video == 0) {
    media_file.WriteVideo(timestamp, payloadType, data, length, info.frame_num, info.frame_type,
                          info.width, info.height);
  }
  return 0;
}

// The mixed output is completed with the rest of the per-user stream.
int32_t event_handler::PeerStream::writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int,
                                                       TavroRTC::VideoFileFrameInfo) {
  return 0;
}

int32_t event_handler::PeerStream::flushVideo() { return 0; }

int32_t event_handler::PeerStream::enableAudio() {
  const recorder_options& o = handler->options;
  if ((o.mix && uid != 0) || o.decode_audio != 0) return 0;
  std::lock_guard<std::mutex> guard(audio_lock);
  media_file.requestAudioRecord();
  return 0;
}

int32_t event_handler::PeerStream::enableVideo() { return 0; }

int32_t event_handler::PeerStream::stopAudio() {
  if (handler->options.mix && uid != 0) return 0;
  std::lock_guard<std::mutex> guard(audio_lock);
  media_file.stopAudioRecord();
  return 0;
}

int32_t event_handler::PeerStream::stopVideo() {
  const recorder_options& o = handler->options;
  if (o.audio_only || (o.mix && uid != 0)) return 0;
  TAVRO_SAFE_LOG(log_dir.c_str(), INFO_LOG) << "engine stop video record" << " uid:" << uid;
  std::lock_guard<std::mutex> guard(video_lock);
  media_file.stopVideoRecord();
  return 0;
}

int32_t event_handler::PeerStream::setRotation(int r) {
  rotation.store(r);
  media_file.setRotation(r);
  return 0;
}

// AAC frames for the library are completed with the rest of the per-user stream.
int32_t event_handler::PeerStream::writeAudioFrame(uint32_t, int, int, const int16_t* data,
                                                   int bytes) {
  pcm_count.fetch_add(1);
  const recorder_options& o = handler->options;
  if (o.video_only || o.mix) return 0;
  std::lock_guard<std::mutex> guard(audio_lock);
  if (o.decode_audio == 0) media_file.writeAudio(data, bytes);
  return 0;
}

// The mixed output is completed with the rest of the per-user stream.
int32_t event_handler::PeerStream::writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) {
  return 0;
}

void event_handler::PeerStream::update_video_state() {
  std::lock_guard<std::mutex> guard(video_lock);
  const bool off = mute_video || !enabled_video || !enabled_local_video;
  media_file.setVideoMute(off);
  TAVRO_SAFE_LOG(log_dir.c_str(), INFO_LOG)
      << "status changed" << " uid:" << uid << " isMuteVideo:" << (mute_video ? 1 : 0)
      << " enabledVideo:" << (enabled_video ? 1 : 0)
      << " enabledLocalVideo:" << (enabled_local_video ? 1 : 0);
}

}  // namespace recording
}  // namespace tavro
