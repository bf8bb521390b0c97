#include "corvane/codec/av_decoder.h"

#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "base/log.h"

namespace tavro {
namespace Ostrel2 {

namespace {

// Payload type -> FFmpeg codec. Filled before main and only read afterwards.
const std::map<int, AVCodecID> kPayloadCodecs = {
    {kAVDataVP8, AV_CODEC_ID_VP8},   {kAVDataH264, AV_CODEC_ID_H264}, {kAVDataH265, AV_CODEC_ID_HEVC},
    {kAVDataAAC, AV_CODEC_ID_AAC},   {kAVDataOpus, AV_CODEC_ID_OPUS},
};

AVCodecID CodecOfType(int type) {
  auto it = kPayloadCodecs.find(type);
  return it == kPayloadCodecs.end() ? AV_CODEC_ID_NONE : it->second;
}

AVCodecContext* ContextOf(const StreamInfo& stream) {
  return reinterpret_cast<AVCodecContext*>(static_cast<intptr_t>(stream.context));
}

void FreeContext(StreamInfo& stream) {
  AVCodecContext* ctx = ContextOf(stream);
  avcodec_free_context(&ctx);
  stream.context = 0;
}

}  // namespace

AVDecoder::~AVDecoder() {
  for (auto& user : streams) {
    for (auto& stream : user.second) FreeContext(*stream);
  }
}

int AVDecoder::Process(StreamInfo& stream, const AVData& in, AVData& out) {
  if (in.type == kAVDataVideoFrame || in.type == kAVDataAudioFrame) {
    return RefAVData(in, out) == 0 ? 0 : -1;
  }
  if (in.type < 0 || !in.ok() || !out.ok()) return -1;

  const AVCodecID codec_id = CodecOfType(in.type);
  AVCodecContext* ctx = ContextOf(stream);
  if (ctx != nullptr && ctx->codec_id != codec_id) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::INFO_LOG)
        << "sid: " << in.uid << " video codec changed, reset decoder...";
    FreeContext(stream);
    ctx = nullptr;
  }
  if (ctx == nullptr) {
    const AVCodec* codec = avcodec_find_decoder(codec_id);
    if (codec == nullptr) return -1;
    ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return -1;
    // Decoding stays on the pushing media thread.
    ctx->thread_count = 1;
    ctx->pkt_timebase = AVRational{1, 1000};
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return -1;
    }
    stream.context = static_cast<int64_t>(reinterpret_cast<intptr_t>(ctx));
  }

  // An empty packet would put the context into draining mode for good.
  if (in.packet->size <= 0 || in.packet->data == nullptr) return -1;
  int ret = avcodec_send_packet(ctx, in.packet);
  if (ret == AVERROR(EAGAIN)) {
    // A result of an earlier packet is still waiting: hand that one on and
    // queue this packet behind it.
    ret = avcodec_receive_frame(ctx, out.frame);
    if (ret < 0) return -1;
    avcodec_send_packet(ctx, in.packet);
  } else if (ret < 0) {
    return -1;
  } else if (avcodec_receive_frame(ctx, out.frame) < 0) {
    return -1;  // an error, or no picture completed yet
  }

  out.type = in.type > kAVDataVideoFrame ? kAVDataAudioFrame : kAVDataVideoFrame;
  // The presentation time the source gave the packet this picture came from.
  if (out.frame->pts == AV_NOPTS_VALUE) out.frame->pts = out.frame->best_effort_timestamp;
  return 0;
}

}  // namespace Ostrel2
}  // namespace tavro
