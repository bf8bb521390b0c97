/*
 * Tests the removal of keyboard clicks from captured audio at three levels: the capture hook, the
 * suppressor's own Process call and the transient detector beneath it. Key presses reported with
 * the chunks switch detection and then suppression on, and a high voice probability masks them in
 * the hook. Processed audio comes out late by a delay that depends on the rate, so the tests shift
 * by it before comparing input with output. Chunks are 10 ms long and have to be fed in order,
 * because the suppressor and the detector keep state between them.
 */
#include "modules/audio_processing/transient/transient_suppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fake_apm_owner.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/transient/transient_detector.h"
#include "modules/interface/module_common_types.h"
#include "speech_fixture.h"
#include "tone_fit.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::TransientDetector;
using TavroRTC::TransientSuppressor;

// Runs a mono int16 stream through the capture hook chunk by chunk.
class TsHookRig {
 public:
  // The buffer is sized from the parameter because rate_ is declared after it and has no value
  // yet. Routing and the enabled flag are set to what the hook needs to process; tests then take
  // one of them away.
  explicit TsHookRig(int rate) : suppressor(&owner), buffer(1, rate / 100), rate_(rate) {
    owner.sample_rate = rate;
    owner.routing = TavroRTC::kSpeakerphone;
    EXPECT_EQ(0, suppressor.Initialize(rate, 16000, 1));
    suppressor.set_enabled(true);
  }
  // Returns the processed chunk.
  std::vector<int16_t> Chunk(const int16_t* in, bool key_pressed, float voice_probability) {
    const int n = rate_ / 100;
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = n;
    std::copy(in, in + n, frame_.data_);
    buffer.DeinterleaveFrom(&frame_);
    EXPECT_EQ(0, suppressor.ProcessCaptureBuffer(&buffer, true, key_pressed, voice_probability));
    return std::vector<int16_t>(buffer.data(0), buffer.data(0) + n);
  }

  // Declared before the suppressor, which keeps being used with a pointer to it, so that it is
  // built first and destroyed last.
  tavro_test::FakeApmOwner owner;
  TransientSuppressor suppressor;
  AudioBuffer buffer;

 private:
  int rate_;
  AudioFrame frame_;
};

// The fixed seed makes every run see the same samples. The amplitude must stay within the int16
// range.
std::vector<int16_t> TsNoise(size_t n, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (int16_t& s : v) s = static_cast<int16_t>(std::lround(u(rng)));
  return v;
}

TEST(TransientSuppressor, InitializeRefusesRatesAndChannelsItCannotServe) {
  struct Case {
    int rate, detection_rate, channels, result;
  };
  const Case cases[] = {{44100, 16000, 1, -1}, {16000, 22050, 1, -1}, {16000, 16000, 0, -1},
                        {8000, 8000, 1, 0},    {16000, 16000, 2, 0},  {48000, 16000, 1, 0}};
  for (const Case& c : cases) {
    TransientSuppressor s(nullptr);
    EXPECT_EQ(c.result, s.Initialize(c.rate, c.detection_rate, c.channels))
        << c.rate << " " << c.detection_rate << " " << c.channels;
  }
}

