// HVXC: frame sizes and headers, the vocoder on speech (voicing, pitch and energy contour kept),
// hostile frames, and independence of instances.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "modules/audio_coding/codecs/hvxc/source/hvxc_frame.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

constexpr int kHvxcFrameLen = 160;

// An encoder and decoder pair at one bitrate, owned for the length of a test. The constructor uses
// EXPECT because the ASSERT macros return from the function and cannot be used in a constructor.
struct HvxcCodec {
  explicit HvxcCodec(int bitrate) {
    EXPECT_EQ(TavroRtcHvxc_CreateEncoder(&enc), 0);
    EXPECT_EQ(TavroRtcHvxc_EncoderInit(enc, bitrate), 0);
    EXPECT_EQ(TavroRtcHvxc_CreateDecoder(&dec), 0);
    EXPECT_EQ(TavroRtcHvxc_DecoderInit(dec, bitrate), 0);
  }
  ~HvxcCodec() {
    TavroRtcHvxc_FreeEncoder(enc);
    TavroRtcHvxc_FreeDecoder(dec);
  }
  std::vector<std::vector<uint8_t>> Encode(const std::vector<int16_t>& pcm) {
    std::vector<std::vector<uint8_t>> frames;
    // Only whole frames are encoded; up to 159 samples at the end are dropped, so decoded audio
    // can be shorter than the input.
    for (size_t pos = 0; pos + kHvxcFrameLen <= pcm.size(); pos += kHvxcFrameLen) {
      uint8_t out[60];
      const int16_t n = TavroRtcHvxc_Encode(enc, &pcm[pos], kHvxcFrameLen, sizeof out, out);
      EXPECT_GT(n, 0);
      // A failed encode returns -1, which would make an invalid range; it is stored as an empty
      // frame instead.
      frames.emplace_back(out, out + std::max<int16_t>(n, 0));
    }
    return frames;
  }
  std::vector<int16_t> Decode(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<int16_t> pcm;
    std::vector<int16_t> out(kHvxcFrameLen);
    for (const auto& f : frames) {
      // Starts at a value the decoder does not report, so the check below proves that the type was
      // written.
      int16_t type = -1;
      EXPECT_EQ(TavroRtcHvxc_Decode(dec, f.data(), static_cast<int16_t>(f.size()), out.data(), &type),
                kHvxcFrameLen);
      EXPECT_EQ(type, 0);
      pcm.insert(pcm.end(), out.begin(), out.end());
    }
    return pcm;
  }
  HVXCEncInst* enc = nullptr;
  HVXCDecInst* dec = nullptr;
};

struct FrameTraits {
  bool voiced;
  double lag;     // samples
  double energy;  // dB
};

// The test's own periodicity measure: normalised autocorrelation of the frame against its past,
// the shortest strong lag preferred.
FrameTraits Measure(const std::vector<int16_t>& x, size_t start) {
  // A frame near the start or without any positive correlation keeps lag 0 and counts as unvoiced.
  FrameTraits t{false, 0, 0};
  double e = 0;
  for (int n = 0; n < kHvxcFrameLen; n++) e += static_cast<double>(x[start + n]) * x[start + n];
  // The added 1 keeps the logarithm finite for an all-zero frame and puts it at 0 dB. An RMS of
  // 100 gives about 40 dB, the level used below as the limit for silence.
  t.energy = 10 * std::log10(e / kHvxcFrameLen + 1);
  // The longest lag reads 147 samples back, which must not pass the beginning of the signal.
  if (start < 150) return t;
  std::vector<double> r(150, 0);
  double best = 0;
  int best_lag = 0;
  // At 8000 Hz, lags of 20 to 147 samples cover pitches from 400 Hz down to about 54 Hz.
  for (int lag = 20; lag < 148; lag++) {
    double c = 0, el = 0;
    for (int n = 0; n < kHvxcFrameLen; n++) {
      const double a = x[start + n], b = x[start + n - lag];
      c += a * b;
      el += b * b;
    }
    // Dividing by both energies makes the result independent of level, so a fading but periodic
    // signal still comes close to 1. A silent frame or silent past gives 0 instead of a division
    // by zero.
    r[lag] = (e > 0 && el > 0) ? c / std::sqrt(e * el) : 0;
    if (r[lag] > best) {
      best = r[lag];
      best_lag = lag;
    }
  }
  // A signal with period 50 also correlates strongly at 100 and 150, so the best lag may be a
  // multiple of the pitch. The largest divisor is tried first to find the shortest period: from
  // 100, lags near 25 and 33 are tested and fail, then 50 is taken.
  for (int d = 4; d >= 2; d--) {
    const int l = best_lag / d;
    int local = l;
    // Two samples to either side make up for the rounding in the division, as in 147 / 2 = 73.
    for (int k = std::max(20, l - 2); k <= std::min(147, l + 2); k++)
      if (r[k] > r[local]) local = k;
    // A quotient under 20 lies outside the measured lags and is rejected, even if its window
    // reached a valid one.
    if (l >= 20 && r[local] > 0.8 * best) {
      best_lag = local;
      break;
    }
  }
  t.voiced = best > 0.5 && t.energy > 40;
  t.lag = best_lag;
  return t;
}

