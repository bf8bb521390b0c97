// The audio coding module's send path per 10 ms block (Add10MsData + Process, with the
// transport callback receiving each payload) next to the bare encoder doing the same work in
// the same run:
//   - OPUSFB on 48 kHz speech against opus_encode of the same 20 ms frames (aim: ratio <= 1.05);
//   - AACLC on the same blocks against FFmpeg's aac encoder fed 1024-sample units, each access
//     unit written behind its 7-byte ADTS header (aim: ratio <= 1.10).
// Each iteration sends one second (100 blocks); the figures are ours_ms_per_frame,
// bare_ms_per_frame and ratio, a frame being one 10 ms block.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "ratio_to_reference.h"

namespace {

const int kRate = 48000;
const int kBlock = 480;
const size_t kBlocksPerRun = 100;

class CountingTransport : public TavroRTC::ACMSendCallback {
 public:
  int32_t SendData(TavroRTC::FrameType, uint8_t, uint32_t, const uint8_t*, uint16_t size,
                   const TavroRTC::RTPFragmentationHeader*) override {
    bytes += size;
    return 0;
  }
  size_t bytes = 0;
};

std::vector<int16_t> OneSecondOfSpeech() {
  std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 1.0);
  speech.resize(kRate);
  return speech;
}

// Our side: a module with the codec registered, fed the second block by block.
struct Ours {
  explicit Ours(const char* name) : acm(TavroRTC::AudioCodingModule::Create(nullptr, 1)) {
    TavroRTC::CodecInst codec;
    TavroRTC::AudioCodingModule::Codec(name, &codec, kRate, 1, -1);
    ok = acm->RegisterSendCodec(codec) == 0 && acm->RegisterTransportCallback(&transport) == 0;
  }
  tavro_bench::TimedRun Run(const std::vector<int16_t>& pcm) {
    TavroRTC::AudioFrame frame;
    frame.sample_rate_hz_ = kRate;
    frame.samples_per_channel_ = kBlock;
    frame.num_channels_ = 1;
    const double s = tavro_bench::Seconds([&] {
      for (size_t b = 0; b < kBlocksPerRun; ++b) {
        memcpy(frame.data_, &pcm[b * kBlock], sizeof(int16_t) * kBlock);
        frame.timestamp_ = timestamp;
        timestamp += kBlock;
        if (acm->Add10MsData(frame) != 0 || acm->Process() < 0) failed = true;
      }
    });
    return {s, failed ? "send path failed" : nullptr};
  }
  std::unique_ptr<TavroRTC::AudioCodingModule> acm;
  CountingTransport transport;
  uint32_t timestamp = 0;
  bool ok = false;
  bool failed = false;
};

void BM_OpusFbSend(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecondOfSpeech();
  Ours ours("OPUSFB");
  int error = 0;
  OpusEncoder* bare = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (!ours.ok || error != OPUS_OK) {
    state.SkipWithError("cannot set up the encoders");
    if (bare) opus_encoder_destroy(bare);
    return;
  }
  opus_encoder_ctl(bare, OPUS_SET_BITRATE(64000));
  std::vector<uint8_t> out(7680);
  tavro_bench::RunAlternately(
      state, kBlocksPerRun, [&] { return ours.Run(pcm); },
      [&] {
        bool failed = false;
        const double s = tavro_bench::Seconds([&] {
          for (size_t f = 0; f < kBlocksPerRun / 2; ++f) {
            if (opus_encode(bare, &pcm[f * 2 * kBlock], 2 * kBlock, out.data(),
                            static_cast<opus_int32>(out.size())) < 0) {
              failed = true;
            }
          }
        });
        return tavro_bench::TimedRun{s, failed ? "opus_encode failed" : nullptr};
      });
  opus_encoder_destroy(bare);
}
BENCHMARK(BM_OpusFbSend)->UseManualTime()->Unit(benchmark::kMillisecond);

// FFmpeg's aac encoder on 1024-sample units, each access unit behind an ADTS header.
class BareAac {
 public:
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

void BM_AacLcSend(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecondOfSpeech();
  Ours ours("AACLC");
  BareAac bare;
  if (!ours.ok || !bare.ok()) {
    state.SkipWithError("cannot set up the encoders");
    return;
  }
  tavro_bench::RunAlternately(
      state, kBlocksPerRun, [&] { return ours.Run(pcm); },
      [&] {
        bool failed = false;
        const double s = tavro_bench::Seconds([&] {
          for (size_t b = 0; b < kBlocksPerRun; ++b) {
            if (!bare.Encode(&pcm[b * kBlock], kBlock)) failed = true;
          }
        });
        return tavro_bench::TimedRun{s, failed ? "aac encode failed" : nullptr};
      });
}
BENCHMARK(BM_AacLcSend)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
