#include "modules/video_coding/codecs/avcodec/src/avc_decoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "modules/video_coding/codecs/avcodec/src/frame_num_tracker_h264.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "system_wrappers/interface/trace.h"

namespace {

// Verdicts of the units whose pictures may still come out, by timestamp.
const int kVerdictRing = 16;

}  // namespace

struct AvcDecoderHandle {
  // A member type, not a file-local one: the handle has external linkage.
  struct UnitVerdict {
    bool used = false;
    uint32_t timestamp = 0;
    bool damaged = false;
    bool reference = false;
  };

  const AVCodec* codec = nullptr;
  AVCodecContext* context = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;
  TavroRTC::ParserH264 parser;
  TavroRTC::FrameNumTrackerH264 tracker;
  UnitVerdict verdicts[kVerdictRing];
  int next_verdict = 0;

  void Remember(uint32_t timestamp, bool damaged, bool reference) {
    UnitVerdict& v = verdicts[next_verdict];
    v.used = true;
    v.timestamp = timestamp;
    v.damaged = damaged;
    v.reference = reference;
    next_verdict = (next_verdict + 1) % kVerdictRing;
  }

  // Takes the verdict of the unit stamped timestamp out of the ring; false when none is kept.
  bool Take(uint32_t timestamp, UnitVerdict* out) {
    for (UnitVerdict& v : verdicts) {
      if (v.used && v.timestamp == timestamp) {
        *out = v;
        v.used = false;
        return true;
      }
    }
    return false;
  }
};

namespace {

void FreeHandle(AvcDecoderHandle* handle) {
  av_packet_free(&handle->packet);
  av_frame_free(&handle->picture);
  avcodec_free_context(&handle->context);
  delete handle;
}

}  // namespace

extern "C" {

AvcDecoderHandle* initAvcDecoder(void) {
  AvcDecoderHandle* handle = new (std::nothrow) AvcDecoderHandle;
  if (handle == nullptr) return nullptr;
  handle->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (handle->codec != nullptr) handle->context = avcodec_alloc_context3(handle->codec);
  handle->picture = av_frame_alloc();
  handle->packet = av_packet_alloc();
  if (handle->context == nullptr || handle->picture == nullptr || handle->packet == nullptr) {
    TavroRTC::Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
                         "initAvcDecoder: no H.264 decoder in libavcodec");
    FreeHandle(handle);
    return nullptr;
  }
  // One thread: pictures come out with their own unit, in decode order.
  handle->context->thread_count = 1;
  if (avcodec_open2(handle->context, handle->codec, nullptr) < 0) {
    TavroRTC::Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
                         "initAvcDecoder: avcodec_open2 failed");
    FreeHandle(handle);
    return nullptr;
  }
  return handle;
}

int32_t decodeOneAvcFrame(AvcDecoderHandle* handle, const uint8_t* data, int32_t length,
                          AvcDecodedPicture* picture, uint32_t timestamp) {
  // An empty packet would start draining the decoder: refused like broken data.
  if (handle == nullptr || data == nullptr || length <= 0 || picture == nullptr) return -1;
  av_frame_unref(handle->picture);

  // libavcodec reads ahead of a packet's end: the unit goes into a padded, owned buffer.
  AVPacket* packet = handle->packet;
  if (av_new_packet(packet, length) < 0) return -1;
  memcpy(packet->data, data, static_cast<size_t>(length));
  packet->pts = timestamp;

  const int parse_result = handle->parser.ParseFrame(packet->data, length);
  const bool reference = parse_result == TavroRTC::kH264Ok && handle->parser.slice().valid &&
                         handle->parser.slice().nal_ref_idc != 0;

  bool have_picture = false;
  int sent = avcodec_send_packet(handle->context, packet);
  if (sent == AVERROR(EAGAIN)) {
    // A picture of an earlier unit is still waiting: take it out, then the unit goes in.
    have_picture = avcodec_receive_frame(handle->context, handle->picture) == 0;
    sent = avcodec_send_packet(handle->context, packet);
  }
  av_packet_unref(packet);

  const TavroRTC::FrameNumTrackerH264::Verdict verdict =
      handle->tracker.OnUnit(handle->parser, parse_result, sent >= 0);
  if (sent < 0) {
    av_frame_unref(handle->picture);
    // libavcodec takes the parameter sets of a unit without slices, then reports that the
    // unit had no picture as an error: for such a unit that is no picture, not a failure.
    return verdict == TavroRTC::FrameNumTrackerH264::kNoSlice ? 0 : -1;
  }
  if (verdict != TavroRTC::FrameNumTrackerH264::kNoSlice) {
    handle->Remember(timestamp, verdict == TavroRTC::FrameNumTrackerH264::kDamaged, reference);
  }

  if (!have_picture) {
    const int received = avcodec_receive_frame(handle->context, handle->picture);
    if (received == AVERROR(EAGAIN)) return 0;
    if (received < 0) return -1;
  }

  AVFrame* frame = handle->picture;
  if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
    // Its planes are not those of an 8-bit 4:2:0 picture: copying them as such would read
    // the wrong bytes, or none at all.
    TavroRTC::Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
                         "decodeOneAvcFrame: unsupported picture format %d", frame->format);
    av_frame_unref(frame);
    return -1;
  }
  const uint32_t picture_timestamp =
      frame->pts != AV_NOPTS_VALUE ? static_cast<uint32_t>(frame->pts) : timestamp;
  AvcDecoderHandle::UnitVerdict unit;
  const bool known = handle->Take(picture_timestamp, &unit);
  const bool flagged = (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0;
  const bool damaged = flagged || (known && unit.damaged);
  // Pictures predicted from a damaged reference are damaged too.
  if (damaged && known && unit.reference) handle->tracker.BreakChain();

  picture->strideY = frame->linesize[0];
  picture->strideU = frame->linesize[1];
  picture->strideV = frame->linesize[2];
  picture->planeY = frame->data[0];
  picture->planeU = frame->data[1];
  picture->planeV = frame->data[2];
  picture->width = frame->width;
  picture->height = frame->height;
  picture->pictureType = frame->pict_type;
  picture->codedPictureNumber = frame->coded_picture_number;
  picture->intact = damaged ? 0 : 1;
  picture->timestamp = picture_timestamp;
  return 1;
}

int32_t releaseAvcDecoder(AvcDecoderHandle* handle) {
  if (handle == nullptr) return 0;
  FreeHandle(handle);
  return 0;
}

}  // extern "C"
