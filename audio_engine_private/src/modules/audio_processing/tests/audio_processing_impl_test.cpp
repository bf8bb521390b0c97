#include "modules/audio_processing/audio_processing_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "modules/audio_processing/audio_effect_impl.h"
#include "modules/audio_processing/effects/echo_effect.h"
#include "modules/audio_processing/effects/graphic_equalizer_effect.h"
#include "modules/audio_processing/effects/pitch_shift_effect.h"
#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/interface/exception_detection.h"
#include "modules/audio_processing/interface/gain_control.h"
#include "modules/audio_processing/interface/noise_suppression.h"
#include "modules/audio_processing/interface/voice_detection.h"

#include "speech_fixture.h"
#include "system_wrappers/tests/test_helpers.h"
#include "tone_fit.h"

namespace {

using TavroRTC::ApmEngineSettings;
using TavroRTC::ApmEngineSettingsSource;
using TavroRTC::AudioFrame;
using TavroRTC::AudioProcessing;
using TavroRTC::AudioProcessingImpl;

class ApmTestSettings : public ApmEngineSettingsSource {
 public:
  ApmEngineSettings Read() const override { return values; }
  ApmEngineSettings values;
};

// A module over settings the test controls, initialised as Create does.
struct ApmRig {
  ApmRig() : apm(new AudioProcessingImpl(nullptr, 7, &settings)) {
    EXPECT_EQ(apm->Initialize(), 0);
  }
  ApmTestSettings settings;
  std::unique_ptr<AudioProcessingImpl> apm;
};

void FillApmFrame(AudioFrame* frame, int rate, int channels, int16_t value) {
  frame->sample_rate_hz_ = rate;
  frame->num_channels_ = channels;
  frame->samples_per_channel_ = rate / 100;
  for (int i = 0; i < rate / 100 * channels; ++i) frame->data_[i] = value;
}

TEST(AudioProcessingModule, CreateGivesAnInitialisedModuleWithTheDefaults) {
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(nullptr, 3));
  ASSERT_NE(apm, nullptr);
  EXPECT_EQ(apm->sample_rate_hz(), 16000);
  EXPECT_EQ(apm->num_input_channels(), 1);
  EXPECT_EQ(apm->num_output_channels(), 1);
  EXPECT_EQ(apm->routing_mode(), TavroRTC::kEarpiece);
  EXPECT_EQ(apm->TimeUntilNextProcess(), -1);
  EXPECT_EQ(apm->Process(), -1);
  EXPECT_EQ(apm->StartDebugRecording(nullptr), TavroRTC::kApmNullPointerError);
  EXPECT_EQ(apm->StartDebugRecording("/nonexistent/dir/never_written"), 0);
  // With nothing enabled a frame passes unchanged.
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 1234);
  EXPECT_EQ(apm->ProcessStream(&frame), 0);
  EXPECT_EQ(frame.data_[0], 1234);
  EXPECT_EQ(frame.data_[159], 1234);
}

// The frame checks come in a fixed order and leave frame and module alone.
TEST(AudioProcessingModule, FrameChecksRefuseInOrderAndTouchNothing) {
  ApmRig rig;
  struct Case {
    int rate, channels, samples, expected;
  } cases[] = {
      {32000, 2, 100, TavroRTC::kApmBadSampleRateError},
      {16000, 2, 100, TavroRTC::kApmBadNumberChannelsError},
      {16000, 1, 100, TavroRTC::kApmBadDataLengthError},
  };
  EXPECT_EQ(rig.apm->ProcessStream(nullptr), TavroRTC::kApmNullPointerError);
  for (const Case& c : cases) {
    AudioFrame frame;
    FillApmFrame(&frame, 16000, 1, 77);
    frame.sample_rate_hz_ = c.rate;
    frame.num_channels_ = c.channels;
    frame.samples_per_channel_ = c.samples;
    EXPECT_EQ(rig.apm->ProcessStream(&frame), c.expected) << c.rate << " " << c.channels;
    EXPECT_EQ(frame.num_channels_, static_cast<size_t>(c.channels));
    EXPECT_EQ(frame.data_[0], 77);
  }
  EXPECT_EQ(rig.apm->stream_balance(), 0);
}

