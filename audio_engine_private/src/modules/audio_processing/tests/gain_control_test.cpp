/*
 * Tests automatic gain control through the raw TavroRtcAgc functions and through the component on
 * a fake module. The fixture passes 10 ms frames through analysis and then processing, splitting
 * into bands and joining them again at 32 kHz, and writes the result over the caller's samples.
 * Table-like tests cover limits, refusals and playout gains, and longer runs on speech or tones
 * check the level that comes out. In adaptive analog mode the caller must give the current
 * microphone volume before a frame and read the proposed one after it. A derived fixture sets up
 * the limiter of the conference mixer.
 */
#include "modules/audio_processing/gain_control_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "agc_test_signals.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "fake_apm_owner.h"
#include "modules/audio_processing/agc/legacy/gain_control.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/interface/module_common_types.h"
#include "speech_fixture.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::GainControlImpl;

class GainTestEnvironment : public TavroRTC::GainControlEnvironment {
 public:
  // The device number and the profile together with the owner's route decide the playout gain; the
  // tests change them between calls.
  int magic_id() const override { return magic; }
  int channel_profile() const override { return profile; }
  // Reports no echo, so nothing from an echo detector enters the level tests.
  bool capture_has_echo() override { return false; }
  int magic = 0;
  int profile = 0;
};

// The component over a fake module, and one capture frame with its buffer.
class GainControlImplTest : public ::testing::Test {
 protected:
  // The owner's rate is set before the component is built on it. The buffer holds one 10 ms frame
  // at that rate and is kept between frames.
  void SetUpRate(int rate) {
    owner_.sample_rate = rate;
    gc_.reset(new GainControlImpl(&owner_, &env_));
    buffer_.reset(new AudioBuffer(1, rate / 100));
  }
  void SetUp() override { SetUpRate(16000); }
  // Runs before the fixture's members are destroyed, while the owner and environment are still
  // there.
  void TearDown() override { gc_->Destroy(); }

  // Runs one mono 10 ms frame through analysis and processing in place; split into two
  // bands at 32 kHz. Returns ProcessCaptureAudio's result.
  int RunFrame(int16_t* samples) {
    const int n = owner_.sample_rate / 100;
    frame_.sample_rate_hz_ = owner_.sample_rate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = n;
    std::copy(samples, samples + n, frame_.data_);
    buffer_->DeinterleaveFrom(&frame_);
    // The component works on the two 160-sample bands. The filter states live in the buffer, so
    // the same buffer has to serve consecutive frames or the bands would not join smoothly.
    if (owner_.sample_rate == 32000) {
      TavroRtcSpl_AnalysisQMF(buffer_->data(0), buffer_->low_pass_split_data(0),
                              buffer_->high_pass_split_data(0), buffer_->analysis_filter_state1(0),
                              buffer_->analysis_filter_state2(0));
    }
    // Analysis has to see the frame before processing, which relies on what was measured here.
    EXPECT_EQ(gc_->AnalyzeCaptureAudio(buffer_.get(), 0), 0);
    const int result = gc_->ProcessCaptureAudio(buffer_.get(), 0);
    if (owner_.sample_rate == 32000) {
      TavroRtcSpl_SynthesisQMF(buffer_->low_pass_split_data(0), buffer_->high_pass_split_data(0),
                               buffer_->data(0), buffer_->synthesis_filter_state1(0),
                               buffer_->synthesis_filter_state2(0));
    }
    buffer_->InterleaveTo(&frame_, true);
    // Copied back even when processing failed, so a test can check that a refused frame left the
    // audio unchanged.
    std::copy(frame_.data_, frame_.data_ + n, samples);
    return result;
  }

  // Declared before gc_, which keeps the addresses of both, so that they outlive it.
  tavro_test::FakeApmOwner owner_;
  GainTestEnvironment env_;
  std::unique_ptr<GainControlImpl> gc_;
  std::unique_ptr<AudioBuffer> buffer_;
  AudioFrame frame_;
};

