/*
 * Checks audio-processing settings from both ends: they go in through ChEAudioProcessing, and the
 * results are read back from its getters, the near-end module's stored settings, the components
 * inside that module, the last error and the collected traces. The fixture builds a new engine for
 * each test with a fake module factory in place, and most tests call Init first because checked
 * calls are refused before it. The last test leaves the engine out and feeds a processing module
 * directly with synthetic 10 ms frames.
 */
#include "chat_engine/che_audio_processing_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "chat_engine/audio_engine.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/processing_module_adapter.h"
#include "modules/interface/module_common_types.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "main/rtc_parameters.h"
#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/interface/echo_control_mobile.h"
#include "modules/audio_processing/interface/noise_suppression.h"
#include "parameter_context_test.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

// ChEAudioProcessing over the engine's processing module.
class ChEAudioProcessingTest : public test::ParameterContextTest {
 protected:
  void SetUp() override {
    ParameterContextTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the engine would be created on a context whose set-up had failed.
    if (HasFatalFailure()) return;
    engine_ = AudioEngine::Create(&context_);
    base_ = ChEBase::GetInterface(engine_);
    apm_ = ChEAudioProcessing::GetInterface(engine_);
    ASSERT_NE(apm_, nullptr);
  }
  void TearDown() override {
    // Both interfaces are given back before the engine they came from is deleted, and the context
    // goes last because the engine was created on it.
    apm_->Release();
    base_->Release();
    AudioEngine::Delete(engine_);
    ParameterContextTest::TearDown();
  }
  int nearEnd(che::ProcessingSetting setting) {
    // Starting at -1 means that a Read which fails without writing also fails the caller's
    // comparison. EXPECT is used because a fatal assertion cannot stand in a function that returns
    // a value.
    int value = -1, unused = 0;
    EXPECT_EQ(modules_.nearEnd()->Read(setting, &value, &unused), 0);
    return value;
  }
  // The module behind the near-end instance, to read the components themselves.
  AudioProcessing* nearModule() {
    // The cast is unchecked: it holds only while the factory's near-end module really is a
    // ProcessingModuleAdapter.
    return static_cast<che::ProcessingModuleAdapter*>(modules_.nearEnd())->processing();
  }

  // Constructed before SetUp runs, so the fakes and the trace collector are in place when the
  // engine is created.
  test::FakeModuleFactory modules_;
  tavro::test::TraceCollector traces_;
  AudioEngine* engine_ = nullptr;
  ChEBase* base_ = nullptr;
  ChEAudioProcessing* apm_ = nullptr;
};

TEST_F(ChEAudioProcessingTest, CheckedOperationsNeedInit) {
  EXPECT_EQ(apm_->SetEcStatus(true, 3), -1);
  EXPECT_EQ(base_->LastError(), kChENotInitialized);
  EXPECT_EQ(traces_.Count("SetEcStatus (error=8026)"), 1);
  bool enabled = false;
  int mode = 0;
  EXPECT_EQ(apm_->GetNsStatus(enabled, mode), -1);
  // The trace is looked up as GetNearendNsStatus, which is not the name of the method called.
  EXPECT_EQ(traces_.Count("GetNearendNsStatus"), 1);
  // Unchecked ones work before Init.
  EXPECT_EQ(apm_->SetDelayOffsetMs(30), 0);
  EXPECT_EQ(apm_->DelayOffsetMs(), 30);
}

