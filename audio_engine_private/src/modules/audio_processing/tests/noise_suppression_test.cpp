/*
 * Feeds speech with added white noise to the noise suppression component and measures what it does
 * to each frequency band. NsBandRig holds the owner, the buffer and the band filters; Load fills
 * and splits one 10 ms block, then the component changes the bands in place, so energies and
 * copies are taken before each processing call. The blocks of a stream must be loaded in order
 * through one rig, because the filters carry state. The tests cover the loss per level, the
 * pairing of bands at 48 kHz and the averaged noise estimate.
 */
#include "modules/audio_processing/noise_suppression_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "fake_apm_owner.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ns/noise_suppression_x.h"
#include "modules/audio_processing/three_band_splitter.h"
#include "modules/interface/module_common_types.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::NoiseSuppression;
using TavroRTC::NoiseSuppressionImpl;

// Splits a block as the module does: two bands at 32 kHz, three at 48 kHz.
class NsBandRig {
 public:
  // The owner gets its rate and channel count here, before a component is built on it. A component
  // keeps using the rig's owner, so the rig has to outlive it.
  NsBandRig(int rate, int channels) : rate_(rate), channels_(channels), splitter_(channels) {
    owner.sample_rate = rate;
    owner.output_channels = channels;
    buffer.reset(new AudioBuffer(channels, rate / 100));
  }
  // Takes rate / 100 samples for each channel, interleaved. At 16 kHz no filter runs and the low
  // band is the whole signal; at 32 and 48 kHz the bands hold 160 samples each.
  void Load(const int16_t* interleaved) {
    const int n = rate_ / 100;
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = channels_;
    frame_.samples_per_channel_ = n;
    std::copy(interleaved, interleaved + n * channels_, frame_.data_);
    buffer->DeinterleaveFrom(&frame_);
    if (rate_ == 32000) {
      for (int c = 0; c < channels_; ++c) {
        // The filter states live in the buffer, so the same buffer must serve successive blocks or
        // the bands would jump at block edges.
        TavroRtcSpl_AnalysisQMF(buffer->data(c), buffer->low_pass_split_data(c),
                                buffer->high_pass_split_data(c), buffer->analysis_filter_state1(c),
                                buffer->analysis_filter_state2(c));
      }
    } else if (rate_ == 48000) {
      splitter_.Analysis(buffer.get());
    }
  }
  tavro_test::FakeApmOwner owner;
  std::unique_ptr<AudioBuffer> buffer;

 private:
  int rate_, channels_;
  TavroRTC::ThreeBandSplitter splitter_;
  // Must live as long as the loaded block is in use, since a mono buffer works on the frame's own
  // samples.
  AudioFrame frame_;
};

struct NsScene {
  std::vector<int16_t> clean, noisy;
};

// The speech fixture with white noise at 10 dB SNR.
NsScene MakeNoisySpeech(int rate, double seconds) {
  NsScene s;
  s.clean = codec_test::LoadSpeech(rate, seconds);
  double power = 0;
  for (int16_t v : s.clean) power += static_cast<double>(v) * v;
  // 10 dB in power is a factor of 0.316 in amplitude: speech with an RMS of 3000 gets noise with
  // an RMS of about 949.
  const double noise_rms = std::sqrt(power / s.clean.size()) * std::pow(10.0, -10 / 20.0);
  // The fixed seed gives every call the same noise, so the levels are compared on equal input.
  std::mt19937 rng(106);
  std::normal_distribution<double> gauss(0, noise_rms);
  s.noisy.resize(s.clean.size());
  for (size_t t = 0; t < s.clean.size(); ++t) {
    const double v = s.clean[t] + gauss(rng);
    s.noisy[t] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
  }
  return s;
}

// Sums in double because a loud block overflows 32 bits: 160 x 32768^2 is about 1.7e11.
double NsBlockEnergy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

