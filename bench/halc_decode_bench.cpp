// Cost of decoding one second of HALC (16 kHz) and PESK (32 kHz) audio, next to libopus decoding
// the speech fixture encoded in the same run (ratio_to_opus: below 1 is cheaper):
//  - HALC against Opus at 16 kHz and 9.6 kbit/s, PESK against Opus at 18 kbit/s limited to
//    super-wideband and decoded at 48 kHz (libopus has no 32 kHz mode);
//  - the streams are one second of the speech fixture coded by the HALC/PESK encoder (coding mode
//    1, the codec interface's), whole and with 10 % and 30 % of the frames lost (concealed);
//  - 32 PESK decoders on one thread, each decoding its own stream: cost per stream.
// Ours and the reference run alternately in each iteration, so load on the machine affects both
// alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <opus.h>

#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "speech_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 50;  // one second

struct OpusStream {
  std::vector<std::vector<uint8_t>> packets;
  int decode_rate = 0;
};

// One second of the speech fixture (16 kHz), upsampled by repetition for the 48 kHz encoder.
OpusStream EncodeSpeech(int encode_rate, int bitrate, int max_bandwidth) {
  std::vector<int16_t> speech = halc_test::LoadSpeech(16000);
  OpusStream s;
  s.decode_rate = encode_rate;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(encode_rate, 1, OPUS_APPLICATION_VOIP, &err);
  if (enc == nullptr || speech.size() < 16000u * 3) return s;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(max_bandwidth));
  int frame = encode_rate / 50, up = encode_rate / 16000;
  std::vector<int16_t> pcm(frame);
  uint8_t out[1500];
  for (int f = 0; f < kFrames; f++) {
    for (int i = 0; i < frame; i++) pcm[i] = speech[16000 + f * 320 + i / up];
    int n = opus_encode(enc, pcm.data(), frame, out, sizeof out);
    s.packets.emplace_back(out, out + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return s;
}

double DecodeOpus(const OpusStream& s) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(s.decode_rate, 1, &err);
  std::vector<int16_t> pcm(s.decode_rate / 50);
  auto t0 = Clock::now();
  for (const auto& p : s.packets) {
    benchmark::DoNotOptimize(opus_decode(dec, p.data(), (int)p.size(), pcm.data(), (int)pcm.size(), 0));
  }
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  opus_decoder_destroy(dec);
  return sec;
}

struct HalcStream {
  std::vector<std::vector<uint8_t>> payloads;
};

// One second of the speech fixture from second start on, coded at rate (16000: HALC 9600,
// 32000: PESK 18000, the codec table's rates), upsampled by repetition for PESK.
HalcStream EncodeHalcSpeech(int rate, int start_second) {
  std::vector<int16_t> speech = halc_test::LoadSpeech(16000);
  HalcStream s;
  HALC_EncoderConfig config = {1, rate == 16000 ? 9600 : 18000, rate, 0};
  HALC_Encoder* enc = HALC_Encoder_Init(&config);
  if (enc == nullptr || speech.size() < 16000u * (size_t)(start_second + 2)) return s;
  const int frame = rate / 50, up = rate / 16000;
  std::vector<int16_t> pcm((size_t)frame);
  std::vector<uint8_t> out(2 * (size_t)frame);
  for (int f = 0; f < kFrames; f++) {
    for (int i = 0; i < frame; i++) pcm[(size_t)i] = speech[(size_t)(16000 * start_second + f * 320 + i / up)];
    int n = HALC_Encoder_Encode(enc, pcm.data(), out.data(), (int)out.size(), nullptr);
    s.payloads.emplace_back(out.begin(), out.begin() + (n > 0 ? n : 0));
  }
  HALC_Encoder_Uninit(enc);
  return s;
}

// Decodes the stream, taking the frames marked lost as lost.
double DecodeHalc(int rate, const HalcStream& s, const std::vector<bool>& lost) {
  HALC_DecoderConfig config = {0, rate};
  HALC_Decoder* dec = HALC_Decoder_Init(&config);
  int16_t pcm[640];
  uint16_t n;
  auto t0 = Clock::now();
  for (size_t f = 0; f < s.payloads.size(); f++) {
    const auto& p = s.payloads[f];
    HALC_Decoder_Decode(dec, pcm, &n, p.data(), (int)p.size(), lost[f] ? 1 : 0);
    benchmark::DoNotOptimize(pcm[0]);
  }
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  HALC_Decoder_Uninit(dec);
  return sec;
}

std::vector<bool> LossPattern(double rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<bool> lost(kFrames);
  for (int f = 0; f < kFrames; f++) lost[f] = std::uniform_real_distribution<double>(0, 1)(rng) < rate;
  return lost;
}

void BM_Decode(benchmark::State& state, int rate, double loss) {
  HalcStream s = EncodeHalcSpeech(rate, 1);
  OpusStream ref = rate == 16000 ? EncodeSpeech(16000, 9600, OPUS_BANDWIDTH_WIDEBAND)
                                 : EncodeSpeech(48000, 18000, OPUS_BANDWIDTH_SUPERWIDEBAND);
  std::vector<bool> lost = LossPattern(loss, 7);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double a = DecodeHalc(rate, s, lost);
    double b = DecodeOpus(ref);
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.counters["us_per_audio_second"] = 1e6 * ours / state.iterations();
  state.counters["opus_us_per_audio_second"] = 1e6 * theirs / state.iterations();
  state.counters["ratio_to_opus"] = ours / theirs;
}

void BM_Pesk32Streams(benchmark::State& state) {
  const int streams = 32;
  std::vector<HalcStream> s;
  std::vector<HALC_Decoder*> decs;
  HALC_DecoderConfig config = {0, 32000};
  for (int i = 0; i < streams; i++) {
    s.push_back(EncodeHalcSpeech(32000, 1 + i));
    decs.push_back(HALC_Decoder_Init(&config));
  }
  OpusStream ref = EncodeSpeech(48000, 18000, OPUS_BANDWIDTH_SUPERWIDEBAND);
  int16_t pcm[640];
  uint16_t n;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int f = 0; f < kFrames; f++) {
      for (int i = 0; i < streams; i++) {
        const auto& p = s[i].payloads[f];
        HALC_Decoder_Decode(decs[i], pcm, &n, p.data(), (int)p.size(), 0);
        benchmark::DoNotOptimize(pcm[0]);
      }
    }
    double a = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += a;
    theirs += DecodeOpus(ref);
    state.SetIterationTime(a);
  }
  for (HALC_Decoder* d : decs) HALC_Decoder_Uninit(d);
  state.counters["us_per_stream_second"] = 1e6 * ours / state.iterations() / streams;
  state.counters["ratio_to_opus"] = ours / streams / theirs;
}

BENCHMARK_CAPTURE(BM_Decode, Halc, 16000, 0.0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, HalcLoss10, 16000, 0.1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, HalcLoss30, 16000, 0.3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, Pesk, 32000, 0.0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, PeskLoss10, 32000, 0.1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, PeskLoss30, 32000, 0.3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pesk32Streams)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
