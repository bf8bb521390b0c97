// Cost of one second of speech through the kit-backed codecs next to libopus on the same speech
// (ratio_to_opus: below 1 is cheaper), ours and libopus alternating within each iteration:
//  - G.722.1C at 32 kbit/s (32 kHz) against Opus at 48 kHz and 32 kbit/s, encode and decode;
//  - HVXC at 2000 bit/s (8 kHz) against Opus at 8 kHz and 6 kbit/s, encode and decode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <opus.h>

#include "ratio_to_reference.h"
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

// Times two speech codecs against libopus by running a whole second of audio through short-lived
// codec instances. OneSecond supplies the samples, the encode helpers turn them into a list of
// packets, and the decode helpers play such a list into a scratch buffer. Each helper creates and
// frees its own encoder or decoder, so setup is part of the measured work on both sides. The BM_
// functions prepare their input first, then hand RunAgainstReference one lambda for the codec and
// one for Opus.
constexpr int kSecondFrames = 50;

// The second from sample rate up to 2 * rate, for example 8000 to 15999 at 8 kHz. A clip too short
// for that gives rate zeros instead, so callers can index a full second either way.
std::vector<int16_t> OneSecond(int rate) {
  std::vector<int16_t> s = codec_test::LoadSpeech(rate, 3.0);
  if (s.size() < static_cast<size_t>(2 * rate)) return std::vector<int16_t>(rate, 0);
  return std::vector<int16_t>(s.begin() + rate, s.begin() + 2 * rate);
}

// The loop reads 50 frames of rate / 50 samples, so pcm must hold at least rate of them: at 48
// kHz, 50 frames of 960.
std::vector<std::vector<uint8_t>> OpusEncodeSecond(const std::vector<int16_t>& pcm, int rate,
                                                   int bitrate) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  const int frame = rate / 50;
  std::vector<std::vector<uint8_t>> packets;
  uint8_t out[1500];
  for (int f = 0; f < kSecondFrames; f++) {
    const int n = opus_encode(enc, &pcm[f * frame], frame, out, sizeof out);
    // Error codes from opus_encode are negative; they become an empty packet, which keeps the list
    // at 50 entries.
    packets.emplace_back(out, out + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return packets;
}

void OpusDecodeSecond(const std::vector<std::vector<uint8_t>>& packets, int rate) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
  std::vector<int16_t> pcm(rate / 50);
  for (const auto& p : packets)
    benchmark::DoNotOptimize(
        opus_decode(dec, p.data(), static_cast<int>(p.size()), pcm.data(), rate / 50, 0));
  opus_decoder_destroy(dec);
}

std::vector<std::vector<uint8_t>> G7221cEncodeSecond(const std::vector<int16_t>& pcm) {
  G7221CEncInst* enc = nullptr;
  TavroRtcG7221C_CreateEncoder(&enc);
  TavroRtcG7221C_EncoderInit(enc, 32000);
  std::vector<std::vector<uint8_t>> frames;
  uint8_t out[120];
  // 320 samples are 10 ms at 32 kHz, so a full second makes 100 calls.
  for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320) {
    const int16_t n = TavroRtcG7221C_Encode(enc, &pcm[pos], 320, out);
    // Only calls that return bytes add an entry, so the list may be shorter than the number of
    // calls.
    if (n > 0) frames.emplace_back(out, out + n);
  }
  TavroRtcG7221C_FreeEncoder(enc);
  return frames;
}

void G7221cDecodeSecond(const std::vector<std::vector<uint8_t>>& frames) {
  G7221CDecInst* dec = nullptr;
  TavroRtcG7221C_CreateDecoder(&dec);
  TavroRtcG7221C_DecoderInit(dec, 32000);
  // 60 words are 120 bytes, the size of the encode helper's out buffer, so its frames fit. The
  // decoder is given 16-bit words, but the length passed with them is a byte count.
  std::vector<int16_t> words(60), pcm(640);
  for (const auto& f : frames) {
    std::copy(f.begin(), f.end(), reinterpret_cast<uint8_t*>(words.data()));
    benchmark::DoNotOptimize(TavroRtcG7221C_Decode(dec, words.data(),
                                                   static_cast<int16_t>(f.size()), pcm.data()));
  }
  TavroRtcG7221C_FreeDecoder(dec);
}