// Entries at both ends are compared, which catches a shifted or cut table; the values between are
// not checked here.
TEST(TavroRtcAgcTables, EndValuesMatchTheTabledOnes) {
  EXPECT_EQ(TavroRtcAgc_AnalogGainTable()[0], 4096);
  EXPECT_EQ(TavroRtcAgc_AnalogGainTable()[31], 12953);
  EXPECT_EQ(TavroRtcAgc_VirtualMicAttenuation()[0], 1024);
  EXPECT_EQ(TavroRtcAgc_VirtualMicAttenuation()[127], 102);
  EXPECT_EQ(TavroRtcAgc_VirtualMicGain()[0], 1052);
  EXPECT_EQ(TavroRtcAgc_VirtualMicGain()[127], 32382);
}

TEST(TavroRtcAgc, InterfaceRefusesBadArgumentsAndReportsItsConfiguration) {
  void* agc = nullptr;
  EXPECT_EQ(TavroRtcAgc_Create(nullptr), -1);
  ASSERT_EQ(TavroRtcAgc_Create(&agc), 0);
  // Target level 5, compression 6, limiter on. It is refused before initialisation and accepted
  // unchanged further down, so the first refusal is due to the state and not to the values.
  TavroRtcAgcConfig config = {5, 6, 1};
  EXPECT_EQ(TavroRtcAgc_set_config(agc, config), -1) << "not initialised";
  EXPECT_EQ(static_cast<LegacyAgc*>(agc)->lastError, AGC_UNINITIALIZED_ERROR);
  EXPECT_EQ(TavroRtcAgc_Init(agc, 0, 255, 4, 16000), -1) << "mode above 3";
  ASSERT_EQ(TavroRtcAgc_Init(agc, 0, 255, kAgcModeAdaptiveAnalog, 16000), 0);
  TavroRtcAgcConfig out = {};
  EXPECT_EQ(TavroRtcAgc_get_config(agc, nullptr), -1);
  EXPECT_EQ(static_cast<LegacyAgc*>(agc)->lastError, AGC_NULL_POINTER_ERROR);
  ASSERT_EQ(TavroRtcAgc_get_config(agc, &out), 0);
  // These are the defaults that initialisation sets; the failed call before it must not have left
  // 5 and 6 behind.
  EXPECT_EQ(out.target_level, 3);
  EXPECT_EQ(out.compression_gain, 9);
  EXPECT_EQ(out.limiter, 1);
  // One bad field per row: a target level of 32, one past the top of the range, and a limiter flag
  // that is neither 0 nor 1.
  for (TavroRtcAgcConfig bad : {TavroRtcAgcConfig{32, 9, 1}, TavroRtcAgcConfig{3, 9, 2}}) {
    EXPECT_EQ(TavroRtcAgc_set_config(agc, bad), -1);
    EXPECT_EQ(static_cast<LegacyAgc*>(agc)->lastError, AGC_BAD_PARAMETER_ERROR);
  }
  ASSERT_EQ(TavroRtcAgc_set_config(agc, config), 0);
  ASSERT_EQ(TavroRtcAgc_get_config(agc, &out), 0);
  EXPECT_EQ(out.target_level, 5);
  EXPECT_EQ(out.compression_gain, 6);

  // Geometry: 16 kHz takes 160 or 320 samples.
  std::vector<int16_t> x(320, 100), y(320);
  int32_t level = 0;
  uint8_t sat = 0;
  // 161 is neither of the two accepted lengths, though both vectors are large enough for it.
  EXPECT_EQ(
      TavroRtcAgc_Process(agc, x.data(), nullptr, 161, y.data(), nullptr, 100, &level, 0, &sat),
      -1);
  EXPECT_EQ(TavroRtcAgc_AddMic(agc, nullptr, nullptr, 160), -1);
  // Queues two 10 ms subframes for the process call that follows.
  EXPECT_EQ(TavroRtcAgc_AddMic(agc, x.data(), nullptr, 320), 0);
  // Initialisation set the analog maximum to 255, so a volume of 300 is out of range.
  EXPECT_EQ(
      TavroRtcAgc_Process(agc, x.data(), nullptr, 320, y.data(), nullptr, 300, &level, 0, &sat), -1)
      << "a volume above the analog maximum";
  // A 20 ms frame: two subframes, the second from the queued half of the analysis.
  EXPECT_EQ(
      TavroRtcAgc_Process(agc, x.data(), nullptr, 320, y.data(), nullptr, 100, &level, 0, &sat), 0);
  // An empty queue shows that the process call used up both analysed halves.
  EXPECT_EQ(static_cast<LegacyAgc*>(agc)->inQueue, 0);

  // Far end: each subframe reaches the digital stage's far-end activity measure.
  const int16_t before = static_cast<LegacyAgc*>(agc)->digitalAgc.farVad.counter;
  EXPECT_EQ(TavroRtcAgc_AddFarend(agc, x.data(), 320), 0);
  // 320 samples are two subframes of 160, each adding one to the counter.
  EXPECT_EQ(static_cast<LegacyAgc*>(agc)->digitalAgc.farVad.counter, before + 2);
  EXPECT_EQ(TavroRtcAgc_AddFarend(agc, x.data(), 161), -1);
  TavroRtcAgc_Free(agc);
}