TEST(AudioProcessingModule, SettersRefuseBadValuesAndKeepTheOldOnes) {
  ApmRig rig;
  EXPECT_EQ(rig.apm->set_sample_rate_hz(44100), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.apm->sample_rate_hz(), 16000);
  EXPECT_EQ(rig.apm->set_num_channels(1, 2), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.apm->set_num_channels(3, 1), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.apm->set_num_reverse_channels(3), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.apm->num_input_channels(), 1);

  // (2, 1): stereo in, the mix out.
  EXPECT_EQ(rig.apm->set_num_channels(2, 1), 0);
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 2, 0);
  for (int i = 0; i < 160; ++i) {
    frame.data_[2 * i] = 1000;
    frame.data_[2 * i + 1] = -3001;
  }
  EXPECT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_EQ(frame.num_channels_, 1u);
  EXPECT_EQ(frame.data_[0], (1000 - 3001) >> 1);
  EXPECT_EQ(frame.data_[159], (1000 - 3001) >> 1);
}

TEST(AudioProcessingModule, StreamDelayIsOffsetAndClamped) {
  struct Case {
    int offset, delay, stored, result;
  } cases[] = {
      {0, 600, 500, TavroRTC::kApmBadStreamParameterWarning},
      {0, -5, 0, TavroRTC::kApmBadStreamParameterWarning},
      {10, -5, 5, 0},
      {0, 120, 120, 0},
  };
  for (const Case& c : cases) {
    ApmRig rig;
    rig.apm->set_delay_offset_ms(c.offset);
    EXPECT_EQ(rig.apm->set_stream_delay_ms(c.delay), c.result) << c.delay;
    EXPECT_EQ(rig.apm->stream_delay_ms(), c.stored) << c.delay;
    EXPECT_TRUE(rig.apm->was_stream_delay_set());
  }
}

TEST(AudioProcessingModule, EchoCancellerNeedsTheDelayBeforeEveryFrame) {
  ApmRig rig;
  ASSERT_EQ(rig.apm->echo_cancellation()->Enable(true), 0);
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 100);
  EXPECT_EQ(rig.apm->ProcessStream(&frame), TavroRTC::kApmStreamParameterNotSetError);
  rig.apm->set_stream_delay_ms(40);
  EXPECT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_FALSE(rig.apm->was_stream_delay_set());
  EXPECT_EQ(rig.apm->ProcessStream(&frame), TavroRTC::kApmStreamParameterNotSetError);
}

TEST(AudioProcessingModule, LoudnessSilenceAndSmallLevelOfTheCapturedSignal) {
  ApmRig rig;
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 0);
  for (int i = 0; i < 160; ++i) frame.data_[i] = (i & 1) ? 32767 : -32767;
  EXPECT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_EQ(rig.apm->LoudnessOfSignal(TavroRTC::kLoudnessNearIn), 127);
  // The reading restarted the measurement.
  EXPECT_EQ(rig.apm->LoudnessOfSignal(TavroRTC::kLoudnessNearIn), 0);
  EXPECT_FALSE(rig.apm->SilenceOfSignal(TavroRTC::kLoudnessNearIn));
  EXPECT_FALSE(rig.apm->SmallLevelOfSignal(TavroRTC::kLoudnessNearIn));

  FillApmFrame(&frame, 16000, 1, 0);
  rig.apm->ProcessStream(&frame);
  EXPECT_TRUE(rig.apm->SilenceOfSignal(TavroRTC::kLoudnessNearIn));
  EXPECT_TRUE(rig.apm->SmallLevelOfSignal(TavroRTC::kLoudnessNearIn));
  // Re-armed with nothing seen since: no answer.
  EXPECT_FALSE(rig.apm->SilenceOfSignal(TavroRTC::kLoudnessNearIn));
  FillApmFrame(&frame, 16000, 1, -2000);
  rig.apm->ProcessStream(&frame);
  // Small compares signed: large negative samples keep the signal "small".
  EXPECT_FALSE(rig.apm->SilenceOfSignal(TavroRTC::kLoudnessNearIn));
  EXPECT_TRUE(rig.apm->SmallLevelOfSignal(TavroRTC::kLoudnessNearIn));

  // The playout and send meters take what they are handed.
  FillApmFrame(&frame, 16000, 1, 0);
  for (int i = 0; i < 160; ++i) frame.data_[i] = (i & 1) ? 32767 : -32767;
  rig.apm->LoudnessCalculationOfFrame(&frame);
  EXPECT_EQ(rig.apm->LoudnessOfSignal(TavroRTC::kLoudnessPlayout), 127);
  rig.apm->LoudnessCalculationOfSignal(frame.data_, 160, true, TavroRTC::kLoudnessSend);
  EXPECT_EQ(rig.apm->LoudnessOfSignal(TavroRTC::kLoudnessSend), 127);
  EXPECT_EQ(rig.apm->LoudnessOfSignal(TavroRTC::kLoudnessPlayout), 0);
}

