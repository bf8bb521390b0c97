/*
 * Checks a component that watches successive noise spectra for narrow peaks that persist, and then
 * filters those frequencies out of the audio. Analyze takes one spectrum per chunk and updates the
 * set of active tones, reported by spectrum bin; Process applies the matching filters to a buffer.
 * The first test takes its spectra from a real noise suppressor, the others make them by hand so
 * that chunk counts can be checked exactly. Those counts turn at 256 chunks, so the loop lengths
 * of 254 and 255 are deliberate.
 */
#include "modules/audio_processing/tone_remover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fake_apm_owner.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/noise_suppression_impl.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/tests/test_helpers.h"
#include "tone_fit.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::ToneRemover;

// Loads one 10 ms mono chunk, so in must hold at least rate / 100 samples: 160 at 16 kHz, 320 at
// 32 kHz.
void TrLoad(AudioBuffer* buffer, AudioFrame* frame, const int16_t* in, int rate) {
  const int n = rate / 100;
  frame->sample_rate_hz_ = rate;
  frame->num_channels_ = 1;
  frame->samples_per_channel_ = n;
  std::copy(in, in + n, frame->data_);
  buffer->DeinterleaveFrom(frame);
}

// Amplitude of one frequency over x (Goertzel).
double TrGoertzel(const std::vector<int16_t>& x, size_t from, size_t to, double f, double rate) {
  const double w = 2 * tavro_test::kPi * f / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude from the last two filter states. Rounding can push a value near zero
  // slightly below it, hence the clamp before the root.
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude 4000 over 16000 samples has a magnitude near 4000 * 16000 / 2 = 32000000,
  // which this scales back to 4000. The range must not be empty.
  return 2 * std::sqrt(std::max(0.0, power)) / (to - from);
}

TEST(ToneRemover, NotchesASteadyToneFoundInTheNoiseEstimate) {
  const int kRate = 16000;
  const size_t n = 160;
  const size_t chunks = 500;
  std::mt19937 rng(122);
  std::normal_distribution<double> gauss(0, 300);
  std::vector<int16_t> in(n * chunks);
  for (size_t i = 0; i < in.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double v = 4000 * std::sin(2 * tavro_test::kPi * 1000 * t) + gauss(rng);
    in[i] = static_cast<int16_t>(std::lround(v));
  }

  tavro_test::FakeApmOwner owner;
  TavroRTC::NoiseSuppressionImpl ns(&owner);
  ASSERT_EQ(0, ns.Enable(true));
  ToneRemover remover(&owner);
  AudioBuffer ns_buffer(1, n), buffer(1, n);
  AudioFrame ns_frame, frame;
  TavroRTC::test::TraceLines trace;
  std::vector<int16_t> out;
  for (size_t k = 0; k < chunks; ++k) {
    // The suppressor works on a buffer of its own. The remover gets the same input afresh below,
    // so out shows the effect of the notch alone.
    TrLoad(&ns_buffer, &ns_frame, &in[k * n], kRate);
    ASSERT_EQ(0, ns.ProcessCaptureAudio(&ns_buffer, 0, true));
    const std::vector<float> estimate = ns.NoiseEstimate();
    ASSERT_EQ(0, remover.Analyze(estimate));
    TrLoad(&buffer, &frame, &in[k * n], kRate);
    ASSERT_EQ(0, remover.Process(&buffer));
    out.insert(out.end(), buffer.data(0), buffer.data(0) + n);
  }
  // Bins are 8000 / 128 = 62.5 Hz apart, so 1000 Hz falls on bin 16.
  ASSERT_EQ(std::vector<int>({16}), remover.Keys());
  EXPECT_NEAR(1000.f, remover.ToneFrequency(16), 20.f);
  EXPECT_EQ(1, trace.Count("[Tone] Tone signal found at frequency = "));

  ns.Destroy();

  // The last second, well after the notch went in; the noise probes 300 Hz and 2 kHz.
  const size_t from = in.size() - kRate, to = in.size();
  EXPECT_LT(tavro_test::Db(TrGoertzel(out, from, to, 1000, kRate) /
                           TrGoertzel(in, from, to, 1000, kRate)),
            -10.0);
  // One second holds whole cycles of 300, 1000 and 2000 Hz, so the steady tone does not leak into
  // these two probes.
  for (double f : {300.0, 2000.0}) {
    EXPECT_LT(std::fabs(tavro_test::Db(TrGoertzel(out, from, to, f, kRate) /
                                       TrGoertzel(in, from, to, f, kRate))),
              1.0)
        << f;
  }
}