TEST(TransientSuppressor, WithoutKeyPressesTheOutputIsTheDelayedInputBitForBit) {
  struct Case {
    int rate;
    size_t delay;
  };
  // 48 kHz chunks (480 samples) fit the hook's work copies as well.
  for (const Case& c : {Case{16000, 96}, Case{32000, 192}, Case{48000, 544}}) {
    TsHookRig rig(c.rate);
    // The delay is not one fixed time: 96 and 192 samples are 6 ms at 16 and 32 kHz, while 544
    // samples at 48 kHz are about 11.3 ms.
    EXPECT_EQ(c.delay, rig.suppressor.delay());
    const size_t n = c.rate / 100;
    const std::vector<int16_t> in = TsNoise(n * 20, 30000, 121);
    std::vector<int16_t> out;
    for (size_t k = 0; k < 20; ++k) {
      const std::vector<int16_t> chunk = rig.Chunk(&in[k * n], false, 0.0f);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    for (size_t i = 0; i < c.delay; ++i) ASSERT_EQ(0, out[i]) << c.rate << " " << i;
    for (size_t i = c.delay; i < out.size(); ++i) {
      // Exact equality at nearly full scale: a gain, a clipped peak or a rounding error of one
      // step would fail here.
      ASSERT_EQ(in[i - c.delay], out[i]) << c.rate << " " << i;
    }
  }
}

TEST(TransientSuppressor, HookLeavesTheChunkAloneUnlessActiveOnTheSpeakerphoneAndEnabled) {
  const std::vector<int16_t> in = TsNoise(160, 8000, 7);
  {
    TsHookRig rig(16000);
    rig.owner.routing = TavroRTC::kEarpiece;
    // An active suppressor would return 96 zeros first, as the delay test shows, so getting the
    // input back undelayed proves that the chunk was not processed.
    EXPECT_EQ(in, rig.Chunk(in.data(), false, 0.f));
  }
  {
    TsHookRig rig(16000);
    rig.suppressor.set_enabled(false);
    EXPECT_EQ(in, rig.Chunk(in.data(), false, 0.f));
  }
  {
    // Two channels: Process refuses the mono chunk, which then comes back unchanged.
    TsHookRig rig(16000);
    ASSERT_EQ(0, rig.suppressor.Initialize(16000, 16000, 2));
    rig.suppressor.set_enabled(true);
    // Chunk also expects the hook to return 0, so the refusal inside must not surface as an error.
    EXPECT_EQ(in, rig.Chunk(in.data(), true, 0.f));
  }
}

TEST(TransientSuppressor, ProcessRefusesABadVoiceProbabilityOrLayout) {
  TransientSuppressor s(nullptr);
  float data[160];
  // A ramp gives each sample its own value, so a refused call that wrote to the data would show
  // up.
  for (int i = 0; i < 160; ++i) data[i] = static_cast<float>(i);
  EXPECT_EQ(-1, s.Process(data, 160, 1, nullptr, 160, nullptr, 0, 0.5f, false))
      << "not initialised";
  ASSERT_EQ(0, s.Initialize(16000, 16000, 1));
  // Each of these calls breaks one rule: the probability exceeds 1, the data length is not 160,
  // the detection length is not 160, and the data pointer is null. Null detection data is no fault
  // here, because both rates are equal.
  EXPECT_EQ(-1, s.Process(data, 160, 1, nullptr, 160, nullptr, 0, 1.5f, true));
  EXPECT_EQ(-1, s.Process(data, 320, 1, nullptr, 160, nullptr, 0, 0.5f, true));
  EXPECT_EQ(-1, s.Process(data, 160, 1, nullptr, 80, nullptr, 0, 0.5f, true));
  EXPECT_EQ(-1, s.Process(nullptr, 160, 1, nullptr, 160, nullptr, 0, 0.5f, true));
  for (int i = 0; i < 160; ++i) ASSERT_EQ(static_cast<float>(i), data[i]);
  // The refused calls after Initialize all reported a key press, which would have turned detection
  // on had it been counted before the checks.
  EXPECT_FALSE(s.detection_enabled()) << "a refused chunk changes no state";
}

TEST(TransientSuppressor, DetectionAtItsOwnRateNeedsItsOwnData) {
  // 8 kHz chunks (80 samples) detected at 16 kHz (160): the input history cannot stand in for
  // the detection chunk, so a chunk without detection data is refused, press or not.
  TransientSuppressor s(nullptr);
  ASSERT_EQ(0, s.Initialize(8000, 16000, 1));
  float data[80];
  for (int i = 0; i < 80; ++i) data[i] = static_cast<float>(i);
  EXPECT_EQ(-1, s.Process(data, 80, 1, nullptr, 160, nullptr, 0, 0.3f, true));
  for (int i = 0; i < 80; ++i) ASSERT_EQ(static_cast<float>(i), data[i]);
  EXPECT_FALSE(s.detection_enabled());
  float detection[160] = {};
  // The same call with a detection chunk is accepted, so the missing data was the only reason for
  // the refusal.
  EXPECT_EQ(0, s.Process(data, 80, 1, detection, 160, nullptr, 0, 0.3f, true));
}

TEST(TransientSuppressor, KeyPressesSwitchSuppressionOnAndOff) {
  // (presses, chunk at which suppression is on or -1 for never).
  struct Case {
    std::vector<int> presses;
    bool ever_on;
  };
  // Two presses up to three chunks apart (5 and 8) switch suppression on; a gap of four (5 and 9)
  // is too long, and a lone press is never enough.
  const Case cases[] = {{{5}, false}, {{5, 6}, true}, {{5, 8}, true}, {{5, 9}, false}};
  for (const Case& c : cases) {
    TransientSuppressor s(nullptr);
    ASSERT_EQ(0, s.Initialize(16000, 16000, 1));
    bool ever_on = false;
    int last_on = -1;
    for (int k = 0; k < 20; ++k) {
      // The audio is silent throughout, so only the presses can switch anything.
      float data[160] = {};
      const bool press = std::find(c.presses.begin(), c.presses.end(), k) != c.presses.end();
      ASSERT_EQ(0, s.Process(data, 160, 1, nullptr, 160, nullptr, 0, 0.3f, press));
      if (s.suppression_enabled()) {
        if (!ever_on) EXPECT_EQ(c.presses.back(), k) << "on at the second press";
        ever_on = true;
        last_on = k;
      }
    }
    EXPECT_EQ(c.ever_on, ever_on) << c.presses.size() << " presses ending " << c.presses.back();
    // For presses at 5 and 8, suppression starts at chunk 8 and is last seen on at chunk 10.
    if (ever_on) EXPECT_EQ(c.presses.back() + 2, last_on) << "off in the third chunk after";
  }
}

TEST(TransientSuppressor, VoiceProbabilityAboveOneHalfMasksKeyPressesInTheHook) {
  TsHookRig rig(16000);
  const std::vector<int16_t> in = TsNoise(160, 3000, 3);
  rig.Chunk(in.data(), true, 0.6f);
  EXPECT_FALSE(rig.suppressor.detection_enabled());
  // Exactly 0.5 still lets the press through: the limit itself is not masked.
  rig.Chunk(in.data(), true, 0.5f);
  EXPECT_TRUE(rig.suppressor.detection_enabled());
}

TEST(TransientDetector, StartsSilentThenHoldsAClickForThreeChunks) {
  TransientDetector detector(16000);
  const std::vector<int16_t> noise = TsNoise(160 * 40, 3000, 9);
  std::vector<float> chunk(160);
  auto feed = [&](size_t k, bool click) {
    for (size_t i = 0; i < 160; ++i) chunk[i] = noise[k * 160 + i] / 32768.f;
    if (click) {
      // Ten samples of alternating sign. The noise stays below 3000 / 32768, about 0.09, so the
      // sum keeps within -1 to 1.
      for (size_t i = 60; i < 70; ++i) chunk[i] += (i % 2 ? 0.9f : -0.9f);
    }
    return detector.Detect(chunk.data(), 160, nullptr, 0);
  };
  for (size_t k = 0; k < 3; ++k) {
    // Even a click is blanked while the detector starts.
    EXPECT_NEAR(0.f, feed(k, k == 1), 1e-6f) << k;
  }
  // 27 chunks of plain noise give the detector a background to judge the click against.
  for (size_t k = 3; k < 30; ++k) feed(k, false);
  EXPECT_LT(feed(30, false), 0.2f);
  // The click is in chunk 31 alone; chunks 32 and 33 are plain noise and still report 1 because
  // the result is held, and chunk 34 shows it falling.
  EXPECT_NEAR(1.f, feed(31, true), 1e-6f);
  EXPECT_NEAR(1.f, feed(32, false), 1e-6f);
  EXPECT_NEAR(1.f, feed(33, false), 1e-6f);
  EXPECT_LT(feed(34, false), 0.5f);
}

// Speech with a steady 500 Hz tone and two 5 ms key clicks, at the two reported presses. The
// detector blanks its first three chunks, so a lone press long before warms it up.
TEST(TransientSuppressor, SuppressesKeyClicksAndKeepsASteadyTone) {
  const int kRate = 16000;
  const size_t n = 160;
  std::vector<int16_t> speech = tavro_test::LoadSpeech(kRate);
  ASSERT_GE(speech.size(), n * 200);
  speech.resize(n * 200);
  std::vector<double> clean(speech.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    // Speech at half scale reaches at most 16384, and with the tone 19384, which leaves about
    // 13400 for the click on top.
    clean[i] = 0.5 * speech[i] + 3000 * std::sin(2 * tavro_test::kPi * 500 * i / kRate);
  }
  const int kWarmUpPress = 40;
  const int kFirstPress = 120;
  const int kSecondPress = 122;
  std::vector<double> click(clean.size(), 0.0);
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0, 6000);
  for (int press : {kFirstPress, kSecondPress}) {
    const size_t start = press * n + 20;
    // The noise burst decays by a factor of e every 20 samples, so after 80 samples (5 ms) about
    // 2% of its level is left. It is kept apart from the clean signal so that the residual can be
    // measured later.
    for (size_t i = 0; i < 80; ++i) click[start + i] = gauss(rng) * std::exp(-(i / 20.0));
  }
  std::vector<int16_t> in(clean.size());
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>(std::lround(clean[i] + click[i]));
  }

  TsHookRig rig(kRate);
  std::vector<int16_t> out;
  for (int k = 0; k < 200; ++k) {
    const bool press = k == kWarmUpPress || k == kFirstPress || k == kSecondPress;
    // The probability of 0.3 is below the masking limit, so the hook counts the presses.
    const std::vector<int16_t> chunk = rig.Chunk(&in[k * n], press, 0.3f);
    out.insert(out.end(), chunk.begin(), chunk.end());
    const bool on = k >= kSecondPress && k <= kSecondPress + 2;
    EXPECT_EQ(on, rig.suppressor.suppression_enabled()) << k;
  }

  // The second click against what is left of it (the output is 96 samples late).
  const size_t delay = 96;
  const size_t click_start = kSecondPress * n + 20;
  double click_energy = 0, residual_energy = 0;
  for (size_t i = click_start; i < click_start + 80; ++i) {
    click_energy += click[i] * click[i];
    // Output sample i + 96 belongs to input sample i; what differs from the clean signal there is
    // the remaining click plus any damage to the speech.
    const double r = out[i + delay] - clean[i];
    residual_energy += r * r;
  }
  // Db is given amplitude ratios elsewhere in these tests but an energy ratio here, hence the
  // halving.
  EXPECT_GT(tavro_test::Db(click_energy / residual_energy) / 2, 3.0)
      << "click energy falls by at least 3 dB";

  // The tone over the suppressed chunks.
  const size_t from = kSecondPress * n - delay + n / 2, to = from + 2 * n;
  // The output part runs from sample 19600 to 19920, the middle of chunk 122 to the middle of
  // chunk 124, and so lies inside the suppressed stretch. Its 320 samples hold exactly ten cycles
  // of 500 Hz. The clean part starts 96 samples earlier to line up with it.
  std::vector<double> out_part(out.begin() + from + delay, out.begin() + to + delay);
  std::vector<double> clean_part(clean.begin() + from, clean.begin() + to);
  const double out_tone = tavro_test::FitTones(out_part, 0, {500.0}, kRate).amplitude[0];
  const double clean_tone = tavro_test::FitTones(clean_part, 0, {500.0}, kRate).amplitude[0];
  EXPECT_LT(std::fabs(tavro_test::Db(out_tone / clean_tone)), 1.0);
}

}  // namespace
