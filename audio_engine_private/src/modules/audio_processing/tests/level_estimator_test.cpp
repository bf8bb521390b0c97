/*
 * Tests the signal level meter, the capture component built on it, and the high-pass filter, using
 * synthetic blocks whose results can be worked out by hand and speech mixed with known tones.
 * Samples go from an AudioFrame through AudioBuffer::DeinterleaveFrom into a component, and
 * changed samples are read straight from the frame, because a mono buffer works on the frame's own
 * data. A component is enabled before it processes blocks and destroyed at the end. One test runs
 * the gain setter on a second thread beside the capture blocks.
 */
#include "modules/audio_processing/level_estimator_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/high_pass_filter_impl.h"
#include "modules/audio_processing/level.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

#include "fake_apm_owner.h"
#include "speech_fixture.h"
#include "tone_fit.h"
#include "system_wrappers/tests/test_helpers.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::HighPassFilterImpl;
using TavroRTC::Level;
using TavroRTC::LevelEstimatorImpl;

// Builds a mono 10 ms block of one constant value; the rate follows from the length, so 160
// samples mean 16000 Hz. The energy field is set to a nonzero value because a block with energy 0
// is counted as muted, whatever its samples hold.
void FillLevelTestFrame(AudioFrame* frame, int samples, int16_t value) {
  frame->num_channels_ = 1;
  frame->samples_per_channel_ = samples;
  frame->sample_rate_hz_ = samples * 100;
  frame->energy_ = 0xffffffff;
  for (int i = 0; i < samples; ++i) frame->data_[i] = value;
}

TEST(Level, RunsStopAtTheFirstSampleThatBreaksThem) {
  Level level;
  // The zero run ends at -11 after two samples. The small run goes on through -11, 3, 10 and 0 and
  // ends at 11, after six samples, so 10 itself still counts as small.
  const int16_t block[] = {0, 0, -11, 3, 10, 0, 11, -5};
  level.Process(block, 8, false);
  EXPECT_EQ(level.zero_run(), 2);
  EXPECT_FALSE(level.all_zero());
  EXPECT_EQ(level.small_run(), 6) << "-11 is below +10 and keeps the signal small";
  EXPECT_FALSE(level.all_small());
  // Two more zeros would make the zero run 4 if a broken run could resume. It has to stay broken
  // until a query re-arms it.
  level.Process(block, 2, false);
  EXPECT_EQ(level.zero_run(), 2) << "broken runs do not count on";
  EXPECT_FALSE(level.TakeSilence());
  EXPECT_FALSE(level.TakeSmallLevel());

  // The queries re-arm: zeros alone are silent and small again.
  level.Process(block, 2, false);
  EXPECT_TRUE(level.TakeSilence());
  EXPECT_TRUE(level.TakeSmallLevel());
  EXPECT_FALSE(level.TakeSilence()) << "nothing seen since the last query";
}

TEST(Level, LoudnessOfFullScaleAndOfMutedOrQuietSignal) {
  Level level;
  std::vector<int16_t> square(480);
  // Every sample has the same magnitude, so the mean energy is practically full scale and the
  // loudness reaches the top value, 127. Using -32767 rather than -32768 keeps both halves equal
  // in energy.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 32767 : -32767;
  for (int b = 0; b < 10; ++b) level.Process(square.data(), 480, true);
  EXPECT_EQ(level.TakeLoudness(), 127);
  EXPECT_EQ(level.TakeLoudness(), 0) << "a reading clears the meter";

  // 160 samples of 1000 hold 1.6e8, below the energy floor: nothing is accumulated.
  const std::vector<int16_t> quiet(160, 1000);
  level.Process(quiet.data(), 160, true);
  EXPECT_EQ(level.sample_count(), 0);
  EXPECT_EQ(level.TakeLoudness(), 0);

  // Half the samples muted: the mean energy halves, 3 dB down.
  for (int b = 0; b < 10; ++b) {
    level.Process(square.data(), 480, true);
    level.ProcessMuted(480);
  }
  // Ten loud and ten muted blocks leave half the mean energy: 127 - 3.01 = 123.99, which rounds to
  // 124.
  EXPECT_EQ(level.TakeLoudness(), 124);
  EXPECT_DEATH(level.Process(nullptr, 10, true), "data != nullptr");
  EXPECT_DEATH(level.Process(square.data(), 0, true), "length >= 1");
}