TEST(NoiseSuppressionImplScene, NoiseOnlyStretchesLoseMoreAtHigherLevelsAndSpeechStays) {
  for (int rate : {16000, 32000, 48000}) {
    const NsScene s = MakeNoisySpeech(rate, 12.0);
    const int n = rate / 100;
    double previous_loss = 0;
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, level " << level);
      // Fresh rigs and a fresh component for each level keep filter and noise-estimate state from
      // leaking into the next measurement.
      NsBandRig rig(rate, 1);
      NsBandRig clean_rig(rate, 1);
      NoiseSuppressionImpl ns(&rig.owner);
      ASSERT_EQ(ns.Enable(true), 0);
      ASSERT_EQ(ns.set_level(static_cast<NoiseSuppression::Level>(level)), 0);
      double noise_in = 0, noise_out = 0, speech_in = 0, speech_out = 0;
      for (size_t i = 0, f = 0; i + n <= s.noisy.size(); i += n, ++f) {
        rig.Load(&s.noisy[i]);
        // The clean speech passes through the same split, so its energy can be compared with the
        // noisy low band block by block.
        clean_rig.Load(&s.clean[i]);
        const int split = rig.buffer->samples_per_split_channel();
        const double in = NsBlockEnergy(rig.buffer->low_pass_split_data(0), split);
        const double clean = NsBlockEnergy(clean_rig.buffer->low_pass_split_data(0), split);
        ASSERT_EQ(ns.ProcessCaptureAudio(rig.buffer.get(), 0, true), 0);
        const double out = NsBlockEnergy(rig.buffer->low_pass_split_data(0), split);
        // The skip comes after processing, so the suppressor still adapts on these first 2
        // seconds.
        if (f < 200) continue;  // the noise estimate settles
        // Blocks without speech, and loud speech blocks (20 dB above the noise).
        if (clean < 1e-4 * in) {
          // The clean speech is more than 40 dB below the noisy input here, so nearly all of the
          // energy is noise.
          noise_in += in;
          noise_out += out;
        } else if (clean > 100 * (in - clean > 0 ? in - clean : 1)) {
          // The noise energy is taken as in - clean, replaced by 1 when it is not positive. With
          // clean 5e8 and in 5.03e8 it is 3e6, and 5e8 > 100 x 3e6 counts as loud speech. Blocks
          // between the two limits count for neither sum.
          speech_in += clean;
          speech_out += out;
        }
      }
      ASSERT_GT(noise_in, 0);
      ASSERT_GT(speech_in, 0);
      // The small added term avoids a division by zero when the output is fully silent.
      const double loss = 10 * std::log10(noise_in / (noise_out + 1e-3));
      // The mildest level's gain floor of one half caps its loss at 6 dB.
      EXPECT_GE(loss, level == 0 ? 4.0 : 6.0);
      // The loss must grow strictly from level to level; the mildest one has nothing to be
      // compared with.
      if (level > 0) EXPECT_GT(loss, previous_loss);
      previous_loss = loss;
      // 2 dB either way lets the speech energy change by a factor between about 0.63 and 1.58.
      EXPECT_LT(std::fabs(10 * std::log10(speech_out / speech_in)), 2.0);
      ns.Destroy();
    }
  }
}

TEST(NoiseSuppressionImpl, At48kHzTheSuppressorsPairTheirBandsWithTheTopBand) {
  const NsScene s = MakeNoisySpeech(48000, 3.0);
  const int n = 480;
  for (bool high_band : {false, true}) {
    SCOPED_TRACE(high_band);
    NsBandRig rig(48000, 1);
    // The suppressor scales the band given alongside only when it runs at 32 kHz, so the
    // instances run at 32 kHz here to show which band the component pairs.
    rig.owner.sample_rate = 32000;
    NoiseSuppressionImpl ns(&rig.owner);
    ASSERT_EQ(ns.Enable(true), 0);
    ASSERT_EQ(ns.set_level(NoiseSuppression::kVeryHigh), 0);
    int changed[3] = {0, 0, 0};
    for (size_t i = 0; i + n <= s.noisy.size(); i += n) {
      rig.Load(&s.noisy[i]);
      // Processing overwrites the bands, so copies are needed to see which of them a block
      // changed.
      int16_t before[3][160];
      std::copy_n(rig.buffer->low_pass_split_data(0), 160, before[0]);
      std::copy_n(rig.buffer->high_pass_split_data(0), 160, before[1]);
      std::copy_n(rig.buffer->extra_pass_split_data(0), 160, before[2]);
      ASSERT_EQ(high_band ? ns.ProcessHBCaptureAudio(rig.buffer.get(), 0)
                          : ns.ProcessCaptureAudio(rig.buffer.get(), 0, true),
                0);
      changed[0] += !std::equal(before[0], before[0] + 160, rig.buffer->low_pass_split_data(0));
      changed[1] += !std::equal(before[1], before[1] + 160, rig.buffer->high_pass_split_data(0));
      changed[2] += !std::equal(before[2], before[2] + 160, rig.buffer->extra_pass_split_data(0));
    }
    // The call for the low band must leave the middle band alone, and the call for the high band
    // must leave the low band alone. The top band changes in both cases. Three seconds give 300
    // blocks, of which more than 100 must differ.
    EXPECT_EQ(changed[high_band ? 0 : 1], 0);
    EXPECT_GT(changed[high_band ? 1 : 0], 100);
    EXPECT_GT(changed[2], 100);
    ns.Destroy();
  }
}

