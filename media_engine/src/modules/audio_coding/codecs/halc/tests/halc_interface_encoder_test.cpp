// The HALC/PESK encoder interface and the split-band layer's encode side: the core decoder stays
// in step with the encoder through the whole layer, the settings each rate gives, the high band's
// fields, empty payloads and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "halc_analysis_signals.h"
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
        std::memcmp(ds->output_hist, es->nsq.quant_out, sizeof(int16_t) * (size_t)es->frame_length) != 0;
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
    EXPECT_EQ(c.warped ? 983 * c.core_kHz : 0, st->warping_Q16);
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

}  // namespace