// The 129 bins span 0 to 8000 Hz. Listed bins, which must lie in 0 to 128, stand at 50000 over a
// flat floor of 100; an empty list gives a spectrum without peaks.
std::vector<float> TrSpectrum(std::initializer_list<int> peaks) {
  std::vector<float> s(129, 100.f);
  for (int bin : peaks) s[bin] = 50000.f;
  return s;
}

TEST(ToneRemover, HarmonicTonesAddTheLowPassAndSilenceTheUpperBands) {
  struct Case {
    int second_bin;
    bool harmonic;
  };
  // Bin 20 is twice bin 10 (1250 Hz against 625 Hz) and counts as a harmonic; bin 25 is 2.5 times
  // bin 10 and does not.
  for (const Case& c : {Case{20, true}, Case{25, false}}) {
    ToneRemover remover(nullptr);
    const std::vector<float> spectrum = TrSpectrum({10, c.second_bin});
    for (int k = 0; k < 255; ++k) remover.Analyze(spectrum);
    EXPECT_TRUE(remover.Keys().empty()) << "255 peak chunks are not enough";
    remover.Analyze(spectrum);
    EXPECT_EQ(std::vector<int>({10, c.second_bin}), remover.Keys());
    EXPECT_NEAR(8000.f * 10 / 128, remover.ToneFrequency(10), 0.01f);
    // The harmonic history starts with the chunk that found both tones.
    for (int k = 0; k < 254; ++k) remover.Analyze(spectrum);

    AudioBuffer buffer(1, 320);
    AudioFrame frame;
    std::vector<int16_t> samples(320, 1000);
    TrLoad(&buffer, &frame, samples.data(), 32000);
    // Written straight into the upper band after loading, so zeros found there later can only come
    // from Process.
    std::fill(buffer.high_pass_split_data(0), buffer.high_pass_split_data(0) + 160, 500);
    remover.Process(&buffer);
    EXPECT_EQ(500, buffer.high_pass_split_data(0)[0]) << "history not yet full";

    // The finding chunk and the 254 after it made 255; this one fills the history at 256.
    remover.Analyze(spectrum);
    // The vectors are compared in order, so the low-pass key has to follow the tone bins.
    const std::vector<int> with_low_pass = {10, c.second_bin, ToneRemover::kLowPassKey};
    EXPECT_EQ(c.harmonic ? with_low_pass : std::vector<int>({10, c.second_bin}), remover.Keys())
        << c.second_bin;
    remover.Process(&buffer);
    const int16_t* high = buffer.high_pass_split_data(0);
    EXPECT_EQ(c.harmonic ? 160 : 0, std::count(high, high + 160, 0)) << c.second_bin;
  }
}

TEST(ToneRemover, ATonePeaksForAFullHistoryAndLeavesAfterAFullAbsence) {
  ToneRemover remover(nullptr);
  TavroRTC::test::TraceLines trace;
  // 255 peak chunks, one miss: the count starts over.
  for (int k = 0; k < 255; ++k) remover.Analyze(TrSpectrum({12}));
  // Without a reset here, the first peak chunk of the next loop would complete 256 and report the
  // tone.
  remover.Analyze(TrSpectrum({}));
  for (int k = 0; k < 255; ++k) remover.Analyze(TrSpectrum({12}));
  EXPECT_TRUE(remover.Keys().empty());
  remover.Analyze(TrSpectrum({12}));
  EXPECT_EQ(std::vector<int>({12}), remover.Keys());
  EXPECT_EQ(1, trace.Count("[Tone] Tone signal found at frequency = 750.000000Hz"));

  // Present but no longer a peak keeps the notch; 256 chunks below the presence level end it.
  std::vector<float> present = TrSpectrum({});
  present[12] = 6000.f;
  // 300 chunks exceed the 256 that would end the tone, so this level must count as presence.
  for (int k = 0; k < 300; ++k) remover.Analyze(present);
  EXPECT_EQ(std::vector<int>({12}), remover.Keys());
  for (int k = 0; k < 255; ++k) remover.Analyze(TrSpectrum({}));
  EXPECT_EQ(std::vector<int>({12}), remover.Keys());
  remover.Analyze(TrSpectrum({}));
  EXPECT_TRUE(remover.Keys().empty());
  EXPECT_EQ(1, trace.Count("[Tone] Tone signal collapses at frequency = 750.000000Hz"));

  // Spectra too short to hold a peak change nothing but the count.
  ToneRemover tiny(nullptr);
  for (int k = 0; k < 300; ++k) tiny.Analyze(std::vector<float>(5, 50000.f));
  EXPECT_TRUE(tiny.Keys().empty());
}

}  // namespace
