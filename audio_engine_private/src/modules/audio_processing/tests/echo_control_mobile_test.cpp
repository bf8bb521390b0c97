/*
 * Exercises the mobile echo controller at two levels: the component on a fake audio module, and
 * the TavroRtcAecm C functions on raw instances. Component frames go far end first and near end
 * second, with a delay reported in between, and the processed capture buffer is read back. The raw
 * tests feed far-end audio into an instance, call its process function and then look at its
 * internal fields to pin down when start-up ends and how much far end stays buffered. The 48 kHz
 * test does its own band split, because the rig works without one.
 */
#include "modules/audio_processing/echo_control_mobile_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "echo_test_support.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "fake_apm_owner.h"
#include "modules/audio_processing/aecm/echo_control_mobile.h"
#include "modules/audio_processing/aecm/echo_control_mobile_internal.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/three_band_splitter.h"
#include "modules/interface/module_common_types.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::EchoControlMobileImpl;

// Shows the instances to the test.
class AecmComponentUnderTest : public EchoControlMobileImpl {
 public:
  using EchoControlMobileImpl::EchoControlMobileImpl;
  // Returned untyped, so a test either passes it straight to the C functions or casts it to
  // AecmInstance to read internal fields.
  void* instance(int i) const { return handle(i); }
  int instances() const { return num_handles(); }
};

// The component over a fake module at 8 or 16 kHz (no band split), mono render and capture.
class AecmRig {
 public:
  // Buffers hold 10 ms: 80 samples at 8 kHz, 160 at 16 kHz. They stay mono even when channels is
  // 2, which raises the instance count without needing stereo audio.
  AecmRig(int rate, int channels) {
    owner.sample_rate = rate;
    owner.output_channels = channels;
    aecm.reset(new AecmComponentUnderTest(&owner, &env));
    render.reset(new AudioBuffer(1, rate / 100));
    capture.reset(new AudioBuffer(1, rate / 100));
  }
  // Runs before the members go, so the owner and the environment still exist while the component
  // is destroyed.
  ~AecmRig() { aecm->Destroy(); }

  // Render goes first so that the far end is already buffered when the matching capture frame
  // arrives. A render failure is reported by the expectation, while the capture result goes back
  // to the caller. Output is appended to out, which may be null.
  int RunFrame(const int16_t* far, const int16_t* near, int delay_ms, std::vector<int16_t>* out) {
    const int n = owner.sample_rate / 100;
    Load(render.get(), far);
    EXPECT_EQ(aecm->ProcessRenderAudio(render.get(), 0), 0);
    Load(capture.get(), near);
    owner.delay_ms = delay_ms;
    // The fake never clears this flag itself, so it stays set after the first frame until a test
    // resets it.
    owner.delay_set = true;
    const int result = aecm->ProcessCaptureAudio(capture.get(), 0);
    if (out) out->insert(out->end(), capture->data(0), capture->data(0) + n);
    return result;
  }

  // Declared ahead of aecm, which holds their addresses: members are destroyed in reverse order,
  // so the component goes first.
  tavro_test::FakeApmOwner owner;
  echo_test::EchoTestEnvironment env;
  std::unique_ptr<AecmComponentUnderTest> aecm;
  std::unique_ptr<AudioBuffer> render, capture;

 private:
  // Reads exactly one 10 ms frame, so the caller's pointer must have at least n samples behind it.
  void Load(AudioBuffer* buffer, const int16_t* samples) {
    const int n = owner.sample_rate / 100;
    frame_.sample_rate_hz_ = owner.sample_rate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = n;
    std::copy(samples, samples + n, frame_.data_);
    buffer->DeinterleaveFrom(&frame_);
  }
  AudioFrame frame_;
};

TEST(EchoControlMobileImplScene, SuppressesASpeechEchoAfterStartup) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    // The second talker would start at 100 s, past the end of the 8 s scene. The near end is
    // therefore echo and noise alone, and a drop in energy cannot come from lost near-end speech.
    const echo_test::EchoSceneSignals s = echo_test::MakeThreeTapScene(rate, 8.0, 100.0);
    AecmRig rig(rate, 1);
    ASSERT_EQ(rig.aecm->Enable(true), 0);
    const int n = rate / 100;
    std::vector<int16_t> out;
    // The reported 60 ms equals the delay of the first echo tap in the scene. The bound on i + n
    // keeps the last frame inside the signal.
    for (size_t i = 0; i + n <= s.far.size(); i += n) {
      ASSERT_EQ(rig.RunFrame(&s.far[i], &s.near[i], 60, &out), 0);
    }
    // Start-up ends within the first frames; the first ten passed the near end unchanged.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5 * n, s.near.begin()));
    // Had start-up not ended, the output would still be a plain copy of the near end.
    EXPECT_EQ(static_cast<AecmInstance*>(rig.aecm->instance(0))->ECstartup, 0);
    // The first 3 s are left for adaptation; at 8 kHz the window is samples 24000 to 64000. Both
    // energies cover the same samples, so their difference is the suppression, and 6 dB means
    // about a quarter of the energy is left.
    const size_t from = 3 * rate, to = 8 * rate;
    EXPECT_GT(echo_test::EchoEnergyDb(s.near, from, to) - echo_test::EchoEnergyDb(out, from, to),
              6.0);
    EXPECT_GT(rig.aecm->GetSuppressionDb(), 0);
  }
}

