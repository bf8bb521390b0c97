// One user's recording sink (uid 0: the recorder's own send stream, the
// output of mixing mode). The media engine hands it the user's encoded video,
// decoded audio, start and stop notices and rotation. By the recorder's
// options it writes them through the user's MediaFile, sends H.264 and AAC
// frames to the library, or feeds the video to the user's frame source for
// JPEG snapshots; it also watches the video frame numbers for gaps.
//
// Threads: the sink operations on the engine's media threads, the counters'
// readers and the video-state update on the event handler's threads. The sinks
// run under the engine's locks of the packet path (the audio mixer's), so they
// never touch a file: what goes to the media file is handed, in order, to the
// stream's lane of the recorder's writer, stamped with its time (the media's
// own when the engine gives it: the audio block's playout step, the video
// frame's due time; else the time of the hand-in), and the writer's thread
// runs it under audio_lock / video_lock. A disk so slow that
// the lane falls past its bound cuts the user's files (heard as a cut) and
// drops the user's media until the writer has caught up. Lock order: the
// event handler's peer_streams_lock -> the writer's lock; peer_streams_lock ->
// audio_lock / video_lock; peer_streams_lock is never taken while audio_lock
// or video_lock is held, nor by a write. No sink operation lets an exception
// out into the engine's threads or the writer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "corvane/codec/av_io.h"
#include "corvane/codec/av_source.h"
#include "corvane/event_handler.h"
#include "corvane/file_writer.h"
#include "corvane/media_file.h"

namespace tavro {
namespace recording {

class event_handler::PeerStream : public TavroRTC::ICMFile {
 public:
  // Monotonic milliseconds; null means tavro::base::tick_ms.
  using clock_fn = uint64_t (*)();

  // Called by the event handler under its peer_streams_lock. `clock` times
  // the snapshots, the frames for the library, the frame source and the media
  // file.
  PeerStream(event_handler* handler, uint32_t uid, const std::string& log_dir,
             const std::vector<tavro::Ostrel2::AVIOHandle*>& decoders, clock_fn clock = nullptr);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  int32_t writeVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data, int length,
                          TavroRTC::VideoFileFrameInfo info) override;
  int32_t writeSentVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data,
                              int length, TavroRTC::VideoFileFrameInfo info) override;
  int32_t flushVideo() override;
  int32_t enableAudio() override;
  int32_t enableVideo() override;
  int32_t stopAudio() override;
  int32_t stopVideo() override;
  int32_t setRotation(int rotation) override;
  int32_t writeAudioFrame(uint32_t timestamp, int reserved, int channels, const int16_t* data,
                          int bytes) override;
  int32_t writeSentAudioFrame(uint32_t timestamp, int reserved, int channels, const int16_t* data,
                              int bytes) override;
  // The same with the media's own time (monotonic ms, the clock of `clock`): the media file
  // takes it for the block's or frame's time rather than the moment of the call.
  int32_t writeAudioFrameAt(int64_t stepMs, uint32_t timestamp, int channels, const int16_t* data,
                            int bytes) override;
  int32_t writeVideoFrameAt(int64_t dueMs, uint32_t timestamp, uint8_t payloadType,
                            const uint8_t* data, int length,
                            TavroRTC::VideoFileFrameInfo info) override;

  // Applies the video switches to the media file after one of them changed;
  // the caller holds peer_streams_lock.
  void update_video_state();
  // Returns once the writes handed in so far are in the media file.
  void wait_for_writes();
  // Media refused while the writer was behind its bound.
  uint32_t backlog_drops() const { return backlog_drops_; }

