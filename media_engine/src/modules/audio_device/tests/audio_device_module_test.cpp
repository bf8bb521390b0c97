#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "modules/audio_device/audio_device_impl.h"

namespace TavroRTC {
namespace {

class AudioDeviceModuleImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adm_ = AudioDeviceModuleImpl::Create(nullptr, 3, kDummyAudio);
    ASSERT_NE(adm_, nullptr);
    EXPECT_EQ(adm_->AddRef(), 1);
  }
  void TearDown() override { EXPECT_EQ(adm_->Release(), 0); }
  AudioDeviceModuleImpl* adm_ = nullptr;
};

TEST_F(AudioDeviceModuleImplTest, IdleLayerAndInitRulesTable) {
  struct Row {
    const char* op;
    std::function<int()> call;
    int expected;
  };
  bool available = true;
  const Row before_init[] = {
      {"InitPlayout", [&] { return adm_->InitPlayout(); }, -1},
      {"StartPlayout", [&] { return adm_->StartPlayout(); }, -1},
      {"InitRecording", [&] { return adm_->InitRecording(); }, -1},
      {"PlayoutIsAvailable", [&] { return adm_->PlayoutIsAvailable(&available); }, -1},
      {"IsPlaying", [&] { return int(adm_->IsPlaying()); }, 0},
      {"InitLoopbackRecording", [&] { return adm_->InitLoopbackRecording(); }, 0},
  };
  for (const Row& row : before_init) EXPECT_EQ(row.call(), row.expected) << row.op;

  const Row idle[] = {
      {"Init", [&] { return adm_->Init(); }, 0},
      {"InitPlayout", [&] { return adm_->InitPlayout(); }, kAdmErrInitPlayout},
      {"StartPlayout", [&] { return adm_->StartPlayout(); }, kAdmErrStartPlayout},
      {"StopPlayout", [&] { return adm_->StopPlayout(); }, kAdmErrStopPlayout},
      {"InitRecording", [&] { return adm_->InitRecording(); }, kAdmErrInitRecording},
      {"StartRecording", [&] { return adm_->StartRecording(); }, kAdmErrStartRecording},
      {"StopRecording", [&] { return adm_->StopRecording(); }, kAdmErrStopRecording},
      {"InitLoopbackRecording", [&] { return adm_->InitLoopbackRecording(); }, kAdmErrInitLoopback},
      {"StartLoopbackRecording", [&] { return adm_->StartLoopbackRecording(); },
       kAdmErrStartLoopback},
      {"ResetAudioDevice", [&] { return adm_->ResetAudioDevice(); }, -1},
      {"IsInitialized", [&] { return int(adm_->IsInitialized()); }, 1},
      {"GetPlayoutStatusCode", [&] { return adm_->GetPlayoutStatusCode(); }, 0},
  };
  for (const Row& row : idle) EXPECT_EQ(row.call(), row.expected) << row.op;

  // Switching to the external layer while initialized re-initialises through it.
  EXPECT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  EXPECT_TRUE(adm_->external_device()->IsInitialized());
  EXPECT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  AudioLayer layer = kPlatformDefaultAudio;
  test::TraceLines traces;
  EXPECT_EQ(adm_->GetAudioDeviceLayer(layer), 0);
  EXPECT_EQ(layer, kDummyAudio);
  EXPECT_EQ(traces.Count("output: NOT_SUPPORTED"), 1);
  char guid[kAdmDeviceNameSize];
  EXPECT_EQ(adm_->GetPlayoutDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(adm_->LastError(), 1);
  EXPECT_EQ(adm_->SetExternalDeviceEnabled(false), 0);
  EXPECT_FALSE(adm_->external_device()->IsInitialized());
  EXPECT_TRUE(adm_->IsInitialized());
}

TEST_F(AudioDeviceModuleImplTest, ExternalDeviceReportsReachTheObserverSetBeforeTheSwitch) {
  // The chat engine's order: the observer first, then the external device, then Init. The
  // module hands the observer to the layer active at that moment only; the device's reports
  // still arrive, through the buffer.
  test::CountingObserver observer;
  ASSERT_EQ(adm_->SetEventObserver(&observer), 0);
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm_->Init(), 0);
  AudioDeviceExternal* device = adm_->external_device();
  device->ReportDeviceWarning(1040);
  device->ReportDeviceError(1115);
  device->ReportDeviceWarning(-7);
  typedef std::vector<std::pair<std::string, int32_t>> Reports;
  EXPECT_EQ(observer.device_reports, (Reports{{"warning", 1040}, {"error", 1115}, {"warning", -7}}));
  EXPECT_EQ(adm_->Process(), 0);
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 0) << "not a polled status";
  EXPECT_EQ(observer.errors[AudioDeviceEventObserver::kPlayoutError], 0);

  ASSERT_EQ(adm_->SetEventObserver(nullptr), 0);
  device->ReportDeviceError(1);
  EXPECT_EQ(observer.device_reports.size(), 3u) << "no observer, nothing reported";
  EXPECT_EQ(adm_->Terminate(), 0);
}

