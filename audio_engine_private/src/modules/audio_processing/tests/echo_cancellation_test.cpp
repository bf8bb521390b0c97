/*
 * Exercises the echo canceller at two levels: the EchoCancellationImpl component, run frame by
 * frame through EchoComponentRig, and the raw TavroRtcAec instance beneath it, held by AecHandle.
 * On both, far-end audio goes in before the capture frame that contains its echo, and the capture
 * bands are processed in place. The component tests cover cancellation, stereo, marks that last
 * one frame, quality reports and setters on a second thread; the raw ones cover argument checks,
 * delay clamping and far-end buffering. One test runs on the fake clock, a process-wide state that
 * it switches back at its end.
 */
#include "modules/audio_processing/echo_cancellation_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common_audio/ring_buffer.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "echo_test_support.h"
#include "fake_apm_owner.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/aec/aec_core_internal.h"
#include "modules/audio_processing/aec/echo_cancellation.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"

namespace {

using echo_test::EchoEnergyDb;
using echo_test::EchoSceneSignals;
using echo_test::EchoTestEnvironment;
using echo_test::LowBandOf;
using echo_test::MakeThreeTapScene;
using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::EchoCancellation;
using TavroRTC::EchoCancellationImpl;

// The component over a fake module, run frame by frame as the module runs it: render first,
// then the stream delay, then capture, on bands split by the buffer's own filter states.
class EchoComponentRig {
 public:
  EchoComponentRig(int rate, int channels) {
    owner.sample_rate = rate;
    owner.output_channels = channels;
    owner.reverse_channels = 1;
    aec.reset(new EchoCancellationImpl(&owner, &env));
    render.reset(new AudioBuffer(1, rate / 100));
    capture.reset(new AudioBuffer(channels, rate / 100));
  }
  ~EchoComponentRig() { aec->Destroy(); }

  // channels must match the channel count buffer was made with. The QMF states live in the buffer,
  // per channel, so reusing one AudioBuffer for successive frames keeps the band split continuous;
  // a new buffer each frame would restart the filters.
  void LoadFrame(AudioBuffer* buffer, const int16_t* interleaved, int channels) {
    const int n = owner.sample_rate / 100;
    frame_.sample_rate_hz_ = owner.sample_rate;
    frame_.num_channels_ = channels;
    frame_.samples_per_channel_ = n;
    std::copy(interleaved, interleaved + n * channels, frame_.data_);
    buffer->DeinterleaveFrom(&frame_);
    if (owner.sample_rate == 32000) {
      for (int c = 0; c < channels; ++c) {
        TavroRtcSpl_AnalysisQMF(buffer->data(c), buffer->low_pass_split_data(c),
                                buffer->high_pass_split_data(c), buffer->analysis_filter_state1(c),
                                buffer->analysis_filter_state2(c));
      }
    }
  }

  // One mono frame each way; returns the capture result and appends the low band.
  int RunFrame(const int16_t* far, const int16_t* near, int delay_ms, std::vector<int16_t>* out) {
    // Render has to come first: the canceller can only remove an echo whose far-end frame it
    // already holds. The delay and its mark are set anew on each call, so a test that wants the
    // mark missing has to call ProcessCaptureAudio itself.
    LoadFrame(render.get(), far, 1);
    EXPECT_EQ(aec->ProcessRenderAudio(render.get()), 0);
    LoadFrame(capture.get(), near, 1);
    owner.delay_ms = delay_ms;
    owner.delay_set = true;
    const int result = aec->ProcessCaptureAudio(capture.get(), 0, -1.0f);
    // out collects 160 samples a frame at both rates, that is audio at 16 kHz, because at 32 kHz
    // only the low band is kept.
    const int16_t* low = capture->low_pass_split_data(0);
    if (out) out->insert(out->end(), low, low + capture->samples_per_split_channel());
    return result;
  }

  // owner and env are declared before aec, which is given their addresses, so that they are
  // destroyed after it.
  tavro_test::FakeApmOwner owner;
  EchoTestEnvironment env;
  std::unique_ptr<EchoCancellationImpl> aec;
  std::unique_ptr<AudioBuffer> render, capture;

