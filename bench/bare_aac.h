// The reference of the AAC-LC send benchmarks: FFmpeg's aac encoder fed 48 kHz mono blocks,
// encoding every whole 1024-sample unit and putting each access unit behind an ADTS header, as
// the engine's AAC-LC send codec does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace tavro_bench {

class BareAac {
 public:
  static constexpr int kRate = 48000;

  BareAac() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx_) return;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = kRate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    ok_ = frame_ && packet_;
  }
  ~BareAac() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }
  // Queues samples; encodes every whole unit. False on an encoder error.
  bool Encode(const int16_t* pcm, size_t n) {
    queue_.insert(queue_.end(), pcm, pcm + n);
    size_t used = 0;
    while (queue_.size() - used >= 1024) {
      av_frame_unref(frame_);
      frame_->nb_samples = 1024;
      frame_->format = AV_SAMPLE_FMT_FLTP;
      frame_->sample_rate = kRate;
      frame_->pts = pts_;
      pts_ += 1024;
      if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 ||
          av_frame_get_buffer(frame_, 0) < 0) {
        return false;
      }
      float* dst = reinterpret_cast<float*>(frame_->data[0]);
      for (int i = 0; i < 1024; ++i) dst[i] = queue_[used + i] / 32768.0f;
      used += 1024;
      if (avcodec_send_frame(ctx_, frame_) < 0) return false;
      while (avcodec_receive_packet(ctx_, packet_) == 0) {
        WriteAdts(packet_->size);
        memcpy(out_ + 7, packet_->data, packet_->size);
        av_packet_unref(packet_);
      }
    }
    queue_.erase(queue_.begin(), queue_.begin() + used);
    return true;
  }

 private:
  void WriteAdts(int payload) {
    const int len = payload + 7;
    out_[0] = 0xFF;
    out_[1] = 0xF1;
    out_[2] = static_cast<uint8_t>((1 << 6) | (3 << 2));  // LC, 48000 Hz
    out_[3] = static_cast<uint8_t>((1 << 6) | ((len >> 11) & 3));
    out_[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    out_[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    out_[6] = 0xFC;
  }
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<int16_t> queue_;
  int64_t pts_ = 0;
  uint8_t out_[8192];
  bool ok_ = false;
};

}  // namespace tavro_bench
