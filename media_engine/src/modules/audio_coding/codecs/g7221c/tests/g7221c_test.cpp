// G.722.1C: frame sizes and the calling convention, the transform's reconstruction, speech and
// tones through the coder at the three rates, lost and short frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/codecs/g7221c/kit/g7221c_kit.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

// Samples in one 20 ms frame at 32 kHz. The encoder is usually fed half of this per call, so a
// packet comes out of every second call.
constexpr int kG7221cFrame = 640;

// Owns one encoder and one decoder set to the same bitrate, and frees both in the destructor.
// Setup errors are recorded with EXPECT, so the test body still runs after one.
struct G7221cPair {
  explicit G7221cPair(int bitrate) {
    EXPECT_EQ(TavroRtcG7221C_CreateEncoder(&enc), 0);
    EXPECT_EQ(TavroRtcG7221C_EncoderInit(enc, bitrate), 0);
    EXPECT_EQ(TavroRtcG7221C_CreateDecoder(&dec), 0);
    // Init returns the packet size in 16-bit words: 32000 bit/s is 640 bits per 20 ms, so 40
    // words.
    words = TavroRtcG7221C_DecoderInit(dec, bitrate);
  }
  ~G7221cPair() {
    TavroRtcG7221C_FreeEncoder(enc);
    TavroRtcG7221C_FreeDecoder(dec);
  }
  // Encodes in 10 ms calls and decodes every frame; the output lags the input by one frame.
  std::vector<int16_t> RoundTrip(const std::vector<int16_t>& pcm) {
    std::vector<int16_t> out;
    // 60 words hold the largest packet, 120 bytes at 48000. Storing them as int16_t keeps the
    // buffer aligned for the decoder, while the encoder writes it as bytes.
    std::vector<int16_t> words_buf(60);
    std::vector<int16_t> frame(kG7221cFrame);
    for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320) {
      const int16_t n = TavroRtcG7221C_Encode(enc, &pcm[pos], 320,
                                              reinterpret_cast<uint8_t*>(words_buf.data()));
      // Zero means the encoder has stored the first half of a frame and has no packet yet.
      if (n == 0) continue;
      // The encoder reports bytes and the decoder's init reports words, hence the factor of two.
      // Decode takes its length in bytes too.
      EXPECT_EQ(n, 2 * words);
      EXPECT_EQ(TavroRtcG7221C_Decode(dec, words_buf.data(), n, frame.data()), kG7221cFrame);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }
  G7221CEncInst* enc = nullptr;
  G7221CDecInst* dec = nullptr;
  int words = 0;
};

// Mean SNR in dB over 20 ms segments of the reference above a floor, each clamped to -10..40.
double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int delay) {
  double sum = 0;
  int count = 0;
  // Both bounds are needed: the delayed read must stay inside test and the plain one inside ref.
  // With equal lengths and a delay of one frame, the last reference frame is not compared.
  for (size_t s = 0; s + kG7221cFrame + delay <= test.size() && s + kG7221cFrame <= ref.size();
       s += kG7221cFrame) {
    double e = 0, n = 0;
    for (int i = 0; i < kG7221cFrame; i++) {
      const double r = ref[s + i], d = test[s + i + delay] - r;
      e += r * r;
      n += d * d;
    }
    // Skips segments with an RMS below 100, where near silence would distort the mean.
    if (e < kG7221cFrame * 100.0 * 100.0) continue;
    // The noise energy is held to at least 1, so an exact match does not divide by zero; it ends
    // at the 40 dB clamp.
    sum += std::min(40.0, std::max(-10.0, 10 * std::log10(e / std::max(n, 1.0))));
    count++;
  }
  // With no segment loud enough the result is -100, which fails the callers' lower bounds instead
  // of passing unnoticed.
  return count ? sum / count : -100;
}

// from must be below x.size(), as the sum is divided by the number of samples left.
double Rms(const std::vector<int16_t>& x, size_t from) {
  double e = 0;
  for (size_t i = from; i < x.size(); i++) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / static_cast<double>(x.size() - from));
}

TEST(G7221c, FrameSizesAndInitResults) {
  struct Case {
    int bitrate, bytes, words;
  };
  for (const Case c : {Case{24000, 60, 30}, Case{32000, 80, 40}, Case{48000, 120, 60}}) {
    G7221cPair p(c.bitrate);
    EXPECT_EQ(p.words, c.words);
    std::vector<int16_t> pcm(320, 1000);
    uint8_t out[120];
    EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 320, out), 0);
    EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 320, out), c.bytes);
  }
  G7221CDecInst* dec = nullptr;
  ASSERT_EQ(TavroRtcG7221C_CreateDecoder(&dec), 0);
  EXPECT_EQ(TavroRtcG7221C_DecoderInit24(dec), 30);
  EXPECT_EQ(TavroRtcG7221C_DecoderInit32(dec), 40);
  EXPECT_EQ(TavroRtcG7221C_DecoderInit48(dec), 60);
  EXPECT_EQ(TavroRtcG7221C_DecoderInit(dec, 64000), -1);
  TavroRtcG7221C_FreeDecoder(dec);
  EXPECT_EQ(TavroRtcG7221C_FreeEncoder(nullptr), 0);
  EXPECT_EQ(TavroRtcG7221C_FreeDecoder(nullptr), 0);
}