TEST(TavroRtcAgc, AdaptiveDigitalIgnoresTheLimitsAndTheVirtualMicStepsDownOnSaturation) {
  void* agc = nullptr;
  ASSERT_EQ(TavroRtcAgc_Create(&agc), 0);
  // The limits 10 and 20 are passed on purpose: in this mode they are replaced by 0 and 255.
  ASSERT_EQ(TavroRtcAgc_Init(agc, 10, 20, kAgcModeAdaptiveDigital, 16000), 0);
  LegacyAgc* stt = static_cast<LegacyAgc*>(agc);
  EXPECT_EQ(stt->minLevel, 0);
  EXPECT_EQ(stt->maxAnalog, 255);
  // The internal maximum reaches 63 steps past the analog one.
  EXPECT_EQ(stt->maxLevel, 318);

  // A new volume resets the gain to unity: index 127, samples unchanged.
  std::vector<int16_t> speechlike(160);
  // A peak of 3000 stays far from full scale, so this call cannot trigger the step down tested
  // next.
  for (int i = 0; i < 160; ++i) speechlike[i] = static_cast<int16_t>(3000 * std::sin(i * 0.9));
  std::vector<int16_t> x = speechlike;
  int32_t out = 0;
  ASSERT_EQ(TavroRtcAgc_VirtualMic(agc, x.data(), nullptr, 160, 200, &out), 0);
  EXPECT_EQ(out, 127);
  EXPECT_EQ(x, speechlike);

  // Same volume again with the gain index at 200: every full-scale sample lowers it by one.
  stt->micVol = 200;
  std::vector<int16_t> loud(160, 0);
  // 30 samples alternate between the two ends of the 16-bit range and the other 130 are zero.
  for (int i = 0; i < 30; ++i) loud[i] = (i % 2) ? 32767 : -32768;
  ASSERT_EQ(TavroRtcAgc_VirtualMic(agc, loud.data(), nullptr, 160, 200, &out), 0);
  // 200 - 30 = 170, one step for each full-scale sample.
  EXPECT_EQ(out, 170);
  TavroRtcAgc_Free(agc);
}