 private:
  AudioFrame frame_;
};

// Projection gain of out onto clean over [from, to) at the best lag up to max_lag.
double EchoProjectionGainDb(const std::vector<int16_t>& out, const std::vector<int16_t>& clean,
                            size_t from, size_t to, int max_lag) {
  // For each lag, out shifted back by that lag is correlated with clean, and the lag with the
  // largest correlation wins. Its cross divided by the energy of clean is the factor by which
  // clean appears in out: with out at half of clean the gain is 0.5, about -6 dB. clean must reach
  // to and hold some energy in the range, as the gain divides by it.
  double best = -1, gain = 0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double cross = 0, energy = 0;
    for (size_t t = from; t < to && t + lag < out.size(); ++t) {
      cross += static_cast<double>(out[t + lag]) * clean[t];
      energy += static_cast<double>(clean[t]) * clean[t];
    }
    if (cross > best) {
      best = cross;
      gain = cross / energy;
    }
  }
  // The floor gives -180 dB when no lag correlates positively, where the gain is still 0 and has
  // no logarithm.
  return 20 * std::log10(std::max(gain, 1e-9));
}

TEST(EchoCancellationImplScene, CancelsASpeechEchoAndKeepsASecondVoice) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    const double seconds = 10.0, voice_start = 7.0;
    const EchoSceneSignals s = MakeThreeTapScene(rate, seconds, voice_start);
    EchoComponentRig rig(rate, 1);
    ASSERT_EQ(rig.aec->enable_metrics(true), 0);
    ASSERT_EQ(rig.aec->Enable(true), 0);
    const int n = rate / 100;
    std::vector<int16_t> out;
    EchoCancellation::Metrics metrics;
    for (size_t i = 0; i + n <= s.far.size(); i += n) {
      ASSERT_EQ(rig.RunFrame(&s.far[i], &s.near[i], 60, &out), 0);
      // The last frame before the second voice starts: at 16 kHz 7.0 * 16000 - 160 = 111840, a
      // multiple of 160, so the loop does hit it. Reading the metrics here keeps double talk out
      // of the average.
      if (i == static_cast<size_t>(voice_start * rate) - n) {
        ASSERT_EQ(rig.aec->GetMetrics(&metrics), 0);
      }
    }
    EXPECT_GE(metrics.echo_return_loss_enhancement.average, 10);

    const int band = rate == 32000 ? 16000 : rate;
    const std::vector<int16_t> near_low = LowBandOf(s.near, rate);
    const std::vector<int16_t> voice_low = LowBandOf(s.voice, rate);
    // Far end only, after 5 s: the echo is at least 10 dB down.
    const size_t from = 5 * band, to = static_cast<size_t>(voice_start * band);
    EXPECT_GT(EchoEnergyDb(near_low, from, to) - EchoEnergyDb(out, from, to), 10.0);
    // Double talk: the second voice keeps its level within 3 dB.
    const double kept =
        EchoProjectionGainDb(out, voice_low, static_cast<size_t>(voice_start * band) + 2000,
                             static_cast<size_t>(seconds * band) - 2000, 200);
    // The window skips 2000 samples, 125 ms, at each end of the voice. The later cut also leaves
    // room for the lags: the last position read is 157999 + 200, inside the 160000 samples of out.
    EXPECT_GT(kept, -3.0);
    EXPECT_LT(kept, 3.0);

    int median = 0, std_dev = 0;
    float poor = 0;
    EXPECT_EQ(rig.aec->GetDelayMetrics(&median, &std_dev, &poor), 0);
    ASSERT_EQ(rig.aec->enable_delay_logging(false), 0);
    EXPECT_EQ(rig.aec->GetDelayMetrics(&median, &std_dev, &poor), TavroRTC::kApmNotEnabledError);
  }
}

