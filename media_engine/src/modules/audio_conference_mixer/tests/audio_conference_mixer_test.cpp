#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_conference_mixer/source/audio_conference_mixer_impl.h"
#include "modules/audio_conference_mixer/source/mixer_limiter.h"
#include "speech_fixture.h"
#include "tone_fit.h"

namespace TavroRTC {
namespace {

AudioFrame Speech(int32_t id, int rate, int16_t value, float mixLevel = 1.0f,
                  AudioFrame::VADActivity vad = AudioFrame::kVadActive) {
  AudioFrame f;
  f.id_ = id;
  f.sample_rate_hz_ = rate;
  f.samples_per_channel_ = rate / 100;
  f.num_channels_ = 1;
  f.vad_activity_ = vad;
  f.speech_type_ = AudioFrame::kNormalSpeech;
  f.mix_level_ = mixLevel;
  for (int i = 0; i < f.samples_per_channel_; ++i) f.data_[i] = value;
  return f;
}

// Leaves every sample as it is, so that the mixer's own arithmetic (weights, ramps, rates)
// can be checked sample by sample; the real limiter has its own cases below.
class UnchangingLimiter : public MixerLimiter {
 public:
  int SetGainControlMode(int) override { return 0; }
  int SetTargetLevelDbfs(int) override { return 0; }
  int SetCompressionGainDb(int) override { return 0; }
  int EnableLimiter(bool) override { return 0; }
  int Enable(bool) override { return 0; }
  int set_sample_rate_hz(int) override { return 0; }
  int set_num_channels(int, int) override { return 0; }
  int ProcessStream(AudioFrame*) override { return 0; }
};

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioConferenceMixerImpl* mixer =
        new AudioConferenceMixerImpl(nullptr, 1, std::unique_ptr<MixerLimiter>(new UnchangingLimiter));
    mixer_.reset(mixer);
    ASSERT_TRUE(mixer->Init());
  }
  AudioFrame Mix() {
    EXPECT_EQ(mixer_->Process(), 0);
    AudioFrame out;
    EXPECT_EQ(mixer_->GetMixedFrame(&out), 0);
    return out;
  }
  std::unique_ptr<AudioConferenceMixer> mixer_;
};

TEST_F(MixerTest, NoUserGivesTenMillisecondsOfSilenceAt8k) {
  const AudioFrame out = Mix();
  EXPECT_EQ(out.sample_rate_hz_, 8000);
  EXPECT_EQ(out.samples_per_channel_, 80);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(out.data_[i], 0);
  const AudioFrame next = Mix();
  EXPECT_EQ(next.timestamp_, 80u);
}

TEST_F(MixerTest, MixingFrequencyFollowsTheUsersAndTheMinimum) {
  mixer_->PushParticipantFrame(1, Speech(1, 16000, 1000));
  mixer_->PushParticipantFrame(2, Speech(2, 48000, 1000));
  EXPECT_EQ(Mix().sample_rate_hz_, 48000);

  std::unique_ptr<AudioConferenceMixer> low(AudioConferenceMixer::Create(nullptr, 2));
  EXPECT_EQ(low->SetMinimumMixingFrequency(24000), 0);
  EXPECT_EQ(low->SetMinimumMixingFrequency(44100), -1);
  low->PushParticipantFrame(1, Speech(1, 8000, 1000));
  EXPECT_EQ(low->Process(), 0);
  EXPECT_EQ(static_cast<AudioConferenceMixerImpl*>(low.get())->MixingFrequency(), 32000);

  // A rate the mixer cannot run at refuses the call.
  std::unique_ptr<AudioConferenceMixer> odd(AudioConferenceMixer::Create(nullptr, 3));
  odd->PushParticipantFrame(1, Speech(1, 44100, 1000));
  EXPECT_EQ(odd->Process(), -1);
  EXPECT_EQ(odd->Process(), -1);  // and is not left half-way inside Process
}

