// Cost of encoding one second of speech as HALC 9600 (16 kHz) and PESK 18000 (32 kHz) at coding
// modes 1, 2 and 3, next to libopus (VoIP, complexity 1) encoding the same second in the same
// run at 16 kHz / 9.6 kbit/s and at 48 kHz / 18 kbit/s (ratio_to_opus: below 1 is cheaper). The
// mode-1 ratio is the figure; aim at 1.0 or below. Ours and the reference run alternately in each
// iteration, so load on the machine affects both alike.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <opus.h>

#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "speech_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 50;  // one second

// One second of the 16 kHz speech fixture, at rate by repeating samples.
std::vector<int16_t> SpeechSecond(int rate) {
  std::vector<int16_t> speech = halc_test::LoadSpeech(16000);
  std::vector<int16_t> out((size_t)rate);
  const int up = rate / 16000;
  if (speech.size() < 16000u * 3) return out;
  for (int i = 0; i < rate; i++) out[(size_t)i] = speech[16000 + i / up];
  return out;
}

double EncodeOpus(const std::vector<int16_t>& pcm, int rate, int bitrate) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
  const int frame = rate / 50;
  uint8_t out[1500];
  auto t0 = Clock::now();
  for (int f = 0; f < kFrames; f++) {
    benchmark::DoNotOptimize(opus_encode(enc, &pcm[(size_t)f * frame], frame, out, sizeof out));
  }
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  opus_encoder_destroy(enc);
  return sec;
}

double EncodeHalc(const std::vector<int16_t>& pcm, int rate, int bitrate, int mode) {
  HALC_EncoderConfig config = {mode, bitrate, rate, 0};
  HALC_Encoder* enc = HALC_Encoder_Init(&config);
  const int frame = rate / 50;
  std::vector<uint8_t> out(2 * (size_t)frame);
  auto t0 = Clock::now();
  for (int f = 0; f < kFrames; f++) {
    benchmark::DoNotOptimize(
        HALC_Encoder_Encode(enc, &pcm[(size_t)f * frame], out.data(), (int)out.size(), nullptr));
  }
  double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  HALC_Encoder_Uninit(enc);
  return sec;
}

void BM_Encode(benchmark::State& state, int rate, int bitrate, int mode) {
  const std::vector<int16_t> pcm = SpeechSecond(rate);
  const int opus_rate = rate == 16000 ? 16000 : 48000;
  const std::vector<int16_t> opus_pcm = SpeechSecond(opus_rate);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double a = EncodeHalc(pcm, rate, bitrate, mode);
    double b = EncodeOpus(opus_pcm, opus_rate, bitrate);
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.counters["us_per_audio_second"] = 1e6 * ours / state.iterations();
  state.counters["opus_us_per_audio_second"] = 1e6 * theirs / state.iterations();
  state.counters["ratio_to_opus"] = ours / theirs;
}

BENCHMARK_CAPTURE(BM_Encode, halc_9600_mode1, 16000, 9600, 1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode, halc_9600_mode2, 16000, 9600, 2)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode, halc_9600_mode3, 16000, 9600, 3)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode, pesk_18000_mode1, 32000, 18000, 1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode, pesk_18000_mode2, 32000, 18000, 2)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode, pesk_18000_mode3, 32000, 18000, 3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