TEST_F(GainControlImplTest, SettersClampRefuseAndStoreAsTabled) {
  ASSERT_EQ(gc_->Enable(true), 0);
  // The target level is clamped and reported as success, -5 to 0 and 40 to 31, whereas the setters
  // below refuse bad values with -6 and keep the old one.
  EXPECT_EQ(gc_->set_target_level_dbfs(-5), 0);
  EXPECT_EQ(gc_->target_level_dbfs(), 0);
  EXPECT_EQ(gc_->set_target_level_dbfs(40), 0);
  EXPECT_EQ(gc_->target_level_dbfs(), 31);

  struct Limits {
    // The refused rows have a minimum above the maximum, a maximum over 65535 and a negative
    // minimum. The order matters: the last row leaves 0..255 in force for the checks after the
    // loop.
    int minimum, maximum, result;
  } const limits[] = {{10, 5, -6}, {0, 65536, -6}, {-1, 10, -6}, {0, 65535, 0}, {0, 255, 0}};
  for (const Limits& l : limits) {
    EXPECT_EQ(gc_->set_analog_level_limits(l.minimum, l.maximum), l.result)
        << l.minimum << ".." << l.maximum;
  }
  EXPECT_EQ(gc_->analog_level_maximum(), 255);
  // 255 / 2 = 127.5, cut to 127.
  EXPECT_EQ(gc_->stream_analog_level(), 127) << "middle of 0..255 after Initialize";

  // Just outside the range at both ends; the default of 9 has to survive both attempts.
  EXPECT_EQ(gc_->set_compression_gain_db(91), -6);
  EXPECT_EQ(gc_->set_compression_gain_db(-1), -6);
  EXPECT_EQ(gc_->compression_gain_db(), 9);

  ASSERT_EQ(gc_->set_mode(TavroRTC::kAgcFixedDigital), 0);
  // The values on either side of the valid modes, cast because the enumeration does not name them.
  // The mode set before stays.
  EXPECT_EQ(gc_->set_mode(static_cast<TavroRTC::AgcModes>(0)), -6);
  EXPECT_EQ(gc_->set_mode(static_cast<TavroRTC::AgcModes>(4)), -6);
  EXPECT_EQ(gc_->mode(), TavroRTC::kAgcFixedDigital);

  // One above the maximum of 255 set by the last limits row.
  EXPECT_EQ(gc_->set_stream_analog_level(256), -6);
}

TEST_F(GainControlImplTest, OnlyAnEnabledComponentRestartsItsLevelOnReinitialisation) {
  ASSERT_EQ(gc_->Enable(true), 0);
  EXPECT_EQ(gc_->stream_analog_level(), 127);
  ASSERT_EQ(gc_->Enable(false), 0);
  // A disabled component still accepts and stores a level.
  ASSERT_EQ(gc_->set_stream_analog_level(200), 0);
  // Limit and mode changes re-initialise; a disabled component keeps the caller's level.
  EXPECT_EQ(gc_->set_analog_level_limits(0, 255), 0);
  EXPECT_EQ(gc_->set_mode(TavroRTC::kAgcAdaptiveDigital), 0);
  EXPECT_EQ(gc_->stream_analog_level(), 200);
  // Enabling starts the level afresh, so the caller's 200 gives way to the middle of 0..255.
  ASSERT_EQ(gc_->Enable(true), 0);
  EXPECT_EQ(gc_->stream_analog_level(), 127);
}

TEST_F(GainControlImplTest, ReinitialisationProposesTheMiddleOfLimitsAboveZero) {
  ASSERT_EQ(gc_->Enable(true), 0);
  ASSERT_EQ(gc_->set_analog_level_limits(100, 200), 0);
  // (100 + 200) / 2 = 150. Half the width of the range alone would be 50, which lies below the
  // minimum.
  EXPECT_EQ(gc_->stream_analog_level(), 150);
  // The proposed level is one the component itself accepts, and a frame runs on it.
  EXPECT_EQ(gc_->set_stream_analog_level(gc_->stream_analog_level()), 0);
  std::vector<int16_t> x(160);
  for (int i = 0; i < 160; ++i) x[i] = static_cast<int16_t>(3000 * std::sin(i * 0.3));
  // No mode was chosen, so this runs in the default adaptive analog mode, with the level just set.
  EXPECT_EQ(RunFrame(x.data()), 0);
  EXPECT_GE(gc_->stream_analog_level(), 100);
  EXPECT_LE(gc_->stream_analog_level(), 200);
}

TEST_F(GainControlImplTest, AdaptiveAnalogWithoutAStreamLevelLeavesTheAudioAlone) {
  ASSERT_EQ(gc_->Enable(true), 0);
  std::vector<int16_t> x(160);
  for (int i = 0; i < 160; ++i) x[i] = static_cast<int16_t>(5000 * std::sin(i * 0.3));
  const std::vector<int16_t> before = x;
  // No level has been given, so the frame is refused with -11. The next check relies on RunFrame
  // having copied the buffer back.
  EXPECT_EQ(RunFrame(x.data()), -11);
  EXPECT_EQ(x, before);
  EXPECT_EQ(gc_->set_stream_analog_level(127), 0);
  // The same samples are accepted once a level has been set, so the missing level was the sole
  // cause.
  EXPECT_EQ(RunFrame(x.data()), 0);
}