// Ten clips queue up before playback starts; then one clip per frame until the queue is empty.
TEST(AudioProcessingModule, ClipQueueWaitsForTenThenAddsOrReplaces) {
  for (int mode : {1, 0}) {
    ApmRig rig;
    std::vector<int16_t> clip(160, 1000);
    AudioFrame frame;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(rig.apm->QueueAudio(clip.data(), 160, 1, 16000, mode), 0);
    }
    FillApmFrame(&frame, 16000, 1, 500);
    rig.apm->ApplyQueuedAudio(&frame);
    EXPECT_FALSE(rig.apm->queued_audio_applied());
    EXPECT_EQ(frame.data_[80], 500);
    rig.apm->QueueAudio(clip.data(), 160, 1, 16000, mode);
    for (int i = 0; i < 10; ++i) {
      FillApmFrame(&frame, 16000, 1, 500);
      rig.apm->ApplyQueuedAudio(&frame);
      EXPECT_TRUE(rig.apm->queued_audio_applied()) << i;
      EXPECT_EQ(frame.data_[80], mode == 1 ? 1500 : 1000) << i;
      EXPECT_EQ(frame.num_channels_, 1u);
    }
    // Empty: playback stops and waits for ten again.
    FillApmFrame(&frame, 16000, 1, 500);
    rig.apm->ApplyQueuedAudio(&frame);
    rig.apm->QueueAudio(clip.data(), 160, 1, 16000, mode);
    rig.apm->ApplyQueuedAudio(&frame);
    EXPECT_FALSE(rig.apm->queued_audio_applied());
    EXPECT_EQ(frame.data_[80], 500);
  }
}

TEST(AudioProcessingModule, ClipsFollowTheFramesRateAndChannels) {
  ApmRig rig;
  rig.apm->set_clip_stereo_expansion(true);
  // Stereo 8 kHz clips of a DC level into mono 16 kHz frames: widened to stereo, resampled.
  std::vector<int16_t> clip(160, 2000);
  for (int i = 0; i < 12; ++i) rig.apm->QueueAudio(clip.data(), 80, 2, 8000, 0);
  AudioFrame frame;
  for (int i = 0; i < 12; ++i) {
    FillApmFrame(&frame, 16000, 1, 0);
    rig.apm->ApplyQueuedAudio(&frame);
    EXPECT_EQ(frame.num_channels_, 2u);
    EXPECT_EQ(frame.samples_per_channel_, 160u);
  }
  // Past the resampler's start-up the level is the clip's.
  EXPECT_NEAR(frame.data_[200], 2000, 40);
  EXPECT_NEAR(frame.data_[201], 2000, 40);

  // A clip that is not one 10 ms block yields nothing and is dropped.
  std::vector<int16_t> long_clip(640, 3000);
  for (int i = 0; i < 10; ++i) rig.apm->QueueAudio(long_clip.data(), 320, 2, 16000, 0);
  FillApmFrame(&frame, 16000, 1, 5);
  rig.apm->ApplyQueuedAudio(&frame);
  EXPECT_EQ(frame.data_[100], 5);
}