// A call that would collect more than a frame takes nothing and fails; the frame then completes
// as before.
TEST(G7221c, EncodePastAFrameFailsAndTakesNothing) {
  G7221cPair p(32000);
  std::vector<int16_t> pcm(kG7221cFrame, 300);
  uint8_t out[120];
  ASSERT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 320, out), 0);
  // 320 samples are already held, so 321 more would make 641, one past the frame. Had a refused
  // call kept its samples, the two calls of 160 below could not complete the frame exactly.
  EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 321, out), -1);
  EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), kG7221cFrame, out), -1);
  EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 160, out), 0);
  EXPECT_EQ(TavroRtcG7221C_Encode(p.enc, pcm.data(), 160, out), 80);
}

// Without coding, the lapped transform and its inverse give the input back one frame later.
TEST(G7221c, TransformReconstructsTheInputOneFrameLater) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(32000, 1.0);
  ASSERT_GE(speech.size(), 10u * kG7221cFrame);
  // Both arrays carry state from one frame to the next and start as silence, so the first output
  // frame has no input frame to match and is skipped below.
  int16_t history[kG7221cFrame] = {0}, overlap[kG7221cFrame / 2] = {0};
  int16_t coefs[kG7221cFrame], out[kG7221cFrame];
  int worst = 0;
  for (int f = 0; f < 10; f++) {
    // The forward transform returns the scaling it chose for this frame, and the inverse must be
    // given that same shift.
    const int16_t shift =
        g7221c_kit::samples_to_rmlt_coefs(&speech[f * kG7221cFrame], history, coefs, kG7221cFrame);
    g7221c_kit::rmlt_coefs_to_samples(coefs, overlap, out, kG7221cFrame, shift);
    if (f == 0) continue;
    for (int i = 0; i < kG7221cFrame; i++)
      worst = std::max(worst, std::abs(out[i] - speech[(f - 1) * kG7221cFrame + i]));
  }
  EXPECT_LE(worst, 6);  // 16-bit coefficients and overlap
}

TEST(G7221c, SpeechQualityRisesWithTheRate) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(32000, 6.0);
  ASSERT_FALSE(speech.empty());
  double snr[3];
  const int rates[3] = {24000, 32000, 48000};
  for (int i = 0; i < 3; i++) {
    G7221cPair p(rates[i]);
    const std::vector<int16_t> out = p.RoundTrip(speech);
    // The division drops an incomplete last frame: 1500 samples would give 1280.
    ASSERT_EQ(out.size(), speech.size() / kG7221cFrame * kG7221cFrame);
    // Decoded samples are multiples of 4, with the two lowest bits clear.
    for (int16_t v : out) ASSERT_EQ(v & 3, 0);
    snr[i] = SegmentalSnr(speech, out, kG7221cFrame);
    RecordProperty("segmental_snr_" + std::to_string(rates[i]), std::to_string(snr[i]));
  }
  EXPECT_GE(snr[1], snr[0] + 2.0) << snr[0] << " " << snr[1];
  EXPECT_GE(snr[2], snr[1] + 2.0) << snr[1] << " " << snr[2];
  EXPECT_GT(snr[2], 19.0) << snr[2];  // 20.4 dB when the bound was set
}

TEST(G7221c, TonesInTheBandKeepTheirLevelAndAboveItAreRemoved) {
  struct Case {
    double hz;
    bool kept;
  };
  for (const Case c : {Case{1000, true}, Case{12000, true}, Case{15000, false}}) {
    std::vector<int16_t> tone(32000);
    for (size_t i = 0; i < tone.size(); i++)
      tone[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * c.hz * i / 32000.0));
    G7221cPair p(48000);
    const std::vector<int16_t> out = p.RoundTrip(tone);
    // The first four output frames are left out, so the codec's delay and start-up do not lower
    // the measured level.
    const double in_rms = Rms(tone, 0), out_rms = Rms(out, 4 * kG7221cFrame);
    // The floor keeps the logarithm finite for silent output, which then reads about -137 dB
    // against the tone's RMS of about 7071.
    const double db = 20 * std::log10(std::max(out_rms, 1e-3) / in_rms);
    if (c.kept)
      EXPECT_NEAR(db, 0.0, 1.0) << c.hz;
    else
      EXPECT_LT(db, -30.0) << c.hz;
  }
}