// Pearson correlation of two non-empty series of equal length. Subtracting the means cancels a
// constant offset, so with values in dB a uniformly louder or quieter output still scores 1: the
// contour is compared, not the level.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); i++) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); i++) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

TEST(Hvxc, FrameSizesHeadersAndRates) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(8000, 1.0);
  ASSERT_GE(speech.size(), 10u * kHvxcFrameLen);
  struct Case {
    int asked;
    size_t bytes;
  };
  // 3000 and 0 are not rates of the codec and have to fall back to 2000, hence 5 bytes.
  for (const Case c : {Case{2000, 5}, Case{4000, 10}, Case{3000, 5}, Case{0, 5}}) {
    HvxcCodec codec(c.asked);
    const auto frames = codec.Encode(std::vector<int16_t>(speech.begin(), speech.begin() + 1600));
    ASSERT_EQ(frames.size(), 10u);
    for (const auto& f : frames) EXPECT_EQ(f.size(), c.bytes) << c.asked;
    EXPECT_EQ(codec.Decode(frames).size(), 1600u);
  }
  // Here the bytes member holds the expected header value, not a frame size.
  for (const Case c : {Case{2000, 0x00}, Case{4000, 0x20}}) {
    hvxc_frame::EncHvxcHandle* h = hvxc_frame::EncHvxcOpen();
    uint8_t header = 0;
    ASSERT_EQ(hvxc_frame::EncHvxcInit(8000, c.asked, 0, 0, 0, 0, h, &header), 0);
    EXPECT_EQ(header, c.bytes) << c.asked;
    hvxc_frame::EncHvxcFree(h);
  }
  // A null handle is passed over.
  EXPECT_EQ(hvxc_frame::EncHvxcInit(8000, 2000, 0, 0, 0, 0, nullptr, nullptr), 0);
  char text[8];
  EXPECT_EQ(TavroRtcHvxc_Version(text, 6), -1);
  EXPECT_EQ(TavroRtcHvxc_Version(text, 7), 0);
  EXPECT_STREQ(text, "1.0.0\n");
}

TEST(Hvxc, DecodedSpeechKeepsVoicingPitchAndEnergyContour) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(8000, 8.0);
  ASSERT_FALSE(speech.empty());
  for (int rate : {2000, 4000}) {
    SCOPED_TRACE(rate);
    HvxcCodec codec(rate);
    const std::vector<int16_t> decoded = codec.Decode(codec.Encode(speech));
    int both = 0, either = 0, agree_voicing = 0, frames = 0, pitch_ok = 0;
    std::vector<double> e_in, e_out;
    // Starts at the second frame, because Measure needs at least 150 samples of past to judge
    // voicing.
    for (size_t start = kHvxcFrameLen; start + kHvxcFrameLen <= decoded.size();
         start += kHvxcFrameLen) {
      const FrameTraits in = Measure(speech, start), out = Measure(decoded, start);
      // Silence is judged on the input alone, so a speech frame that the codec turned silent still
      // counts against it.
      if (in.energy < 40) continue;  // silence
      frames++;
      e_in.push_back(in.energy);
      e_out.push_back(out.energy);
      agree_voicing += in.voiced == out.voiced;
      if (in.voiced || out.voiced) either++;
      if (in.voiced && out.voiced) {
        both++;
        // The tolerance follows the pitch: a lag of 80 may be off by 4 samples, a lag of 40 by 2.
        pitch_ok += std::fabs(out.lag - in.lag) <= 0.05 * in.lag;
      }
    }
    // Guards the ratios below against passing on too few frames.
    ASSERT_GT(frames, 100);
    EXPECT_GE(agree_voicing, 0.8 * frames) << agree_voicing << "/" << frames;
    EXPECT_GE(pitch_ok, 0.85 * both) << pitch_ok << "/" << both;
    EXPECT_GE(Correlation(e_in, e_out), 0.9);
    std::printf("rate %d: frames %d voicing agrees %d, voiced in both %d, pitch within 5%% %d\n", rate,
                frames, agree_voicing, both, pitch_ok);
  }
}