// The calls build on each other's state, so their order matters: each read-back depends on the
// mode set before it.
TEST_F(ChEAudioProcessingTest, EchoControlModes) {
  ASSERT_EQ(base_->Init(), 0);
  bool enabled = false;
  int mode = -1;
  EXPECT_EQ(apm_->SetEcStatus(true, 4), 0);
  ASSERT_EQ(apm_->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 4);
  // Mode 0 keeps the mobile echo control.
  EXPECT_EQ(apm_->SetEcStatus(true, 0), 0);
  ASSERT_EQ(apm_->GetEcStatus(enabled, mode), 0);
  EXPECT_EQ(mode, 4);
  // Mode 2: the canceller at high suppression; the mobile control goes off.
  EXPECT_EQ(apm_->SetEcStatus(true, 2), 0);
  ASSERT_EQ(apm_->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  // Mode 2 does not read back as itself: the getter answers 3 for the canceller.
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(nearEnd(che::kApmEchoSuppressionLevel), 2);
  EXPECT_EQ(nearEnd(che::kApmMobileEchoEnable), 0);
  // The components are checked apart from the stored settings, since a value could be recorded
  // without reaching the component that uses it.
  EXPECT_TRUE(nearModule()->echo_cancellation()->is_enabled());
  EXPECT_EQ(nearModule()->echo_cancellation()->suppression_level(),
            EchoCancellation::kHighSuppression);
  EXPECT_FALSE(nearModule()->echo_control_mobile()->is_enabled());
  // An unknown mode changes nothing.
  EXPECT_EQ(apm_->SetEcStatus(false, 7), -1);
  EXPECT_EQ(base_->LastError(), kChEInvalidArgument);
  ASSERT_EQ(apm_->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(nearEnd(che::kApmEchoSuppressionLevel), 2);
}

TEST_F(ChEAudioProcessingTest, NoiseSuppressionLevelsReadBack) {
  ASSERT_EQ(base_->Init(), 0);
  struct Row {
    int mode;
    int level;
    int readBack;
  };
  // Several modes share one level, and the getter gives one fixed mode for each level. Modes 6 and
  // 0 both store level 3 and read back as 6; modes 1 and 9 both store level 1 and read back as 4.
  const Row rows[] = {{6, 3, 6}, {0, 3, 6}, {3, 0, 3}, {1, 1, 4}, {5, 2, 5}, {9, 1, 4}};
  for (const Row& row : rows) {
    ASSERT_EQ(apm_->SetNsStatus(true, row.mode), 0);
    EXPECT_EQ(nearEnd(che::kApmNoiseSuppression2Level), row.level) << row.mode;
    bool enabled = false;
    int mode = -1;
    ASSERT_EQ(apm_->GetNsStatus(enabled, mode), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, row.readBack) << row.mode;
  }
  // The first suppressor is held at level 2 and left off outside solo broadcasting.
  EXPECT_EQ(nearEnd(che::kApmNoiseSuppressionLevel), 2);
  // The loop ended with mode 9 at level 1, so mode 6 is set again to bring the component to its
  // strongest level.
  ASSERT_EQ(apm_->SetNsStatus(true, 6), 0);
  EXPECT_TRUE(nearModule()->noise_suppression()->is_enabled());
  EXPECT_EQ(nearModule()->noise_suppression()->level(), NoiseSuppression::kVeryHigh);
  EXPECT_EQ(nearModule()->high_band_noise_suppression()->level(), NoiseSuppression::kHigh);
  EXPECT_FALSE(nearModule()->high_band_noise_suppression()->is_enabled());
}

TEST_F(ChEAudioProcessingTest, GainControlAndConfigReadBack) {
  ASSERT_EQ(base_->Init(), 0);
  EXPECT_EQ(apm_->SetAgcStatus(true, 2), 0);
  bool enabled = false;
  int mode = 0;
  ASSERT_EQ(apm_->GetAgcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 2);
  ChEAudioProcessing::AgcConfig config;
  ASSERT_EQ(apm_->GetAgcConfig(config), 0);
  // Read before any SetAgcConfig, so 6 is the gain already in force. The 10 written below differs
  // from it, so the old value cannot pass for the new one.
  EXPECT_EQ(config.digitalCompressionGaindB, 6);
  config.targetLeveldBOv = 3;
  config.digitalCompressionGaindB = 10;
  config.limiterEnable = true;
  ASSERT_EQ(apm_->SetAgcConfig(config), 0);
  // A second struct is needed: reading back into config would pass even if the getter wrote
  // nothing.
  ChEAudioProcessing::AgcConfig back;
  ASSERT_EQ(apm_->GetAgcConfig(back), 0);
  EXPECT_EQ(back.targetLeveldBOv, 3);
  EXPECT_EQ(back.digitalCompressionGaindB, 10);
  EXPECT_TRUE(back.limiterEnable);
}

TEST_F(ChEAudioProcessingTest, RefusedAndFixedAnswers) {
  ASSERT_EQ(base_->Init(), 0);
  EXPECT_EQ(apm_->EnableDriftCompensation(true), -1);
  EXPECT_EQ(base_->LastError(), kChEModuleOperationRefused);
  EXPECT_EQ(traces_.Count("Drift compensation is not supported on this platform."), 1);
  EXPECT_EQ(apm_->DeRegisterFarendVadObserver(), -1);
  int seconds = 0;
  EXPECT_EQ(apm_->TimeSinceLastTyping(seconds), -1);
  EXPECT_EQ(apm_->SetTypingDetectionParameters(1, 2, 3, 4, 5), -1);
  EXPECT_FALSE(apm_->IsStereoChannelSwappingEnabled());
  // Metrics were never switched on: there are none to read while the canceller runs.
  ASSERT_EQ(apm_->SetEcStatus(true, 3), 0);
  int a, b, c, d;
  EXPECT_EQ(apm_->GetEchoMetrics(a, b, c, d), -1);
  EXPECT_EQ(traces_.Count("GetEchoMetrics(), AudioProcessingModule metrics error"), 1);
}

// A debug-recording name can come from server-sent keys: it stays relative and inside.
TEST_F(ChEAudioProcessingTest, DebugRecordingRefusesEscapingNames) {
  ASSERT_EQ(base_->Init(), 0);
  // "logs/../../apm.dump" goes one directory down and two up, so it ends above its start although
  // it begins harmlessly.
  const char* refused[] = {"/tmp/apm.dump", "../apm.dump", "logs/../../apm.dump", "..", "",
                           nullptr};
  for (const char* name : refused) {
    EXPECT_EQ(apm_->StartDebugRecording(name), -1) << (name ? name : "(null)");
    EXPECT_EQ(base_->LastError(), kChEModuleOperationRefused);
  }
  EXPECT_EQ(apm_->StartDebugRecording("apm.dump"), 0);
  // "..apm" merely starts with two dots and is an ordinary directory name, so the check has to
  // look at whole path components. This start also succeeds with no stop after the previous one.
  EXPECT_EQ(apm_->StartDebugRecording("logs/..apm/x.dump"), 0);
  EXPECT_EQ(apm_->StopDebugRecording(), 0);
}

// The send side's near-end calls reach the module: the capture chain, the header bytes, the
// capture checks and the encoder-input meter.
TEST(ProcessingAdapterNearEnd, CaptureCallsReachTheModule) {
  std::unique_ptr<che::ProcessingModule> nearEnd(che::CreateProcessingModule(nullptr, 0));
  ASSERT_NE(nearEnd, nullptr);
  ASSERT_EQ(0, nearEnd->Configure(che::kApmLevelEstimatorEnable, 1, 0));
  // Builds one mono frame of 160 samples at 16 kHz, which is 10 ms. A 500 Hz sine repeats every 32
  // samples, so a frame holds exactly five periods and successive frames join without a jump.
  // Amplitude 0 gives silence.
  auto block = [](int16_t amplitude) {
    AudioFrame frame;
    frame.sample_rate_hz_ = 16000;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = 160;
    for (int i = 0; i < 160; ++i) {
      frame.data_[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 500 * i / 16000.0));
    }
    return frame;
  };
  for (int n = 0; n < 20; ++n) {
    AudioFrame silent = block(0);
    ASSERT_EQ(0, nearEnd->ProcessCaptureStream(silent));
  }
  EXPECT_TRUE(nearEnd->CaptureSignalAllZero());
  const uint8_t quietLevel = nearEnd->SendHeaderByte0();
  for (int n = 0; n < 20; ++n) {
    // A new frame is built on each turn, so whatever processing does to the samples cannot carry
    // over into the next one.
    AudioFrame loud = block(16000);
    ASSERT_EQ(0, nearEnd->ProcessCaptureStream(loud));
    nearEnd->ProcessFileAudio(loud);
    nearEnd->MeasureLoudness(che::ProcessingModule::kEncoderIn, loud);
  }
  EXPECT_FALSE(nearEnd->CaptureSignalAllZero());
  EXPECT_FALSE(nearEnd->CaptureSignalTooSmall());
  const uint8_t loudLevel = nearEnd->SendHeaderByte0();
  EXPECT_EQ(0, loudLevel & 1) << "no file audio was queued";
  // Only a difference between the silent and the loud byte is required, not its size or direction.
  EXPECT_NE(quietLevel, loudLevel);
  EXPECT_GT(nearEnd->Loudness(che::ProcessingModule::kEncoderIn), 100);
  EXPECT_GE(nearEnd->SendHeaderByte1(), 1);
}

}  // namespace
}  // namespace TavroRTC