TEST(AudioProcessingModule, AudienceQueuesNothingAndBadClipsAreRefused) {
  ApmRig rig;
  rig.settings.values.audience_mode_present = true;
  rig.settings.values.audience_mode = true;
  std::vector<int16_t> clip(160, 1000);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rig.apm->QueueAudio(clip.data(), 160, 1, 16000, 1), 0);
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 0);
  rig.apm->ApplyQueuedAudio(&frame);
  EXPECT_FALSE(rig.apm->queued_audio_applied());
  EXPECT_EQ(rig.apm->QueueAudio(nullptr, 160, 1, 16000, 1), TavroRTC::kApmNullPointerError);
  EXPECT_EQ(rig.apm->QueueAudio(clip.data(), 160, 3, 16000, 1), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.apm->QueueAudio(clip.data(), 1 << 20, 2, 16000, 1),
            TavroRTC::kApmBadParameterError);
}

// Frames the module's buffers cannot take are refused, not read past or left to fatal checks.
TEST(AudioProcessingModule, MalformedRenderAndClipFramesAreRefused) {
  ApmRig rig;
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 100);
  frame.num_channels_ = 3;
  EXPECT_EQ(rig.apm->AnalyzeReverseStream(&frame), TavroRTC::kApmBadNumberChannelsError);
  FillApmFrame(&frame, 16000, 1, 100);
  frame.samples_per_channel_ = 200;
  EXPECT_EQ(rig.apm->AnalyzeReverseStream(&frame), TavroRTC::kApmBadDataLengthError);
  EXPECT_EQ(rig.apm->stream_balance(), 0);

  // A frame claiming more samples than one block at its rate takes no clip.
  std::vector<int16_t> clip(160, 1000);
  for (int i = 0; i < 10; ++i) rig.apm->QueueAudio(clip.data(), 160, 1, 16000, 0);
  FillApmFrame(&frame, 16000, 1, 7);
  frame.samples_per_channel_ = 1200;
  for (int i = 0; i < 1200; ++i) frame.data_[i] = 7;
  rig.apm->ApplyQueuedAudio(&frame);
  EXPECT_EQ(frame.data_[1100], 7);
  EXPECT_EQ(frame.data_[0], 7);
}

// The enhancer exists from the start only in communication mode; the transient suppressor only
// once permitted; voice-over says when it changes.
TEST(AudioProcessingModule, OptionalStagesFollowTheirPermissions) {
  {
    ApmRig rig;
    EXPECT_TRUE(rig.apm->intelligibility_enabled());
    EXPECT_EQ(rig.apm->enable_intelligibility(false), 0);
    EXPECT_FALSE(rig.apm->intelligibility_enabled());
    EXPECT_EQ(rig.apm->enable_transient_suppression(true), 0);
    EXPECT_FALSE(rig.apm->transient_suppression_enabled());
    rig.apm->set_transient_permitted(true);
    EXPECT_EQ(rig.apm->enable_transient_suppression(true), 0);
    EXPECT_TRUE(rig.apm->transient_suppression_enabled());
    EXPECT_EQ(rig.apm->enable_transient_suppression(false), 0);
    EXPECT_FALSE(rig.apm->transient_suppression_enabled());
  }
  ApmTestSettings live;
  live.values.media_engine_mode = 1;
  AudioProcessingImpl apm(nullptr, 2, &live);
  ASSERT_EQ(apm.Initialize(), 0);
  EXPECT_EQ(apm.enable_intelligibility(true), 0);
  EXPECT_FALSE(apm.intelligibility_enabled());
  EXPECT_EQ(apm.intelligibility_ratio(), 0);

  TavroRTC::test::TraceLines lines;
  EXPECT_EQ(apm.set_voice_over_mode(true), 0);
  EXPECT_EQ(apm.set_voice_over_mode(true), 0);
  EXPECT_EQ(apm.set_voice_over_mode(false), 0);
  EXPECT_EQ(lines.Count("Voice over mode is set to (1)"), 1);
  EXPECT_EQ(lines.Count("Voice over mode is set to (0)"), 1);
}