// A raw instance, created and freed with the test.
struct AecHandle {
  AecHandle() { EXPECT_EQ(TavroRtcAec_Create(&h), 0); }
  ~AecHandle() { TavroRtcAec_Free(h); }
  // Counts what the core has waiting in its far-end ring buffer, in buffer elements and not
  // samples; the windowing test below relies on one element being one window.
  size_t CoreFarElements() const {
    return TavroRtc_available_read(TavroRtcAec_aec_core(h)->far_buf);
  }
  void* h = nullptr;
};

TEST(TavroRtcAecInterface, InitRejectsRatesOutsideItsSets) {
  struct {
    int rate, card_rate, result;
  } cases[] = {{44100, 48000, AEC_BAD_PARAMETER_ERROR},
               {16000, 0, AEC_BAD_PARAMETER_ERROR},
               {16000, 96001, AEC_BAD_PARAMETER_ERROR},
               {8000, 1, 0},
               {48000, 96000, 0}};
  for (const auto& c : cases) {
    AecHandle a;
    EXPECT_EQ(TavroRtcAec_Init(a.h, c.rate, c.card_rate), c.result) << c.rate << " " << c.card_rate;
    if (c.result != 0) EXPECT_EQ(TavroRtcAec_get_error_code(a.h), c.result);
  }
}

// Runs the same far and near frames through a fresh instance; returns all outputs.
std::vector<int16_t> RunRawInstance(int rate, const std::vector<int> delays, int* last_result,
                                    int* last_error) {
  // Keeps only the last frame's result and error code, while out gathers both bands of every
  // frame. delays is used in turn: with two entries the odd frames take the second, and so does
  // frame 59, the last. It must not be empty, as its size is the divisor.
  AecHandle a;
  EXPECT_EQ(TavroRtcAec_Init(a.h, rate, 48000), 0);
  // A fixed seed gives every run the same samples, whatever rate and delays are passed, so outputs
  // can be compared exactly.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dist(-3000, 3000);
  std::vector<int16_t> out;
  int16_t far[160], low[160], high[160];
  for (int f = 0; f < 60; ++f) {
    for (int i = 0; i < 160; ++i) far[i] = static_cast<int16_t>(dist(rng));
    for (int i = 0; i < 160; ++i) low[i] = static_cast<int16_t>(far[i] / 2 + dist(rng) / 20);
    for (int i = 0; i < 160; ++i) high[i] = static_cast<int16_t>(dist(rng) / 10);
    EXPECT_EQ(TavroRtcAec_BufferFarend(a.h, far, 160), 0);
    *last_result = TavroRtcAec_Process(a.h, low, high, low, high, 160,
                                       static_cast<int16_t>(delays[f % delays.size()]), 0, 0, -1.f);
    *last_error = TavroRtcAec_get_error_code(a.h);
    out.insert(out.end(), low, low + 160);
    out.insert(out.end(), high, high + 160);
  }
  return out;
}

TEST(TavroRtcAecInterface, Rate48000RunsAs32000AndDelaysAreClamped) {
  int result = 0, error = 0;
  const std::vector<int16_t> at32 = RunRawInstance(32000, {0}, &result, &error);
  EXPECT_EQ(RunRawInstance(48000, {0}, &result, &error), at32);
  EXPECT_EQ(result, 0);
  // -5 runs as 0 (buffered 10), 600 as 500 (buffered 510), each with the warning.
  struct {
    int delay, same_as;
  } cases[] = {{-5, 0}, {600, 500}};
  for (const auto& c : cases) {
    int ref_result = 0, ref_error = 0;
    const std::vector<int16_t> ref =
        RunRawInstance(16000, {c.same_as, 120}, &ref_result, &ref_error);
    // Every other frame runs with the out-of-range delay and the last one with 120. The output
    // matches that of the clamped delay, and the final 0 shows that the warning belongs to a
    // single call and does not stick.
    EXPECT_EQ(RunRawInstance(16000, {c.delay, 120}, &result, &error), ref) << c.delay;
    EXPECT_EQ(result, 0);  // the last frame's delay is 120
    RunRawInstance(16000, {c.delay}, &result, &error);
    EXPECT_EQ(result, -1) << c.delay;
    EXPECT_EQ(error, AEC_BAD_PARAMETER_WARNING) << c.delay;
  }
}

