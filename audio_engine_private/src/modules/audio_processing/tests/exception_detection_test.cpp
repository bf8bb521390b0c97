/*
 * Tests exception detection as a component on a fake audio module and through the raw TavroRtcEd
 * functions. Frames pass the far end first, then the near end with a reported delay, and the tests
 * read the instance's fields to see what the calls left behind. A long echo scene checks when the
 * known delay may move, tables of calls check refusals and error codes, and a last test runs
 * setters against capture frames on two threads. An instance has to be initialised before it takes
 * audio.
 */
#include "modules/audio_processing/exception_detection_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "echo_test_support.h"
#include "fake_apm_owner.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ed/exception_detection.h"
#include "modules/audio_processing/ed/exception_detection_internal.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::ExceptionDetectionImpl;

class EdComponentUnderTest : public ExceptionDetectionImpl {
 public:
  using ExceptionDetectionImpl::ExceptionDetectionImpl;
  EdInstance* instance(int i) const { return static_cast<EdInstance*>(handle(i)); }
};

// The component over a fake module at 16 kHz, mono.
class EdRig {
 public:
  // The 48 kHz rig in this file is just enabled and inspected. RunFrame does no band splitting, so
  // frames are run at 16 kHz.
  explicit EdRig(int rate = 16000) {
    owner.sample_rate = rate;
    ed.reset(new EdComponentUnderTest(&owner));
    render.reset(new AudioBuffer(1, rate / 100));
    capture.reset(new AudioBuffer(1, rate / 100));
  }
  // The component is destroyed while the owner it points to is still alive.
  ~EdRig() { ed->Destroy(); }

  // Sets the delay anew for each frame, so a test of the missing-delay error has to bypass this
  // method. The returned value is the capture result; a render failure shows as a failed
  // expectation.
  int RunFrame(const int16_t* far, const int16_t* near, int delay_ms) {
    Load(render.get(), far);
    EXPECT_EQ(ed->ProcessRenderAudio(render.get()), 0);
    Load(capture.get(), near);
    owner.delay_ms = delay_ms;
    owner.delay_set = true;
    return ed->ProcessCaptureAudio(capture.get(), 0, -1.f);
  }

  tavro_test::FakeApmOwner owner;
  std::unique_ptr<EdComponentUnderTest> ed;
  std::unique_ptr<AudioBuffer> render, capture;

