/*
 * Takes one user's audio and video from the engine's sink calls and, by the recorder options,
 * sends them to the media file, the snapshot decoder or the handler's packet queue. File work is
 * packed into closures that own copies of the data and run through a lane of the shared writer, or
 * in the caller when there is no handler. Audio and video closures take audio_lock or video_lock
 * before they touch the media file. A lane that refuses media starts a backlog cut: media is
 * dropped until the lane is idle again, while control operations are still posted.
 */
#include "corvane/peer_stream.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "base/event_loop.h"
#include "base/log.h"
#include "corvane/h264_bitstream.h"
#include "protocol/ipc_protocol.h"

namespace tavro {
namespace recording {

using tavro::base::ERROR_LOG;
using tavro::base::INFO_LOG;
using tavro::base::WARN_LOG;

namespace {

// The engine's frame type (2 key, 0 P, 1 B) as the decoder numbers pictures
// (1 I, 2 P, 3 B, 0 undefined).
uint8_t picture_type_of(int frame_type) {
  switch (frame_type) {
    case 2:
      return 1;
    case 1:
      return 3;
    case 0:
      return 2;
    // Any other value becomes 0, so hand_to_snapshots cannot take the frame for a key frame, which
    // it recognises by 1.
    default:
      return 0;
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so clock has to be declared before
// media_file, av_source and next_capture_ms, which use it here. next_capture_ms starts at the
// present tick, so the first snapshot interval is due at once.
event_handler::PeerStream::PeerStream(event_handler* h, uint32_t u, const std::string& dir,
                                      const std::vector<tavro::Ostrel2::AVIOHandle*>& decoders,
                                      clock_fn c)
    : uid(u),
      clock(c != nullptr ? c : &tavro::base::tick_ms),
      handler(h),
      media_file(u, dir, clock),
      log_dir(dir),
      av_source(new tavro::Ostrel2::AVSourceHandle(u, decoders, clock)),
      next_capture_ms(clock()) {
  // A null handler leaves lane_ empty, and post_control and post_media then run their work in the
  // calling thread. The listener keeps the raw pointer, so the handler has to outlive whatever can
  // still report a cut.
  if (h != nullptr) {
    media_file.setCutListener([h](uint32_t user, const std::string& name, int error) {
      h->on_file_cut(user, name, error);
    });
    lane_.reset(new file_writer::lane(h->writer));
  }
}

// Closures waiting in the lane hold `this` and use media_file and both locks, so the lane goes
// first, while those members still exist. media_file is a member and is destroyed only after this
// body.
event_handler::PeerStream::~PeerStream() {
  // The writes handed in go into the files, queued snapshot frames next, the files are closed
  // last.
  lane_.reset();
  av_source.reset();
}

// Without a lane each write has finished by the time its post call returns, so there is nothing to
// wait for.
void event_handler::PeerStream::wait_for_writes() {
  if (lane_) lane_->wait_idle();
}

// Posts work that a backlog must not drop, such as start, stop and mute: backlog_cut_ is not
// looked at here. `operation` is kept as a bare pointer until the closure runs, so pass a string
// literal.
void event_handler::PeerStream::post_control(const char* operation, std::function<void()> write) {
  // The tick is read at the call, not when the writer gets to it: a stop posted at 5000 and run at
  // 5400 still gives its time_scope 5000.
  const uint64_t at = tick();
  // The closure needs its own guarded(): by the time the lane runs it, the one around the sink
  // call has returned.
  std::function<void()> timed = [this, operation, at, write] {
    guarded(operation, [&] {
      MediaFile::time_scope scope(at);
      write();
    });
  };
  if (lane_) {
    lane_->post(std::move(timed));
  } else {
    timed();
  }
}

// Hands one block of media to the lane, or drops it during a backlog. `bytes` is the size the lane
// is told the block holds; a negative media_ms means the block brings no time of its own.
void event_handler::PeerStream::post_media(const char* operation, size_t bytes, int64_t media_ms,
                                           std::function<void()> write) {
  const uint64_t handed_in = tick();
  // Two times are kept apart. With media_ms 1200 and a tick of 9000 the write runs under 1200,
  // while the lane is told 9000, the moment the block was handed in.
  const uint64_t at = media_ms >= 0 ? static_cast<uint64_t>(media_ms) : handed_in;
  std::function<void()> timed = [this, operation, at, write] {
    guarded(operation, [&] {
      MediaFile::time_scope scope(at);
      write();
    });
  };
  if (!lane_) {
    timed();
    return;
  }
  if (backlog_cut_) {
    // The files were cut: the media waits for nothing until the writer has caught up, then
    // goes to the cut files, which drop it, until the next recording starts new ones.
    if (!lane_->idle()) {
      ++backlog_drops_;
      return;
    }
    // The lane has run dry, so media is posted again from this block on. backlog_drops_ is not
    // reset and stays a running total for the log.
    backlog_cut_ = false;
  }
  if (lane_->post_media(bytes, handed_in, std::move(timed))) return;
  ++backlog_drops_;
  // Audio and video may be refused at the same time from different threads. exchange lets just the
  // first one log and post the cut; the others only add to the drop count.
  if (backlog_cut_.exchange(true)) return;
  TAVRO_SAFE_LOG(log_dir.c_str(), ERROR_LOG)
      << "uid:" << uid << " the disk is " << file_writer::kMaxWaitMs / 1000
      << " s behind the user's media: its files are cut and its media dropped until the writer "
         "catches up ("
      << backlog_drops_.load() << " dropped so far)";
  // Sent with post, since post_media has just refused. The cut concerns audio and video alike, so
  // it holds both locks, audio first; other functions here take one at a time, and one that needs
  // both must keep this order.
  lane_->post([this] {
    guarded("backlog cut", [&] {
      std::lock_guard<std::mutex> audio(audio_lock);
      std::lock_guard<std::mutex> video(video_lock);
      media_file.cutFiles(ETIMEDOUT, "the disk fell too far behind the user's media");
    });
  });
}

// The engine ignores what a sink returns and must not see an exception: every
// operation runs its body through this.
template <typename Body>
int32_t event_handler::PeerStream::guarded(const char* operation, Body&& body) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process.
  // The result is 0 even when the body failed; the log is the only trace.
  try {
    body();
  } catch (const std::exception& e) {
    log_exception(operation, e.what());
  } catch (...) {
    log_exception(operation, "unknown exception");
  }
  return 0;
}

void event_handler::PeerStream::log_exception(const char* operation, const char* what) noexcept {
  // Building the log line can itself throw, for instance when memory runs out. That is swallowed,
  // because guarded calls this from inside its own handlers.
  try {
    TAVRO_SAFE_LOG(log_dir.c_str(), ERROR_LOG)
        << "uid:" << uid << " " << operation << " dropped: " << what;
  } catch (...) {
  }
}

int32_t event_handler::PeerStream::writeVideoFrame(uint32_t timestamp, uint8_t payloadType,
                                                   const uint8_t* data, int length,
                                                   TavroRTC::VideoFileFrameInfo info) {
  return guarded("received video frame",
                 [&] { receive_video(-1, timestamp, payloadType, data, length, info); });
}

// As writeVideoFrame, but with a media time. Any negative dueMs becomes -1, and post_media then
// falls back to the tick of the call.
int32_t event_handler::PeerStream::writeVideoFrameAt(int64_t dueMs, uint32_t timestamp,
                                                     uint8_t payloadType, const uint8_t* data,
                                                     int length,
                                                     TavroRTC::VideoFileFrameInfo info) {
  return guarded("received video frame", [&] {
    receive_video(dueMs >= 0 ? dueMs : -1, timestamp, payloadType, data, length, info);
  });
}

void event_handler::PeerStream::receive_video(int64_t media_ms, uint32_t timestamp,
                                              uint8_t payload_type, const uint8_t* data,
                                              int length,
                                              const TavroRTC::VideoFileFrameInfo& info) {
  // Counted before the options are looked at, so the counters include frames that are then
  // ignored.
  yuv_count.fetch_add(1);
  h264_count.fetch_add(1);
  const recorder_options& o = handler->options;
  // In a mixed recording the video comes in through writeSentVideoFrame; taking received frames as
  // well would put a second source into the same media file.
  if (o.audio_only || o.mix) return;
  check_frame_number(static_cast<uint32_t>(info.frame_num));

  if (o.decode_video == 3 || o.decode_video == 4) {
    // One user's frames come from one thread at a time: no lock here.
    hand_to_snapshots(payload_type, data, length, info.frame_type);
    return;
  }
  // 0 records to the file through the lane, 1 queues the frame as a packet from this thread. Any
  // other value that gets this far has its frame counted and checked, and nothing more.
  if (o.decode_video == 0) {
    post_video("received video frame", media_ms, timestamp, payload_type, data, length, info);
  } else if (o.decode_video == 1) {
    std::lock_guard<std::mutex> guard(video_lock);
    send_h264_frame(payload_type, data, length, info.frame_num);
  }
}

void event_handler::PeerStream::post_video(const char* operation, int64_t media_ms,
                                           uint32_t timestamp, uint8_t payload_type,
                                           const uint8_t* data, int length,
                                           const TavroRTC::VideoFileFrameInfo& info) {
  // The closure may run after the engine's call has returned, so it needs its own copy of the
  // bytes.
  std::vector<uint8_t> unit;
  if (data != nullptr && length > 0) unit.assign(data, data + length);
  post_media(operation, unit.size(), media_ms, [this, timestamp, payload_type, unit, length, info] {
    std::lock_guard<std::mutex> guard(video_lock);
    media_file.WriteVideo(timestamp, payload_type, unit.empty() ? nullptr : unit.data(), length,
                          info.frame_num, info.frame_type, info.width, info.height);
  });
}

void event_handler::PeerStream::post_audio(const char* operation, int64_t media_ms,
                                           const int16_t* data, int bytes) {
  // Copied for the same reason as in post_video. Samples are 16 bits: 1920 bytes become 960
  // samples, and 1920 is again what the lane is told.
  std::vector<int16_t> samples;
  if (data != nullptr && bytes > 0) samples.assign(data, data + bytes / 2);
  post_media(operation, samples.size() * 2, media_ms, [this, samples, bytes] {
    std::lock_guard<std::mutex> guard(audio_lock);
    media_file.writeAudio(samples.empty() ? nullptr : samples.data(), bytes);
  });
}

void event_handler::PeerStream::check_frame_number(uint32_t frame_num) {
  // exchange stores the new number and yields the previous one in a single step. 0 stands for no
  // frame yet, so the first frame is not checked.
  const uint32_t last = last_frame_number.exchange(frame_num);
  if (last == 0) return;
  const uint32_t expected = last + 1;
  if (frame_num == expected) return;
  // Taken from the larger to the smaller number, since an unsigned difference would wrap. Jumps
  // both ways add up, so one swapped pair counts more than once: 10, 12, 11, 13 gives 1 + 2 + 1 =
  // 4.
  const uint32_t distance = frame_num > expected ? frame_num - expected : expected - frame_num;
  // fetch_add returns the value before the addition, hence the second `+ distance` for the total
  // to log.
  const uint32_t total = disorder_total.fetch_add(distance) + distance;
  TAVRO_SAFE_LOG(log_dir.c_str(), WARN_LOG) << "[uid:" << uid << "],[frame_num exp:" << expected
                                            << ",actual:" << frame_num
                                            << "],Tot disorder:" << total;
}

void event_handler::PeerStream::hand_to_snapshots(uint8_t payload_type, const uint8_t* data,
                                                  int length, int frame_type) {
  if (data == nullptr || length <= 0) return;
  const int codec = h264::is_h264_payload(payload_type) ? 1 : 0;
  const uint8_t picture_type = picture_type_of(frame_type);
  const recorder_options& o = handler->options;
  // With an interval of 0 or 1, or outside a live channel, every frame goes to the decoder at once
  // and no copy is kept.
  if (o.capture_interval <= 1 || !handler->live) {
    av_source->PushVideo(codec, data, length, picture_type);
    return;
  }
  // A live channel gets one snapshot per interval: only the latest key frame
  // is decoded, which spares decoding every frame of a busy broadcast.
  if (picture_type == 1) key_frame_copy.assign(data, data + length);
  const uint64_t now = tick();
  if (now < next_capture_ms) return;
  // The interval is in seconds and counts from now, not from the missed deadline: with 5, a push
  // at 20000 sets 25000, and a frame at 27000 then sets 32000. Late frames therefore cause no
  // burst of snapshots.
  next_capture_ms = now + static_cast<uint64_t>(o.capture_interval) * 1000;
  // No key frame yet: this interval has no snapshot (an empty frame never
  // reaches the decoder), and the next one comes an interval later.
  if (key_frame_copy.empty()) return;
  av_source->PushVideo(codec, key_frame_copy.data(), static_cast<int>(key_frame_copy.size()), 1);
}

// The caller holds video_lock, which covers last_h264_ms. The packet type is for H.264 only, so
// other payloads are left out.
void event_handler::PeerStream::send_h264_frame(uint8_t payload_type, const uint8_t* data,
                                                int length, int32_t frame_num) {
  if (!h264::is_h264_payload(payload_type) || data == nullptr || length <= 0) return;
  // Consecutive frames reach the library at least 10 ms apart.
  const uint32_t now = static_cast<uint32_t>(tick());
  const uint32_t frame_ms = last_h264_ms < now ? now : last_h264_ms + 10;
  last_h264_ms = frame_ms;
  std::unique_ptr<tavro::protocol::h264_frame2> packet(new tavro::protocol::h264_frame2);
  packet->rotation = static_cast<uint16_t>(rotation.load());
  packet->uid = uid;
  packet->frame_ms = frame_ms;
  packet->frame_num = static_cast<uint32_t>(frame_num);
  packet->data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  handler->queue.push(std::move(packet));
}

// The mixed counterpart of receive_video: it records only when mix is set and passes no media
// time, so the tick of the call is used. decode_video has no say here.
int32_t event_handler::PeerStream::writeSentVideoFrame(uint32_t timestamp, uint8_t payloadType,
                                                       const uint8_t* data, int length,
                                                       TavroRTC::VideoFileFrameInfo info) {
  return guarded("sent video frame", [&] {
    const recorder_options& o = handler->options;
    if (o.audio_only || !o.mix) return;
    if (!mixing_gate_open()) return;
    post_video("sent video frame", -1, timestamp, payloadType, data, length, info);
  });
}

// Works as a latch: the first yes is stored, and later calls skip the handler's lookup. Sent
// frames that come before it are dropped, not held.
bool event_handler::PeerStream::mixing_gate_open() {
  if (has_remote_users.load()) return true;
  // The mixed output is recorded only once a remote user's stream exists.
  if (!handler->has_user_streams()) return false;
  has_remote_users.store(true);
  return true;
}

int32_t event_handler::PeerStream::flushVideo() { return 0; }

int32_t event_handler::PeerStream::enableAudio() {
  return guarded("audio start", [&] {
    const recorder_options& o = handler->options;
    // In a mixed recording only uid 0 has a file to start. With decode_audio other than 0 the
    // audio does not go to the file, so no recording is requested.
    if ((o.mix && uid != 0) || o.decode_audio != 0) return;
    post_control("audio start", [this] {
      std::lock_guard<std::mutex> guard(audio_lock);
      media_file.requestAudioRecord();
    });
  });
}

int32_t event_handler::PeerStream::enableVideo() { return 0; }

int32_t event_handler::PeerStream::stopAudio() {
  return guarded("audio stop", [&] {
    if (handler->options.mix && uid != 0) return;
    // The stop takes the same lane as the audio instead of acting from the engine's thread, where
    // it could overtake blocks still waiting to be written.
    post_control("audio stop", [this] {
      std::lock_guard<std::mutex> guard(audio_lock);
      media_file.stopAudioRecord();
    });
  });
}

int32_t event_handler::PeerStream::stopVideo() {
  return guarded("video stop", [&] {
    const recorder_options& o = handler->options;
    if (o.audio_only || (o.mix && uid != 0)) return;
    TAVRO_SAFE_LOG(log_dir.c_str(), INFO_LOG) << "engine stop video record" << " uid:" << uid;
    post_control("video stop", [this] {
      std::lock_guard<std::mutex> guard(video_lock);
      media_file.stopVideoRecord();
    });
  });
}

// The new value is stored at once for send_h264_frame, which reads it directly; the media file
// learns of it through the lane.
int32_t event_handler::PeerStream::setRotation(int r) {
  return guarded("rotation", [&] {
    // The engine reports the rotation with every received payload: only a change goes to the
    // writer (the media file keeps the last one), so the writer's thread does not wake per packet.
    if (rotation.exchange(r) == r) return;
    post_control("rotation", [this, r] { media_file.setRotation(r); });
  });
}

int32_t event_handler::PeerStream::writeAudioFrame(uint32_t, int, int channels,
                                                   const int16_t* data, int bytes) {
  return guarded("playout audio", [&] { receive_audio(-1, channels, data, bytes); });
}

int32_t event_handler::PeerStream::writeAudioFrameAt(int64_t stepMs, uint32_t, int channels,
                                                     const int16_t* data, int bytes) {
  return guarded("playout audio",
                 [&] { receive_audio(stepMs >= 0 ? stepMs : -1, channels, data, bytes); });
}

// Common path of both playout calls. Mixed recordings are fed by writeSentAudioFrame instead, so
// playout audio is only counted there.
void event_handler::PeerStream::receive_audio(int64_t media_ms, int channels, const int16_t* data,
                                              int bytes) {
  pcm_count.fetch_add(1);
  const recorder_options& o = handler->options;
  if (o.video_only || o.mix) return;
  int length = bytes;
  std::vector<int16_t> down;
  // `block` may point into `down`, so `down` has to live until the block is copied or encoded.
  // mono also lowers `length` to match the result.
  const int16_t* block = mono(data, channels, &length, &down);
  if (o.decode_audio == 0) {
    post_audio("playout audio", media_ms, block, length);
  } else if (o.decode_audio == 1) {
    std::lock_guard<std::mutex> guard(audio_lock);
    send_aac_frame(block, length);
  }
  // decode_audio 2: PCM frames are the renderer's to send.
}

// The caller holds audio_lock, because the encoder belongs to media_file, which the writer's
// closures use under the same lock.
void event_handler::PeerStream::send_aac_frame(const int16_t* samples, int bytes) {
  uint8_t encoded[MediaFile::kAacBufferSize];
  const int n = media_file.encodeAudio(samples, bytes, encoded);
  // Up to the 7-byte ADTS header: no frame completed, or an error.
  if (n <= 7) return;
  std::unique_ptr<tavro::protocol::aac_frame> packet(new tavro::protocol::aac_frame);
  packet->uid = uid;
  packet->frame_ms = static_cast<uint32_t>(tick());
  // n includes the ADTS header, so the packet carries the frame with its header, not the bare AAC
  // data.
  packet->data.assign(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  handler->queue.push(std::move(packet));
}

int32_t event_handler::PeerStream::writeSentAudioFrame(uint32_t, int, int channels,
                                                       const int16_t* data, int bytes) {
  return guarded("sent audio", [&] {
    const recorder_options& o = handler->options;
    if (o.video_only || !o.mix) return;
    if (!mixing_gate_open()) return;
    int length = bytes;
    std::vector<int16_t> down;
    post_audio("sent audio", -1, mono(data, channels, &length, &down), length);
  });
}

// Returns `data` itself when there is nothing to mix down, otherwise a pointer into `down`, valid
// only while `down` is left alone. `bytes` is read and, after a mix, overwritten.
const int16_t* event_handler::PeerStream::mono(const int16_t* data, int channels, int* bytes,
                                               std::vector<int16_t>* down) {
  // A stereo user (G.722 stereo, say) taken sample by sample as mono would be recorded at twice
  // its length and garbled.
  if (data == nullptr || channels <= 1 || *bytes <= 0) return data;
  // 3840 bytes of stereo are 3840 / 2 / 2 = 960 frames, so *bytes becomes 1920. The division drops
  // an incomplete last frame.
  const size_t frames = static_cast<size_t>(*bytes) / 2 / static_cast<size_t>(channels);
  down->resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Summed as int because 16 bits would overflow: 30000 + 30000 is 60000, and the average fits
    // again.
    int sum = 0;
    for (int c = 0; c < channels; ++c) sum += data[i * static_cast<size_t>(channels) + c];
    (*down)[i] = static_cast<int16_t>(sum / channels);
  }
  *bytes = static_cast<int>(frames * 2);
  return down->data();
}

void event_handler::PeerStream::update_video_state() {
  // Worked out in the caller and captured by value, so the writer applies the state as it was at
  // this call. One flag is enough: unmuted and enabled, but with local video disabled, still gives
  // off.
  const bool off = mute_video || !enabled_video || !enabled_local_video;
  post_control("video state", [this, off] {
    std::lock_guard<std::mutex> guard(video_lock);
    media_file.setVideoMute(off);
  });
  TAVRO_SAFE_LOG(log_dir.c_str(), INFO_LOG)
      << "status changed" << " uid:" << uid << " isMuteVideo:" << (mute_video ? 1 : 0)
      << " enabledVideo:" << (enabled_video ? 1 : 0)
      << " enabledLocalVideo:" << (enabled_local_video ? 1 : 0);
}

}  // namespace recording
}  // namespace tavro