// A payload shorter than a frame, in a buffer of exactly its size, is a lost frame: the previous
// sound repeats attenuated and nothing past the payload is read.
TEST(G7221c, ShortPayloadIsALostFrame) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(32000, 1.0);
  G7221cPair p(32000);
  // Gives the decoder earlier sound to repeat when the short payloads arrive.
  p.RoundTrip(std::vector<int16_t>(speech.begin(), speech.begin() + 8 * kG7221cFrame));
  std::vector<int16_t> out(kG7221cFrame);
  // A full packet at this rate is 40 words, so 39 is the longest payload that still counts as
  // short.
  for (int words : {0, 1, 39}) {
    // Zero words still get a one-element array, so that case passes a valid pointer with length 0;
    // the null pointer is tried separately below.
    std::unique_ptr<int16_t[]> exact(new int16_t[std::max(words, 1)]);
    std::fill(exact.get(), exact.get() + std::max(words, 1), 0x5555);
    EXPECT_EQ(TavroRtcG7221C_Decode(p.dec, exact.get(), static_cast<int16_t>(2 * words), out.data()),
              kG7221cFrame)
        << words;
  }
  EXPECT_EQ(TavroRtcG7221C_Decode(p.dec, nullptr, 0, out.data()), kG7221cFrame);
  // Before init there is no reader: refused.
  G7221CDecInst* fresh = nullptr;
  ASSERT_EQ(TavroRtcG7221C_CreateDecoder(&fresh), 0);
  // 80 bytes is a full packet at 32000, so the refusal comes from the absent init and not from the
  // length.
  EXPECT_EQ(TavroRtcG7221C_Decode(fresh, out.data(), 80, out.data()), -1);
  TavroRtcG7221C_FreeDecoder(fresh);
}

TEST(G7221c, LostFrameRepeatsThePreviousSoundAttenuated) {
  std::vector<int16_t> tone(8 * kG7221cFrame);
  for (size_t i = 0; i < tone.size(); i++)
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 32000.0));
  G7221cPair p(32000);
  const std::vector<int16_t> good = p.RoundTrip(tone);
  std::vector<int16_t> lost(kG7221cFrame), later(kG7221cFrame);
  ASSERT_EQ(TavroRtcG7221C_Decode(p.dec, nullptr, 0, lost.data()), kG7221cFrame);
  // Overwrites the first concealed frame, so the bounds on lost apply to the second loss in a row.
  ASSERT_EQ(TavroRtcG7221C_Decode(p.dec, nullptr, 0, lost.data()), kG7221cFrame);
  // Six further losses leave the eighth in later, by which time the repeated sound must have
  // nearly faded out.
  for (int i = 0; i < 6; i++) TavroRtcG7221C_Decode(p.dec, nullptr, 0, later.data());
  const double good_rms = Rms(std::vector<int16_t>(good.end() - kG7221cFrame, good.end()), 0);
  EXPECT_GT(Rms(lost, 0), 0.1 * good_rms);
  EXPECT_LT(Rms(lost, 0), 0.9 * good_rms);
  EXPECT_LT(Rms(later, 0), 0.05 * good_rms);
}

// A repeated init keeps the reader and the generator but resets everything a fresh decoder starts
// from: the same frames then decode to the same samples.
TEST(G7221c, RepeatedDecoderInitDecodesLikeAFreshDecoder) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(32000, 1.0);
  G7221cPair p(24000);
  std::vector<std::vector<int16_t>> frames;
  // pos runs from 0 to 3200 in steps of 320: eleven calls, which give five packets and leave half
  // a frame in the encoder.
  for (size_t pos = 0; pos + kG7221cFrame <= 6u * kG7221cFrame; pos += 320) {
    std::vector<int16_t> words(30);
    if (TavroRtcG7221C_Encode(p.enc, &speech[pos], 320, reinterpret_cast<uint8_t*>(words.data())) > 0)
      frames.push_back(words);
  }
  auto decode_all = [&](G7221CDecInst* dec) {
    std::vector<int16_t> all, out(kG7221cFrame);
    for (const auto& f : frames) {
      EXPECT_EQ(TavroRtcG7221C_Decode(dec, f.data(), 60, out.data()), kG7221cFrame);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const std::vector<int16_t> first = decode_all(p.dec);
  // The decoder still holds state from the fifth packet here. If init left any of it in place, the
  // second pass could differ from its first frame on.
  ASSERT_EQ(TavroRtcG7221C_DecoderInit(p.dec, 24000), 30);
  EXPECT_EQ(decode_all(p.dec), first);
}

}  // namespace