std::vector<std::vector<uint8_t>> HvxcEncodeSecond(const std::vector<int16_t>& pcm) {
  HVXCEncInst* enc = nullptr;
  TavroRtcHvxc_CreateEncoder(&enc);
  TavroRtcHvxc_EncoderInit(enc, 2000);
  std::vector<std::vector<uint8_t>> frames;
  uint8_t out[10];
  // 160 samples are 20 ms at 8 kHz, which makes 8000 / 160 = 50 calls.
  for (size_t pos = 0; pos + 160 <= pcm.size(); pos += 160) {
    const int16_t n = TavroRtcHvxc_Encode(enc, &pcm[pos], 160, sizeof out, out);
    // A call without output still leaves an empty entry here, unlike in G7221cEncodeSecond.
    frames.emplace_back(out, out + (n > 0 ? n : 0));
  }
  TavroRtcHvxc_FreeEncoder(enc);
  return frames;
}

void HvxcDecodeSecond(const std::vector<std::vector<uint8_t>>& frames) {
  HVXCDecInst* dec = nullptr;
  TavroRtcHvxc_CreateDecoder(&dec);
  TavroRtcHvxc_DecoderInit(dec, 2000);
  std::vector<int16_t> pcm(160);
  int16_t type = 0;
  for (const auto& f : frames)
    benchmark::DoNotOptimize(TavroRtcHvxc_Decode(dec, f.data(), static_cast<int16_t>(f.size()),
                                                 pcm.data(), &type));
  TavroRtcHvxc_FreeDecoder(dec);
}

void BM_G7221cEncode32k(benchmark::State& state) {
  const std::vector<int16_t> ours = OneSecond(32000), theirs = OneSecond(48000);
  tavro_bench::RunAgainstReference(
      state, "opus", [&] { benchmark::DoNotOptimize(G7221cEncodeSecond(ours)); },
      [&] { benchmark::DoNotOptimize(OpusEncodeSecond(theirs, 48000, 32000)); });
}

void BM_G7221cDecode32k(benchmark::State& state) {
  // Both streams are encoded once, ahead of the comparison, so the lambdas contain decoding only.
  const auto ours = G7221cEncodeSecond(OneSecond(32000));
  const auto theirs = OpusEncodeSecond(OneSecond(48000), 48000, 32000);
  tavro_bench::RunAgainstReference(state, "opus", [&] { G7221cDecodeSecond(ours); },
                                   [&] { OpusDecodeSecond(theirs, 48000); });
}

void BM_HvxcEncode2000(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecond(8000);
  tavro_bench::RunAgainstReference(
      state, "opus", [&] { benchmark::DoNotOptimize(HvxcEncodeSecond(pcm)); },
      [&] { benchmark::DoNotOptimize(OpusEncodeSecond(pcm, 8000, 6000)); });
}

void BM_HvxcDecode2000(benchmark::State& state) {
  const std::vector<int16_t> pcm = OneSecond(8000);
  const auto ours = HvxcEncodeSecond(pcm);
  const auto theirs = OpusEncodeSecond(pcm, 8000, 6000);
  tavro_bench::RunAgainstReference(state, "opus", [&] { HvxcDecodeSecond(ours); },
                                   [&] { OpusDecodeSecond(theirs, 8000); });
}

// UseManualTime reports the times given to SetIterationTime; the functions above leave that call
// to RunAgainstReference.
BENCHMARK(BM_G7221cEncode32k)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G7221cDecode32k)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HvxcEncode2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HvxcDecode2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
