// The jitter buffer's decoder adapters next to the bare library on the same packets, one second
// of speech in 20 ms packets (ratio_to_reference: the adapter's time over the library's):
//  - AudioDecoderOpus (48 kHz mono) vs bare opus_decode (aim <= 1.02);
//  - AudioDecoderAac (48 kHz mono, ADTS access units) vs FFmpeg's aac decoder fed with
//    send/receive plus the float to int16 conversion (aim <= 1.10).
// Ours and the reference run alternately in each iteration, so load on the machine affects
// both alike.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/audio_decoder_impl.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;

// Both sides go through the same std::function call, so its small overhead falls on each equally.
double Seconds(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only our time is passed to the harness as the iteration time. The reference is timed right after
// it in the same iteration and appears only in the counters, as a mean per iteration and as the
// ratio of the two sums.
void Run(benchmark::State& state, const std::function<void()>& ours,
         const std::function<void()>& reference) {
  double ours_s = 0.0, reference_s = 0.0;
  int iterations = 0;
  for (auto _ : state) {
    const double t = Seconds(ours);
    ours_s += t;
    reference_s += Seconds(reference);
    state.SetIterationTime(t);
    ++iterations;
  }
  state.counters["reference_us"] = reference_s / iterations * 1e6;
  state.counters["ratio_to_reference"] = ours_s / reference_s;
}

// The second of speech from 4 s to 5 s is returned, 48,000 samples, after checking that the
// fixture holds the full 6 s asked for.
std::vector<int16_t> Speech48k() {
  std::vector<int16_t> s = codec_test::LoadSpeech(48000, 6.0);
  if (s.size() < 6u * 48000) throw std::runtime_error("speech fixture missing");
  return std::vector<int16_t>(s.begin() + 4 * 48000, s.begin() + 5 * 48000);
}

// Encodes 48,000 / 960 = 50 packets, checks that the adapter accepts them, then times both
// decoders. Neither is reset between iterations, so the same second is decoded repeatedly as one
// continuing stream.
void BM_AudioDecoderOpus(benchmark::State& state) {
  const std::vector<int16_t> pcm = Speech48k();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  Packets packets;
  for (size_t pos = 0; pos + 960 <= pcm.size(); pos += 960) {
    std::vector<uint8_t> p(1500);
    // The vector starts at the size offered to the encoder and is cut to the bytes written,
    // because its size is later passed on as the packet length.
    p.resize(opus_encode(enc, &pcm[pos], 960, p.data(), 1500));
    packets.push_back(p);
  }
  opus_encoder_destroy(enc);
  std::unique_ptr<TavroRTC::AudioDecoder> ours(
      TavroRTC::AudioDecoder::CreateAudioDecoder(TavroRTC::kDecoderOpusFB));
  ours->Init();
  OpusDecoder* reference = opus_decoder_create(48000, 1, &err);
  std::vector<int16_t> decoded(5760);
  {  // the figure means nothing unless every packet decodes
    TavroRTC::AudioDecoder::SpeechType type;
    // This untimed pass expects exactly 960 samples from each packet, so a refused packet stops
    // the benchmark instead of making the adapter look fast.
    for (const auto& p : packets)
      if (ours->Decode(p.data(), p.size(), decoded.data(), &type) != 960)
        throw std::runtime_error("opus packet refused");
  }
  Run(state,
      [&] {
        TavroRTC::AudioDecoder::SpeechType type;
        for (const auto& p : packets) {
          benchmark::DoNotOptimize(ours->Decode(p.data(), p.size(), decoded.data(), &type));
        }
      },
      [&] {
        for (const auto& p : packets) {
          // 5760 is the room in the output buffer, the longest Opus packet at 48 kHz (120 ms);
          // these packets fill 960 of it.
          benchmark::DoNotOptimize(opus_decode(reference, p.data(), static_cast<int>(p.size()),
                                               decoded.data(), 5760, 0));
        }
      });
  opus_decoder_destroy(reference);
}
BENCHMARK(BM_AudioDecoderOpus)->UseManualTime();

// FFmpeg's AAC decoder as its users run it, with the conversion to int16 that the adapter
// hands out.
class FfAacDecoder {
 public:
  // Choosing the decoder by name pins FFmpeg's native one, whose planar float output Decode relies
  // on. Rate and mono layout are set before the codec is opened.
  FfAacDecoder() {
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = 48000;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("aac");
  }
  ~FfAacDecoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  // Each frame is written from the start of out, overwriting the one before, so the buffer needs
  // room for a single frame and not for the whole stream.
  void Decode(const Packets& packets, int16_t* out) {
    for (const auto& p : packets) {
      packet_->data = const_cast<uint8_t*>(p.data());
      packet_->size = static_cast<int>(p.size());
      avcodec_send_packet(ctx_, packet_);
      // A packet may yield no frame or several, so the decoder is drained until it reports that it
      // has nothing more; only then is the next packet sent.
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        const float* in = reinterpret_cast<const float*>(frame_->data[0]);
        for (int i = 0; i < frame_->nb_samples; ++i) {
          // Full scale is 1.0, so 0.5 becomes 16384 and 1.0 becomes 32768, one more than int16 can
          // hold. The clamp on the next line brings that to 32767 instead of letting it wrap to
          // -32768.
          const long s = std::lrintf(in[i] * 32768.0f);
          out[i] = static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
        }
        benchmark::DoNotOptimize(out);
        av_frame_unref(frame_);
      }
    }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  // The frame and packet shells are allocated once with the object and reused for each unit, so
  // the timed loop does not pay for creating them.
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
};

void BM_AudioDecoderAac(benchmark::State& state) {
  const std::vector<int16_t> pcm = Speech48k();
  AACEncInst* enc = nullptr;
  if (TavroRtcFDKAAC_CreateEncoder(&enc, 64000) != 0 ||
      TavroRtcFDKAAC_EncoderInit(enc, 2, 48000, 1) != 0)
    throw std::runtime_error("aac encoder");
  Packets packets;
  std::vector<uint8_t> unit(AAC_MAX_ENCODED_BYTES);
  // Units are cut from 1024 samples, the AAC-LC frame length. 48,000 samples give 46 full frames,
  // and the last 896 samples are left out.
  for (size_t pos = 0; pos + 1024 <= pcm.size(); pos += 1024) {
    const int16_t n = TavroRtcFDKAAC_Encode(enc, &pcm[pos], 1024, 0, unit.data());
    // A call that returns no bytes adds no unit, so there can be fewer units than calls.
    if (n > 0) packets.emplace_back(unit.begin(), unit.begin() + n);
  }
  TavroRtcFDKAAC_FreeEncoder(enc);
  std::unique_ptr<TavroRTC::AudioDecoder> ours(
      TavroRTC::AudioDecoder::CreateAudioDecoder(TavroRTC::kDecoderAACLC));
  ours->Init();
  FfAacDecoder reference;
  std::vector<int16_t> decoded(4096);
  {  // the figure means nothing unless every unit decodes
    TavroRTC::AudioDecoder::SpeechType type;
    for (const auto& p : packets)
      if (ours->Decode(p.data(), p.size(), decoded.data(), &type) != 960)
        throw std::runtime_error("aac unit refused");
  }
  Run(state,
      [&] {
        TavroRTC::AudioDecoder::SpeechType type;
        for (const auto& p : packets) {
          benchmark::DoNotOptimize(ours->Decode(p.data(), p.size(), decoded.data(), &type));
          // A frame the adapter holds back is collected inside the timed work, so its cost counts
          // on our side. It overwrites the samples just decoded, which nobody reads.
          if (ours->HasBufferedFrame()) ours->GetBufferedFrame(decoded.data());
        }
      },
      [&] { reference.Decode(packets, decoded.data()); });
}
BENCHMARK(BM_AudioDecoderAac)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