TEST(NoiseSuppressionImpl, NoiseEstimateIsScaledAndAveragedAndLevelsReport) {
  const NsScene s = MakeNoisySpeech(16000, 2.0);
  NsBandRig rig(16000, 2);
  NoiseSuppressionImpl ns(&rig.owner);
  // Without an instance the getters still answer: a negative marker for the probability and the
  // fixed bin count.
  EXPECT_EQ(ns.speech_probability(), -4.0f);
  EXPECT_EQ(ns.num_noise_bins(), 129);
  // No instance: the top of the ratio scale.
  EXPECT_EQ(ns.ratio_level(), 255);
  ASSERT_EQ(ns.Enable(true), 0);
  // Each channel also through a raw suppressor of its own.
  NsxHandle* raw[2] = {};
  // The loop variable is a reference to the pointer, so Create stores the handle in the array.
  for (NsxHandle*& h : raw) {
    ASSERT_EQ(TavroRtcNsx_Create(&h), 0);
    ASSERT_EQ(TavroRtcNsx_Init(h, 16000), 0);
    ASSERT_EQ(TavroRtcNsx_SetPolicy(h, 1), 0);
  }
  std::vector<int16_t> stereo(320);
  int16_t mono[2][160];
  for (size_t i = 0; i + 160 <= s.noisy.size(); i += 160) {
    // Channel 1 at half the amplitude.
    for (int k = 0; k < 160; ++k) {
      // The component and the raw suppressors get identical samples, which is what makes their
      // estimates comparable bin by bin.
      stereo[2 * k] = mono[0][k] = s.noisy[i + k];
      stereo[2 * k + 1] = mono[1][k] = static_cast<int16_t>(s.noisy[i + k] / 2);
    }
    rig.Load(stereo.data());
    ASSERT_EQ(ns.ProcessCaptureAudio(rig.buffer.get(), 0, true), 0);
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(TavroRtcNsx_Process(raw[c], mono[c], nullptr, mono[c], nullptr, 1, 0, 1), 0);
    }
  }
  const std::vector<float> estimate = ns.NoiseEstimate();
  ASSERT_EQ(estimate.size(), 129u);
  double total = 0;
  for (int k = 0; k < 129; ++k) {
    double expected = 0;
    for (NsxHandle* h : raw) {
      int q = 0;
      const uint32_t* v = TavroRtcNsx_GetNoiseEstimate(h, &q);
      // Each raw estimate is a fixed-point number with its own q, so it is scaled by 2^-q before
      // averaging. A value of 5120 at q = 8 is 20; with 10 from the other channel the mean is 15.
      expected += v[k] / std::ldexp(1.0, q) / 2;
    }
    // The relative part covers float rounding, the absolute part bins at or near zero.
    EXPECT_NEAR(estimate[k], expected, 1e-4 * expected + 1e-6) << k;
    total += estimate[k];
  }
  // Guards against a match in which all the estimates are zero.
  EXPECT_GT(total, 0);
  for (NsxHandle* h : raw) TavroRtcNsx_Free(h);
  EXPECT_GE(ns.ratio_level(), 1);
  EXPECT_LE(ns.ratio_level(), 255);
  EXPECT_GE(ns.energy_level(), 1);
  ns.Destroy();
}

}  // namespace