  const uint32_t uid;
  const clock_fn clock;
  // Statistics for the event handler: written on the media threads and the
  // notification thread, read under peer_streams_lock.
  std::atomic<uint32_t> joined_count{0};
  std::atomic<uint32_t> join_confirm_count{0};
  std::atomic<uint32_t> offline_count{0};
  std::atomic<uint32_t> drop_confirm_count{0};
  std::atomic<uint32_t> pcm_count{0};
  std::atomic<uint32_t> pcm_confirm_count{0};
  std::atomic<uint32_t> yuv_count{0};
  std::atomic<uint32_t> yuv_confirm_count{0};
  std::atomic<uint32_t> h264_count{0};
  std::atomic<uint32_t> h264_confirm_count{0};
  std::atomic<uint32_t> jpg_count{0};
  std::atomic<uint32_t> jpg_confirm_count{0};
  std::atomic<int32_t> rotation{0};
  event_handler* const handler;
  std::mutex audio_lock;
  std::mutex video_lock;
  MediaFile media_file;
  // Reset by the event handler when the user joins.
  std::atomic<uint32_t> last_frame_number{0};
  uint32_t last_h264_ms = 0;  // under video_lock
  std::atomic<uint32_t> disorder_total{0};
  const std::string log_dir;
  // Latch of the mixed output's gate: read by the sending audio and video
  // threads.
  std::atomic<bool> has_remote_users{false};
  std::unique_ptr<tavro::Ostrel2::AVSourceHandle> av_source;
  // Snapshot state: one user's frames come from one thread at a time.
  std::vector<uint8_t> key_frame_copy;
  uint64_t next_capture_ms;
  // The user's video switches (live channels), changed under peer_streams_lock.
  bool mute_video = false;
  bool enabled_video = true;
  bool enabled_local_video = true;

 private:
  uint64_t tick() const { return clock(); }
  // media_ms: the media's own time, or -1 for the time of the hand-in.
  void receive_video(int64_t media_ms, uint32_t timestamp, uint8_t payload_type,
                     const uint8_t* data, int length, const TavroRTC::VideoFileFrameInfo& info);
  void receive_audio(int64_t media_ms, int channels, const int16_t* data, int bytes);
  void check_frame_number(uint32_t frame_num);
  void hand_to_snapshots(uint8_t payload_type, const uint8_t* data, int length, int frame_type);
  void send_h264_frame(uint8_t payload_type, const uint8_t* data, int length, int32_t frame_num);
  void send_aac_frame(const int16_t* samples, int bytes);
  // The block as one channel (the files' and the library's AAC are mono): a block of several
  // interleaved channels is averaged into *down, and *bytes becomes its length.
  static const int16_t* mono(const int16_t* data, int channels, int* bytes, std::vector<int16_t>* down);
  // A copy of the unit / samples for the media file, handed to the writer.
  void post_video(const char* operation, int64_t media_ms, uint32_t timestamp,
                  uint8_t payload_type, const uint8_t* data, int length,
                  const TavroRTC::VideoFileFrameInfo& info);
  void post_audio(const char* operation, int64_t media_ms, const int16_t* data, int bytes);
  // True once the channel has a remote user's stream (mixing mode).
  bool mixing_gate_open();
  // Runs a sink operation's body; an exception is logged, never passed on.
  template <typename Body>
  int32_t guarded(const char* operation, Body&& body) noexcept;
  // Logs an exception caught at the edge of a sink operation.
  void log_exception(const char* operation, const char* what) noexcept;
  // Hands a write of `bytes` of media to the writer; it runs at the media's time `media_ms`
  // (-1: this moment's). Refused past the writer's bound (judged by the time of the hand-in),
  // which cuts the files.
  void post_media(const char* operation, size_t bytes, int64_t media_ms,
                  std::function<void()> write);
  // Hands a start, stop or setting to the writer, in order with the media.
  void post_control(const char* operation, std::function<void()> write);

  std::unique_ptr<file_writer::lane> lane_;  // none without a handler: the writes run at once
  std::atomic<bool> backlog_cut_{false};
  std::atomic<uint32_t> backlog_drops_{0};
};

}  // namespace recording
}  // namespace tavro
