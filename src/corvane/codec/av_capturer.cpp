/*
 * Turns decoded video frames into still images, spaced by an interval in stream time. Process
 * checks whether the stream is due, builds a file name, opens an image encoder chosen by that
 * name, converts the picture if its layout does not fit and encodes it into the output packet. The
 * handler gets the bytes first, and a file follows only when a directory was given. The next due
 * time is kept in the stream's context field, not in the capturer.
 */
#include "corvane/codec/av_capturer.h"

#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/event_loop.h"
#include "base/log.h"

namespace tavro {
namespace Ostrel2 {

namespace {

// These deleters let the early returns below release FFmpeg objects. Two of the free functions
// want the address of a pointer, which here is the deleter's own parameter.
struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwsDeleter {
  void operator()(SwsContext* sws) const { sws_freeContext(sws); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Room for a long folder; a name that does not fit is not truncated.
constexpr size_t kMaxFileName = 4096;

// A copy of `frame` in `format`, or null.
FramePtr Convert(const AVFrame* frame, AVPixelFormat format) {
  // Source and target sizes are equal, so only the pixel format changes.
  std::unique_ptr<SwsContext, SwsDeleter> sws(
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                     frame->width, frame->height, format, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return nullptr;
  FramePtr converted(av_frame_alloc());
  if (!converted) return nullptr;
  converted->format = format;
  converted->width = frame->width;
  converted->height = frame->height;
  // The buffer is sized from the format, width and height, which therefore have to be set before
  // this call.
  if (av_frame_get_buffer(converted.get(), 32) < 0) return nullptr;
  if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, converted->data,
                converted->linesize) <= 0) {
    return nullptr;
  }
  // Scaling fills in pixels only; the timestamp has to be carried over by hand.
  converted->pts = frame->pts;
  return converted;
}

// True when the encoder can take the decoded picture as it is. A limited-range
// 4:2:0 picture has the layout of the encoder's full-range 4:2:0.
bool SameLayout(int frame_format, AVPixelFormat encoder_format) {
  return frame_format == encoder_format ||
         (encoder_format == AV_PIX_FMT_YUVJ420P && frame_format == AV_PIX_FMT_YUV420P);
}

}  // namespace

AVCapturer::AVCapturer(const char* dir, const char* ext, int interval, AVCapturerHandler* handler)
    : dir_(dir),
      ext_(ext),
      interval_(interval > 0 ? interval : 1),
      handler_(handler),
      wall_clock_(&base::now_seconds) {}

// Returns 0 for a captured picture and also for a frame skipped as not yet due or without a time;
// -1 means failure. Data other than video frames is passed through by reference.
int AVCapturer::Process(StreamInfo& stream, const AVData& in, AVData& out) {
  if (in.type != kAVDataVideoFrame) return RefAVData(in, out) == 0 ? 0 : -1;
  if (!in.ok() || !out.ok()) return -1;
  const AVFrame* frame = in.frame;

  int64_t pts = frame->pts;
  if (pts == AV_NOPTS_VALUE) pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return 0;  // no time to schedule by
  // Times are in milliseconds and 0 means nothing is scheduled yet. With an interval of 5, a
  // capture at 12000 sets 17000: a frame at 16999 is skipped, one at 17000 is taken.
  if (stream.context != 0 && stream.context > pts) return 0;
  // Set first, so that a failed capture also waits a full interval.
  stream.context = pts + static_cast<int64_t>(interval_) * 1000;

  const time_t now = static_cast<time_t>(wall_clock_());
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  localtime_r(&now, &local);
  char name[kMaxFileName];
  // Built even without a directory, because the extension in it selects the encoder. tm_year
  // counts from 1900 and tm_mon from 0, hence the offsets.
  const int name_length =
      std::snprintf(name, sizeof(name), "%s/%u_%04d%02d%02d%02d%02d%02d.%s",
                    dir_ != nullptr ? dir_ : "./", in.uid, local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ext_);
  // snprintf returns the length it needed, so 4096 or more means the name was cut and may have
  // lost its extension.
  if (name_length < 0 || static_cast<size_t>(name_length) >= sizeof(name)) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG)
        << "snapshot file name of uid " << in.uid << " is longer than " << sizeof(name) - 1
        << " bytes, no image.";
    return -1;
  }

  // The image muxer only copies the encoder's packet into the file, so the
  // format guessed from the name is used to choose the encoder alone.
  const AVOutputFormat* format = av_guess_format(nullptr, name, nullptr);
  if (format == nullptr) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG) << "AVFormatContext create fail.";
    return -1;
  }
  const AVCodec* encoder =
      avcodec_find_encoder(av_guess_codec(format, nullptr, name, nullptr, AVMEDIA_TYPE_VIDEO));
  // With no encoder the context stays null, so the check below handles both failures.
  CodecContextPtr ctx(encoder != nullptr ? avcodec_alloc_context3(encoder) : nullptr);
  if (ctx) {
    // Frame threading could make an encoder hold a picture back, while the code below expects the
    // packet right after a single frame.
    ctx->thread_count = 1;
    // Takes the first format the encoder lists, or the frame's own if it lists none.
    ctx->pix_fmt = encoder->pix_fmts != nullptr ? encoder->pix_fmts[0]
                                                : static_cast<AVPixelFormat>(frame->format);
    ctx->width = frame->width;
    ctx->height = frame->height;
    ctx->time_base = AVRational{1, 1000};
  }
  if (!ctx || avcodec_open2(ctx.get(), encoder, nullptr) < 0) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG) << "AVCodecContext create fail.";
    return -1;
  }

  FramePtr converted;
  // Points at either the input or the converted copy, so converted has to outlive the encoding.
  const AVFrame* picture = frame;
  if (!SameLayout(frame->format, ctx->pix_fmt)) {
    converted = Convert(frame, ctx->pix_fmt);
    if (!converted) return -1;
    picture = converted.get();
  }
  if (avcodec_send_frame(ctx.get(), picture) < 0) return -1;
  // There is no flush: an encoder that asks for more input before giving a packet counts as a
  // failure.
  if (avcodec_receive_packet(ctx.get(), out.packet) < 0 || out.packet->size <= 0) return -1;
  const uint8_t* bytes = out.packet->data;
  const int length = out.packet->size;

  // Called before any file work, so the handler gets the image even if writing fails. The bytes
  // belong to the output packet.
  if (handler_ != nullptr) handler_->OnCapture(in.uid, bytes, length, frame->width, frame->height);
  if (dir_ == nullptr) return 0;

  // The e flag makes the descriptor close-on-exec, so programs started meanwhile do not inherit
  // it.
  FILE* file = std::fopen(name, "we");
  if (file == nullptr) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG)
        << "snapshot file " << name << " cannot be created: " << std::strerror(errno);
    return -1;
  }
  const size_t written = std::fwrite(bytes, 1, static_cast<size_t>(length), file);
  // fclose writes out what is still buffered, so a full disk may show only here. It runs before
  // the check so that the file is closed after a short write too.
  const bool closed = std::fclose(file) == 0;
  if (written != static_cast<size_t>(length) || !closed) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG)
        << "snapshot file " << name << " written incompletely (" << written << " of " << length
        << " bytes)";
    return -1;
  }
  return 0;
}

}  // namespace Ostrel2
}  // namespace tavro