TEST_F(AudioDeviceModuleImplTest, PlayoutBufferSizeTable) {
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm_->Init(), 0);
  struct Row {
    AudioDeviceModule::BufferType type;
    uint16_t size;
    int expected;
  } rows[] = {
      {AudioDeviceModule::kFixedBufferSize, 9, -1},
      {AudioDeviceModule::kFixedBufferSize, 251, -1},
      {AudioDeviceModule::kFixedBufferSize, 10, 0},
      {AudioDeviceModule::kFixedBufferSize, 250, 0},
      {AudioDeviceModule::kAdaptiveBufferSize, 0, 0},  // forwarded: no range for adaptive
  };
  test::TraceLines traces;
  for (const Row& row : rows) {
    EXPECT_EQ(adm_->SetPlayoutBufferSize(row.type, row.size), row.expected)
        << row.type << "/" << row.size;
  }
  EXPECT_EQ(traces.Count("size parameter is out of range"), 2);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  EXPECT_EQ(adm_->SetPlayoutBufferSize(AudioDeviceModule::kAdaptiveBufferSize, 0), -1);
  EXPECT_EQ(adm_->SetStereoPlayout(true), -1);
}

TEST_F(AudioDeviceModuleImplTest, WarningsSpacedByFiveSecondsErrorsEveryTime) {
  uint32_t now = 100000;
  adm_->SetClockForTesting([&now] { return now; });
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  test::CountingObserver observer;
  adm_->SetEventObserver(&observer);
  test::TraceLines traces;
  // One Process per second for 12 s, the layer reporting a playout warning and error each time.
  for (int i = 0; i <= 12; ++i) {
    adm_->external_device()->RaiseStatusForTesting(true, true, false, false);
    adm_->Process();
    EXPECT_FALSE(adm_->external_device()->HasPlayoutWarning());
    now += 1000;
  }
  // The last report counts as 5000 ms before creation and more than 5000 ms must pass between
  // two reports: reported at 1 s and 7 s (13 s is past the run).
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 2);
  EXPECT_EQ(observer.errors[AudioDeviceEventObserver::kPlayoutError], 13);
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kRecordingWarning], 0);
  EXPECT_EQ(traces.Count("=> OnWarningIsReported(kPlayoutWarning)"), 13);
  EXPECT_EQ(adm_->TimeUntilNextProcess(), 0);
  adm_->SetEventObserver(nullptr);
}

// The module's process period and warning spacing are durations: a step of the wall clock
// neither holds the next Process back nor lets a warning through early.
TEST_F(AudioDeviceModuleImplTest, WallClockStepMovesNeitherProcessNorWarnings) {
  test::SteppedWallClock wall;
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  test::CountingObserver observer;
  adm_->SetEventObserver(&observer);
  // The first warning passes once the module is a millisecond old.
  ASSERT_TRUE(test::WaitUntil([&] {
    adm_->external_device()->RaiseStatusForTesting(true, false, false, false);
    adm_->Process();
    return observer.warnings[AudioDeviceEventObserver::kPlayoutWarning] == 1;
  }));
  const int32_t period = AudioDeviceModuleImpl::kProcessPeriodMs;
  for (int64_t step : {-10000, 20000}) {
    wall.Step(step);
    const int32_t wait = adm_->TimeUntilNextProcess();
    EXPECT_GE(wait, 0) << step;
    EXPECT_LE(wait, period) << step;
    adm_->external_device()->RaiseStatusForTesting(true, false, false, false);
    adm_->Process();
    EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 1) << step;
  }
  adm_->SetEventObserver(nullptr);
}

}  // namespace
}  // namespace TavroRTC