TEST_F(GainControlImplTest, PlayoutGainFollowsTheDeviceTable) {
  // A row holds device number, route, profile, channel count, input sample and expected output.
  // With a gain of 1.5, 10000 becomes 15000, while 25000 would become 37500 and is held at 30000.
  // With a gain of 0.5, 10001 gives 5000.5 and is cut to 5000.
  struct Case {
    int magic, routing, profile, channels;
    int16_t in, out;
  } const cases[] = {
      {48, 3, 0, 1, 10000, 15000},  // 1.5
      {48, 3, 0, 1, 25000, 30000},  // clipped
      {48, 3, 0, 1, -25000, -30000},
      {48, 2, 0, 1, 10000, 10000},  // route not in the row
      {48, 3, 0, 2, 10000, 10000},  // stereo never changes
      {179, 3, 0, 1, 10000, 3000},
      {179, 3, 1, 1, 10000, 10000},  // only the communication
                                     // profile
      {990, 0, 1, 1, 10001, 5000},   // truncated toward zero
      {990, 4, 0, 1, -10001, -5000},
      {3002, 1, 0, 1, 10000, 1000},
      {6, 1, 0, 1, 10000, 5000},
      {6, 2, 0, 1, 10000, 1000},
      {5, 3, 0, 1, 10000, 10000},  // unknown device
  };
  for (const Case& c : cases) {
    // Changed between calls without re-initialising, so the gain has to follow the current device,
    // profile and route.
    env_.magic = c.magic;
    env_.profile = c.profile;
    owner_.routing = static_cast<TavroRTC::RoutingMode>(c.routing);
    // A new frame for each row, since the gain is applied in place.
    AudioFrame frame;
    frame.num_channels_ = c.channels;
    frame.samples_per_channel_ = 160;
    for (int i = 0; i < 160 * c.channels; ++i) frame.data_[i] = c.in;
    EXPECT_EQ(gc_->ApplyPlayoutGain(frame), 0);
    EXPECT_EQ(frame.data_[0], c.out) << c.magic << " route " << c.routing;
    EXPECT_EQ(frame.data_[159], c.out);
  }
}

TEST_F(GainControlImplTest, StereoRenderAndCaptureRunOneInstancePerChannel) {
  // The channel counts are in place before Enable, so the component starts with two channels in
  // each direction.
  owner_.output_channels = 2;
  owner_.reverse_channels = 2;
  ASSERT_EQ(gc_->Enable(true), 0);
  // Fixed digital needs no microphone level, so the capture call below succeeds without one being
  // set.
  ASSERT_EQ(gc_->set_mode(TavroRTC::kAgcFixedDigital), 0);
  AudioBuffer render(2, 160), capture(2, 160);
  AudioFrame frame;
  frame.num_channels_ = 2;
  frame.samples_per_channel_ = 160;
  // Interleaved samples from 0 to 1800, with neighbours that differ, so left and right do not
  // carry the same signal.
  for (int i = 0; i < 320; ++i) frame.data_[i] = static_cast<int16_t>((i % 7) * 300);
  render.DeinterleaveFrom(&frame);
  EXPECT_EQ(gc_->ProcessRenderAudio(&render), 0);
  capture.DeinterleaveFrom(&frame);
  EXPECT_EQ(gc_->AnalyzeCaptureAudio(&capture, 0), 0);
  EXPECT_EQ(gc_->ProcessCaptureAudio(&capture, 0), 0);
}

TEST_F(GainControlImplTest, FarEndCompressorExistsOnlyAboveUnitRatio) {
  AudioBuffer render(1, 160);
  AudioFrame frame;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = 160;
  render.DeinterleaveFrom(&frame);
  // A ratio of 1 would change nothing, so no compressor is made and compressing reports -1. The
  // component is never enabled here: far-end compression works independently of that.
  EXPECT_EQ(gc_->SetFarEndCompressionRatio(1.0f), 0);
  EXPECT_EQ(gc_->CompressFarEnd(&render), -1);
  EXPECT_EQ(gc_->SetFarEndCompressionRatio(8.0f), 0);
  EXPECT_EQ(gc_->CompressFarEnd(&render), 0);
}

