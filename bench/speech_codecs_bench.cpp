// Decode cost per second of audio of the speech codec interfaces, 20 ms packets, next to a
// reference doing the same work in the same run (ratio_to_reference: below 1 is faster):
//  - G.711 A-law and mu-law, PCM16b vs FFmpeg's pcm_alaw, pcm_mulaw, pcm_s16be decoders
//    (aim <= 1.0);
//  - G.722 vs FFmpeg's adpcm_g722 decoder (aim <= 1.2);
//  - the Opus wrapper vs bare opus_decode on the same packets (aim <= 1.02);
//  - the AAC wrapper vs bare avcodec send/receive on the same access units (aim <= 1.05);
//  - comfort-noise generation vs libopus concealment of the same duration (aim <= 1.0).
// Ours and the reference run alternately in each iteration, so load on the machine affects
// both alike. Packets come from the speech fixture, coded by our encoders.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/g711/interface/g711_interface.h"
#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;

// Times our speech decoders and a reference on one second of audio per iteration. Each benchmark
// prepares its packets and both decoders up front, then hands Run two closures, so encoding and
// setup stay outside the measurement. Run times each closure with this wall-clock helper and
// reports only ours as the iteration time, which is why the benchmarks are registered with
// UseManualTime. Decoder instances live through all iterations, so their state carries over from
// the last packet of one pass to the first of the next, on both sides alike.
double Seconds(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both sums cover the same iterations, so the ratio needs no scaling. With 30 us for ours and 40
// us for the reference per iteration, reference_us is 40 and the ratio 0.75.
void Run(benchmark::State& state, const std::function<void()>& ours,
         const std::function<void()>& reference) {
  double ours_s = 0.0, reference_s = 0.0;
  int iterations = 0;
  for (auto _ : state) {
    const double t = Seconds(ours);
    ours_s += t;
    reference_s += Seconds(reference);
    // Only our share is passed on; the reference's time would otherwise inflate the reported
    // figure.
    state.SetIterationTime(t);
    ++iterations;
  }
  state.counters["reference_us"] = reference_s / iterations * 1e6;
  state.counters["ratio_to_reference"] = ours_s / reference_s;
}

// One second of speech from the fixture's middle.
std::vector<int16_t> Second(int rate) {
  std::vector<int16_t> s = codec_test::LoadSpeech(rate, 6.0);
  // The slice below reads up to sample 5 * rate, so a short or missing recording must stop here.
  // At 16000 Hz it takes samples 64000 to 79999.
  if (s.size() < static_cast<size_t>(6 * rate)) throw std::runtime_error("speech fixture missing");
  return std::vector<int16_t>(s.begin() + 4 * rate, s.begin() + 5 * rate);
}

// A libavcodec decoder fed the packets with send/receive, as FFmpeg users decode.
class FfDecoder {
 public:
  FfDecoder(const char* name, int rate, int channels) {
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    ctx_ = avcodec_alloc_context3(codec);
    // Raw PCM packets carry no header, so rate and channel count must be set before the decoder is
    // opened.
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error(name);
  }
  ~FfDecoder() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  void Decode(const Packets& packets) {
    for (const auto& p : packets) {
      // The packet only borrows the vector's memory and has no reference-counted buffer, so
      // libavcodec makes its own padded copy on send. That copy is part of the reference's cost,
      // and freeing the packet leaves the vector alone.
      packet_->data = const_cast<uint8_t*>(p.data());
      packet_->size = static_cast<int>(p.size());
      avcodec_send_packet(ctx_, packet_);
      // A packet may give no frame or several, so frames are taken until the decoder asks for more
      // input.
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        benchmark::DoNotOptimize(frame_->data[0]);
        av_frame_unref(frame_);
      }
    }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = av_frame_alloc();
  AVPacket* packet_ = av_packet_alloc();
};

// G.711 codes each sample as one byte, so 160 samples (20 ms at 8 kHz) fill 160 bytes and the
// second makes 50 packets.
void BM_G711(benchmark::State& state, bool alaw) {
  const std::vector<int16_t> pcm = Second(8000);
  Packets packets;
  for (size_t pos = 0; pos < pcm.size(); pos += 160) {
    std::vector<uint8_t> p(160);
    // The interface passes the coded bytes through int16_t pointers, hence the casts here and when
    // decoding.
    int16_t* out = reinterpret_cast<int16_t*>(p.data());
    alaw ? TavroRtcG711_EncodeA(nullptr, &pcm[pos], 160, out)
         : TavroRtcG711_EncodeU(nullptr, &pcm[pos], 160, out);
    packets.push_back(p);
  }
  std::vector<int16_t> decoded(160);
  FfDecoder reference(alaw ? "pcm_alaw" : "pcm_mulaw", 8000, 1);
  Run(state,
      [&] {
        int16_t type;
        for (const auto& p : packets) {
          const int16_t* in = reinterpret_cast<const int16_t*>(p.data());
          alaw ? TavroRtcG711_DecodeA(nullptr, in, 160, decoded.data(), &type)
               : TavroRtcG711_DecodeU(nullptr, in, 160, decoded.data(), &type);
          benchmark::DoNotOptimize(decoded.data());
        }
      },
      [&] { reference.Decode(packets); });
}
// Each capture binds the flag and names a variant, so the two laws are reported separately.
BENCHMARK_CAPTURE(BM_G711, alaw, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_G711, mulaw, false)->UseManualTime();

void BM_Pcm16b(benchmark::State& state) {
  const std::vector<int16_t> pcm = Second(16000);
  Packets packets;
  for (size_t pos = 0; pos < pcm.size(); pos += 320) {
    // Each 320-sample block takes two bytes per sample. The decoder is given this length in bytes,
    // 640, not in samples.
    std::vector<uint8_t> p(640);
    TavroRtcPcm16b_Encode(&pcm[pos], 320, p.data());
    packets.push_back(p);
  }
  std::vector<int16_t> decoded(320);
  FfDecoder reference("pcm_s16be", 16000, 1);
  Run(state,
      [&] {
        for (const auto& p : packets) {
          TavroRtcPcm16b_Decode(p.data(), 640, decoded.data());
          benchmark::DoNotOptimize(decoded.data());
        }
      },
      [&] { reference.Decode(packets); });
}
BENCHMARK(BM_Pcm16b)->UseManualTime();

// Samples at 16 kHz are coded at 64 kbit/s, so 320 of them become 160 bytes. G.722 adapts from
// sample to sample, so one encoder instance codes the blocks in order and both decoders read them
// in that order.
void BM_G722(benchmark::State& state) {
  const std::vector<int16_t> pcm = Second(16000);
  G722EncInst* enc = nullptr;
  TavroRtcG722_CreateEncoder(&enc);
  TavroRtcG722_EncoderInit(enc);
  Packets packets;
  for (size_t pos = 0; pos < pcm.size(); pos += 320) {
    std::vector<uint8_t> p(160);
    TavroRtcG722_Encode(enc, &pcm[pos], 320, p.data());
    packets.push_back(p);
  }
  TavroRtcG722_FreeEncoder(enc);
  G722DecInst* dec = nullptr;
  TavroRtcG722_CreateDecoder(&dec);
  TavroRtcG722_DecoderInit(dec);
  std::vector<int16_t> decoded(320);
  // FFmpeg registers its adpcm_g722 decoder under the name "g722".
  FfDecoder reference("g722", 16000, 1);
  Run(state,
      [&] {
        int16_t type;
        for (const auto& p : packets) {
          TavroRtcG722_Decode(dec, p.data(), 160, decoded.data(), &type);
          benchmark::DoNotOptimize(decoded.data());
        }
      },
      [&] { reference.Decode(packets); });
  TavroRtcG722_FreeDecoder(dec);
}
BENCHMARK(BM_G722)->UseManualTime();

// Codes the second into 50 packets of 20 ms, used by the Opus benchmark and as history for the
// concealment one.
Packets OpusPackets() {
  const std::vector<int16_t> pcm = Second(16000);
  OpusEncInst* enc = nullptr;
  TavroRtcOpus_EncoderCreate(&enc, 16000, 1, 0);
  TavroRtcOpus_SetBitRate(enc, 24000);
  Packets packets;
  for (size_t pos = 0; pos < pcm.size(); pos += 320) {
    std::vector<uint8_t> p(1500);
    const int16_t n = TavroRtcOpus_Encode(enc, &pcm[pos], 320, 1500, p.data());
    // The 1500 bytes are only room for the encoder; the packet is cut to what was written. A
    // failed encode leaves an empty packet, so the count stays at 50.
    p.resize(n > 0 ? n : 0);
    packets.push_back(p);
  }
  TavroRtcOpus_EncoderFree(enc);
  return packets;
}

void BM_Opus(benchmark::State& state) {
  const Packets packets = OpusPackets();
  OpusDecInst* ours = nullptr;
  // An Opus decoder may run at a higher rate than the encoder's input. Both are created for 48 kHz
  // mono, so each 20 ms packet gives 960 samples on either side.
  TavroRtcOpus_DecoderCreate(&ours, 48000, 1);
  int error = 0;
  OpusDecoder* bare = opus_decoder_create(48000, 1, &error);
  std::vector<int16_t> decoded(OPUS_MAX_FRAME_SAMPLES);
  Run(state,
      [&] {
        int16_t type;
        for (const auto& p : packets)
          benchmark::DoNotOptimize(TavroRtcOpus_Decode(
              ours, p.data(), static_cast<int16_t>(p.size()), decoded.data(), &type));
      },
      [&] {
        // Writing to the same output buffer as ours is fine because the two closures never
        // overlap.
        for (const auto& p : packets)
          benchmark::DoNotOptimize(opus_decode(bare, p.data(), static_cast<int>(p.size()),
                                               decoded.data(), OPUS_MAX_FRAME_SAMPLES, 0));
      });
  TavroRtcOpus_DecoderFree(ours);
  opus_decoder_destroy(bare);
}
BENCHMARK(BM_Opus)->UseManualTime();

void BM_Aac(benchmark::State& state) {
  // 1 s of 48 kHz stereo in access units (about 47); decoded by the wrapper to int16, by bare
  // avcodec to its float frames.
  const std::vector<int16_t> mono = Second(48000);
  std::vector<int16_t> pcm(mono.size() * 2);
  // The mono speech goes into both channels, interleaved left and right.
  for (size_t i = 0; i < mono.size(); i++) pcm[2 * i] = pcm[2 * i + 1] = mono[i];
  AACEncInst* enc = nullptr;
  TavroRtcFDKAAC_CreateEncoder(&enc, 96000);
  TavroRtcFDKAAC_EncoderInit(enc, AAC_OBJECT_TYPE_LC, 48000, 2);
  Packets units;
  // Each step feeds 960 interleaved values, 480 per channel or 10 ms, so the second takes 100
  // calls.
  for (size_t pos = 0; pos + 960 <= pcm.size(); pos += 960) {
    std::vector<uint8_t> p(AAC_MAX_ENCODED_BYTES);
    const int16_t n = TavroRtcFDKAAC_Encode(enc, &pcm[pos], 960, 0, p.data());
    // An AAC-LC frame spans 1024 samples per channel, more than two calls supply, so many calls
    // return no unit. Only real output is kept: 48000 / 1024 gives about 47 units.
    if (n > 0) {
      p.resize(n);
      units.push_back(p);
    }
  }
  TavroRtcFDKAAC_FreeEncoder(enc);
  AACDecInst* dec = nullptr;
  TavroRtcFDKAAC_CreateDecoder(&dec, 1);
  TavroRtcFDKAAC_DecoderInit(dec, 2);
  std::vector<int16_t> decoded(AAC_MAX_DECODED_SAMPLES);
  FfDecoder reference("aac", 48000, 2);
  Run(state,
      [&] {
        int16_t type;
        for (const auto& u : units)
          benchmark::DoNotOptimize(TavroRtcFDKAAC_Decode(
              dec, u.data(), static_cast<int16_t>(u.size()), decoded.data(), &type));
      },
      [&] { reference.Decode(units); });
  TavroRtcFDKAAC_FreeDecoder(dec);
}
BENCHMARK(BM_Aac)->UseManualTime();

void BM_CngVsOpusConcealment(benchmark::State& state) {
  // One second at 16 kHz in 20 ms blocks, from an SID of the fixture's speech.
  const std::vector<int16_t> pcm = Second(16000);
  CNG_enc_inst* enc = nullptr;
  TavroRtcCng_CreateEnc(&enc);
  TavroRtcCng_InitEnc(enc, 16000, 100, 12);
  uint8_t sid[CNG_MAX_SID_BYTES];
  int16_t sid_bytes = 0;
  // A single 20 ms block is coded into one SID, and all the noise is generated from it.
  TavroRtcCng_Encode(enc, pcm.data(), 320, sid, &sid_bytes, 1);
  TavroRtcCng_FreeEnc(enc);
  CNG_dec_inst* dec = nullptr;
  TavroRtcCng_CreateDec(&dec);
  TavroRtcCng_InitDec(dec);
  // The decoder needs the noise description before the first Generate call in the timed loop.
  TavroRtcCng_UpdateSid(dec, sid, sid_bytes);

  const Packets packets = OpusPackets();
  int error = 0;
  // Created at 16 kHz, unlike in BM_Opus, so that a concealed block is 320 samples, the same as a
  // comfort-noise block.
  OpusDecoder* opus = opus_decoder_create(16000, 1, &error);
  std::vector<int16_t> decoded(OPUS_MAX_FRAME_SAMPLES);
  for (const auto& p : packets)  // a decoded history for the concealment to continue
    benchmark::DoNotOptimize(
        opus_decode(opus, p.data(), static_cast<int>(p.size()), decoded.data(), 320, 0));
  Run(state,
      [&] {
        // 50 blocks of 320 samples make the 16000 samples of one second. The last argument is true
        // only for the first block of each pass.
        for (int block = 0; block < 50; block++) {
          TavroRtcCng_Generate(dec, decoded.data(), 320, block == 0);
          benchmark::DoNotOptimize(decoded.data());
        }
      },
      [&] {
        // A null packet of length 0 asks libopus for concealment. No real packet follows the
        // history decoded above, so later iterations extend one ever longer gap.
        for (int block = 0; block < 50; block++)
          benchmark::DoNotOptimize(opus_decode(opus, nullptr, 0, decoded.data(), 320, 0));
      });
  TavroRtcCng_FreeDec(dec);
  opus_decoder_destroy(opus);
}
BENCHMARK(BM_CngVsOpusConcealment)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