// Short, oversized and random frames give -1 or a concealed frame, never an exit.
TEST(Hvxc, HostileFramesAreConcealedOrRefused) {
  // The fixed seed repeats the same junk on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int rate : {2000, 4000}) {
    HvxcCodec codec(rate);
    std::vector<int16_t> out(kHvxcFrameLen);
    int16_t type = 0;
    const std::vector<int16_t> speech = codec_test::LoadSpeech(8000, 0.5);
    // Real speech goes first, so the bad frames meet a decoder that already carries state from
    // good ones.
    codec.Decode(codec.Encode(speech));
    const uint8_t three[3] = {0xff, 0x12, 0x34};
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, three, 3, out.data(), &type), kHvxcFrameLen);
    const uint8_t nine[9] = {0};
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, nine, 9, out.data(), &type),
              kHvxcFrameLen);  // lost at 4000, a frame at 2000
    // 61 bytes is one more than the frame buffer holds and is refused. 60 bytes fits, and the
    // decoder uses just the first 5 or 10.
    std::vector<uint8_t> big(61, 0x5a);
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, big.data(), 61, out.data(), &type), -1);
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, big.data(), 60, out.data(), &type), kHvxcFrameLen);
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, nullptr, 0, out.data(), &type), kHvxcFrameLen);
    for (int i = 0; i < 300; i++) {
      // Lengths from 0 to 11 cover empty, short, exact and overlong frames at both rates.
      std::vector<uint8_t> junk(rng() % 12);
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, junk.data(), static_cast<int16_t>(junk.size()),
                                    out.data(), &type),
                kHvxcFrameLen);
    }
  }
  // Before init, and for null records: refused.
  HVXCDecInst* dec = nullptr;
  ASSERT_EQ(TavroRtcHvxc_CreateDecoder(&dec), 0);
  std::vector<int16_t> out(kHvxcFrameLen);
  const uint8_t five[5] = {0};
  // Creation makes the handle but no kit decoder, so a frame that would be valid at 2000 is still
  // refused.
  EXPECT_EQ(TavroRtcHvxc_Decode(dec, five, 5, out.data(), nullptr), -1);
  TavroRtcHvxc_FreeDecoder(dec);
  HVXCEncInst* enc = nullptr;
  ASSERT_EQ(TavroRtcHvxc_CreateEncoder(&enc), 0);
  uint8_t bytes[10];
  EXPECT_EQ(TavroRtcHvxc_Encode(enc, out.data(), kHvxcFrameLen, 10, bytes), -1);
  TavroRtcHvxc_FreeEncoder(enc);
  EXPECT_EQ(TavroRtcHvxc_EncoderInit(nullptr, 2000), -1);
  EXPECT_EQ(TavroRtcHvxc_DecoderInit(nullptr, 2000), -1);
  EXPECT_EQ(TavroRtcHvxc_FreeEncoder(nullptr), 0);
  EXPECT_EQ(TavroRtcHvxc_FreeDecoder(nullptr), 0);
}

// A frame too short for its rate is reported once per run of such frames, with the layer's text.
TEST(Hvxc, ShortFramesAreReportedOncePerRun) {
  HvxcCodec codec(4000);
  std::vector<int16_t> out(kHvxcFrameLen);
  int16_t type = 0;
  const auto frames = codec.Encode(codec_test::LoadSpeech(8000, 0.1));
  ASSERT_FALSE(frames.empty());
  const std::vector<uint8_t>& good = frames[0];
  ASSERT_EQ(good.size(), 10u);
  // A complete frame at 2000, but only 40 of the 80 bits needed at 4000.
  const uint8_t five[5] = {0x12, 0x34, 0x56, 0x78, 0x9a};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, five, 5, out.data(), &type), kHvxcFrameLen);
  }
  // The good frame ends the first run, so the short frame after it opens a second one and is
  // reported again: four short frames, two messages.
  EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, good.data(), 10, out.data(), &type), kHvxcFrameLen);
  EXPECT_EQ(TavroRtcHvxc_Decode(codec.dec, five, 5, out.data(), &type), kHvxcFrameLen);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "DecHvxcFrame: error reading bit stream\n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
}

// Two encoders at different rates, interleaved, give what each gives alone.
TEST(Hvxc, InstancesAtDifferentRatesStayIndependent) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(8000, 1.0);
  HvxcCodec low_alone(2000), high_alone(4000);
  const auto low_frames = low_alone.Encode(speech);
  const auto high_frames = high_alone.Encode(speech);
  // New pairs are needed because an encoder carries state from frame to frame; the ones used above
  // no longer start where a new one does.
  HvxcCodec low(2000), high(4000);
  for (size_t i = 0; i < low_frames.size(); i++) {
    uint8_t a[60], b[60];
    // Each pass feeds the same 160 samples to both encoders in turn, so settings or state shared
    // between handles would show up as bytes that differ from the separate runs.
    ASSERT_EQ(TavroRtcHvxc_Encode(low.enc, &speech[i * kHvxcFrameLen], kHvxcFrameLen, 60, a), 5);
    ASSERT_EQ(TavroRtcHvxc_Encode(high.enc, &speech[i * kHvxcFrameLen], kHvxcFrameLen, 60, b), 10);
    ASSERT_EQ(std::vector<uint8_t>(a, a + 5), low_frames[i]) << i;
    ASSERT_EQ(std::vector<uint8_t>(b, b + 10), high_frames[i]) << i;
  }
}

}  // namespace