// A microphone whose volume 0..255 stands for -30..+30 dB in front of speech at -45 dBFS.
TEST_F(GainControlImplTest, AdaptiveAnalogRaisesAQuietMicrophoneAndBacksOffOnOverload) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_FALSE(speech.empty());
  const std::vector<double> quiet = tavro_test::AgcScaledToActiveLevel(speech, 16000, -45.0);
  ASSERT_EQ(gc_->Enable(true), 0);
  ASSERT_EQ(gc_->set_analog_level_limits(0, 255), 0);
  ASSERT_EQ(gc_->set_mode(TavroRTC::kAgcAdaptiveAnalog), 0);

  // Volume 0 gives -30 dB, 127 about -0.1 dB and 255 +30 dB, so one step is about 0.24 dB.
  auto mic_gain_db = [](int volume) { return -30.0 + 60.0 * volume / 255.0; };
  int volume = gc_->stream_analog_level();
  const int start_volume = volume;
  EXPECT_EQ(start_volume, 127);
  std::vector<int16_t> x(160);
  // A closed loop: the volume proposed after one frame scales the next, as a real microphone
  // would. The modulo repeats the speech when it is shorter than 20 s.
  for (int f = 0; f < 2000; ++f) {  // 20 s
    const double g = std::pow(10.0, mic_gain_db(volume) / 20.0);
    for (int i = 0; i < 160; ++i)
      x[i] = tavro_test::AgcSaturate(quiet[(f * 160 + i) % quiet.size()] * g);
    // Given again before each frame, as adaptive analog mode needs the level the audio was
    // recorded at.
    ASSERT_EQ(gc_->set_stream_analog_level(volume), 0);
    ASSERT_EQ(RunFrame(x.data()), 0);
    volume = gc_->stream_analog_level();
    ASSERT_GE(volume, 0);
    ASSERT_LE(volume, 255);
  }
  // 10 dB is 42.5 steps, so from 127 the volume has to reach at least 170.
  EXPECT_GE(mic_gain_db(volume) - mic_gain_db(start_volume), 10.0)
      << "volume " << start_volume << " -> " << volume;

  // Overload: the same speech 6 dB over full scale at the volume reached.
  const int loud_start = volume;
  bool saturated = false;
  // Brings the active speech level to twice full scale, about 6 dB over; AgcSaturate then clips
  // the samples.
  const double overload = 2.0 * 32768.0 / tavro_test::AgcActiveRms(speech, 16000);
  for (int f = 0; f < 500; ++f) {
    for (int i = 0; i < 160; ++i) {
      // The volume is not applied to the signal here, so the input stays overloaded however far
      // the volume drops. The test asks for the direction of the change and not for recovery.
      x[i] = tavro_test::AgcSaturate(speech[(f * 160 + i) % speech.size()] * overload);
    }
    ASSERT_EQ(gc_->set_stream_analog_level(volume), 0);
    ASSERT_EQ(RunFrame(x.data()), 0);
    // Collected over the run, because saturation need not be reported on the last frame.
    saturated = saturated || gc_->stream_is_saturated();
    volume = gc_->stream_analog_level();
  }
  EXPECT_TRUE(saturated);
  EXPECT_LT(volume, loud_start);
}

TEST_F(GainControlImplTest, AdaptiveDigitalRaisesQuietSpeechWithoutClipping) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_FALSE(speech.empty());
  const std::vector<double> quiet = tavro_test::AgcScaledToActiveLevel(speech, 16000, -35.0);
  ASSERT_EQ(gc_->Enable(true), 0);
  // In this mode frames run without a microphone level, so the loop below sets none.
  ASSERT_EQ(gc_->set_mode(TavroRTC::kAgcAdaptiveDigital), 0);
  std::vector<int16_t> in_last, out_last;
  std::vector<int16_t> x(160);
  int clipped = 0;
  for (int f = 0; f < 1000; ++f) {  // 10 s
    for (int i = 0; i < 160; ++i)
      x[i] = tavro_test::AgcSaturate(quiet[(f * 160 + i) % quiet.size()]);
    // Taken before RunFrame overwrites x. The first 700 frames, 7 s, are left for the gain to
    // settle, and the last 3 s are compared.
    if (f >= 700) in_last.insert(in_last.end(), x.begin(), x.end());
    ASSERT_EQ(RunFrame(x.data()), 0);
    // Counts samples at either end of the 16-bit range over the whole run, including the settling
    // time.
    for (int16_t v : x) clipped += (v == 32767 || v == -32768);
    if (f >= 700) out_last.insert(out_last.end(), x.begin(), x.end());
  }
  const double gain_db = tavro_test::AgcDbfs(tavro_test::AgcActiveRms(out_last, 16000)) -
                         tavro_test::AgcDbfs(tavro_test::AgcActiveRms(in_last, 16000));
  EXPECT_GE(gain_db, 6.0);
  EXPECT_EQ(clipped, 0);
}