TEST(LevelEstimator, BlockLevelLoudnessAndMutedBlocks) {
  tavro_test::FakeApmOwner owner;
  LevelEstimatorImpl estimator(&owner);
  // Before Enable the getters return the not-enabled error instead of a reading.
  EXPECT_EQ(estimator.RMS(), TavroRTC::kApmNotEnabledError);
  EXPECT_EQ(estimator.spare_counter(), TavroRTC::kApmNotEnabledError);
  ASSERT_EQ(estimator.Enable(true), 0);
  EXPECT_TRUE(estimator.is_enabled());

  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  FillLevelTestFrame(&frame, 160, 1000);
  buffer.DeinterleaveFrom(&frame);
  ASSERT_EQ(estimator.ProcessStream(&buffer, true), 0);
  // 3906 is 1000 x 1000 / 256 without its fraction. 160 x 3906 = 624960, whose log10 is 5.7959;
  // times 40 minus 120 gives 111.8, cut to 111.
  EXPECT_EQ(estimator.level(), 111) << "(int)(40 log10(160 x 3906) - 120)";

  FillLevelTestFrame(&frame, 160, 0);
  buffer.DeinterleaveFrom(&frame);
  ASSERT_EQ(estimator.ProcessStream(&buffer, true), 0);
  // An all-zero block has no usable logarithm and must read as level 0.
  EXPECT_EQ(estimator.level(), 0);

  // Only muted blocks: samples counted, no energy, loudness 0.
  FillLevelTestFrame(&frame, 160, 20000);
  // The samples stay at 20000, so a loudness of 0 shows that the energy field alone marks the
  // block as muted. The earlier block of 1000 adds nothing either, being below the energy floor.
  frame.energy_ = 0;
  for (int b = 0; b < 5; ++b) {
    buffer.DeinterleaveFrom(&frame);
    ASSERT_EQ(estimator.ProcessStream(&buffer, true), 0);
  }
  EXPECT_EQ(estimator.RMS(), 0);

  // Loud blocks: 20000 is -4.3 dBFS, so 127 - 4.3 rounds to 123.
  frame.energy_ = 1;
  for (int b = 0; b < 5; ++b) {
    buffer.DeinterleaveFrom(&frame);
    ASSERT_EQ(estimator.ProcessStream(&buffer, true), 0);
  }
  EXPECT_EQ(estimator.spare_counter(), 0);
  // The RMS call above cleared the meter. If the five muted blocks still counted, the mean energy
  // would halve and the result would be about 120.
  EXPECT_EQ(estimator.RMS(), 123);
  estimator.Destroy();
}

TEST(LevelEstimator, RecordingGainIsClampedAndLowValuesWarn) {
  TavroRTC::test::TraceLines trace;
  tavro_test::FakeApmOwner owner;
  LevelEstimatorImpl estimator(&owner);
  EXPECT_EQ(estimator.recording_gain(), 100) << "no gain processor yet";
  const struct {
    int percent;
    int expected;
    // Percentages are clamped to 0..400 and the call still returns 0. The warning depends on the
    // low end: 5 and the clamped -20 warn, 10 does not.
    bool warns;
  } cases[] = {{150, 150, false}, {500, 400, false}, {-20, 0, true}, {5, 5, true}, {10, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    // The trace keeps lines from earlier cases, so the difference is what belongs to this one.
    const int warnings_before = trace.Count("Mic recorded signal gain is set to a low value");
    EXPECT_EQ(estimator.SetRecordingGain(c.percent), 0);
    EXPECT_EQ(estimator.recording_gain(), c.expected);
    EXPECT_EQ(trace.Count("Mic recorded signal gain is set to a low value") - warnings_before,
              c.warns ? 1 : 0);
  }
  EXPECT_EQ(trace.Count("Mic recorded signal gain is set to a low value = 5.000000"), 1);

  // The gain reaches the samples of an enabled estimator (soft-limited: 2 x 16384 -> 25834).
  ASSERT_EQ(estimator.Enable(true), 0);
  estimator.SetRecordingGain(200);
  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  FillLevelTestFrame(&frame, 160, 16384);
  buffer.DeinterleaveFrom(&frame);
  ASSERT_EQ(estimator.ProcessStream(&buffer, true), 0);
  // Doubling 16384 gives 32768, one more than an int16_t can hold, so the limiter has to act.
  EXPECT_EQ(frame.data_[0], 25834);
  estimator.Destroy();
}

// The engine's parameter thread sets the recording gain while capture blocks run under the
// module's lock; the first block and the first setting both want the gain processor.
TEST(ApmComponentThreads, LevelEstimatorRecordingGainAgainstCaptureBlocks) {
  tavro_test::FakeApmOwner owner;
  LevelEstimatorImpl estimator(&owner);
  ASSERT_EQ(estimator.Enable(true), 0);
  std::atomic<bool> done{false};
  std::atomic<int> settings{0};
  std::thread setter([&] {
    int i = 0;
    while (!done.load()) {
      // Alternates between 100 and 50, starting with 100. No other thread sets the gain, so the
      // value read back must be one of these two.
      EXPECT_EQ(estimator.SetRecordingGain((i++ & 1) ? 50 : 100), 0);
      const int gain = estimator.recording_gain();
      EXPECT_TRUE(gain == 50 || gain == 100) << gain;
      settings.fetch_add(1);
    }
  });
  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  // Blocks keep coming until the setter has surely run beside them.
  for (int f = 0; f < 300 || (settings.load() < 100 && f < 10000000); ++f) {
    FillLevelTestFrame(&frame, 160, static_cast<int16_t>(1000 + f));
    TavroRTC::CriticalSectionScoped lock(owner.crit());
    buffer.DeinterleaveFrom(&frame);
    // EXPECT rather than ASSERT: an early return would destroy a thread that is still joinable,
    // which ends the process.
    EXPECT_EQ(estimator.ProcessStream(&buffer, true), 0);
  }
  // The flag must be set before join, or the setter loops forever. The join must come before
  // Destroy, since the setter uses the estimator by reference.
  done = true;
  setter.join();
  estimator.Destroy();
}

TEST(HighPassFilter, CoefficientsFollowTheModuleRate) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    HighPassFilterImpl::FilterState state;
    ASSERT_EQ(HighPassFilterImpl::InitializeFilter(&state, rate), 0);
    // 16, 32 and 48 kHz share one first coefficient; 8 kHz has its own.
    EXPECT_EQ(state.ba[0], rate == 8000 ? 3798 : 4012) << rate;
  }
  EXPECT_DEATH(HighPassFilterImpl::InitializeFilter(nullptr, 16000), "state != nullptr");
}

