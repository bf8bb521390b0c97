// The HALC/PESK encoder interface and the split-band layer's encode side: the core decoder stays
// in step with the encoder through the whole layer, the settings each rate gives, the high band's
// fields, empty payloads and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "halc_analysis_signals.h"
#include "speech_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace {

HALC_encoder_state* CoreOf(HALC_Encoder* enc) {
  return static_cast<HALC_encoder_state*>(enc->core_state);
}

struct LayerRun {
  std::vector<std::vector<uint8_t>> payloads;
  int mismatched_frames = 0;
  int frames = 0;
  std::vector<int16_t> decoded;
};

LayerRun RunLayer(int fs, int rate, int mode, const std::vector<int16_t>& x) {
  LayerRun run;
  HALC_EncoderConfig ec = {mode, rate, fs, 0};
  HALC_Encoder* enc = HALC_Encoder_Init(&ec);
  HALC_DecoderConfig dc = {0, fs};
  HALC_Decoder* dec = HALC_Decoder_Init(&dc);
  EXPECT_TRUE(enc && dec);
  if (!enc || !dec) return run;
  const int n = fs / 50;
  std::vector<uint8_t> out(2 * n);
  std::vector<int16_t> pcm(n);
  for (int f = 0; (f + 1) * n <= (int)x.size(); f++) {
    int16_t refresh = 0;
    int bytes = HALC_Encoder_Encode(enc, &x[(size_t)f * n], out.data(), 2 * n, &refresh);
    EXPECT_GE(bytes, 0);
    run.payloads.emplace_back(out.begin(), out.begin() + bytes);
    if (bytes == 0) continue;
    uint16_t ns = 0;
    EXPECT_EQ(0, HALC_Decoder_Decode(dec, pcm.data(), &ns, out.data(), bytes, 0));
    const HALC_decoder_state* ds = static_cast<const HALC_decoder_state*>(dec->core_state);
    const HALC_encoder_state* es = CoreOf(enc);
    run.mismatched_frames +=
        std::memcmp(ds->output_hist, es->nsq.quant_out, sizeof(int16_t) * (size_t)es->frame_len) != 0;
    run.frames++;
    run.decoded.insert(run.decoded.end(), pcm.begin(), pcm.end());
  }
  HALC_Encoder_Uninit(enc);
  HALC_Decoder_Uninit(dec);
  return run;
}