// Voice-over delays the capture by a 200 ms lead-in of silence; switching it off and on again
// starts that lead-in afresh instead of replaying what was queued before.
TEST(AudioProcessingModule, VoiceOverRestartsItsLeadInOnEverySwitchOn) {
  ApmRig rig;
  rig.apm->enable_agc_manager(false);  // voice probability 1.0: every chunk counts as speech
  auto run_tone = [&rig](int chunks) {
    bool all_silent = true;
    for (int c = 0; c < chunks; ++c) {
      AudioFrame frame;
      FillApmFrame(&frame, 16000, 1, 0);
      for (int i = 0; i < 160; ++i) {
        frame.data_[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (c * 160 + i) / 16000));
      }
      EXPECT_EQ(rig.apm->ProcessStream(&frame), 0);
      for (int i = 0; i < 160; ++i) all_silent = all_silent && frame.data_[i] == 0;
    }
    return all_silent;
  };
  ASSERT_EQ(rig.apm->set_voice_over_mode(true), 0);
  EXPECT_TRUE(run_tone(1)) << "the lead-in comes first";
  EXPECT_FALSE(run_tone(40)) << "the tone follows";
  ASSERT_EQ(rig.apm->set_voice_over_mode(false), 0);
  EXPECT_FALSE(run_tone(3));
  ASSERT_EQ(rig.apm->set_voice_over_mode(true), 0);
  EXPECT_TRUE(run_tone(1)) << "a new session starts with its own lead-in";
}

TEST(AudioProcessingModule, PitchPresetsRoundToStepsOfFivePercent) {
  struct Case {
    int percent;
    float factor;
  } cases[] = {{37, 0.5f}, {103, 1.05f}, {250, 2.0f}, {100, 1.0f}};
  for (const Case& c : cases) {
    ApmRig rig;
    EXPECT_EQ(rig.apm->set_local_pitch(c.percent), 0);
    ASSERT_NE(rig.apm->audio_effect(), nullptr);
    EXPECT_NEAR(rig.apm->audio_effect()->pitch_factor(), c.factor, 1e-6) << c.percent;
    EXPECT_TRUE(rig.apm->audio_effect()->enabled());
    EXPECT_EQ(rig.apm->audio_effect()->effects().size(), 1u);
  }
}

// A local effect that fails ends the capture call with its code, as every other stage does,
// and leaves the delay mark for the next try. Pitch 0.5 at 8 kHz asks the resampler for a
// 4 kHz source, which it refuses, once the stretcher has produced its first block.
TEST(AudioProcessingModule, AFailingLocalEffectEndsTheCaptureCall) {
  ApmRig rig;
  ASSERT_EQ(rig.apm->set_sample_rate_hz(8000), 0);
  ASSERT_EQ(rig.apm->set_local_pitch(50), 0);
  int result = 0;
  for (int c = 0; c < 100 && result == 0; ++c) {
    AudioFrame frame;
    FillApmFrame(&frame, 8000, 1, 0);
    for (int i = 0; i < 80; ++i) {
      frame.data_[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * (c * 80 + i) / 8000));
    }
    rig.apm->set_stream_delay_ms(20);
    result = rig.apm->ProcessStream(&frame);
  }
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(rig.apm->was_stream_delay_set());
}