TEST(TavroRtcAecInterface, FarEndFeedsHalfOverlappingWindows) {
  AecHandle a;
  ASSERT_EQ(TavroRtcAec_Init(a.h, 16000, 48000), 0);
  const size_t before = a.CoreFarElements();
  int16_t far[160] = {};
  ASSERT_EQ(TavroRtcAec_BufferFarend(a.h, far, 160), 0);
  // Each window spans 128 samples and moves on by 64. With the 64 samples present at the start,
  // 224 samples give windows at 0 and 64, and the 96 left cannot fill a third. After the next
  // frame, 256 samples give three more.
  EXPECT_EQ(a.CoreFarElements() - before, 2u);  // 64 + 160 = 224 leaves 96
  ASSERT_EQ(TavroRtcAec_BufferFarend(a.h, far, 160), 0);
  EXPECT_EQ(a.CoreFarElements() - before, 5u);  // 96 + 160 = 256 leaves 64
  EXPECT_EQ(TavroRtcAec_system_delay(TavroRtcAec_aec_core(a.h)), 320);
  EXPECT_EQ(TavroRtcAec_BufferFarend(a.h, far, 100), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_BAD_PARAMETER_ERROR);
  EXPECT_EQ(TavroRtcAec_BufferFarend(a.h, nullptr, 80), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_NULL_POINTER_ERROR);
}

TEST(TavroRtcAecInterface, ErrorsOfProcessAndConfig) {
  AecHandle a;
  int16_t low[160], copy[160];
  for (int i = 0; i < 160; ++i) low[i] = copy[i] = static_cast<int16_t>(i * 37);
  EXPECT_EQ(TavroRtcAec_Process(a.h, low, nullptr, low, nullptr, 160, 0, 0, 0, -1.f), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_UNINITIALIZED_ERROR);
  ASSERT_EQ(TavroRtcAec_Init(a.h, 32000, 48000), 0);
  // At 32000 the high band is required; without it the call is refused before low is touched, as
  // the comparison with copy shows.
  EXPECT_EQ(TavroRtcAec_Process(a.h, low, nullptr, low, nullptr, 160, 0, 0, 0, -1.f), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_NULL_POINTER_ERROR);
  EXPECT_EQ(0, std::memcmp(low, copy, sizeof(low)));
  EXPECT_EQ(TavroRtcAec_Process(a.h, low, low, low, low, 120, 0, 0, 0, -1.f), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_BAD_PARAMETER_ERROR);

  AecConfig config = {1, 0, 3, 0, 0, 0};
  EXPECT_EQ(TavroRtcAec_set_config(a.h, config), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_BAD_PARAMETER_ERROR);
  // Every field is nonzero here, delay_logging among them, so the GetDelayMetrics call that
  // follows fails on its null median pointer and not for want of logging.
  config = {1, 7, 2, 1, 1, 1};
  EXPECT_EQ(TavroRtcAec_set_config(a.h, config), 0);
  int median = 0, std_dev = 0;
  EXPECT_EQ(TavroRtcAec_GetDelayMetrics(a.h, nullptr, &std_dev, nullptr), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_NULL_POINTER_ERROR);
  config.delay_logging = 0;
  EXPECT_EQ(TavroRtcAec_set_config(a.h, config), 0);
  EXPECT_EQ(TavroRtcAec_GetDelayMetrics(a.h, &median, &std_dev, nullptr), -1);
  EXPECT_EQ(TavroRtcAec_get_error_code(a.h), AEC_UNSUPPORTED_FUNCTION_ERROR);
  EXPECT_EQ(TavroRtcAec_get_error_code(nullptr), -1);
  EXPECT_EQ(TavroRtcAec_Free(nullptr), -1);
  void** null_out = nullptr;
  EXPECT_EQ(TavroRtcAec_Create(null_out), -1);
}