TEST(HalcEncoderInterface, LayerKeepsTheCoreDecoderInStepAndMeetsTheRate) {
  struct Case {
    int fs, rate, mode;
    bool rate_checked;
  } cases[] = {{16000, 9600, 1, true}, {32000, 18000, 1, true}, {16000, 12000, 2, false},
               {32000, 24000, 3, false}, {16000, 9600, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz " << c.rate << " bit/s mode " << c.mode);
    std::vector<int16_t> speech = halc_test::SpeechAt(c.fs);
    speech.resize((size_t)c.fs * 6);
    LayerRun run = RunLayer(c.fs, c.rate, c.mode, speech);
    ASSERT_GT(run.frames, 250);
    EXPECT_EQ(0, run.mismatched_frames) << "of " << run.frames;
    size_t bytes = 0;
    for (const auto& p : run.payloads) bytes += p.size();
    const double mean = (double)bytes / run.frames;
    if (c.rate_checked) EXPECT_NEAR(c.rate / 400.0, mean, c.rate / 400.0 * 0.15);
    // Two runs give the same bytes.
    LayerRun again = RunLayer(c.fs, c.rate, c.mode, speech);
    EXPECT_TRUE(run.payloads == again.payloads);
  }
}

// Delay of y behind x (0..max) by the largest cross-correlation.
int DelayOf(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int max) {
  int best = 0;
  double best_c = -1e300;
  const size_t n = std::min(x.size(), y.size()) - (size_t)max;
  for (int d = 0; d <= max; d++) {
    double c = 0;
    for (size_t i = 0; i < n; i += 2) c += (double)x[i] * y[i + (size_t)d];
    if (c > best_c) {
      best_c = c;
      best = d;
    }
  }
  return best;
}

// Log-spectral distance (dB) of one 20 ms frame pair, Hann-windowed, 0 .. fs/2.
double FrameLsd(const int16_t* a, const int16_t* b, int n) {
  const int bins = 64;
  double sum = 0;
  for (int k = 1; k < bins; k++) {
    double ar = 0, ai = 0, br = 0, bi = 0;
    for (int i = 0; i < n; i++) {
      double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
      double ph = M_PI * k * i / bins;
      ar += w * a[i] * std::cos(ph);
      ai += w * a[i] * std::sin(ph);
      br += w * b[i] * std::cos(ph);
      bi += w * b[i] * std::sin(ph);
    }
    double d = 10 * std::log10((ar * ar + ai * ai + 1) / (br * br + bi * bi + 1));
    sum += d * d;
  }
  return std::sqrt(sum / (bins - 1));
}

// Speech quality through the layer: pitch contour, spectral distance and, for PESK, the energy of
// the 8-16 kHz band, each after aligning the output with the input.
TEST(HalcEncoderInterface, DecodedSpeechKeepsPitchSpectrumAndHighBand) {
  struct Case {
    int fs, rate;
    double lsd_bound;  // dB; the parametric high band and the empty top of the fixture weigh in
  } cases[] = {{16000, 9600, 13.0}, {32000, 18000, 23.0}};  // bounds from the first run (11.7, 20.8)
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz " << c.rate << " bit/s");
    std::vector<int16_t> speech = halc_test::SpeechAt(c.fs);
    speech.resize((size_t)c.fs * 12);
    LayerRun run = RunLayer(c.fs, c.rate, 1, speech);
    ASSERT_EQ(speech.size(), run.decoded.size());
    const int delay = DelayOf(speech, run.decoded, c.fs / 40);
    std::vector<int16_t> aligned(run.decoded.begin() + delay, run.decoded.end());
    std::vector<int16_t> input(speech.begin(), speech.begin() + (long)aligned.size());

    // Pitch: the double-precision tracker on both, at 16 kHz.
    std::vector<int16_t> in16, out16;
    const int step = c.fs / 16000;
    for (size_t i = 0; i < input.size(); i += (size_t)step) {
      in16.push_back(input[i]);
      out16.push_back(aligned[i]);
    }
    halc_tablegen::AnalysisSettings settings{16000, 16};
    const auto ref = halc_tablegen::AnalyseSpeech(in16, settings);
    const auto dec = halc_tablegen::AnalyseSpeech(out16, settings);
    int voiced = 0, agree = 0;
    for (size_t f = 2; f + 2 < std::min(ref.size(), dec.size()); f++) {
      bool clear = true;
      for (size_t g = f - 2; g <= f + 2; g++) clear = clear && !ref[g].silent && ref[g].voiced;
      if (!clear) continue;
      voiced++;
      double a = 0, b = 0;
      for (int k = 0; k < 4; k++) {
        a += ref[f].lags[k];
        b += dec[f].lags[k];
      }
      agree += dec[f].voiced && std::fabs(b - a) <= 0.03 * a;
    }
    ASSERT_GT(voiced, 100);
    EXPECT_GE(agree, voiced * 9 / 10) << agree << " of " << voiced;

    // Spectral distance over active frames.
    const int n = c.fs / 50;
    double lsd = 0;
    int active = 0;
    for (size_t f = 0; (f + 1) * (size_t)n <= input.size(); f++) {
      double e = 0;
      for (int i = 0; i < n; i++) e += (double)input[f * n + i] * input[f * n + i];
      if (e < (double)n * 300 * 300) continue;
      lsd += FrameLsd(&input[f * n], &aligned[f * n], n);
      active++;
    }
    ASSERT_GT(active, 100);
    EXPECT_LT(lsd / active, c.lsd_bound);

    if (c.fs == 32000) {
      // The 8-16 kHz band's energy over active frames, input against output.
      std::vector<int16_t> mem_a(63, 0), mem_b(63, 0), lo(320), hi_a(320), hi_b(320);
      double ea = 0, eb = 0;
      for (size_t f = 0; (f + 1) * 640 <= input.size(); f++) {
        qmf_decomp(&input[f * 640], spsk_qmf_filter_Q15, lo.data(), hi_a.data(), 640, 64, mem_a.data());
        qmf_decomp(&aligned[f * 640], spsk_qmf_filter_Q15, lo.data(), hi_b.data(), 640, 64, mem_b.data());
        double e = 0;
        for (int i = 0; i < 640; i++) e += (double)input[f * 640 + i] * input[f * 640 + i];
        if (e < 640.0 * 300 * 300) continue;
        for (int i = 0; i < 320; i++) {
          ea += (double)hi_a[i] * hi_a[i];
          eb += (double)hi_b[i] * hi_b[i];
        }
      }
      // The fixture's top holds only the resampler's leakage from 16 kHz: the decoder
      // rebuilds it from the low band's excitation at 45/64 of the coded level, shaped by the
      // quantised envelope of that leakage, so it comes out present but a few dB quieter.
      const double db = 10 * std::log10(eb / ea);
      EXPECT_GT(db, -12.0);
      EXPECT_LT(db, 4.0);
    }
  }
}