// Users at 8, 16 and 48 kHz share a 48 kHz mix: each is brought to the mix's rate and heard
// at its own pitch and level, none left out for a length that differs from the mix's.
TEST_F(MixerTest, UsersOfEveryRateAreHeardAtTheirPitch) {
  struct User {
    int32_t id;
    int rate;
    double hz;
  };
  const User users[] = {{1, 8000, 300}, {2, 16000, 700}, {3, 48000, 1900}};
  const int kBlocks = 30;
  const double kAmplitude = 3000;
  std::vector<std::vector<int16_t>> tones;
  for (const User& u : users) {
    tones.push_back(tavro_test::Tones({{u.hz, kAmplitude}}, u.rate,
                                      static_cast<size_t>(u.rate / 100 * kBlocks)));
  }
  std::vector<double> mixed;
  for (int b = 0; b < kBlocks; ++b) {
    for (size_t k = 0; k < 3; ++k) {
      const int n = users[k].rate / 100;
      AudioFrame f = Speech(users[k].id, users[k].rate, 0);
      std::copy(tones[k].begin() + b * n, tones[k].begin() + (b + 1) * n, f.data_);
      mixer_->PushParticipantFrame(users[k].id, f);
    }
    const AudioFrame out = Mix();
    ASSERT_EQ(out.sample_rate_hz_, 48000);
    ASSERT_EQ(out.samples_per_channel_, 480);
    mixed.insert(mixed.end(), out.data_, out.data_ + 480);
  }
  // Past the fade-in and the resamplers' start-up, the mix is the three tones and nothing
  // else: a user at a wrong pitch would neither fit its tone nor leave a small residual.
  const tavro_test::Fit fit = tavro_test::FitTones(mixed, 10 * 480, {300, 700, 1900}, 48000);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(fit.amplitude[k], kAmplitude, 0.05 * kAmplitude) << users[k].rate;
  }
  EXPECT_LT(fit.residual_rms, 0.02 * kAmplitude);
}

TEST_F(MixerTest, MixLevelsWeighTheUsers) {
  // User 1 (weight 1.0) sounds in the first half, user 2 (weight 3.0) in the second.
  AudioFrame a = Speech(1, 48000, 0, 1.0f);
  AudioFrame b = Speech(2, 48000, 0, 3.0f);
  for (int i = 0; i < 240; ++i) a.data_[i] = 8000;
  for (int i = 240; i < 480; ++i) b.data_[i] = 9000;
  mixer_->PushParticipantFrame(1, a);
  mixer_->PushParticipantFrame(2, b);
  const AudioFrame out = Mix();
  ASSERT_EQ(out.samples_per_channel_, 480);
  EXPECT_NEAR(out.data_[100] / 8000.0, 1.0, 0.002);
  EXPECT_NEAR(out.data_[300] / 9000.0, 1.0 / 3.0, 0.002);
}

// Frames that carry no weight (mix_level_ 0) or no id of their own are still mixed whole and
// told apart by the user they were pushed for.
TEST_F(MixerTest, UnweightedFramesWithoutIdsMixAtUnitGain) {
  for (int round = 0; round < 2; ++round) {
    for (int id = 1; id <= 4; ++id) {
      mixer_->PushParticipantFrame(id, Speech(-1, 48000, static_cast<int16_t>(1000 * id), 0.0f));
    }
    const AudioFrame out = Mix();
    if (round == 1) {
      EXPECT_NEAR(out.data_[100], 2000 + 3000 + 4000, 12);
    }
  }
}

TEST_F(MixerTest, FourActiveUsersTheQuietestIsRampedOut) {
  for (int id = 1; id <= 3; ++id) mixer_->PushParticipantFrame(id, Speech(id, 48000, 1000 * id));
  Mix();
  // The fourth and loudest user takes the place of user 1, who fades out in this very mix while
  // user 4 fades in.
  for (int id = 1; id <= 4; ++id) mixer_->PushParticipantFrame(id, Speech(id, 48000, 1000 * id));
  const AudioFrame out = Mix();
  EXPECT_NEAR(out.data_[0], 1000 + 2000 + 3000, 12);  // user 1 whole, user 4 at 0
  EXPECT_NEAR(out.data_[79], 2000 + 3000 + 4000, 12);  // user 1 at 0, user 4 whole
  for (int i = 80; i < 480; ++i) ASSERT_NEAR(out.data_[i], 2000 + 3000 + 4000, 12) << i;
  // The next mix has no ramp left: user 1 is out, the other three steady.
  for (int id = 1; id <= 4; ++id) mixer_->PushParticipantFrame(id, Speech(id, 48000, 1000 * id));
  const AudioFrame steady = Mix();
  EXPECT_NEAR(steady.data_[0], 9000, 12);
}