// The conference mixer's limiter: fixed digital, target 7, compression 0, limiter on, 32 kHz.
class GainControlImplMixerLimiterTest : public GainControlImplTest {
 protected:
  // Does not call the base SetUp, so the component is built once, at 32 kHz. An ASSERT that fails
  // here keeps the test body from running.
  void SetUp() override {
    SetUpRate(32000);
    ASSERT_EQ(gc_->Enable(true), 0);
    ASSERT_EQ(gc_->set_mode(TavroRTC::kAgcFixedDigital), 0);
    ASSERT_EQ(gc_->set_target_level_dbfs(7), 0);
    ASSERT_EQ(gc_->set_compression_gain_db(0), 0);
    ASSERT_EQ(gc_->enable_limiter(true), 0);
  }
};

TEST_F(GainControlImplMixerLimiterTest, QuietToneKeepsItsLevelWithinTheCompressionGain) {
  std::vector<int16_t> x(320), in_all, out_all;
  // The square root of 2 turns an RMS level of -40 dBFS into a peak: 32768 x 0.01 x 1.414 is about
  // 463.
  const double amplitude = 32768.0 * std::pow(10.0, -40.0 / 20.0) * std::sqrt(2.0);
  for (int f = 0; f < 300; ++f) {
    for (int i = 0; i < 320; ++i) {
      // The phase runs on across frames through f * 320 + i; restarting it would add a click at
      // each frame edge.
      x[i] =
          tavro_test::AgcSaturate(amplitude * std::sin(2 * M_PI * 440.0 * (f * 320 + i) / 32000));
    }
    // The first second is skipped on both sides so that settling does not enter the comparison.
    if (f >= 100) in_all.insert(in_all.end(), x.begin(), x.end());
    ASSERT_EQ(RunFrame(x.data()), 0);
    if (f >= 100) out_all.insert(out_all.end(), x.begin(), x.end());
  }
  const double change = tavro_test::AgcDbfs(tavro_test::AgcRms(out_all.data(), out_all.size())) -
                        tavro_test::AgcDbfs(tavro_test::AgcRms(in_all.data(), in_all.size()));
  EXPECT_GE(change, -1.0);
  EXPECT_LE(change, 8.0);
}

TEST_F(GainControlImplMixerLimiterTest, TwoFullScaleSinesSummedAtHalfLevelStayBelowHalfScale) {
  std::vector<int16_t> x(320);
  int above = 0, counted = 0;
  for (int f = 0; f < 500; ++f) {  // 5 s
    for (int i = 0; i < 320; ++i) {
      const double t = (f * 320 + i) / 32000.0;
      // Each sine peaks at half scale, so the sum can come close to full scale without clipping on
      // the way in.
      x[i] = tavro_test::AgcSaturate(0.5 * 32767 * std::sin(2 * M_PI * 300 * t) +
                                     0.5 * 32767 * std::sin(2 * M_PI * 470 * t));
    }
    ASSERT_EQ(RunFrame(x.data()), 0);
    // Leaves out the first second, while the limiter settles.
    if (f < 100) continue;
    for (int16_t v : x) above += std::abs(v) > 16384;
    counted += 320;
  }
  // 400 frames of 320 samples are 128000, so fewer than 128 may exceed 16384, half of full scale.
  // The small allowance leaves room for brief peaks.
  EXPECT_LT(above, counted / 1000) << above << " of " << counted;
}

}  // namespace
