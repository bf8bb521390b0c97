// Bandwidth switching of the core encoder: a lowered target rate steps the internal rate down
// after the low-pass transition, and wideband-only input at 48 kHz does the same; the decoder
// follows the rate symbol.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

// Speech with a pause of pause_ms after every talk_ms.
std::vector<int16_t> SpeechWithPauses(int rate, double seconds, int talk_ms, int pause_ms) {
  std::vector<int16_t> speech = codec_test::LoadSpeech(rate, seconds);
  std::vector<int16_t> out;
  const size_t talk = (size_t)rate * talk_ms / 1000, pause = (size_t)rate * pause_ms / 1000;
  for (size_t i = 0; i < speech.size(); i += talk) {
    for (size_t j = i; j < i + talk && j < speech.size(); j++) out.push_back(speech[j]);
    out.insert(out.end(), pause, 0);
  }
  return out;
}

struct BandwidthRun {
  int transition_start = -1, step_frame = -1, decoder_16k_frame = -1;
};

TEST(HalcBandwidth, LoweredRateStepsDownAfterTheTransitionAndTheDecoderFollows) {
  std::unique_ptr<HALC_encoder_state> enc(new HALC_encoder_state);
  std::unique_ptr<HALC_decoder_state> dec(new HALC_decoder_state);
  HALC_SDK_EncControl ctl;
  HALC_SDK_InitEncoder(enc.get(), &ctl);
  HALC_SDK_InitDecoder(dec.get());
  ctl = {24000, 24000, 480, 30000, 0, 0, 1, 0, 0};
  HALC_SDK_DecControl dctl = {24000, 0, 0, 0, 0};
  const std::vector<int16_t> x = SpeechWithPauses(24000, 14.0, 1500, 400);
  std::vector<uint8_t> pkt(1250);
  std::vector<int16_t> pcm(960);
  BandwidthRun run;
  for (int f = 0; (f + 1) * 480 <= (int)x.size(); f++) {
    if (f == 10) ctl.bit_rate = 20000;  // below the 24 kHz threshold down of 25000
    int16_t nb = 1250, refresh = 0;
    ASSERT_EQ(0, HALC_SDK_Encode(enc.get(), &ctl, &x[(size_t)f * 480], 480, pkt.data(), &nb, &refresh));
    if (run.transition_start < 0 && enc->lp.transition_frame_no > 0 && enc->lp.direction == 0) {
      run.transition_start = f;
    }
    if (run.step_frame < 0 && enc->fs_kHz == 16) run.step_frame = f;
    ASSERT_GT(nb, 0);
    int16_t ns = 0;
    ASSERT_EQ(0, HALC_SDK_Decode(dec.get(), &dctl, 0, pkt.data(), nb, pcm.data(), &ns));
    ASSERT_EQ(480, ns);
    if (run.decoder_16k_frame < 0 && dec->fs_kHz == 16) run.decoder_16k_frame = f;
  }
  ASSERT_GE(run.transition_start, 0);
  ASSERT_GE(run.step_frame, 0);
  EXPECT_GE(run.step_frame - run.transition_start, 128);
  // The packet coded after the step carries the new rate symbol.
  EXPECT_EQ(run.step_frame, run.decoder_16k_frame);
}

// A Blackman-windowed sinc low-pass, about 70 dB down 0.35 kHz above fc at 48 kHz.
std::vector<int16_t> LowPass(const std::vector<int16_t>& x, double fc, int rate) {
  const int taps = 383, mid = taps / 2;
  std::vector<double> h(taps);
  for (int i = 0; i < taps; i++) {
    double a = 2 * M_PI * i / (taps - 1);
    double t = i - mid, w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    h[i] = w * (t == 0 ? 2 * fc / rate : std::sin(2 * M_PI * fc / rate * t) / (M_PI * t));
  }
  std::vector<int16_t> y(x.size());
  for (size_t n = 0; n < x.size(); n++) {
    double acc = 0;
    for (int k = 0; k < taps; k++) {
      if (n >= (size_t)k) acc += h[k] * x[n - k];
    }
    y[n] = (int16_t)std::lrint(std::max(-32768.0, std::min(32767.0, acc)));
  }
  return y;
}

TEST(HalcBandwidth, WidebandOnlyInputAt48kHzStepsDownFrom24) {
  std::unique_ptr<HALC_encoder_state> enc(new HALC_encoder_state);
  HALC_SDK_EncControl ctl;
  HALC_SDK_InitEncoder(enc.get(), &ctl);
  ctl = {48000, 24000, 960, 32000, 0, 0, 1, 0, 0};
  const std::vector<int16_t> x = LowPass(codec_test::LoadSpeech(48000, 26.0), 7500, 48000);
  std::vector<uint8_t> pkt(1250);
  int wb_frame = -1, step_frame = -1;
  ASSERT_GT(x.size(), (size_t)48000 * 20);
  // 10 ms per call: the detector filters at most 640 samples of a call, so 20 ms calls at 48 kHz
  // would leave gaps in its filter's input.
  for (int f = 0; (f + 1) * 480 <= (int)x.size(); f++) {
    int16_t nb = 1250, refresh = 0;
    ASSERT_EQ(0, HALC_SDK_Encode(enc.get(), &ctl, &x[(size_t)f * 480], 480, pkt.data(), &nb, &refresh));
    if (f == 0) ASSERT_EQ(24, enc->fs_kHz);
    if (wb_frame < 0 && enc->wb_detected) {
      wb_frame = f;
      EXPECT_GT(enc->active_speech_ms, 15000);
      EXPECT_EQ(0, enc->swb_detected);
    }
    if (step_frame < 0 && enc->fs_kHz < 24) step_frame = f;
  }
  ASSERT_GE(wb_frame, 0);
  ASSERT_GE(step_frame, 0);
  EXPECT_GT(step_frame, wb_frame);
  EXPECT_EQ(16, enc->fs_kHz);
}

}  // namespace