TEST_F(MixerTest, NearFullScaleUserRanksLoudest) {
  AudioConferenceMixerImpl* impl = static_cast<AudioConferenceMixerImpl*>(mixer_.get());
  impl->SetLevelReportEnabled(true);
  // Users 1..3 are loud (energies about 0.94e9 to 1.2e9); user 4 is near full scale, whose
  // energy in 32 bits would have wrapped to 0.86e9 and ranked it quietest.
  const int16_t level[5] = {0, 14000, 15000, 16000, 32767};
  for (int id = 1; id <= 3; ++id) mixer_->PushParticipantFrame(id, Speech(id, 48000, level[id]));
  Mix();
  for (int id = 1; id <= 4; ++id) mixer_->PushParticipantFrame(id, Speech(id, 48000, level[id]));
  Mix();
  ParticipantLevel entries[AudioConferenceMixer::kMaximumLevelEntries];
  int32_t count = 0;
  int32_t mixedLevel = 0;
  mixer_->GetParticipantLevels(entries, &count, &mixedLevel);
  std::vector<int32_t> ids;
  for (int i = 0; i < count; ++i) ids.push_back(entries[i].id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 4), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 1), ids.end());
}

TEST_F(MixerTest, LevelSmoothingAndLoudestUser) {
  mixer_->SetLevelReportEnabled(true);
  mixer_->SetLevelSmoothing(3);
  std::vector<int32_t> levels;
  int32_t loudest_id = -5;
  int32_t loudest_level = -5;
  bool wrote_below_threshold = false;
  for (int i = 0; i < 60; ++i) {
    mixer_->PushParticipantFrame(9, Speech(9, 48000, 30000));
    Mix();
    ParticipantLevel entries[AudioConferenceMixer::kMaximumLevelEntries];
    int32_t count = 0;
    int32_t mixed = 0;
    mixer_->GetParticipantLevels(entries, &count, &mixed);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(entries[0].id, 9);
    if (entries[0].level > 0) levels.push_back(entries[0].level);
    mixer_->GetLoudestParticipant(&loudest_id, &loudest_level);
    if (entries[0].level > 0 && entries[0].level <= 120 && loudest_id != -5) {
      wrote_below_threshold = true;
    }
  }
  ASSERT_GE(levels.size(), 6u);
  const std::vector<int32_t> head(levels.begin(), levels.begin() + 5);
  EXPECT_EQ(head, (std::vector<int32_t>{75, 128, 165, 191, 209}));
  EXPECT_EQ(levels.back(), 249);
  EXPECT_FALSE(wrote_below_threshold);
  EXPECT_EQ(loudest_id, 9);
  EXPECT_EQ(loudest_level, 249);
}

class FailingLimiter : public MixerLimiter {
 public:
  int SetGainControlMode(int mode) override { return mode == 3 ? 0 : -1; }
  int SetTargetLevelDbfs(int) override { return 0; }
  int SetCompressionGainDb(int) override { return 0; }
  int EnableLimiter(bool) override { return 0; }
  int Enable(bool) override { return 0; }
  int set_sample_rate_hz(int) override { return 0; }
  int set_num_channels(int, int) override { return 0; }
  int ProcessStream(AudioFrame*) override { return -11; }
};

TEST(AudioConferenceMixerImpl, LimiterErrorFailsTheCallAfterStoringTheMix) {
  AudioConferenceMixerImpl mixer(nullptr, 4, std::unique_ptr<MixerLimiter>(new FailingLimiter));
  ASSERT_TRUE(mixer.Init());
  mixer.PushParticipantFrame(1, Speech(1, 16000, 1000));
  mixer.PushParticipantFrame(2, Speech(2, 16000, 1000));
  EXPECT_EQ(mixer.Process(), -1);
  AudioFrame out;
  mixer.GetMixedFrame(&out);
  EXPECT_EQ(out.samples_per_channel_, 160);
  EXPECT_NEAR(out.data_[100], 2000, 4);
  EXPECT_EQ(mixer.pool()->OutstandingMemory(), 0);
}

