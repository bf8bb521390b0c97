/*
 * Hashes planar 4:2:0 pictures and decodes H.264 through libavcodec, so that decoded output can be
 * compared by digest. A decoder object keeps one codec context, one packet and one frame for its
 * whole life. Input bytes pass through the reused packet into the context, then Receive pulls out
 * the finished frames and hashes them. Flush has to come last, since it puts the context into
 * draining mode.
 */
#include "test_support/ffmpeg_md5.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

namespace TavroRTC {
namespace test {

// Only the visible bytes of each row are hashed, so equal pictures give equal digests whatever
// their strides.
std::string I420Md5(int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                    int u_stride, const uint8_t* v, int v_stride) {
  AVMD5* md5 = av_md5_alloc();
  if (md5 == nullptr) throw std::runtime_error("av_md5_alloc failed");
  av_md5_init(md5);
  for (int row = 0; row < height; ++row) av_md5_update(md5, y + row * y_stride, width);
  // Odd sizes round up: a 5x3 picture has 3x2 chroma planes, so 15 + 6 + 6 = 27 bytes are hashed.
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  for (int row = 0; row < chroma_height; ++row) av_md5_update(md5, u + row * u_stride, chroma_width);
  for (int row = 0; row < chroma_height; ++row) av_md5_update(md5, v + row * v_stride, chroma_width);
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  std::string text;
  char hex[3];
  for (uint8_t byte : digest) {
    snprintf(hex, sizeof(hex), "%02x", byte);
    text += hex;
  }
  return text;
}

struct H264Md5Decoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  // One packet may yield no frame or several, because reordering holds pictures back. Looping
  // until libavcodec has nothing ready also keeps pending output from blocking the next send.
  void Receive(std::vector<DecodedPicture>* pictures) {
    while (avcodec_receive_frame(context, frame) == 0) {
      DecodedPicture picture;
      picture.width = frame->width;
      picture.height = frame->height;
      picture.corrupt = (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0;
      picture.md5 = I420Md5(frame->width, frame->height, frame->data[0], frame->linesize[0],
                            frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]);
      pictures->push_back(picture);
      av_frame_unref(frame);
    }
  }
};

H264Md5Decoder::H264Md5Decoder() : impl_(new Impl) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("no FFmpeg H.264 decoder");
  impl_->context = avcodec_alloc_context3(codec);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
  if (impl_->context == nullptr || impl_->packet == nullptr || impl_->frame == nullptr) {
    throw std::runtime_error("FFmpeg allocation failed");
  }
  // A single thread avoids the extra output delay of frame threading.
  impl_->context->thread_count = 1;
  if (avcodec_open2(impl_->context, codec, nullptr) < 0) {
    throw std::runtime_error("avcodec_open2 failed");
  }
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
H264Md5Decoder::~H264Md5Decoder() {
  av_frame_free(&impl_->frame);
  av_packet_free(&impl_->packet);
  avcodec_free_context(&impl_->context);
}

bool H264Md5Decoder::Decode(const uint8_t* bytes, size_t size,
                            std::vector<DecodedPicture>* pictures) {
  // av_new_packet adds the padding behind the data that libavcodec's bitstream readers need, which
  // the caller's buffer may lack.
  if (av_new_packet(impl_->packet, static_cast<int>(size)) < 0) return false;
  memcpy(impl_->packet->data, bytes, size);
  const int result = avcodec_send_packet(impl_->context, impl_->packet);
  av_packet_unref(impl_->packet);
  impl_->Receive(pictures);
  return result == 0;
}

void H264Md5Decoder::Flush(std::vector<DecodedPicture>* pictures) {
  // A null packet starts draining; the context then refuses further packets, as nothing here
  // resets it.
  avcodec_send_packet(impl_->context, nullptr);
  impl_->Receive(pictures);
}

std::vector<DecodedPicture> DecodeAll(const std::vector<std::vector<uint8_t>>& units) {
  H264Md5Decoder decoder;
  std::vector<DecodedPicture> pictures;
  // Decode's result is ignored: a refused unit does not stop the sequence, so there may be fewer
  // pictures than units.
  for (const std::vector<uint8_t>& unit : units) decoder.Decode(unit.data(), unit.size(), &pictures);
  decoder.Flush(&pictures);
  return pictures;
}

}  // namespace test
}  // namespace TavroRTC