 private:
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

TEST(ExceptionDetectionImplScene, KnownDelayFollowsAnEightyMillisecondStepOnlyAfterFiftyFrames) {
  const int rate = 16000, n = rate / 100;
  // 14 s make 1400 frames. The second talker's start at 100 s lies beyond the end, leaving echo
  // and noise in the near end.
  const echo_test::EchoSceneSignals s = echo_test::MakeThreeTapScene(rate, 14.0, 100.0);
  EdRig rig(rate);
  ASSERT_EQ(rig.ed->Enable(true), 0);
  ASSERT_EQ(rig.ed->enable_detection(true), 0);
  int changes_after_step = 0;
  // Read before the first frame, so that a change made by that frame is noticed.
  int32_t known = rig.ed->instance(0)->knownDelay;
  for (size_t i = 0, f = 0; i + n <= s.far.size(); i += n, ++f) {
    // Just the reported delay jumps, at 10 s; the echo path in the signals stays at 60 ms
    // throughout.
    const int delay = f < 1000 ? 60 : 140;
    ASSERT_EQ(rig.RunFrame(&s.far[i], &s.near[i], delay), 0);
    const EdInstance* inst = rig.ed->instance(0);
    // Picks out the changes made by the consistency rule, recognised by a restarted frame counter
    // and a positive run length. Other changes of the known delay are not judged, but they still
    // update the value compared against.
    if (inst->knownDelay != known && inst->frameCounter == 0 && inst->timeForDelayChange > 0) {
      // A change comes only with more than 50 consistent frames, to the filtered delay - 160.
      EXPECT_GT(inst->timeForDelayChange, 50) << f;
      // The floor matters for short delays: a filtered delay of 100 gives 0 and not -60, while 480
      // gives 320.
      EXPECT_EQ(inst->knownDelay, std::max(inst->filtDelay - 160, 0)) << f;
      if (f >= 1000) {
        ++changes_after_step;
        // Not before the 51st frame with the new delay (frame 1000 is the first).
        EXPECT_GE(f, 1050u);
      }
    }
    known = inst->knownDelay;
  }
  // Without this the test would pass even if the known delay never moved.
  EXPECT_GE(changes_after_step, 1);
}

TEST(TavroRtcEdInterface, ArgumentTable) {
  void* h = nullptr;
  ASSERT_EQ(TavroRtcEd_Create(&h), 0);
  int16_t far[160] = {}, near[160] = {}, high[160] = {};
  // 80 is a valid length, so the refusal comes from the missing initialisation.
  EXPECT_EQ(TavroRtcEd_BufferFarend(h, far, 80), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_UNINITIALIZED_ERROR);
  EXPECT_EQ(TavroRtcEd_Init(h, 44100, 48000), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_BAD_PARAMETER_ERROR);
  // 48 kHz is taken but stored as 32 kHz with a 16 kHz split rate, so frames are 160 samples per
  // band.
  ASSERT_EQ(TavroRtcEd_Init(h, 48000, 48000), 0);
  EdInstance* inst = static_cast<EdInstance*>(h);
  EXPECT_EQ(inst->sampFreq, 32000);
  EXPECT_EQ(inst->splitSampFreq, 16000);
  EXPECT_EQ(inst->rate_factor, 2);
  EXPECT_EQ(TavroRtcEd_BufferFarend(h, far, 100), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_BAD_PARAMETER_ERROR);
  ASSERT_EQ(TavroRtcEd_BufferFarend(h, far, 160), 0);
  // At this rate a high band is required as well, hence the null pointer error.
  EXPECT_EQ(TavroRtcEd_Process(h, near, nullptr, 160, 0, 0, -1.f), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_NULL_POINTER_ERROR);
  EXPECT_EQ(TavroRtcEd_Process(h, near, high, 160, 600, 0, -1.f), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_BAD_PARAMETER_WARNING);
  // The call returned -1, yet the delay of 600 was stored, cut to 500 before the accumulated jump
  // is added.
  EXPECT_EQ(inst->msInSndCardBuf, 500 + inst->jumpTotal);
  EXPECT_EQ(TavroRtcEd_Process(h, near, high, 160, 100, 0, -1.f), 0);
  EdConfig config = {0, 2};
  EXPECT_EQ(TavroRtcEd_set_config(h, config), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_BAD_PARAMETER_ERROR);
  EXPECT_FALSE(inst->detectionEnabled);
  // Only a flag above 1 is refused.
  config = {1, -1};
  EXPECT_EQ(TavroRtcEd_set_config(h, config), 0);
  EXPECT_TRUE(inst->detectionEnabled);
  int median = 0, std_dev = 0;
  // The null check comes before the check for support: the same call with valid pointers fails for
  // a different reason.
  EXPECT_EQ(TavroRtcEd_GetDelayMetrics(h, nullptr, &std_dev, nullptr), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_NULL_POINTER_ERROR);
  EXPECT_EQ(TavroRtcEd_GetDelayMetrics(h, &median, &std_dev, nullptr), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(h), ED_UNSUPPORTED_FUNCTION_ERROR);
  // Frees the instance, so inst and h must not be used below; the remaining calls pass null.
  EXPECT_EQ(TavroRtcEd_Free(h), 0);
  EXPECT_EQ(TavroRtcEd_Free(nullptr), -1);
  EXPECT_EQ(TavroRtcEd_get_error_code(nullptr), -1);
  EXPECT_FALSE(TavroRtcEd_get_peak_event(nullptr, nullptr));
}

TEST(ExceptionDetectionImpl, ComponentTable) {
  EdRig rig;
  EXPECT_EQ(rig.ed->large_echo_probability(), 0);
  EXPECT_EQ(rig.ed->ed_core(), nullptr);
  ASSERT_EQ(rig.ed->Enable(true), 0);
  // The values just outside the accepted range; 96000 itself is taken below.
  for (int rate : {7999, 96001}) {
    EXPECT_EQ(rig.ed->set_device_sample_rate_hz(rate), TavroRTC::kApmBadParameterError) << rate;
  }
  EXPECT_EQ(rig.ed->set_device_sample_rate_hz(96000), 0);
  int median = 0, std_dev = 0;
  // Enabling the component is not enough, as detection is still off here. A null pointer is
  // reported ahead of that state.
  EXPECT_EQ(rig.ed->GetDelayMetrics(&median, &std_dev, nullptr), TavroRTC::kApmNotEnabledError);
  EXPECT_EQ(rig.ed->GetDelayMetrics(nullptr, &std_dev, nullptr), TavroRTC::kApmNullPointerError);

  // Detection switched off keeps the instances detecting until re-initialisation; routing
  // value 0 selects the alternative rule.
  ASSERT_EQ(rig.ed->enable_detection(true), 0);
  EXPECT_TRUE(rig.ed->is_delay_logging_enabled());
  EXPECT_TRUE(rig.ed->instance(0)->alternativeRule);
  ASSERT_EQ(rig.ed->enable_detection(false), 0);
  EXPECT_TRUE(rig.ed->instance(0)->detectionEnabled);
  // The rate setter serves as the trigger for re-initialisation, which hands the stored switch to
  // the instance.
  ASSERT_EQ(rig.ed->set_device_sample_rate_hz(48000), 0);
  EXPECT_FALSE(rig.ed->instance(0)->detectionEnabled);

  // A clamped delay is a warning of the instance only.
  int16_t frame[160] = {};
  EXPECT_EQ(rig.RunFrame(frame, frame, 600), 0);
  EXPECT_EQ(TavroRtcEd_get_error_code(rig.ed->instance(0)), ED_BAD_PARAMETER_WARNING);
  rig.owner.delay_set = false;
  // Goes around RunFrame, which would mark the delay as set.
  EXPECT_EQ(rig.ed->ProcessCaptureAudio(rig.capture.get(), 0, -1.f),
            TavroRTC::kApmStreamParameterNotSetError);
  EXPECT_EQ(rig.ed->set_routing_info(1, 3), 0);
  EXPECT_EQ(rig.ed->large_echo_probability(), 1);
  EXPECT_NE(rig.ed->ed_core(), nullptr);
  EXPECT_EQ(rig.ed->add_history_value(true), 0);
  EXPECT_EQ(rig.ed->peak_detected(), 0);

  EdRig wide(48000);
  ASSERT_EQ(wide.ed->Enable(true), 0);
  EXPECT_EQ(wide.ed->instance(0)->sampFreq, 32000);
  EXPECT_EQ(wide.ed->instance(0)->rate_factor, 2);
}

// Setters on one thread while capture frames run under the module's lock on another.
TEST(ApmComponentThreads, ExceptionDetectionSettersAgainstCaptureFrames) {
  EdRig rig;
  ASSERT_EQ(rig.ed->Enable(true), 0);
  std::atomic<bool> done{false};
  // Captures by reference, so the thread has to be joined before rig and done leave scope.
  std::thread setter([&] {
    int i = 0;
    while (!done.load()) {
      // The two low bits of i walk through the four combinations of routing and detection.
      rig.ed->set_routing_info(i & 1, 3);
      rig.ed->enable_detection((i & 2) != 0);
      rig.ed->add_history_value((i & 1) != 0);
      ++i;
    }
  });
  int16_t frame[160];
  for (int f = 0; f < 200; ++f) {
    for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>((i * 89 + f) % 2000 - 1000);
    // Held for the whole frame and released at the end of each pass, which gives the setter thread
    // its turns. The lock is recursive, so the component may take it again on this thread.
    TavroRTC::CriticalSectionScoped lock(rig.owner.crit());
    // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the program.
    EXPECT_EQ(rig.RunFrame(frame, frame, 40), 0);
  }
  // Must come before the join, since the setter loop ends on this flag alone.
  done = true;
  setter.join();
}

}  // namespace