TEST(HighPassFilter, RemovesOffsetAndHumAndKeepsTheSpeechBand) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 160000u);
  const size_t length = 160000;  // 10 s
  const double hum = 3277;       // -20 dBFS
  const std::vector<double> probes = {300, 1000, 2000, 3400};
  const double probe_amplitude = 500;
  std::vector<int16_t> in(length);
  for (size_t i = 0; i < length; ++i) {
    // Halving the speech leaves headroom: 16384 + 1000 + 3277 + 4 x 500 = 22661 at most, so the
    // clamp below does not distort the tones.
    double v = speech[i] / 2.0 + 1000 + hum * std::sin(2 * tavro_test::kPi * 50 * i / 16000.0);
    for (double f : probes) v += probe_amplitude * std::sin(2 * tavro_test::kPi * f * i / 16000.0);
    in[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }

  tavro_test::FakeApmOwner owner;
  HighPassFilterImpl filter(&owner);
  ASSERT_EQ(filter.Enable(true), 0);
  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  std::vector<int16_t> out;
  for (size_t pos = 0; pos < length; pos += 160) {
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = 160;
    std::copy(in.begin() + pos, in.begin() + pos + 160, frame.data_);
    buffer.DeinterleaveFrom(&frame);
    ASSERT_EQ(filter.ProcessCaptureAudio(&buffer), 0);
    out.insert(out.end(), frame.data_, frame.data_ + 160);
  }
  filter.Destroy();

  // Skips the first second, where the filter is still reacting to the sudden offset. The nine
  // seconds left hold whole periods of all the tones, so these average to zero in the means.
  const size_t settle = 16000;
  double in_mean = 0, out_mean = 0;
  for (size_t i = settle; i < length; ++i) {
    in_mean += in[i];
    out_mean += out[i];
  }
  in_mean /= length - settle;
  out_mean /= length - settle;
  EXPECT_GT(in_mean, 900.0);
  EXPECT_LT(std::fabs(out_mean), 10.0) << "the constant is gone";

  std::vector<double> freqs = probes;
  // The hum goes to the front, so index 0 is the tone that must drop and the indices from 1 are
  // the probes that must stay within 1 dB.
  freqs.insert(freqs.begin(), 50.0);
  // Input and output are fitted alike over the same stretch, so the checks compare ratios and need
  // no exact tone amplitudes from the speech mixture.
  const tavro_test::Fit fit_in = tavro_test::FitTones(in, settle, freqs, 16000);
  const tavro_test::Fit fit_out = tavro_test::FitTones(out, settle, freqs, 16000);
  EXPECT_LT(tavro_test::Db(fit_out.amplitude[0] / fit_in.amplitude[0]), -10.0) << "50 Hz hum";
  for (size_t k = 1; k < freqs.size(); ++k) {
    EXPECT_NEAR(tavro_test::Db(fit_out.amplitude[k] / fit_in.amplitude[k]), 0.0, 1.0) << freqs[k];
  }
}

}  // namespace