TEST(EchoCancellationImpl, ComponentRulesAndReports) {
  EchoComponentRig rig(16000, 1);
  // Exclusive with the mobile echo controller.
  rig.env.mobile_enabled = true;
  EXPECT_EQ(rig.aec->Enable(true), TavroRTC::kApmBadParameterError);
  EXPECT_FALSE(rig.aec->is_enabled());
  rig.env.mobile_enabled = false;
  ASSERT_EQ(rig.aec->Enable(true), 0);

  for (int rate : {7999, 96001}) {
    EXPECT_EQ(rig.aec->set_device_sample_rate_hz(rate), TavroRTC::kApmBadParameterError);
  }
  for (int rate : {8000, 96000}) EXPECT_EQ(rig.aec->set_device_sample_rate_hz(rate), 0);
  EXPECT_EQ(rig.aec->set_suppression_level(static_cast<EchoCancellation::SuppressionLevel>(3)),
            TavroRTC::kApmBadParameterError);

  // Capture needs the stream delay, and the drift when drift compensation is on.
  int16_t frame[160] = {};
  // Calls ProcessCaptureAudio directly, because RunFrame would set the delay mark that is meant to
  // be missing here.
  rig.owner.delay_set = false;
  rig.LoadFrame(rig.capture.get(), frame, 1);
  EXPECT_EQ(rig.aec->ProcessCaptureAudio(rig.capture.get(), 0, -1.f),
            TavroRTC::kApmStreamParameterNotSetError);
  ASSERT_EQ(rig.aec->enable_drift_compensation(true), 0);
  EXPECT_EQ(rig.RunFrame(frame, frame, 0, nullptr), TavroRTC::kApmStreamParameterNotSetError);
  // A drift of 0 counts as set: the call leaves the mark, whatever the value.
  rig.aec->set_stream_drift_samples(0);
  EXPECT_EQ(rig.RunFrame(frame, frame, 0, nullptr), 0);
  // The mark lasts one frame.
  EXPECT_EQ(rig.RunFrame(frame, frame, 0, nullptr), TavroRTC::kApmStreamParameterNotSetError);
  ASSERT_EQ(rig.aec->enable_drift_compensation(false), 0);
  // A clamped delay is only a warning of the instance.
  EXPECT_EQ(rig.RunFrame(frame, frame, 600, nullptr), 0);

  // The 7s show which outputs a refused call writes: with metrics off, the first and fourth become
  // -1 and the last two are left as they were.
  int v[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
            TavroRTC::kApmNotEnabledError);
  EXPECT_EQ(v[0], -1);
  EXPECT_EQ(v[3], -1);
  EXPECT_EQ(v[4], 7);
  EXPECT_EQ(v[5], 7);
  EXPECT_EQ(rig.aec->GetMetrics(nullptr), TavroRTC::kApmNullPointerError);
  EchoCancellation::Metrics metrics;
  EXPECT_EQ(rig.aec->GetMetrics(&metrics), TavroRTC::kApmNotEnabledError);
  ASSERT_EQ(rig.aec->enable_metrics(true), 0);
  EXPECT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  EXPECT_GE(v[0], -50);
  EXPECT_EQ(rig.aec->GetMetrics(&metrics), 0);
  // Quiet frames: neither ERL nor ERLE is known, so the residual loss is -50.
  EXPECT_EQ(metrics.residual_echo_return_loss.average, -50);

  EXPECT_EQ(rig.aec->enable_delay_correction(false), 0);
  ASSERT_EQ(rig.aec->enable_delay_logging(false), 0);
  EXPECT_EQ(rig.aec->enable_delay_correction(true), 0);
  EXPECT_TRUE(rig.aec->is_delay_logging_enabled());
  EXPECT_EQ(rig.aec->SetExternalDelayInfo(1, 2, 1), 0);
  EXPECT_NE(rig.aec->aec_core(), nullptr);
  // After disabling, aec_core returns null, so callers have to check it, while
  // SetExternalDelayInfo still answers 0.
  ASSERT_EQ(rig.aec->Enable(false), 0);
  EXPECT_EQ(rig.aec->aec_core(), nullptr);
  EXPECT_EQ(rig.aec->SetExternalDelayInfo(1, 2, 1), 0);
}