TEST(AudioConferenceMixerImpl, ParticipantsAndMixability) {
  AudioConferenceMixerImpl mixer(nullptr, 5);
  ASSERT_TRUE(mixer.Init());
  MixerParticipant outside(42);
  bool flag = true;
  EXPECT_EQ(mixer.IsMixable(outside, flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(mixer.SetMixabilityStatus(outside, false), -1);  // not there
  EXPECT_EQ(mixer.SetAnonymousMixabilityStatus(outside, true), -1);  // not registered
  EXPECT_EQ(mixer.SetMixabilityStatus(outside, true), 0);
  EXPECT_EQ(mixer.SetMixabilityStatus(outside, true), -1);  // already there
  EXPECT_EQ(mixer.SetAnonymousMixabilityStatus(outside, true), 0);
  EXPECT_EQ(mixer.IsMixedAnonymously(outside, flag), 0);
  EXPECT_TRUE(flag);
  outside.frame = Speech(42, 16000, 500);
  EXPECT_EQ(mixer.Process(), 0);
  AudioFrame out;
  mixer.GetMixedFrame(&out);
  EXPECT_EQ(out.data_[10], 500);  // the only participant: copied as is
  // Leaving the mix takes it out of the anonymous list first.
  EXPECT_EQ(mixer.SetMixabilityStatus(outside, false), 0);
  EXPECT_EQ(mixer.IsMixable(outside, flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(mixer.IsMixedAnonymously(outside, flag), 0);
  EXPECT_FALSE(flag);
  mixer.PushParticipantFrame(7, Speech(7, 16000, 100));
  EXPECT_EQ(mixer.RemoveParticipant(7), 0);
  EXPECT_EQ(mixer.IsMixable(MixerParticipant(7), flag), 0);
  EXPECT_FALSE(flag);
}

// The limiter CreateMixerLimiter gives, set up as Init does: fixed-digital gain control, target 7 dBFS, no compression, limiter on,
// on the half-level sum of the mix, which the mixer doubles afterwards.
std::unique_ptr<MixerLimiter> MixersLimiter(bool manager) {
  std::unique_ptr<MixerLimiter> limiter = CreateMixerLimiter(nullptr, 1);
  EXPECT_NE(limiter, nullptr);
  if (!limiter) return limiter;
  EXPECT_EQ(limiter->SetGainControlMode(3), 0);
  EXPECT_EQ(limiter->SetTargetLevelDbfs(7), 0);
  EXPECT_EQ(limiter->SetCompressionGainDb(0), 0);
  EXPECT_EQ(limiter->EnableLimiter(true), 0);
  EXPECT_EQ(limiter->Enable(true), 0);
  EXPECT_EQ(limiter->set_sample_rate_hz(48000), 0);
  EXPECT_EQ(limiter->set_num_channels(2, 2), 0);
  limiter->EnableAgcManager(manager);
  return limiter;
}

void FillLimiterFrame(AudioFrame* frame, const std::vector<int16_t>& half, size_t start) {
  frame->sample_rate_hz_ = 48000;
  frame->num_channels_ = 2;
  frame->samples_per_channel_ = 480;
  for (int i = 0; i < 480; ++i) {
    frame->data_[2 * i] = half[start + i];
    frame->data_[2 * i + 1] = half[start + i];
  }
}

double LimiterRms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / std::max<size_t>(1, to - from));
}

// Runs stereo 48 kHz blocks (the same signal in both channels) through the limiter and the
// doubling; returns the doubled left channel.
std::vector<int16_t> RunMixerLimiter(MixerLimiter* limiter, const std::vector<int16_t>& half) {
  std::vector<int16_t> out;
  AudioFrame frame;
  for (size_t start = 0; start + 480 <= half.size(); start += 480) {
    FillLimiterFrame(&frame, half, start);
    if (limiter) EXPECT_EQ(limiter->ProcessStream(&frame), 0);
    frame += frame;
    for (int i = 0; i < 480; ++i) out.push_back(frame.data_[2 * i]);
  }
  return out;
}

double SaturatedShare(const std::vector<int16_t>& x) {
  size_t n = 0;
  for (int16_t v : x) n += (v >= 32767 || v <= -32768) ? 1 : 0;
  return static_cast<double>(n) / x.size();
}

// Largest difference of neighbours after the first 20 ms, where the abrupt start of a test
// signal rings through the band filters.
int LargestStep(const std::vector<int16_t>& x) {
  int step = 0;
  for (size_t i = 960; i < x.size(); ++i) step = std::max(step, std::abs(x[i] - x[i - 1]));
  return step;
}

TEST(MixerLimiter, HalfLevelSumOfFullScaleSinesBarelySaturates) {
  std::unique_ptr<MixerLimiter> limiter = MixersLimiter(false);
  ASSERT_NE(limiter, nullptr);
  const size_t total = 48000 * 3;
  const std::vector<int16_t> a = tavro_test::Tones({{440.0, 32767.0}}, 48000, total);
  const std::vector<int16_t> b = tavro_test::Tones({{697.0, 32767.0}}, 48000, total);
  std::vector<int16_t> half(total);
  for (size_t i = 0; i < total; ++i) half[i] = static_cast<int16_t>((a[i] >> 1) + (b[i] >> 1));
  const std::vector<int16_t> limited = RunMixerLimiter(limiter.get(), half);
  const std::vector<int16_t> unlimited = RunMixerLimiter(nullptr, half);
  EXPECT_LT(SaturatedShare(limited), 0.001);
  EXPECT_GT(SaturatedShare(unlimited), 0.3);
  // Neighbouring samples of these tones differ by at most about 5000: a wrap would jump.
  EXPECT_LT(LargestStep(limited), 12000);
}

TEST(MixerLimiter, QuietToneChangesLittleAndSettles) {
  std::unique_ptr<MixerLimiter> limiter = MixersLimiter(false);
  ASSERT_NE(limiter, nullptr);
  const size_t total = 48000 * 3;
  const std::vector<int16_t> half = tavro_test::Tones({{500.0, 327.67}}, 48000, total);
  const std::vector<int16_t> out = RunMixerLimiter(limiter.get(), half);
  const double in_rms = LimiterRms(half, 48000, total);
  const double second = tavro_test::Db(LimiterRms(out, 48000, 96000) / in_rms);
  const double third = tavro_test::Db(LimiterRms(out, 96000, total) / in_rms);
  EXPECT_GE(second, -1.0);
  EXPECT_LE(second, 8.0);
  EXPECT_NEAR(second, third, 0.5);
}

TEST(MixerLimiter, ManagerKeepsCompressionWithinRangeOnMixedVoices) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 16000u * 100);
  // Three voices: the fixture at three offsets, taken to 48 kHz.
  const size_t seconds = 30;
  std::vector<int16_t> half(48000 * seconds);
  PushResampler resamplers[3];
  int16_t up[480];
  for (int v = 0; v < 3; ++v) {
    const size_t offset = 16000 * 31 * v;
    for (size_t block = 0; block < 100 * seconds; ++block) {
      ASSERT_EQ(Resample(&speech[offset + block * 160], 160, 1, 16000, up, 480, 1, 48000,
                                   &resamplers[v]),
                480);
      for (int i = 0; i < 480; ++i) half[block * 480 + i] += up[i] >> 1;
    }
  }
  std::unique_ptr<MixerLimiter> limiter = MixersLimiter(true);
  ASSERT_NE(limiter, nullptr);
  std::vector<int16_t> out;
  AudioFrame frame;
  int lowest = 100, highest = -100;
  for (size_t block = 0; block < 100 * seconds; ++block) {
    FillLimiterFrame(&frame, half, block * 480);
    ASSERT_EQ(limiter->ProcessStream(&frame), 0);
    frame += frame;
    for (int i = 0; i < 480; ++i) out.push_back(frame.data_[2 * i]);
    // The mixer's 0 dB holds until the manager first moves its compression (it writes only
    // changes; on this mix after some seconds); from then on the gain is the manager's.
    if (block >= 1000) {
      const int gain = limiter->compression_gain_db();
      lowest = std::min(lowest, gain);
      highest = std::max(highest, gain);
    }
  }
  EXPECT_GE(lowest, 2);
  EXPECT_LE(highest, 12);
  // Speech changes fast, but not by wrapping around: no two neighbours jump across the range.
  EXPECT_LT(LargestStep(out), 40000);
  EXPECT_LT(SaturatedShare(out), 0.001);
}

}  // namespace
}  // namespace TavroRTC