TEST(AudioEffectChain, PresetsBuildTheirChainsAndRefuseUnknownNumbers) {
  TavroRTC::test::TraceLines lines;
  TavroRTC::AudioEffectImpl chain(16000);
  EXPECT_EQ(chain.SetEffect(5), -1);
  EXPECT_EQ(lines.Count("Setting Invalid Audio Effect = 5"), 1);
  struct Case {
    int number;
    std::vector<int> types;
  } cases[] = {{2, {1}}, {3, {1, 3}}, {4, {1, 2}}, {0, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(chain.SetEffect(c.number), 0);
    EXPECT_EQ(chain.effect(), c.number);
    EXPECT_EQ(chain.enabled(), c.number > 0);
    std::vector<int> types;
    // The current effect of each kind is the one in the new chain, or none.
    const TavroRTC::AudioEffectProcessor* current[4] = {
        nullptr, chain.pitch_effect(), chain.echo_effect(), chain.equalizer_effect()};
    int kinds_seen = 0;
    for (const auto& e : chain.effects()) {
      types.push_back(e->Type());
      EXPECT_EQ(current[e->Type()], e.get()) << c.number;
      ++kinds_seen;
    }
    EXPECT_EQ(kinds_seen, (current[1] != nullptr) + (current[2] != nullptr) +
                              (current[3] != nullptr)) << c.number;
    EXPECT_EQ(types, c.types) << c.number;
  }
  // A pitch on the emptied chain is a new effect, and the current one.
  EXPECT_EQ(chain.SetPitch(1.2f), 0);
  ASSERT_EQ(chain.effects().size(), 1u);
  EXPECT_EQ(chain.pitch_effect(), chain.effects()[0].get());
  // 1 on a fresh chain: on, nothing in it, no audible change.
  TavroRTC::AudioEffectImpl fresh(16000);
  EXPECT_EQ(fresh.SetEffect(1), 0);
  EXPECT_TRUE(fresh.enabled());
  TavroRTC::AudioBuffer buffer(1, 160);
  AudioFrame frame;
  FillApmFrame(&frame, 16000, 1, 321);
  buffer.DeinterleaveFrom(&frame);
  EXPECT_EQ(fresh.Process(&buffer), 0);
  EXPECT_EQ(frame.data_[10], 321);
}

// Spies on the module's rate from inside the capture chain: the components ask whether the
// delay was set, and the spy reads the rate at that moment.
class RateSpyApm : public AudioProcessingImpl {
 public:
  RateSpyApm() : AudioProcessingImpl(nullptr, 1) {}
  bool was_stream_delay_set() const override {
    seen_rate = AudioProcessingImpl::sample_rate_hz();
    return AudioProcessingImpl::was_stream_delay_set();
  }
  mutable int seen_rate = 0;
};

TEST(AudioProcessingModule, FortyEightKilohertzReadsThirtyTwoInsideTheChain) {
  RateSpyApm apm;
  ASSERT_EQ(apm.Initialize(), 0);
  ASSERT_EQ(apm.set_sample_rate_hz(48000), 0);
  ASSERT_EQ(apm.exception_detection()->Enable(true), 0);
  AudioFrame frame;
  FillApmFrame(&frame, 48000, 1, 0);
  // Without the delay the chain stops early; the rate is restored all the same.
  EXPECT_EQ(apm.ProcessStream(&frame), TavroRTC::kApmStreamParameterNotSetError);
  EXPECT_EQ(apm.seen_rate, 32000);
  EXPECT_EQ(apm.sample_rate_hz(), 48000);
  apm.seen_rate = 0;
  apm.set_stream_delay_ms(20);
  EXPECT_EQ(apm.ProcessStream(&frame), 0);
  EXPECT_EQ(apm.seen_rate, 32000);
  EXPECT_EQ(apm.sample_rate_hz(), 48000);
}

TEST(AudioProcessingModule, FortyEightKilohertzSplitAndMergeKeepTwoTones) {
  ApmRig rig;
  ASSERT_EQ(rig.apm->set_sample_rate_hz(48000), 0);
  ASSERT_EQ(rig.apm->exception_detection()->Enable(true), 0);
  rig.apm->exception_detection()->enable_peak_detection(false);
  const size_t total = 48000;
  const std::vector<int16_t> in =
      tavro_test::Tones({{1000.0, 8000.0}, {12000.0, 8000.0}}, 48000, total);
  std::vector<int16_t> out;
  AudioFrame frame;
  for (size_t start = 0; start + 480 <= total; start += 480) {
    FillApmFrame(&frame, 48000, 1, 0);
    std::memcpy(frame.data_, &in[start], 480 * sizeof(int16_t));
    rig.apm->set_stream_delay_ms(20);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    out.insert(out.end(), frame.data_, frame.data_ + 480);
  }
  const tavro_test::Fit fit = tavro_test::FitTones(out, 4800, {1000.0, 12000.0}, 48000);
  EXPECT_NEAR(tavro_test::Db(fit.amplitude[0] / 8000.0), 0.0, 0.5);
  EXPECT_NEAR(tavro_test::Db(fit.amplitude[1] / 8000.0), 0.0, 0.5);
  EXPECT_LT(tavro_test::Db(fit.residual_rms / 8000.0), -40.0);
}

TEST(AudioProcessingModule, OnlyTheLevelEstimatorLeavesA32kHzFrameUnsplit) {
  ApmRig rig;
  ASSERT_EQ(rig.apm->set_sample_rate_hz(32000), 0);
  ASSERT_EQ(rig.apm->level_estimator()->Enable(true), 0);
  // Split and merge would delay and reshape this; an unsplit frame is returned bit for bit.
  const std::vector<int16_t> in = tavro_test::Tones({{3000.0, 9000.0}, {11000.0, 9000.0}}, 32000, 320);
  AudioFrame frame;
  FillApmFrame(&frame, 32000, 1, 0);
  std::memcpy(frame.data_, in.data(), 320 * sizeof(int16_t));
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_EQ(std::vector<int16_t>(frame.data_, frame.data_ + 320), in);
  // A second, processing component: the frame goes through the bands.
  ASSERT_EQ(rig.apm->high_pass_filter()->Enable(true), 0);
  std::memcpy(frame.data_, in.data(), 320 * sizeof(int16_t));
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_NE(std::vector<int16_t>(frame.data_, frame.data_ + 320), in);
}

// The operations without the module lock against both pipelines: single values are atomics and
// each meter has its own lock (run under ThreadSanitizer by scripts/tsan.sh).
TEST(AudioProcessingModuleThreads, UnlockedOperationsAgainstBothPipelines) {
  ApmRig rig;
  AudioProcessingImpl* apm = rig.apm.get();
  ASSERT_EQ(apm->gain_control()->Enable(true), 0);
  ASSERT_EQ(apm->level_estimator()->Enable(true), 0);
  ASSERT_EQ(apm->noise_suppression()->Enable(true), 0);
  ASSERT_EQ(apm->exception_detection()->Enable(true), 0);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    AudioFrame frame;
    for (int n = 0; n < 300; ++n) {
      FillApmFrame(&frame, 16000, 1, static_cast<int16_t>((n % 7) * 900));
      apm->set_stream_delay_ms(30);
      apm->ProcessStream(&frame);
      apm->ApplyQueuedAudio(&frame);
    }
    stop = true;
  });
  std::thread render([&] {
    AudioFrame frame;
    while (!stop.load()) {
      FillApmFrame(&frame, 16000, 1, 1500);
      apm->AnalyzeReverseStream(&frame);
      apm->LoudnessCalculationOfFrame(&frame);
      apm->ProcessPlayoutGain(&frame);
      std::this_thread::yield();
    }
  });
  int16_t send[160];
  for (int i = 0; i < 160; ++i) send[i] = static_cast<int16_t>(i * 50);
  int n = 0;
  while (!stop.load()) {
    apm->set_stream_delay_ms(n % 600);
    apm->set_routing_info(n % 4, static_cast<TavroRTC::RoutingMode>(n % 5));
    apm->enable_agc_manager((n & 1) != 0);
    apm->set_stream_balance(n);
    apm->set_clip_stereo_expansion((n & 2) != 0);
    apm->LoudnessCalculationOfSignal(send, 160, true, TavroRTC::kLoudnessSend);
    apm->LoudnessOfSignal(static_cast<TavroRTC::LoudnessPosition>(n % 4));
    apm->SilenceOfSignal(TavroRTC::kLoudnessNearIn);
    apm->SmallLevelOfSignal(TavroRTC::kLoudnessNearIn);
    apm->stream_delay_ms();
    apm->routing_value();
    apm->routing_mode();
    apm->stream_balance();
    apm->num_input_channels();
    apm->num_output_channels();
    apm->num_reverse_channels();
    apm->delay_offset_ms();
    ++n;
    std::this_thread::yield();
  }
  capture.join();
  render.join();
  EXPECT_GT(n, 0);
}

}  // namespace