// The drift mark is forgotten by a re-initialisation of the running canceller, not by the
// initialisation that enabling it runs: a drift set for the coming frame before the enable holds.
TEST(EchoCancellationImpl, DriftSetBeforeEnableServesTheNextFrame) {
  EchoComponentRig rig(16000, 1);
  int16_t frame[160] = {};
  ASSERT_EQ(rig.aec->enable_drift_compensation(true), 0);
  rig.aec->set_stream_drift_samples(3);
  ASSERT_EQ(rig.aec->Enable(true), 0);
  EXPECT_EQ(rig.RunFrame(frame, frame, 0, nullptr), 0);

  // The frame above used up the first mark, so it is set again; otherwise the error below would
  // prove nothing about Initialize.
  rig.aec->set_stream_drift_samples(3);
  ASSERT_EQ(rig.aec->Initialize(), 0);
  EXPECT_EQ(rig.RunFrame(frame, frame, 0, nullptr), TavroRTC::kApmStreamParameterNotSetError);
}

TEST(EchoCancellationImpl, IdenticalStereoChannelsAreCancelledOnceAndCopied) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    EchoComponentRig rig(rate, 2);
    ASSERT_EQ(rig.aec->Enable(true), 0);
    // Instance 1 (channel 1's) gets the far end but, with identical channels, no capture frame:
    // only capture frames lower a core's system delay (until its far buffer is full).
    void* second = nullptr;
    {
      // The using declaration makes handle nameable through Peek. Since &Peek::handle is still a
      // pointer to the base member, it can be applied to the plain EchoCancellationImpl in rig
      // without a cast.
      struct Peek : EchoCancellationImpl {
        using EchoCancellationImpl::handle;
      };
      second = (rig.aec.get()->*(&Peek::handle))(1);
    }
    int far_frames = 0, second_delay_after_20 = -1;
    const int n = rate / 100;
    // The voice start of 10 s lies past the end of the 2 s scene, so the second voice never comes
    // in.
    const EchoSceneSignals s = MakeThreeTapScene(rate, 2.0, 10.0);
    std::vector<int16_t> stereo(2 * n);
    for (size_t i = 0; i + n <= s.far.size(); i += n) {
      rig.LoadFrame(rig.render.get(), &s.far[i], 1);
      ASSERT_EQ(rig.aec->ProcessRenderAudio(rig.render.get()), 0);
      // Taken between the 20th render and capture frames. Expected is 20 * 160 = 3200, the whole
      // far end so far; earlier capture frames, had instance 1 been given them, would have drawn
      // it down.
      if (++far_frames == 20) {
        second_delay_after_20 = TavroRtcAec_system_delay(TavroRtcAec_aec_core(second));
      }
      for (int k = 0; k < n; ++k) stereo[2 * k] = stereo[2 * k + 1] = s.near[i + k];
      rig.LoadFrame(rig.capture.get(), stereo.data(), 2);
      rig.owner.delay_set = true;
      rig.owner.delay_ms = 60;
      ASSERT_EQ(rig.aec->ProcessCaptureAudio(rig.capture.get(), 0, -1.f), 0);
      const int split = rig.capture->samples_per_split_channel();
      ASSERT_EQ(0, std::memcmp(rig.capture->low_pass_split_data(0),
                               rig.capture->low_pass_split_data(1), split * 2));
      if (rate == 32000) {
        ASSERT_EQ(0, std::memcmp(rig.capture->high_pass_split_data(0),
                                 rig.capture->high_pass_split_data(1), split * 2));
      }
    }
    EXPECT_EQ(second_delay_after_20, 20 * rig.render->samples_per_split_channel());
    EXPECT_LT(TavroRtcAec_system_delay(rig.aec->aec_core()), 1000);
  }
}