TEST(HalcEncoderInterface, SettingsByRateAndMode) {
  struct Case {
    int fs, rate, mode;
    int core_kHz, core_rate, complexity;
    bool warped;
  } cases[] = {
      {16000, 9600, 1, 8, 8000, 0, true},   {32000, 18000, 1, 16, 16400, 0, true},
      {16000, 1000, 1, 8, 5000, 0, true},   {16000, 9600, 0, 8, 8000, 0, false},
      {32000, 30000, 2, 16, 28400, 1, true}, {32000, 30000, 3, 16, 28400, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz " << c.rate << " bit/s mode " << c.mode);
    HALC_EncoderConfig ec = {c.mode, c.rate, c.fs, 0};
    HALC_Encoder* enc = HALC_Encoder_Init(&ec);
    ASSERT_NE(nullptr, enc);
    std::vector<int16_t> x((size_t)c.fs / 50, 0);
    std::vector<uint8_t> out(2 * x.size());
    HALC_Encoder_Encode(enc, x.data(), out.data(), (int)out.size(), nullptr);
    const HALC_encoder_state* st = CoreOf(enc);
    EXPECT_EQ(c.core_kHz, st->fs_kHz);
    EXPECT_EQ(c.core_rate, st->target_rate_bps);
    EXPECT_EQ(c.complexity, st->complexity);
    EXPECT_EQ(c.warped ? 983 * c.core_kHz : 0, st->warp_factor_Q16);
    EXPECT_EQ(-1, HALC_Encoder_SetPar(enc, 15, 1));
    HALC_Encoder_Uninit(enc);
  }
  // A coding mode outside 0..3 gives no encoder and the process goes on.
  for (int mode : {4, -1}) {
    HALC_EncoderConfig ec = {mode, 9600, 16000, 0};
    EXPECT_EQ(nullptr, HALC_Encoder_Init(&ec));
  }
}

TEST(HalcEncoderInterface, CodecInterfaceFramesAndRefusals) {
  HALCEncInst_t* inst = nullptr;
  EXPECT_EQ(-1, TavroRtcHalc_CreateEncoder(&inst, 8000, 9600));
  EXPECT_EQ(nullptr, inst);
  ASSERT_EQ(0, TavroRtcHalc_CreateEncoder(&inst, 16000, 9600));
  std::vector<int16_t> speech = halc_test::SpeechAt(16000);
  std::vector<uint8_t> out(640, 0xAB);
  int16_t flag = 7;
  // Fewer than N samples: refused, nothing written.
  EXPECT_EQ(-1, TavroRtcHalc_Encode(inst, speech.data(), 160, 0, out.data(), &flag));
  EXPECT_EQ(0xAB, out[0]);
  int16_t n = TavroRtcHalc_Encode(inst, &speech[16000], 320, 0, out.data(), &flag);
  EXPECT_GT(n, 4);
  EXPECT_EQ(0, flag);
  // DTX on: a run of silence ends in empty payloads, never in 4 high-band bytes alone.
  EXPECT_EQ(0, TavroRtcHalc_EncoderInit(inst, 1));
  std::vector<int16_t> silence(320, 0);
  int empty = 0, refreshed = 0;
  for (int f = 0; f < 60; f++) {
    n = TavroRtcHalc_Encode(inst, silence.data(), 320, 0, out.data(), &flag);
    EXPECT_NE(4, n);
    empty += n == 0;
    refreshed += flag;
  }
  EXPECT_GT(empty, 30);
  EXPECT_GE(refreshed, 1);
  EXPECT_EQ(0, TavroRtcHalc_FreeEncoder(inst));
  EXPECT_EQ(0, TavroRtcHalc_FreeEncoder(nullptr));
}

TEST(HalcSplitBandEncoder, ConstantInputAndSilence) {
  // A constant input: low band v x 65534 / 65536, no high band.
  const int16_t v = 10000;
  std::vector<int16_t> in(640, v), low(320), high(320);
  std::vector<int16_t> mem(63, 0);
  for (int f = 0; f < 3; f++) {
    qmf_decomp(in.data(), spsk_qmf_filter_Q15, low.data(), high.data(), 640, 64, mem.data());
  }
  for (int k = 0; k < 320; k++) {
    EXPECT_NEAR(v * 65534.0 / 65536.0, low[k], 1.0);
    EXPECT_NEAR(0, high[k], 1);
  }
  // Silence: every high-band gain comes from d = 41 (root 6), not 0.
  HALC_EncoderConfig ec = {1, 18000, 32000, 0};
  HALC_Encoder* enc = HALC_Encoder_Init(&ec);
  ASSERT_NE(nullptr, enc);
  std::vector<int16_t> zero(640, 0);
  std::vector<uint8_t> out(1280);
  for (int f = 0; f < 5; f++) {
    int bytes = HALC_Encoder_Encode(enc, zero.data(), out.data(), (int)out.size(), nullptr);
    ASSERT_GT(bytes, 4);
    const HALC_encoder_state* st = CoreOf(enc);
    // The last 20 bits are the four gain indices.
    uint32_t tail = ((uint32_t)out[bytes - 3] << 16) | ((uint32_t)out[bytes - 2] << 8) | out[bytes - 1];
    for (int i = 0; i < 4; i++) {
      int32_t expected = 7 * inverse_q(st->exc_level_Q15[i] + 327, 24);
      int32_t g = expected;
      int index = gain_quant_highband_fix(&g, highband_gain_cdbk_fix, 32);
      EXPECT_EQ((uint32_t)index, (tail >> (15 - 5 * i)) & 31) << "frame " << f << " subframe " << i;
    }
  }
  HALC_Encoder_Uninit(enc);
}

// The high band's envelope is analysed from the high band itself: a tone in 8-16 kHz over a
// quieter noise comes out of the decoder with its energy peak at the tone, wherever it lies.
TEST(HalcSplitBandEncoder, HighBandEnvelopeFollowsTheInput) {
  for (double tone : {9500.0, 12000.0, 14500.0}) {
    SCOPED_TRACE(testing::Message() << tone << " Hz");
    std::vector<int16_t> x(32000 * 2);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); i++) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = ((int32_t)(seed >> 16) - 32768) / 32768.0 * 1500.0;
      x[i] = (int16_t)(noise + 6000.0 * std::sin(2 * M_PI * tone * (double)i / 32000.0));
    }
    LayerRun run = RunLayer(32000, 18000, 1, x);
    ASSERT_GT(run.frames, 90);
    // Averaged spectrum of the decoded second second, 8-16 kHz in 500 Hz bands.
    double best = 0, best_f = 0;
    for (double f = 8500; f < 15600; f += 500) {
      double e = 0;
      for (size_t b = 32000; b + 256 <= run.decoded.size(); b += 128) {
        for (double g = f - 250 + 62.5; g < f + 250; g += 125) {
          double re = 0, im = 0;
          for (size_t i = 0; i < 256; i++) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (double)i / 256.0);
            re += w * run.decoded[b + i] * std::cos(2 * M_PI * g * (double)i / 32000.0);
            im += w * run.decoded[b + i] * std::sin(2 * M_PI * g * (double)i / 32000.0);
          }
          e += re * re + im * im;
        }
      }
      if (e > best) {
        best = e;
        best_f = f;
      }
    }
    EXPECT_NEAR(tone, best_f, 500.0);
  }
}

}  // namespace
