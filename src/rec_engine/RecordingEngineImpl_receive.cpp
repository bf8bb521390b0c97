// The host side of the pipe: what the recorder sends (errors, users joining and leaving,
// audio and video frames) reaches the host's handler on the engine thread.
#include "rec_engine/RecordingEngineImpl.h"

#include <poll.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "base/async_pipe.h"
#include "base/log.h"

namespace tavro {
namespace recording {

using base::ERROR_LOG;
using base::INFO_LOG;
using base::WARN_LOG;

namespace {

// POLLNVAL counts as gone along with the hang-up and error bits, since poll reports it for a
// descriptor that is not open. kPipeNoReader is compared for equality because it is a code for a
// failed write, not a poll mask to test bit by bit.
bool is_pipe_gone(int events) {
  return (events & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0 ||
         events == base::kPipeNoReader;
}

// Reports of the write end: a failed write, or an error bit without the
// hang-up that a read end reports.
bool is_write_side(int events) {
  // POLLERR alone is taken as the write end, while POLLERR with POLLHUP, or POLLHUP alone, is
  // taken as the read end. on_error relies on this split: the first kind is deferred, the second
  // is reported at once.
  return events == base::kPipeNoReader || ((events & POLLERR) != 0 && (events & POLLHUP) == 0);
}

// The pointer belongs to the string and dies with it or with its next reallocation. An empty
// string still gives a valid address, that of its terminator, so callers need no special case for
// frames without data.
uchar_t* bytes_of(std::string& s) { return reinterpret_cast<uchar_t*>(&s[0]); }

}  // namespace

// Each case unmarshals into a local packet that lives only until its return, so whatever the host
// receives from it is borrowed for the length of the callback. The result is true for a dispatched
// packet and false for a leave, an unknown uri or anything read after leave_sent_ is set. The
// total is raised first, so it also includes packets dropped by that check.
bool RecordingEngineImpl::on_receive_packet(base::unpacker& pkr, uint16_t uri) {
  ++pkStats.totalPackets;
  // Frames read in the same pass as the leave would otherwise still reach a
  // host that has left, or released the engine, inside a callback.
  if (leave_sent_) return false;
  switch (uri) {
    case protocol::LEAVE_URI: {
      protocol::leave_packet p;
      p.unmarshall(pkr);
      recorder_left_ = true;
      m_handler->onLeaveChannel(static_cast<LEAVE_PATH_CODE>(p.reason));
      ++pkStats.otherPackets;
      return false;
    }
    case protocol::USER_JOINED_URI: {
      protocol::user_joined p;
      p.unmarshall(pkr);
      UserJoinInfos infos;
      // infos only borrows the characters of p.attachment, so p has to outlive the onUserJoined
      // call made inside on_user_joined.
      infos.recordingDir = p.attachment.c_str();
      on_user_joined(p.uid, infos);
      return true;
    }
    case protocol::USER_DROPPED_URI: {
      protocol::user_dropped p;
      p.unmarshall(pkr);
      on_user_dropped(p.uid);
      return true;
    }
    case protocol::CHANNEL_REJOINED_URI: {
      protocol::channel_rejoined p;
      p.unmarshall(pkr);
      TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
          << "The recorder, uid " << p.uid << ", is in the channel again";
      // A rejoin packet without a channel name falls back to the name kept in channelId_.
      m_handler->onJoinChannelSuccess(p.channel.empty() ? channelId_.c_str() : p.channel.c_str(),
                                      p.uid);
      return true;
    }
    case protocol::PCM_FRAME_URI: {
      protocol::pcm_frame p;
      p.unmarshall(pkr);
      ++pkStats.pcmPackets;
      // This counts the uid 0 packets, a subset of pcmPackets: packets from uids 0, 7 and 0 give
      // pcmPackets 3 and pcmTotalPackets 2.
      if (p.uid == 0) ++pkStats.pcmTotalPackets;
      on_audio_frame(p);
      return true;
    }
    case protocol::YUV_FRAME_URI: {
      protocol::yuv_frame p;
      p.unmarshall(pkr);
      ++pkStats.yuvPackets;
      on_video_frame(p);
      return true;
    }
    case protocol::RECORDER_ERROR3_URI: {
      protocol::recorder_error3 p;
      p.unmarshall(pkr);
      ++pkStats.errPackets;
      on_recorder_error(p.error_code, p.stat_code);
      return true;
    }
    case protocol::H264_FRAME_URI: {
      protocol::h264_frame p;
      p.unmarshall(pkr);
      ++pkStats.h264Packets;
      on_video_frame(p);
      return true;
    }
    case protocol::AAC_FRAME_URI: {
      protocol::aac_frame p;
      p.unmarshall(pkr);
      ++pkStats.aacPackets;
      on_audio_frame(p);
      return true;
    }
    case protocol::YUV_FRAME2_URI: {
      protocol::yuv_frame2 p;
      p.unmarshall(pkr);
      ++pkStats.yuvF2Packets;
      on_video_frame(p);
      return true;
    }
    case protocol::H264_FRAME2_URI: {
      protocol::h264_frame2 p;
      p.unmarshall(pkr);
      ++pkStats.h264F2Packets;
      on_video_frame(p);
      return true;
    }
    case protocol::JPG_FRAME_URI: {
      protocol::jpg_frame p;
      p.unmarshall(pkr);
      ++pkStats.jpgPackets;
      on_video_frame(p);
      return true;
    }
    default:
      ++pkStats.otherPackets;
      return false;
  }
}

// The order of the checks matters: the host's own leave silences everything, then events that
// leave the pipes usable are passed on every time, and only then do the recorder's leave and the
// report-once flag decide about a broken pipe. Every path returns true.
bool RecordingEngineImpl::on_error(int events) {
  if (leave_sent_) return true;
  if (!is_pipe_gone(events)) {
    m_handler->onError(ERR_INTERNAL_FAILED, static_cast<STAT_CODE_TYPE>(events));
    return true;
  }
  if (recorder_left_) {
    // Dropping the deferral keeps a write failure noted before the leave was read from being
    // reported later as a crash.
    write_side_deferred_ = false;
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "The recorder has left the channel; its pipes closed, events: " << events;
    return true;
  }
  // Both pipe ends break when the recorder dies; the host hears of it once.
  if (pipe_gone_reported_) {
    TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
        << "The recorder's pipes are already reported broken, events: " << events;
    return true;
  }
  if (is_write_side(events)) {
    // Only the first write-side report is kept, so repeated failed writes cannot push the start of
    // the grace period forward.
    if (!write_side_deferred_) {
      write_side_deferred_ = true;
      write_side_events_ = events;
      write_side_tick_ = loopCnt_;
      TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG)
          << "The recorder's reading pipe is closed, events: " << events
          << "; waiting for its last packets";
    }
    return true;
  }
  // Reached for a read-end hang-up, even when a write-side report is already waiting. A POLLERR
  // followed by POLLHUP therefore ends here with the events of the second call, and
  // report_pipe_gone clears the deferral.
  report_pipe_gone(events);
  return true;
}

void RecordingEngineImpl::report_pipe_gone(int events) {
  // Both flags change before the host is called, so a later event for the other pipe end finds the
  // break already reported and no deferral is left pending.
  pipe_gone_reported_ = true;
  write_side_deferred_ = false;
  TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
      << "The recorder ended without leaving the channel, events: " << events
      << "; nothing records until the host joins again";
  m_handler->onError(ERR_INTERNAL_FAILED, static_cast<STAT_CODE_TYPE>(events));
  // A host that left inside that callback (or meanwhile) has heard all it needs.
  if (leave_sent_ || stopped_.load()) return;
  // No recorder, no recording: the host hears it as the recorder's own leave
  // would tell it, with no cause bit (the recorder gave none).
  m_handler->onLeaveChannel(LEAVE_CODE_INIT);
}

// The recorder's own codes pass through unchanged and no state is touched: such an error does not
// end the recording by itself.
void RecordingEngineImpl::on_recorder_error(int32_t error_code, uint32_t stat_code) {
  m_handler->onError(error_code, static_cast<STAT_CODE_TYPE>(stat_code));
}

void RecordingEngineImpl::on_user_joined(uid_t uid, UserJoinInfos& infos) {
  // A repeated join for a known uid keeps its running counts. The map access creates an empty
  // pointer that reset fills at once, so no null entry stays in peers_.
  if (peers_.find(uid) == peers_.end()) peers_[uid].reset(new mediaFrameCnt());
  m_handler->onUserJoined(uid, infos);
  protocol::user_join_confirm_packet confirm;
  // The confirmation is written directly rather than through the outbox, as this already runs on
  // the engine thread, and it goes out only after the host's callback has returned.
  confirm.uid = uid;
  write_packet(confirm);
}

void RecordingEngineImpl::on_user_dropped(uid_t uid) {
  // The counts go back to zero but the entry stays in peers_, so a uid that rejoins reuses it and
  // starts from zero.
  if (mediaFrameCnt* c = find_peer(uid)) *c = mediaFrameCnt();
  m_handler->onUserOffline(uid, USER_OFFLINE_QUIT);
  protocol::user_drop_confirm_packet confirm;
  confirm.uid = uid;
  write_packet(confirm);
}

void RecordingEngineImpl::on_audio_frame(protocol::pcm_frame& f) {
  if (mediaFrameCnt* c = find_peer(f.uid)) ++c->pcmCnt;
  // Mono 16-bit whatever the packet says: that is what the recorder sends.
  AudioPcmFrame pcm(f.frame_ms, f.sample_rates, static_cast<uint_t>(f.data.size() / 2));
  // The sample count above had to be taken before this move empties f.data; 640 bytes give 320
  // samples. The pointer is taken after the move, because a short string keeps its bytes inside
  // the object and its address changes when it is moved.
  pcm.buf_ = std::move(f.data);
  pcm.pcmBuf_ = bytes_of(pcm.buf_);
  pcm.pcmBufSize_ = static_cast<uint_t>(pcm.buf_.size());
  AudioFrame frame;
  frame.type = AUDIO_FRAME_RAW_PCM;
  frame.frame.pcm = &pcm;
  m_handler->audioFrameReceived(f.uid, &frame);
}

void RecordingEngineImpl::on_audio_frame(protocol::aac_frame& f) {
  AudioAacFrame aac(f.frame_ms);
  aac.buf_ = std::move(f.data);
  aac.aacBuf_ = bytes_of(aac.buf_);
  aac.aacBufSize_ = static_cast<uint_t>(aac.buf_.size());
  AudioFrame frame;
  frame.type = AUDIO_FRAME_AAC;
  frame.frame.aac = &aac;
  m_handler->audioFrameReceived(f.uid, &frame);
}

// Planes lie back to back in data as Y, U, V, the chroma planes with half the rows. For 640x480
// with strides 640/320/320 that needs 307200 + 76800 + 76800 = 460800 bytes, with U at offset
// 307200 and V at 384000. Sizes are computed in 64 bits because two 16-bit values near their
// maximum overflow an int. On false, data has not been moved.
bool RecordingEngineImpl::deliver_yuv(uint32_t uid, uint32_t frame_ms, uint16_t width,
                                      uint16_t height, uint16_t ystride, uint16_t ustride,
                                      uint16_t vstride, std::string& data, int rotation,
                                      uint32_t* count) {
  // Plane pointers past the data would send the host reading foreign memory.
  const uint64_t ysize = static_cast<uint64_t>(height) * ystride;
  const uint64_t usize = static_cast<uint64_t>(height) * ustride / 2;
  const uint64_t vsize = static_cast<uint64_t>(height) * vstride / 2;
  if (ysize + usize + vsize > data.size()) {
    TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG)
        << "Dropped a YUV frame of uid " << uid << ": " << width << "x" << height << " strides "
        << ystride << "/" << ustride << "/" << vstride << " need " << ysize + usize + vsize
        << " bytes, got " << data.size();
    return false;
  }
  // count is null for a uid without an entry in peers_ and for the plain yuv_frame; the picture is
  // delivered all the same.
  if (count != nullptr) ++*count;
  VideoYuvFrame yuv(frame_ms, width, height, ystride, ustride, vstride);
  yuv.data_ = std::move(data);
  yuv.buf_ = bytes_of(yuv.data_);
  yuv.bufSize_ = static_cast<uint_t>(yuv.data_.size());
  yuv.ybuf_ = yuv.buf_;
  yuv.ubuf_ = yuv.ybuf_ + static_cast<uint_t>(yuv.height_ * yuv.ystride_);
  yuv.vbuf_ = yuv.ubuf_ + static_cast<uint_t>(yuv.height_ * yuv.ustride_) / 2;
  VideoFrame frame;
  frame.type = VIDEO_FRAME_RAW_YUV;
  frame.frame.yuv = &yuv;
  frame.rotation = rotation;
  m_handler->videoFrameReceived(uid, &frame);
  return true;
}

void RecordingEngineImpl::on_video_frame(protocol::yuv_frame& f) {
  // This packet type is delivered with rotation 0 and without a per-user count, so it shows up
  // only in pkStats.
  deliver_yuv(f.uid, f.frame_ms, f.width, f.height, f.ystride, f.ustride, f.vstride, f.data, 0,
              nullptr);
}

void RecordingEngineImpl::on_video_frame(protocol::yuv_frame2& f) {
  mediaFrameCnt* c = find_peer(f.uid);
  deliver_yuv(f.uid, f.frame_ms, f.width, f.height, f.ystride, f.ustride, f.vstride, f.data,
              f.rotation, c != nullptr ? &c->yuvCnt : nullptr);
}

void RecordingEngineImpl::deliver_h264(uint32_t uid, uint32_t frame_ms, uint32_t frame_num,
                                       std::string& data, int rotation) {
  // The payload moves into h264 before its address is taken, and both structs live on this stack,
  // so the host must copy whatever it wants to keep after the callback.
  VideoH264Frame h264;
  h264.frame_ms = frame_ms;
  h264.frame_num = frame_num;
  h264.payload = std::move(data);
  h264.buf_ = bytes_of(h264.payload);
  h264.bufSize_ = static_cast<uint_t>(h264.payload.size());
  VideoFrame frame;
  frame.type = VIDEO_FRAME_H264;
  frame.frame.h264 = &h264;
  frame.rotation = rotation;
  m_handler->videoFrameReceived(uid, &frame);
}

void RecordingEngineImpl::on_video_frame(protocol::h264_frame& f) {
  deliver_h264(f.uid, f.frame_ms, f.frame_num, f.data, 0);
}

void RecordingEngineImpl::on_video_frame(protocol::h264_frame2& f) {
  // A uid that never joined has no counter, yet its frame still reaches the host.
  if (mediaFrameCnt* c = find_peer(f.uid)) ++c->h264Cnt;
  deliver_h264(f.uid, f.frame_ms, f.frame_num, f.data, f.rotation);
}

void RecordingEngineImpl::on_video_frame(protocol::jpg_frame& f) {
  if (mediaFrameCnt* c = find_peer(f.uid)) ++c->jpgCnt;
  VideoJpgFrame jpg;
  jpg.frame_ms = f.frame_ms;
  jpg.payload = std::move(f.data);
  jpg.buf_ = bytes_of(jpg.payload);
  jpg.bufSize_ = static_cast<uint_t>(jpg.payload.size());
  VideoFrame frame;
  frame.type = VIDEO_FRAME_JPG;
  frame.frame.jpg = &jpg;
  frame.rotation = f.rotation;
  m_handler->videoFrameReceived(f.uid, &frame);
}

}  // namespace recording
}  // namespace tavro