// The NLP averages change only when more than 4000 ms of the monotonic clock have passed, and
// then give the sum of every NLP measure read so far / 400.
TEST(EchoCancellationImpl, EchoQualityRefreshesItsNlpAverageAfterFourSeconds) {
  TavroRTC::TickTime::UseFakeClock(1000000);
  {
    // The inner block destroys the rig while the fake clock is still in force; only then is the
    // clock switched back for the tests that follow.
    EchoComponentRig rig(16000, 1);
    ASSERT_EQ(rig.aec->enable_metrics(true), 0);
    ASSERT_EQ(rig.aec->Enable(true), 0);
    const EchoSceneSignals s = MakeThreeTapScene(16000, 4.0, 100.0);
    for (size_t i = 0; i + 160 <= s.far.size(); i += 160) {
      ASSERT_EQ(rig.RunFrame(&s.far[i], &s.near[i], 60, nullptr), 0);
    }
    float measure = 0, second = 0;
    ASSERT_EQ(TavroRtcAec_GetSuppressionSumCore(rig.aec->aec_core(), &measure, &second), 0);
    ASSERT_GT(measure, 400.f);
    int v[6] = {};
    ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(v[4], 0);
    // Exactly 4000 is not yet more than 4000, so the averages stay at 0; one more millisecond
    // brings the refresh.
    TavroRTC::TickTime::AdvanceFakeClock(4000);
    ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(v[4], 0);
    TavroRTC::TickTime::AdvanceFakeClock(1);
    ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    // Three calls have each added the same measure, those without a refresh included. A measure of
    // 500 would give 1500 / 400 = 3.75, cut to 3.
    EXPECT_EQ(v[4], static_cast<int>(3 * measure / 400));
    EXPECT_EQ(v[5], v[4]);
    EXPECT_GE(v[0], -50);
    EXPECT_GE(v[2], 1);
  }
  TavroRTC::TickTime::use_fake_clock_ = false;
}

TEST(EchoCancellationImpl, FourHundredCallsWithoutNlpMeasureTraceOnce) {
  TavroRTC::test::TraceLines trace;
  const char kLine[] = "near-end signal is suppressed by NLP of AEC";
  EchoComponentRig rig(16000, 1);
  ASSERT_EQ(rig.aec->enable_metrics(true), 0);
  ASSERT_EQ(rig.aec->Enable(true), 0);
  int v[6] = {};
  // No frame processed: the NLP measure stays 0.
  for (int i = 0; i < 399; ++i) {
    ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  }
  EXPECT_EQ(trace.Count(kLine), 0);
  // The 400th call in a row traces the line and starts the count afresh, so calls 401 to 799 add
  // nothing.
  ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  EXPECT_EQ(trace.Count(kLine), 1);
  // The run restarted: the next 399 calls stay quiet.
  for (int i = 0; i < 399; ++i) {
    ASSERT_EQ(rig.aec->GetEchoQuality(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  }
  EXPECT_EQ(trace.Count(kLine), 1);
}

// Setters on one thread while capture frames run under the module's lock on another.
TEST(ApmComponentThreads, EchoCancellationSettersAgainstCaptureFrames) {
  EchoComponentRig rig(16000, 1);
  ASSERT_EQ(rig.aec->Enable(true), 0);
  std::atomic<bool> done{false};
  // This thread takes no lock itself, so the setters have to cope with a running frame on their
  // own. The bits of i flip the switches at different paces.
  std::thread setter([&] {
    int i = 0;
    while (!done.load()) {
      rig.aec->set_stream_drift_samples(i & 7);
      rig.aec->enable_nlp((i & 1) != 0);
      rig.aec->enable_delay_correction((i & 2) != 0);
      rig.aec->SetExternalDelayInfo(i, i + 1, i & 1);
      ++i;
    }
  });
  int16_t frame[160];
  for (int f = 0; f < 200; ++f) {
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>((i * 97 + f) % 2000 - 1000);
    // Taken anew for each frame and released at the end of the pass, so that the setters can get
    // their turn between frames.
    TavroRTC::CriticalSectionScoped lock(rig.owner.crit());
    // EXPECT rather than ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the process. Drift compensation is not enabled here, so the drift marks the
    // setter leaves do not decide the result.
    EXPECT_EQ(rig.RunFrame(frame, frame, 40, nullptr), 0);
  }
  done = true;
  setter.join();
}

}  // namespace