// A raw instance, freed with the test.
struct AecmHandle {
  // A constructor cannot use ASSERT, which returns from the function, so a failed creation is
  // recorded and the test goes on.
  AecmHandle() { EXPECT_EQ(TavroRtcAecm_Create(&h), 0); }
  ~AecmHandle() { TavroRtcAecm_Free(h); }
  AecmInstance* inst() const { return static_cast<AecmInstance*>(h); }
  void* h = nullptr;
};

TEST(TavroRtcAecmInterface, RatesAndStartup) {
  struct {
    int rate, result, stored;
  } cases[] = {{8000, 0, 8000},
               {16000, 0, 16000},
               {32000, 0, 16000},
               {48000, 0, 16000},
               {44100, AECM_BAD_PARAMETER_ERROR, 0}};
  // A fresh instance per row, so the 0 expected for 44100 cannot be hidden by a rate stored in an
  // earlier row.
  for (const auto& c : cases) {
    AecmHandle a;
    EXPECT_EQ(TavroRtcAecm_Init(a.h, c.rate), c.result) << c.rate;
    EXPECT_EQ(a.inst()->sampFreq, c.stored) << c.rate;
  }

  // Capture before any far end: start-up, output equals input.
  AecmHandle a;
  ASSERT_EQ(TavroRtcAecm_Init(a.h, 16000), 0);
  int16_t near[160], out[160];
  // A varied pattern between -2000 and 1999, so the byte comparison below cannot pass on silence.
  for (int i = 0; i < 160; ++i) near[i] = static_cast<int16_t>((i * 311) % 4000 - 2000);
  for (int f = 0; f < 20; ++f) {
    // The high-band pointers may be null at 16 kHz, where there is a single band.
    ASSERT_EQ(TavroRtcAecm_Process(a.h, near, nullptr, out, 160, 60, nullptr, nullptr, 0), 0);
    ASSERT_EQ(0, std::memcmp(near, out, sizeof(near)));
  }
  EXPECT_EQ(a.inst()->ECstartup, 1);

  // Far end deeper than the target when the delay is found stable: both buffers cut to
  // exactly target x 80 samples. Delay 60 (+10) at 16 kHz: target 70 x 3 x 2 / 40 = 10 frames.
  AecmHandle b;
  ASSERT_EQ(TavroRtcAecm_Init(b.h, 32000), 0);
  int16_t far[160] = {1}, far_high[160] = {2}, high[160] = {};
  // Offers 30 x 160 = 4800 samples per band, far more than the 800 that may remain.
  for (int f = 0; f < 30; ++f) ASSERT_EQ(TavroRtcAecm_BufferFarend(b.h, far, 160, far_high, 0), 0);
  // The flag is still 1 before the sixth call and 0 after it, which fixes the length of start-up
  // at exactly six steady readings.
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(b.inst()->ECstartup, 1) << f;
    ASSERT_EQ(TavroRtcAecm_Process(b.h, near, nullptr, out, 160, 60, high, high, 0), 0);
  }
  EXPECT_EQ(b.inst()->ECstartup, 0);
  // 70 x 3 x 2 = 420, and 420 / 40 = 10.5 is cut to 10.
  EXPECT_EQ(b.inst()->targetFrames, 10);
  EXPECT_EQ(TavroRtc_available_read(b.inst()->farendBuf), 800u);
  EXPECT_EQ(TavroRtc_available_read(b.inst()->farendBufH), 800u);

  // Errors.
  EXPECT_EQ(TavroRtcAecm_BufferFarend(b.h, far, 100, nullptr, 0), -1);
  // The call itself returns just -1; the reason is kept in the instance and read right after each
  // failure.
  EXPECT_EQ(TavroRtcAecm_get_error_code(b.h), AECM_BAD_PARAMETER_ERROR);
  EXPECT_EQ(TavroRtcAecm_Process(b.h, nullptr, nullptr, out, 160, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(TavroRtcAecm_get_error_code(b.h), AECM_NULL_POINTER_ERROR);
  EXPECT_EQ(TavroRtcAecm_Process(b.h, near, nullptr, out, 160, -1, high, high, 0), -1);
  EXPECT_EQ(TavroRtcAecm_get_error_code(b.h), AECM_BAD_PARAMETER_WARNING);
  // A delay of -1 is reported as a warning but still stored, as 0 plus the usual 10 ms.
  EXPECT_EQ(b.inst()->msInSndCardBuf, 10);
  AecmHandle uninit;
  EXPECT_EQ(TavroRtcAecm_BufferFarend(uninit.h, far, 80, nullptr, 0), -1);
  EXPECT_EQ(TavroRtcAecm_get_error_code(uninit.h), AECM_UNINITIALIZED_ERROR);
  EXPECT_EQ(TavroRtcAecm_Free(nullptr), -1);
}

// An unstable delay reading restarts the stable run, and the target is the mean of that run
// alone. At 8 kHz: three readings of 100 ms, one of 210 ms, then six of 100 ms give
// 600 x 3 / (6 x 40) = 7 frames (counting the first three in the sum would give 11).
TEST(TavroRtcAecmInterface, StartupTargetIsTheMeanOfTheLastStableRun) {
  AecmHandle a;
  ASSERT_EQ(TavroRtcAecm_Init(a.h, 8000), 0);
  int16_t far[80] = {}, near[80] = {}, out[80];
  for (int f = 0; f < 30; ++f) ASSERT_EQ(TavroRtcAecm_BufferFarend(a.h, far, 80, nullptr, 0), 0);
  // Written 10 ms below the readings named above, because the instance adds 10 to what it is
  // given.
  const int delays[] = {90, 90, 90, 200, 90, 90, 90, 90, 90, 90};
  for (int delay : delays) {
    ASSERT_EQ(a.inst()->ECstartup, 1) << delay;
    ASSERT_EQ(TavroRtcAecm_Process(a.h, near, nullptr, out, 80, static_cast<int16_t>(delay),
                                   nullptr, nullptr, 0),
              0);
  }
  EXPECT_EQ(a.inst()->ECstartup, 0);
  // 600 x 3 = 1800, and 1800 / 240 = 7.5 is cut to 7.
  EXPECT_EQ(a.inst()->targetFrames, 7);
  EXPECT_EQ(TavroRtc_available_read(a.inst()->farendBuf), 7u * 80u);
}

TEST(TavroRtcAecmInterface, ConfigurationRows) {
  AecmHandle a;
  ASSERT_EQ(TavroRtcAecm_Init(a.h, 8000), 0);
  // Indexed by echo mode; each row doubles the one before it, so mode 4 is 16 times mode 0.
  const int16_t rows[5][6] = {{32, 32, 384, 32, 192, 160},
                              {64, 64, 768, 64, 384, 320},
                              {128, 128, 1536, 128, 768, 640},
                              {256, 256, 3072, 256, 1536, 1280},
                              {512, 512, 6144, 512, 3072, 2560}};
  for (int16_t mode = 0; mode <= 4; ++mode) {
    AecmConfig config = {1, mode, 0, 7};
    ASSERT_EQ(TavroRtcAecm_set_config(a.h, config), 0);
    EXPECT_EQ(0, std::memcmp(a.inst()->core->sup_params, rows[mode], sizeof(rows[mode]))) << mode;
  }
  // Stops at the first bad field; the fields before it stay.
  AecmConfig bad = {0, 5, 1, 9};
  // The loop left 1, 4 and 0 in the first three fields. The new quiet route is stored although it
  // stands after the refused echo mode in the initialiser, so the order of checking is not the
  // order of the fields.
  EXPECT_EQ(TavroRtcAecm_set_config(a.h, bad), -1);
  EXPECT_EQ(TavroRtcAecm_get_error_code(a.h), AECM_BAD_PARAMETER_ERROR);
  AecmConfig read = {};
  ASSERT_EQ(TavroRtcAecm_get_config(a.h, &read), 0);
  EXPECT_EQ(read.cng_mode, 0);
  EXPECT_EQ(read.quiet_route, 1);
  EXPECT_EQ(read.echo_mode, 4);
  EXPECT_EQ(TavroRtcAecm_get_config(a.h, nullptr), -1);
  EXPECT_EQ(TavroRtcAecm_get_error_code(a.h), AECM_NULL_POINTER_ERROR);
}

TEST(EchoControlMobileImpl, ComponentRulesEchoPathAndDelayWarning) {
  AecmRig rig(16000, 2);
  // The component will not run beside the other echo canceller, and a refused Enable must leave it
  // disabled.
  rig.env.aec_enabled = true;
  EXPECT_EQ(rig.aecm->Enable(true), TavroRTC::kApmBadParameterError);
  EXPECT_FALSE(rig.aecm->is_enabled());
  rig.env.aec_enabled = false;
  ASSERT_EQ(rig.aecm->Enable(true), 0);
  ASSERT_EQ(rig.aecm->instances(), 2);

  // Routing 0 is the quiet route; 5 is refused and the mode stays.
  ASSERT_EQ(rig.aecm->set_routing_mode(TavroRTC::kQuietEarpieceOrHeadset), 0);
  AecmConfig config = {};
  ASSERT_EQ(TavroRtcAecm_get_config(rig.aecm->instance(0), &config), 0);
  EXPECT_EQ(config.quiet_route, 1);
  EXPECT_EQ(config.echo_mode, 0);
  EXPECT_EQ(rig.aecm->set_routing_mode(static_cast<TavroRTC::RoutingMode>(5)),
            TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.aecm->routing_mode(), TavroRTC::kQuietEarpieceOrHeadset);
  ASSERT_EQ(rig.aecm->set_routing_mode(TavroRTC::kLoudSpeakerphone), 0);
  // Instance 1 is read this time, to show that a routing change reaches the second instance too.
  ASSERT_EQ(TavroRtcAecm_get_config(rig.aecm->instance(1), &config), 0);
  EXPECT_EQ(config.quiet_route, 0);
  EXPECT_EQ(config.echo_mode, 4);

  unsigned char path[130];
  // The step of 7 gives 130 different byte values, so a shifted or partly copied path would show.
  for (int i = 0; i < 130; ++i) path[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(rig.aecm->SetEchoPath(path, 129), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(rig.aecm->SetEchoPath(nullptr, 130), TavroRTC::kApmNullPointerError);
  ASSERT_EQ(rig.aecm->SetEchoPath(path, 130), 0);
  for (int i = 0; i < 2; ++i) {
    // Cleared on each pass, so that the result of the first instance cannot stand in for the
    // second.
    unsigned char back[130] = {};
    ASSERT_EQ(TavroRtcAecm_GetEchoPath(rig.aecm->instance(i), back, 130), 0);
    EXPECT_EQ(0, std::memcmp(back, path, 130)) << i;
  }
  unsigned char back[130] = {};
  EXPECT_EQ(rig.aecm->GetEchoPath(back, 130), 0);
  EXPECT_EQ(rig.aecm->GetEchoPath(back, 131), TavroRTC::kApmBadParameterError);
  // The configuration survives the re-initialisation.
  ASSERT_EQ(TavroRtcAecm_get_config(rig.aecm->instance(0), &config), 0);
  EXPECT_EQ(config.echo_mode, 4);

  int16_t frame[160] = {};
  EXPECT_EQ(rig.RunFrame(frame, frame, 60, nullptr), 0);
  // Here the instance's delay warning comes back through the component as a result of its own.
  EXPECT_EQ(rig.RunFrame(frame, frame, 501, nullptr), TavroRTC::kApmBadStreamParameterWarning);
  rig.owner.delay_set = false;
  // Called directly, since RunFrame would set the delay flag again.
  EXPECT_EQ(rig.aecm->ProcessCaptureAudio(rig.capture.get(), 0),
            TavroRTC::kApmStreamParameterNotSetError);
  ASSERT_EQ(rig.aecm->Enable(false), 0);
  EXPECT_EQ(rig.aecm->GetEchoPath(back, 130), TavroRTC::kApmNotEnabledError);
}

// At 48 kHz the far end the controller buffers is the low band, as on the capture side, not the
// first 160 samples of the full-band frame.
TEST(EchoControlMobileImpl, At48kHzTheFarEndIsTheLowBand) {
  tavro_test::FakeApmOwner owner;
  owner.sample_rate = 48000;
  AecmComponentUnderTest aecm(&owner, nullptr);
  ASSERT_EQ(aecm.Enable(true), 0);
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 0.5);
  AudioBuffer render(1, 480);
  TavroRTC::ThreeBandSplitter splitter(1);
  AudioFrame frame;
  frame.sample_rate_hz_ = 48000;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = 480;
  for (size_t i = 0; i + 480 <= speech.size(); i += 480) {
    std::copy(&speech[i], &speech[i] + 480, frame.data_);
    render.DeinterleaveFrom(&frame);
    splitter.Analysis(&render);
    // Copied before the component sees the buffer, so the reference does not depend on what the
    // call does to it.
    std::vector<int16_t> low(render.low_pass_split_data(0), render.low_pass_split_data(0) + 160);
    ASSERT_EQ(aecm.ProcessRenderAudio(&render, 0), 0);
    AecmInstance* inst = static_cast<AecmInstance*>(aecm.instance(0));
    ASSERT_EQ(TavroRtc_available_read(inst->farendBuf), 160u);
    std::vector<int16_t> buffered(160);
    // Reading also drains the buffer; otherwise the next pass would find 320 samples instead of
    // 160.
    TavroRtc_ReadBuffer(inst->farendBuf, nullptr, buffered.data(), 160);
    ASSERT_EQ(buffered, low) << i / 480;
  }
  aecm.Destroy();
}

}  // namespace