namespace {

// The whole capture chain on real speech at 16 kHz: near-end speech from the fixture with white
// noise 15 dB below it, plus the echo of a far-end voice that the render side analyses, through
// the high-pass filter, echo canceller, noise suppression and voice detection.
TEST(AudioProcessingChain, CancelsEchoSuppressesNoiseAndFindsVoice) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 16000u * 90);
  const int kFrame = 160;
  const int kFrames = 2500;  // 25 s
  const size_t total = static_cast<size_t>(kFrame) * kFrames;
  // Who talks when (s): the far end 0-8 and 18-21, the near end 13-18, nobody 8-13 and 21-25.
  auto far_talks = [](double t) { return t < 8.0 || (t >= 18.0 && t < 21.0); };
  auto near_talks = [](double t) { return t >= 13.0 && t < 18.0; };
  std::vector<double> near(total, 0.0), far(total, 0.0);
  for (size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / 16000;
    if (near_talks(t)) near[i] = speech[i];
    if (far_talks(t)) far[i] = speech[16000 * 60 + i];
  }
  double speech_power = 0;
  size_t speech_count = 0;
  for (size_t i = 13 * 16000; i < 18 * 16000; ++i) {
    speech_power += near[i] * near[i];
    ++speech_count;
  }
  const double noise_rms = std::sqrt(speech_power / speech_count) / std::pow(10.0, 15.0 / 20);
  // The room: 30 ms of delay, a strong and a weaker reflection.
  const size_t kEchoDelay = 480;
  unsigned seed = 12345;
  std::vector<int16_t> mic(total);
  for (size_t i = 0; i < total; ++i) {
    double echo = 0;
    if (i >= kEchoDelay) echo += 0.4 * far[i - kEchoDelay];
    if (i >= kEchoDelay + 80) echo += 0.2 * far[i - kEchoDelay - 80];
    // Uniform white noise with the wanted RMS.
    seed = seed * 1103515245u + 12345u;
    const double u = static_cast<double>((seed >> 8) & 0xFFFF) / 65535.0 - 0.5;
    const double v = near[i] + echo + u * noise_rms * std::sqrt(12.0);
    mic[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
  }

  ApmRig rig;
  AudioProcessingImpl* apm = rig.apm.get();
  ASSERT_EQ(apm->high_pass_filter()->Enable(true), 0);
  ASSERT_EQ(apm->echo_cancellation()->Enable(true), 0);
  ASSERT_EQ(apm->noise_suppression()->set_level(TavroRTC::NoiseSuppression::kHigh), 0);
  ASSERT_EQ(apm->noise_suppression()->Enable(true), 0);
  ASSERT_EQ(apm->voice_detection()->Enable(true), 0);

  std::vector<int16_t> out(total);
  int loud_voiced = 0, marked = 0;
  AudioFrame render, capture;
  for (int f = 0; f < kFrames; ++f) {
    const size_t start = static_cast<size_t>(f) * kFrame;
    FillApmFrame(&render, 16000, 1, 0);
    for (int i = 0; i < kFrame; ++i) render.data_[i] = static_cast<int16_t>(far[start + i]);
    ASSERT_EQ(apm->AnalyzeReverseStream(&render), 0);
    FillApmFrame(&capture, 16000, 1, 0);
    std::memcpy(capture.data_, &mic[start], kFrame * sizeof(int16_t));
    apm->set_stream_delay_ms(30);
    ASSERT_EQ(apm->ProcessStream(&capture), 0);
    std::memcpy(&out[start], capture.data_, kFrame * sizeof(int16_t));
    double frame_power = 0;
    for (int i = 0; i < kFrame; ++i) frame_power += near[start + i] * near[start + i];
    // Loud voiced frames: the near end's own speech well above the noise.
    if (std::sqrt(frame_power / kFrame) > 4 * noise_rms) {
      ++loud_voiced;
      if (apm->voice_detection()->stream_has_voice()) ++marked;
    }
  }
  auto power_db = [](const std::vector<int16_t>& x, double from_s, double to_s) {
    double sum = 0;
    const size_t a = static_cast<size_t>(from_s * 16000), b = static_cast<size_t>(to_s * 16000);
    for (size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(sum / (b - a) + 1e-9);
  };
  for (const auto& stretch : {std::make_pair(5.0, 8.0), std::make_pair(18.5, 21.0)}) {
    const double reduction = power_db(mic, stretch.first, stretch.second) -
                             power_db(out, stretch.first, stretch.second);
    EXPECT_GE(reduction, 10.0) << "echo " << stretch.first;
  }
  // The canceller's suppression during echo lowers the noise the suppressor then sees; it takes
  // the suppressor about two seconds to follow the noise back up once the far end stops.
  for (const auto& stretch : {std::make_pair(10.0, 13.0), std::make_pair(23.0, 25.0)}) {
    const double reduction = power_db(mic, stretch.first, stretch.second) -
                             power_db(out, stretch.first, stretch.second);
    EXPECT_GE(reduction, 6.0) << "noise " << stretch.first;
  }
  ASSERT_GT(loud_voiced, 100);
  EXPECT_GE(static_cast<double>(marked) / loud_voiced, 0.9) << marked << " of " << loud_voiced;
}

}  // namespace
