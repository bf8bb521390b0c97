/*
 * Checks the audio device module through its public calls, over the idle layer it starts with and
 * the external device it can be switched to. Tables pair operations with the answers expected
 * before Init and on either layer, because the module refuses some calls itself and passes others
 * on. Device reports travel from the external device through the buffer to the observer at once,
 * while polled status flags reach it when Process runs. Outputs are preset to values that a
 * correct call must replace, and traced lines are counted. The last test covers two terminal
 * helpers that need no module.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "modules/audio_device/audio_device_impl.h"

namespace TavroRTC {
namespace {

// Gives each test a module of its own, created on the idle layer without a parameter context and
// not yet initialized; tests that need the external device switch to it themselves.
class AudioDeviceModuleImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adm_ = AudioDeviceModuleImpl::Create(nullptr, 3, kDummyAudio);
    ASSERT_NE(adm_, nullptr);
    // A new module carries no reference, so the first AddRef answers 1.
    EXPECT_EQ(adm_->AddRef(), 1);
  }
  // An answer of 0 means this was the last reference: the test and the module's own calls have
  // left none behind.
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
  // Before Init the module answers -1 for these operations, but InitLoopbackRecording already
  // succeeds with 0 and IsPlaying is simply false.
  const Row before_init[] = {
      {"InitPlayout", [&] { return adm_->InitPlayout(); }, -1},
      {"StartPlayout", [&] { return adm_->StartPlayout(); }, -1},
      {"InitRecording", [&] { return adm_->InitRecording(); }, -1},
      {"PlayoutIsAvailable", [&] { return adm_->PlayoutIsAvailable(&available); }, -1},
      {"IsPlaying", [&] { return int(adm_->IsPlaying()); }, 0},
      {"InitLoopbackRecording", [&] { return adm_->InitLoopbackRecording(); }, 0},
  };
  for (const Row& row : before_init) EXPECT_EQ(row.call(), row.expected) << row.op;

  // The rows run in order on one module: Init comes first and the others depend on it. The idle
  // layer then refuses everything that moves audio, and the module turns each refusal into the
  // code of that operation, for example 1008 for InitPlayout. These codes are positive, so a
  // caller has to compare with 0 and must not test for negative values.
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
  // The module was initialized when the layer changed, so the new layer must be ready without
  // another Init from the caller.
  EXPECT_TRUE(adm_->external_device()->IsInitialized());
  // Choosing the layer that is already active succeeds as well.
  EXPECT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  AudioLayer layer = kPlatformDefaultAudio;
  // Opened after the switch, so the count below covers the one query that follows.
  test::TraceLines traces;
  EXPECT_EQ(adm_->GetAudioDeviceLayer(layer), 0);
  // The external device reports the dummy layer, replacing the platform default preset above.
  EXPECT_EQ(layer, kDummyAudio);
  EXPECT_EQ(traces.Count("output: NOT_SUPPORTED"), 1);
  char guid[kAdmDeviceNameSize];
  // The name is required: a null pointer is refused and leaves last error 1, even though the guid
  // buffer is valid.
  EXPECT_EQ(adm_->GetPlayoutDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(adm_->LastError(), 1);
  // Going back terminates the external device, while the module stays initialized on the idle
  // layer.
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
  // Reports made directly on the device, without a Process in between. The codes are passed on as
  // they are, a negative one included.
  device->ReportDeviceWarning(1040);
  device->ReportDeviceError(1115);
  device->ReportDeviceWarning(-7);
  typedef std::vector<std::pair<std::string, int32_t>> Reports;
  // The whole list is compared, so the order and the split into warnings and errors are checked as
  // well as the values.
  EXPECT_EQ(observer.device_reports, (Reports{{"warning", 1040}, {"error", 1115}, {"warning", -7}}));
  // Process polls the layer's status flags. The direct reports must not have raised any, or the
  // observer would hear of the same event twice, in two forms.
  EXPECT_EQ(adm_->Process(), 0);
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 0) << "not a polled status";
  EXPECT_EQ(observer.errors[AudioDeviceEventObserver::kPlayoutError], 0);

  // Clearing the observer has to take effect in the buffer too, since that is where the device's
  // reports pass.
  ASSERT_EQ(adm_->SetEventObserver(nullptr), 0);
  device->ReportDeviceError(1);
  // Still the three from before; the code 1 reported after the clearing is lost.
  EXPECT_EQ(observer.device_reports.size(), 3u) << "no observer, nothing reported";
  EXPECT_EQ(adm_->Terminate(), 0);
}

TEST_F(AudioDeviceModuleImplTest, PlayoutBufferSizeTable) {
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm_->Init(), 0);
  // Fixed sizes are accepted from 10 to 250 inclusive, so the rows sit on both limits and one step
  // outside each.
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
  // The two fixed sizes out of range, 9 and 251; the adaptive size 0 is not checked and traces
  // nothing.
  EXPECT_EQ(traces.Count("size parameter is out of range"), 2);
  // From here on the side is initialised, which locks its settings: the same adaptive call that
  // has just succeeded is refused, and so is stereo playout.
  ASSERT_EQ(adm_->InitPlayout(), 0);
  EXPECT_EQ(adm_->SetPlayoutBufferSize(AudioDeviceModule::kAdaptiveBufferSize, 0), -1);
  EXPECT_EQ(adm_->SetStereoPlayout(true), -1);
}

// A query the layer refuses leaves 0 or false behind, never what the caller's variable held.
TEST_F(AudioDeviceModuleImplTest, RefusedQueriesLeaveZeroInTheirOutputs) {
  ASSERT_EQ(adm_->Init(), 0);  // the idle layer refuses them all
  // All presets differ from the cleared value, so a query that left its output alone would be
  // noticed.
  bool flag = true;
  uint32_t u32 = 77;
  uint16_t u16 = 77;
  uint16_t right = 77;
  AudioLayer layer = kLinuxAlsaAudio;
  // These capture by reference and therefore read the variable after the call, not its value at
  // the time the table was built.
  const auto flagCleared = [&] { return !flag; };
  const auto u32Cleared = [&] { return u32 == 0; };
  const auto u16Cleared = [&] { return u16 == 0; };
  struct Row {
    const char* op;
    std::function<int()> call;
    std::function<bool()> cleared;
  } rows[] = {
      {"PlayoutIsAvailable", [&] { return adm_->PlayoutIsAvailable(&flag); }, flagCleared},
      {"SpeakerIsAvailable", [&] { return adm_->SpeakerIsAvailable(&flag); }, flagCleared},
      {"GetSpeakerMute", [&] { return adm_->GetSpeakerMute(&flag); }, flagCleared},
      {"GetLoudspeakerStatus", [&] { return adm_->GetLoudspeakerStatus(&flag); }, flagCleared},
      {"GetSpeakerVolume", [&] { return adm_->GetSpeakerVolume(&u32); }, u32Cleared},
      {"GetMaxMicrophoneVolume", [&] { return adm_->GetMaxMicrophoneVolume(&u32); }, u32Cleared},
      {"GetSpeakerVolumeStep", [&] { return adm_->GetSpeakerVolumeStep(&u16); }, u16Cleared},
      {"GetCPULoad", [&] { return adm_->GetCPULoad(&u16); }, u16Cleared},
      {"GetOutputChannelVolumes", [&] { return adm_->GetOutputChannelVolumes(&u16, &right); },
       [&] { return u16 == 0 && right == 0; }},
      {"GetAudioDeviceLayer", [&] { return adm_->GetAudioDeviceLayer(layer); },
       [&] { return layer == kPlatformDefaultAudio; }},
  };
  // The variables are shared between rows, so they are set again each time; otherwise a value
  // cleared by one row would let the next one pass without writing anything.
  for (const Row& row : rows) {
    flag = true;
    u32 = 77;
    u16 = 77;
    right = 77;
    // The cleared layer is kPlatformDefaultAudio, which is 0, so the preset has to be another one.
    layer = kLinuxAlsaAudio;
    // The output must be cleared although the call itself fails.
    EXPECT_EQ(row.call(), -1) << row.op;
    EXPECT_TRUE(row.cleared()) << row.op;
  }
}

TEST_F(AudioDeviceModuleImplTest, WarningsSpacedByFiveSecondsErrorsEveryTime) {
  // The test's own time in milliseconds, read by the module through the reference below, so 12 s
  // pass without waiting.
  uint32_t now = 100000;
  adm_->SetClockForTesting([&now] { return now; });
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  test::CountingObserver observer;
  adm_->SetEventObserver(&observer);
  test::TraceLines traces;
  // One Process per second for 12 s, the layer reporting a playout warning and error each time.
  for (int i = 0; i <= 12; ++i) {
    // The first two flags are the playout warning and the playout error; the recording pair stays
    // down. At 100000 the gap to the last report is exactly 5000 and too short, at 101000 it is
    // 6000 and the warning passes. The next one is held back up to 106000, where the gap is 5000
    // again, and passes at 107000.
    adm_->external_device()->RaiseStatusForTesting(true, true, false, false);
    adm_->Process();
    // Process has cleared the flag in the layer, even in the rounds where the spacing kept the
    // warning from the observer. That is why it is raised again each round.
    EXPECT_FALSE(adm_->external_device()->HasPlayoutWarning());
    now += 1000;
  }
  // The last report counts as 5000 ms before creation and more than 5000 ms must pass between
  // two reports: reported at 1 s and 7 s (13 s is past the run).
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 2);
  // One for each of the 13 rounds, 0 to 12: errors are not spaced.
  EXPECT_EQ(observer.errors[AudioDeviceEventObserver::kPlayoutError], 13);
  EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kRecordingWarning], 0);
  // The line is traced for every raised warning, so it is no measure of what the observer heard:
  // 13 lines against 2 reports.
  EXPECT_EQ(traces.Count("=> OnWarningIsReported(kPlayoutWarning)"), 13);
  // The clock moved on by 1000 ms after the last Process, so the next one is due; an overdue one
  // answers 0, not a negative time.
  EXPECT_EQ(adm_->TimeUntilNextProcess(), 0);
  // The observer is a local that ends with the test body, while the module lives until TearDown.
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
    // Process clears the flag, so it has to be raised again before each try.
    adm_->external_device()->RaiseStatusForTesting(true, false, false, false);
    adm_->Process();
    // The wait ends with the first report, so exactly one warning has been counted when the clock
    // is moved.
    return observer.warnings[AudioDeviceEventObserver::kPlayoutWarning] == 1;
  }));
  const int32_t period = AudioDeviceModuleImpl::kProcessPeriodMs;
  // Each direction catches another mistake. A jump back by 10000 would stretch the wait far past
  // the period if it were measured on the wall clock; a jump forward by 20000 would look like more
  // than the 5000 ms spacing and let a second warning through.
  for (int64_t step : {-10000, 20000}) {
    wall.Step(step);
    const int32_t wait = adm_->TimeUntilNextProcess();
    // The wait stays between 0 and one period, whichever way the clock went.
    EXPECT_GE(wait, 0) << step;
    EXPECT_LE(wait, period) << step;
    adm_->external_device()->RaiseStatusForTesting(true, false, false, false);
    adm_->Process();
    // Still the first warning: in real time much less than five seconds have passed since it was
    // reported.
    EXPECT_EQ(observer.warnings[AudioDeviceEventObserver::kPlayoutWarning], 1) << step;
  }
  adm_->SetEventObserver(nullptr);
}

// Every operation of the module, each on a module of its own in three states: not yet
// initialized (the external device already chosen, as the chat engine orders it), initialized
// on the idle layer, and initialized on the external device.
TEST(AudioDeviceModuleOperations, EveryOperationAnswersPerStateTable) {
  // One operation and its answer in each of the three states. Most answers are return codes; for
  // the yes-or-no queries 1 and 0 stand for true and false, so a 0 in the table does not always
  // mean success.
  struct Row {
    const char* op;
    // Takes the interface and not the implementation, so the table holds just what a user of the
    // module can call.
    std::function<int(AudioDeviceModule*)> call;
    int before_init;
    int idle;
    int external;
  };
  typedef AudioDeviceModule M;
  // The plain refusal, either by the module itself or passed back from the layer; the start, stop
  // and init calls of a side use their own kAdmErr codes once the module is initialized.
  const int kNo = -1;
  char name[kAdmDeviceNameSize];
  char guid[kAdmDeviceNameSize];
  // These outputs just give the calls somewhere to write. Their values are not examined here, so
  // rows may share them.
  bool flag = false;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  uint16_t u16b = 0;
  int32_t i32 = 0;
  M::BufferType type = M::kFixedBufferSize;
  M::ChannelType channel = M::kChannelBoth;
  AudioLayer layer = kPlatformDefaultAudio;
  // Compare columns before changing a check. A row with 0 before Init and -1 on the idle layer,
  // such as GetNumOfPlayoutDevices, is passed on without asking for Init, and the answer depends
  // on the layer. A row with -1 before Init and 0 on the external device, such as
  // PlayoutIsAvailable, needs Init first. Loopback fails on both layers with its own codes, 1022
  // to 1024, although InitLoopbackRecording answers 0 before Init.
  const Row rows[] = {
      {"ChangeModuleId", [&](M* m) { return m->ChangeModuleId(7); }, 0, 0, 0},
      {"Process", [&](M* m) { return m->Process(); }, 0, 0, 0},
      {"GetAudioDeviceLayer", [&](M* m) { return m->GetAudioDeviceLayer(layer); }, 0, kNo, 0},
      {"LastError", [&](M* m) { return m->LastError(); }, 0, 0, 0},
      {"SetEventObserver", [&](M* m) { return m->SetEventObserver(nullptr); }, 0, 0, 0},
      {"SetAudioTransport", [&](M* m) { return m->SetAudioTransport(nullptr); }, 0, 0, 0},
      {"IsInitialized", [&](M* m) { return int(m->IsInitialized()); }, 0, 1, 1},
      {"GetNumOfPlayoutDevices", [&](M* m) { return m->GetNumOfPlayoutDevices(); }, 0, kNo, 0},
      {"GetNumOfRecordingDevices", [&](M* m) { return m->GetNumOfRecordingDevices(); }, 0, kNo, 0},
      {"GetPlayoutDeviceName", [&](M* m) { return m->GetPlayoutDeviceName(0, name, guid); }, 0, kNo, 0},
      {"GetRecordingDeviceName", [&](M* m) { return m->GetRecordingDeviceName(0, name, guid); }, 0, kNo, 0},
      {"GetCurrentPlayoutDevice", [&](M* m) { return m->GetCurrentPlayoutDevice(name); }, 0, kNo, 0},
      {"GetCurrentRecordingDevice", [&](M* m) { return m->GetCurrentRecordingDevice(name); }, 0, kNo, 0},
      {"GetCurrentPlayoutDeviceName", [&](M* m) { return m->GetCurrentPlayoutDeviceName(name); }, 0, 0, 0},
      {"GetCurrentRecordingDeviceName", [&](M* m) { return m->GetCurrentRecordingDeviceName(name); }, 0, 0, 0},
      {"GetCurrentPlayoutDeviceType", [&](M* m) { return m->GetCurrentPlayoutDeviceType(&i32); }, 0, 0, 0},
      {"GetCurrentRecordingDeviceType", [&](M* m) { return m->GetCurrentRecordingDeviceType(&i32); }, 0, 0, 0},
      {"SetPlayoutDevice(index)", [&](M* m) { return m->SetPlayoutDevice(uint16_t(2)); }, 0, kNo, 0},
      {"SetPlayoutDevice(kind)", [&](M* m) { return m->SetPlayoutDevice(M::kDefaultDevice); }, kNo, kNo, kNo},
      {"SetPlayoutDevice(name)", [&](M* m) { return m->SetPlayoutDevice("speaker"); }, 0, kNo, 0},
      {"SetRecordingDevice(index)", [&](M* m) { return m->SetRecordingDevice(uint16_t(2)); }, 0, kNo, 0},
      {"SetRecordingDevice(kind)", [&](M* m) { return m->SetRecordingDevice(M::kDefaultCommunicationDevice); }, kNo, kNo, kNo},
      {"SetRecordingDevice(name)", [&](M* m) { return m->SetRecordingDevice("microphone"); }, 0, kNo, 0},
      {"PlayoutIsAvailable", [&](M* m) { return m->PlayoutIsAvailable(&flag); }, kNo, kNo, 0},
      {"InitPlayout", [&](M* m) { return m->InitPlayout(); }, kNo, kAdmErrInitPlayout, 0},
      {"IsPlayoutInitialized", [&](M* m) { return int(m->IsPlayoutInitialized()); }, 0, 0, 0},
      {"RecordingIsAvailable", [&](M* m) { return m->RecordingIsAvailable(&flag); }, kNo, kNo, 0},
      {"InitRecording", [&](M* m) { return m->InitRecording(); }, kNo, kAdmErrInitRecording, 0},
      {"IsRecordingInitialized", [&](M* m) { return int(m->IsRecordingInitialized()); }, 0, 0, 0},
      {"PassFlagA", [&](M* m) { return m->PassFlagA(true); }, 0, kNo, kNo},
      {"PassFlagB", [&](M* m) { return m->PassFlagB(true); }, 0, kNo, kNo},
      {"PassValueA", [&](M* m) { return m->PassValueA(5); }, 0, kNo, kNo},
      {"PassValueB", [&](M* m) { return m->PassValueB(5); }, 0, kNo, kNo},
      {"PassFlagC", [&](M* m) { return m->PassFlagC(true); }, 0, 0, 0},
      {"InitLoopbackRecording", [&](M* m) { return m->InitLoopbackRecording(); }, 0, kAdmErrInitLoopback, kAdmErrInitLoopback},
      {"StartLoopbackRecording", [&](M* m) { return m->StartLoopbackRecording(); }, kNo, kAdmErrStartLoopback, kAdmErrStartLoopback},
      {"StopLoopbackRecording", [&](M* m) { return m->StopLoopbackRecording(); }, kNo, kAdmErrStopLoopback, kAdmErrStopLoopback},
      // Starting a side that was not initialised fails; stopping it is no error.
      {"StartPlayout", [&](M* m) { return m->StartPlayout(); }, kNo, kAdmErrStartPlayout, kAdmErrStartPlayout},
      {"StopPlayout", [&](M* m) { return m->StopPlayout(); }, kNo, kAdmErrStopPlayout, 0},
      {"IsPlaying", [&](M* m) { return int(m->IsPlaying()); }, 0, 0, 0},
      {"StartRecording", [&](M* m) { return m->StartRecording(); }, kNo, kAdmErrStartRecording, kAdmErrStartRecording},
      {"StopRecording", [&](M* m) { return m->StopRecording(); }, kNo, kAdmErrStopRecording, 0},
      {"IsRecording", [&](M* m) { return int(m->IsRecording()); }, 0, 0, 0},
      {"SetAutomaticGain", [&](M* m) { return m->SetAutomaticGain(true); }, kNo, kNo, kNo},
      {"IsAutomaticGainOn", [&](M* m) { return int(m->IsAutomaticGainOn()); }, 0, 0, 0},
      {"SetOutputChannelVolumes", [&](M* m) { return m->SetOutputChannelVolumes(10, 20); }, kNo, kNo, kNo},
      {"GetOutputChannelVolumes", [&](M* m) { return m->GetOutputChannelVolumes(&u16, &u16b); }, kNo, kNo, kNo},
      {"SpeakerIsAvailable", [&](M* m) { return m->SpeakerIsAvailable(&flag); }, kNo, kNo, 0},
      {"PrepareSpeaker", [&](M* m) { return m->PrepareSpeaker(); }, kNo, kNo, 0},
      {"IsSpeakerPrepared", [&](M* m) { return int(m->IsSpeakerPrepared()); }, 0, 0, 1},
      {"MicrophoneIsAvailable", [&](M* m) { return m->MicrophoneIsAvailable(&flag); }, kNo, kNo, 0},
      {"PrepareMicrophone", [&](M* m) { return m->PrepareMicrophone(); }, kNo, kNo, 0},
      {"IsMicrophonePrepared", [&](M* m) { return int(m->IsMicrophonePrepared()); }, 0, 0, 1},
      {"SpeakerVolumeIsAvailable", [&](M* m) { return m->SpeakerVolumeIsAvailable(&flag); }, kNo, kNo, 0},
      // The four volume operations ask only for a layer.
      {"SetSpeakerVolume", [&](M* m) { return m->SetSpeakerVolume(100); }, 0, kNo, 0},
      {"GetSpeakerVolume", [&](M* m) { return m->GetSpeakerVolume(&u32); }, 0, kNo, 0},
      {"GetMaxSpeakerVolume", [&](M* m) { return m->GetMaxSpeakerVolume(&u32); }, kNo, kNo, 0},
      {"GetMinSpeakerVolume", [&](M* m) { return m->GetMinSpeakerVolume(&u32); }, kNo, kNo, 0},
      {"GetSpeakerVolumeStep", [&](M* m) { return m->GetSpeakerVolumeStep(&u16); }, kNo, kNo, 0},
      {"MicrophoneVolumeIsAvailable", [&](M* m) { return m->MicrophoneVolumeIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetMicrophoneVolume", [&](M* m) { return m->SetMicrophoneVolume(100); }, kNo, kNo, kNo},
      {"GetMicrophoneVolume", [&](M* m) { return m->GetMicrophoneVolume(&u32); }, 0, kNo, 0},
      {"GetMaxMicrophoneVolume", [&](M* m) { return m->GetMaxMicrophoneVolume(&u32); }, kNo, kNo, 0},
      {"GetMinMicrophoneVolume", [&](M* m) { return m->GetMinMicrophoneVolume(&u32); }, kNo, kNo, 0},
      {"GetMicrophoneVolumeStep", [&](M* m) { return m->GetMicrophoneVolumeStep(&u16); }, kNo, kNo, 0},
      {"SpeakerMuteIsAvailable", [&](M* m) { return m->SpeakerMuteIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetSpeakerMute", [&](M* m) { return m->SetSpeakerMute(true); }, kNo, kNo, kNo},
      {"GetSpeakerMute", [&](M* m) { return m->GetSpeakerMute(&flag); }, kNo, kNo, 0},
      {"MicrophoneMuteIsAvailable", [&](M* m) { return m->MicrophoneMuteIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetMicrophoneMute", [&](M* m) { return m->SetMicrophoneMute(true); }, kNo, kNo, kNo},
      {"GetMicrophoneMute", [&](M* m) { return m->GetMicrophoneMute(&flag); }, kNo, kNo, 0},
      {"MicrophoneBoostIsAvailable", [&](M* m) { return m->MicrophoneBoostIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetMicrophoneBoost", [&](M* m) { return m->SetMicrophoneBoost(true); }, kNo, kNo, kNo},
      {"GetMicrophoneBoost", [&](M* m) { return m->GetMicrophoneBoost(&flag); }, kNo, kNo, 0},
      {"StereoPlayoutIsAvailable", [&](M* m) { return m->StereoPlayoutIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetStereoPlayout", [&](M* m) { return m->SetStereoPlayout(false); }, kNo, kNo, 0},
      {"GetStereoPlayout", [&](M* m) { return m->GetStereoPlayout(&flag); }, kNo, kNo, 0},
      {"StereoRecordingIsAvailable", [&](M* m) { return m->StereoRecordingIsAvailable(&flag); }, kNo, kNo, 0},
      {"SetStereoRecording", [&](M* m) { return m->SetStereoRecording(false); }, kNo, kNo, 0},
      {"GetStereoRecording", [&](M* m) { return m->GetStereoRecording(&flag); }, kNo, kNo, 0},
      // The external device records mono, so the buffer refuses a channel choice.
      {"SetRecordingChannel", [&](M* m) { return m->SetRecordingChannel(M::kChannelLeft); }, kNo, kNo, kNo},
      {"RecordingChannel", [&](M* m) { return m->RecordingChannel(&channel); }, kNo, 0, 0},
      {"SetPlayoutBufferSize", [&](M* m) { return m->SetPlayoutBufferSize(M::kFixedBufferSize, 20); }, kNo, kNo, 0},
      {"GetPlayoutBufferSize", [&](M* m) { return m->GetPlayoutBufferSize(&type, &u16); }, kNo, kNo, 0},
      {"GetPlayoutDelay", [&](M* m) { return m->GetPlayoutDelay(&u16); }, kNo, 0, 0},
      {"GetRecordingDelay", [&](M* m) { return m->GetRecordingDelay(&u16); }, kNo, 0, 0},
      {"PassOperationA", [&](M* m) { return m->PassOperationA(); }, kNo, kNo, 0},
      {"PassOperationB", [&](M* m) { return m->PassOperationB(); }, kNo, kNo, 0},
      {"GetCPULoad", [&](M* m) { return m->GetCPULoad(&u16); }, kNo, kNo, 0},
      {"StartOutputFileRecording(null)", [&](M* m) { return m->StartOutputFileRecording(nullptr); }, kNo, kNo, kNo},
      {"StopOutputFileRecording", [&](M* m) { return m->StopOutputFileRecording(); }, kNo, 0, 0},
      {"StartInputFileRecording(null)", [&](M* m) { return m->StartInputFileRecording(nullptr); }, kNo, kNo, kNo},
      {"StopInputFileRecording", [&](M* m) { return m->StopInputFileRecording(); }, kNo, 0, 0},
      {"SetRecordingSampleRate", [&](M* m) { return m->SetRecordingSampleRate(16000); }, kNo, kNo, kNo},
      {"RecordingSampleRate", [&](M* m) { return m->RecordingSampleRate(&u32); }, kNo, 0, 0},
      {"SetPlayoutSampleRate", [&](M* m) { return m->SetPlayoutSampleRate(16000); }, kNo, kNo, kNo},
      {"PlayoutSampleRate", [&](M* m) { return m->PlayoutSampleRate(&u32); }, kNo, 0, 0},
      {"ResetAudioDevice", [&](M* m) { return m->ResetAudioDevice(); }, kNo, kNo, kNo},
      {"SetLoudspeakerStatus", [&](M* m) { return m->SetLoudspeakerStatus(true); }, kNo, kNo, kNo},
      {"GetLoudspeakerStatus", [&](M* m) { return m->GetLoudspeakerStatus(&flag); }, kNo, kNo, kNo},
      {"PassOperationC", [&](M* m) { return m->PassOperationC(); }, kNo, kNo, 0},
      {"SoundDeviceControl", [&](M* m) { return m->SoundDeviceControl(1, 2, 3, 4); }, kNo, kNo, kNo},
      {"PassOperationD", [&](M* m) { return m->PassOperationD(); }, kNo, 0, 0},
      {"PassOperationE", [&](M* m) { return m->PassOperationE(); }, kNo, kNo, kNo},
      {"BuiltInAECIsAvailable", [&](M* m) { return int(m->BuiltInAECIsAvailable()); }, 0, 0, 0},
      {"EnableBuiltInAEC", [&](M* m) { return m->EnableBuiltInAEC(true); }, kNo, kNo, kNo},
      {"BuiltInAECIsEnabled", [&](M* m) { return int(m->BuiltInAECIsEnabled()); }, 0, 0, 0},
      {"SetAudioMode", [&](M* m) { return m->SetAudioMode(2); }, 0, 0, 0},
      {"GetAudioMode", [&](M* m) { return m->GetAudioMode(&i32); }, 0, 0, 0},
      {"RecordedDataCount", [&](M* m) { return m->RecordedDataCount(); }, 0, 0, 0},
      {"PlayoutRequestCount", [&](M* m) { return m->PlayoutRequestCount(); }, 0, 0, 0},
      {"GetRecordingStatusCode", [&](M* m) { return m->GetRecordingStatusCode(); }, 0, 0, 0},
      {"GetPlayoutStatusCode", [&](M* m) { return m->GetPlayoutStatusCode(); }, 0, 0, 0},
      {"Terminate", [&](M* m) { return m->Terminate(); }, 0, 0, 0},
  };
  enum State { kBeforeInit, kIdle, kExternal };
  for (const Row& row : rows) {
    for (State state : {kBeforeInit, kIdle, kExternal}) {
      // A fresh module for every row and state, so the effect of one operation, for instance
      // InitPlayout or Terminate, cannot change the answer of the next.
      AudioDeviceModuleImpl* adm = AudioDeviceModuleImpl::Create(nullptr, 3, kDummyAudio);
      ASSERT_NE(adm, nullptr);
      adm->AddRef();
      // Before Init the external device is already chosen, so the first column shows its answers
      // wherever the module passes a call on. Just the idle state keeps the layer the module was
      // created with.
      if (state != kIdle) ASSERT_EQ(adm->SetExternalDeviceEnabled(true), 0);
      // After the switch, so the module initializes the layer it is going to use.
      if (state != kBeforeInit) ASSERT_EQ(adm->Init(), 0);
      const int expected =
          state == kBeforeInit ? row.before_init : state == kIdle ? row.idle : row.external;
      EXPECT_EQ(row.call(adm), expected)
          << row.op << (state == kBeforeInit ? " before Init" : state == kIdle ? " idle" : " external");
      // Also called on modules that were never initialized, and a second time in the row that
      // tests Terminate itself. It comes before the last reference is given back.
      adm->Terminate();
      EXPECT_EQ(adm->Release(), 0);
    }
  }
}

// What the external device's answers carry out of the module, and the lines traced with them.
TEST_F(AudioDeviceModuleImplTest, ExternalAnswersAndTraceLines) {
  ASSERT_EQ(adm_->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm_->Init(), 0);
  // Opened after the switch and Init, so the exact counts below cover the queries of this test
  // alone.
  test::TraceLines traces;
  // A volume query with the value it must write. The line documents what is traced with it; the
  // counting is done after the loop, because two of the rows trace the same text.
  struct Value {
    const char* op;
    std::function<int(uint32_t*)> call;
    uint32_t value;
    const char* line;  // null: nothing traced
  };
  const Value values[] = {
      {"GetSpeakerVolume", [&](uint32_t* v) { return adm_->GetSpeakerVolume(v); }, 255, "output: volume=255"},
      {"GetMaxSpeakerVolume", [&](uint32_t* v) { return adm_->GetMaxSpeakerVolume(v); }, 255, nullptr},
      {"GetMinSpeakerVolume", [&](uint32_t* v) { return adm_->GetMinSpeakerVolume(v); }, 0, "output: minVolume=0"},
      {"GetMicrophoneVolume", [&](uint32_t* v) { return adm_->GetMicrophoneVolume(v); }, 255, nullptr},
      {"GetMaxMicrophoneVolume", [&](uint32_t* v) { return adm_->GetMaxMicrophoneVolume(v); }, 255, nullptr},
      {"GetMinMicrophoneVolume", [&](uint32_t* v) { return adm_->GetMinMicrophoneVolume(v); }, 0, "output: minVolume=0"},
  };
  for (const Value& v : values) {
    // 77 is none of the expected values, so an output of 0 must really have been written.
    uint32_t out = 77;
    EXPECT_EQ(v.call(&out), 0) << v.op;
    EXPECT_EQ(out, v.value) << v.op;
  }
  // Speaker and microphone volume are both 255, but just the speaker query traces it, hence one
  // line and not two.
  EXPECT_EQ(traces.Count("output: volume=255"), 1);
  // One from the speaker's minimum and one from the microphone's; the text does not say which.
  EXPECT_EQ(traces.Count("output: minVolume=0"), 2);
  // Preset to 0, because the expected step is 1.
  uint16_t step = 0;
  EXPECT_EQ(adm_->GetSpeakerVolumeStep(&step), 0);
  EXPECT_EQ(step, 1);
  step = 0;
  EXPECT_EQ(adm_->GetMicrophoneVolumeStep(&step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(traces.Count("output: stepSize=1"), 2);

  // A yes-or-no query whose answer is false on the external device, and the line it must trace.
  struct Flag {
    const char* op;
    std::function<int(bool*)> call;
    const char* line;
  };
  const Flag flags[] = {
      {"SpeakerVolumeIsAvailable", [&](bool* b) { return adm_->SpeakerVolumeIsAvailable(b); }, "SpeakerVolumeIsAvailable(), output: available=0"},
      {"MicrophoneVolumeIsAvailable", [&](bool* b) { return adm_->MicrophoneVolumeIsAvailable(b); }, "MicrophoneVolumeIsAvailable(), output: available=0"},
      {"SpeakerMuteIsAvailable", [&](bool* b) { return adm_->SpeakerMuteIsAvailable(b); }, "SpeakerMuteIsAvailable(), output: available=0"},
      {"MicrophoneMuteIsAvailable", [&](bool* b) { return adm_->MicrophoneMuteIsAvailable(b); }, "MicrophoneMuteIsAvailable(), output: available=0"},
      {"MicrophoneBoostIsAvailable", [&](bool* b) { return adm_->MicrophoneBoostIsAvailable(b); }, "MicrophoneBoostIsAvailable(), output: available=0"},
      {"GetSpeakerMute", [&](bool* b) { return adm_->GetSpeakerMute(b); }, "output: enabled=0"},
      {"GetMicrophoneMute", [&](bool* b) { return adm_->GetMicrophoneMute(b); }, "output: enabled=0"},
      {"GetMicrophoneBoost", [&](bool* b) { return adm_->GetMicrophoneBoost(b); }, "output: enabled=0"},
  };
  for (const Flag& f : flags) {
    // Starts as true, since each of these queries has to write false.
    bool out = true;
    EXPECT_EQ(f.call(&out), 0) << f.op;
    EXPECT_FALSE(out) << f.op;
    // At least one, because the three getters at the end of the table share a line: its count is
    // 1, 2 and 3 as they run. The exact total is checked after the loop.
    EXPECT_GE(traces.Count(f.line), 1) << f.op;
  }
  EXPECT_EQ(traces.Count("output: enabled=0"), 3);

  EXPECT_TRUE(adm_->IsSpeakerPrepared());
  EXPECT_TRUE(adm_->IsMicrophonePrepared());
  // One line from each of the two prepared queries above.
  EXPECT_EQ(traces.Count("output: 1"), 2);
  // The device writes no type and no mode: the module's preset 0 comes out.
  int32_t value = -5;
  EXPECT_EQ(adm_->GetCurrentPlayoutDeviceType(&value), 0);
  EXPECT_EQ(value, 0);
  // Set back so that the second query has to bring its own 0 and cannot pass on the one left by
  // the first.
  value = -5;
  EXPECT_EQ(adm_->GetAudioMode(&value), 0);
  EXPECT_EQ(value, 0);
  // Setting a mode answers 0 although the line traced with it says that it is not supported, so
  // the return value alone does not tell a caller that nothing was changed.
  EXPECT_EQ(adm_->SetAudioMode(3), 0);
  EXPECT_EQ(traces.Count("SetAudioMode not supported on this platform"), 1);
  EXPECT_EQ(traces.Count("GetAudioMode not supported on this platform"), 1);
  // Unlike the audio mode, this unsupported call does fail.
  EXPECT_EQ(adm_->SoundDeviceControl(1, 2, 3, 4), -1);
  EXPECT_EQ(traces.Count("Sound device control not supported on this platform"), 1);

  // Selection by name: index 0 of the side, refused once the side is initialised.
  ASSERT_EQ(adm_->SetPlayoutDevice(uint16_t(3)), 0);
  // The index chosen last is reported as the number of devices: 3 here.
  EXPECT_EQ(adm_->GetNumOfPlayoutDevices(), 3);
  EXPECT_EQ(adm_->SetPlayoutDevice("any speaker"), 0);
  // The selection by name has replaced index 3 by 0, whatever the name was.
  EXPECT_EQ(adm_->GetNumOfPlayoutDevices(), 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  // The same call as above, now refused because InitPlayout has been called in between.
  EXPECT_EQ(adm_->SetPlayoutDevice("any speaker"), -1);
  ASSERT_EQ(adm_->InitRecording(), 0);
  EXPECT_EQ(adm_->SetRecordingDevice("any microphone"), -1);

  // A null argument is refused with last error 1, not passed on.
  const std::function<int()> nulls[] = {
      [&] { return adm_->GetCurrentPlayoutDeviceName(nullptr); },
      [&] { return adm_->GetCurrentRecordingDeviceType(nullptr); },
      [&] { return adm_->SetRecordingDevice(static_cast<const char*>(nullptr)); },
      [&] { return adm_->GetMaxSpeakerVolume(nullptr); },
      [&] { return adm_->GetSpeakerMute(nullptr); },
      [&] { return adm_->SpeakerMuteIsAvailable(nullptr); },
      [&] { uint16_t l = 0; return adm_->GetOutputChannelVolumes(&l, nullptr); },
      [&] { return adm_->GetAudioMode(nullptr); },
  };
  // The index is printed on failure, since these rows carry no name.
  for (size_t i = 0; i < sizeof(nulls) / sizeof(nulls[0]); ++i) {
    EXPECT_EQ(nulls[i](), -1) << i;
  }
  // Read once after the loop: it shows the error left behind at the end, not that each call set
  // it.
  EXPECT_EQ(adm_->LastError(), 1);
  EXPECT_EQ(adm_->Terminate(), 0);
}

// On the idle layer a failed step query traces its error.
TEST_F(AudioDeviceModuleImplTest, IdleSpeakerStepFailureIsTraced) {
  // No switch to the external device, so the idle layer answers and refuses.
  ASSERT_EQ(adm_->Init(), 0);
  test::TraceLines traces;
  // Preset to 9 so that the 0 checked below is known to come from the call.
  uint16_t step = 9;
  EXPECT_EQ(adm_->GetSpeakerVolumeStep(&step), -1);
  EXPECT_EQ(step, 0);  // preset before the layer is asked
  EXPECT_EQ(traces.Count("failed to retrieve the speaker-volume step size"), 1);
}

// The terminal helpers: a newline left in the input is passed over for the key after it, and
// only that key is consumed; the prefix compare ignores case and stops at the length.
TEST(AudioDeviceUtilityHelpers, WaitForKeySkipsALeftNewlineAndPrefixCompareIgnoresCase) {
  // What is fed to standard input and the first byte that must still be there after the helper
  // returns.
  struct Input {
    const char* bytes;
    char next_unread;
  };
  // With a leading newline the newline is skipped and a is taken as the key, which leaves b.
  // Without one the first byte x is the key itself and y is left, so the helper must not skip a
  // byte blindly.
  const Input inputs[] = {{"\nab", 'b'}, {"xy", 'y'}};
  // Standard input belongs to the whole process, so it is kept here and put back after the loop
  // for the tests that follow.
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  for (const Input& in : inputs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Written before anyone reads. This cannot block, because a few bytes fit easily into the
    // pipe's own buffer.
    ASSERT_EQ(write(fds[1], in.bytes, strlen(in.bytes)), static_cast<ssize_t>(strlen(in.bytes)));
    // With the write end closed, a helper that reads too far meets the end of the input; with it
    // open, the test would hang.
    close(fds[1]);
    // From the second round on this also closes the pipe of the round before, as dup2 replaces the
    // descriptor.
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    // Standard input now refers to the same read end, so this descriptor is no longer needed.
    close(fds[0]);
    AudioDeviceUtility::WaitForKey();
    char next = 0;
    // Read from the descriptor itself, past any stdio buffer. If the helper had let stdio read
    // ahead, the byte would already be gone and this read would return 0.
    EXPECT_EQ(read(STDIN_FILENO, &next, 1), 1) << in.bytes;
    EXPECT_EQ(next, in.next_unread) << in.bytes;
  }
  // Replaces the last pipe by the saved input; the saved copy can then be closed.
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);

  // Two texts, the number of leading characters to compare, and whether they count as the same.
  struct Compare {
    const char* a;
    const char* b;
    uint32_t length;
    bool same;
  };
  // The length decides: HDMI and hdmx agree over 3 characters and differ at the fourth. With
  // length 9 the first text ends after its 8 characters while the second goes on with a space, so
  // they differ, but with 8 a longer device name matches its prefix. Length 0 compares nothing and
  // is a match, and a null text matches nothing here.
  const Compare compares[] = {
      {"Speakers (USB)", "speakers", 8, true},
      {"Speakers", "speakers (usb)", 9, false},
      {"HDMI", "hdmx", 3, true},
      {"HDMI", "hdmx", 4, false},
      {"abc", "xyz", 0, true},
      {nullptr, "abc", 3, false},
  };
  for (const Compare& c : compares) {
    EXPECT_EQ(AudioDeviceUtility::StringCompare(c.a, c.b, c.length), c.same)
        << (c.a ? c.a : "null") << " / " << c.b << " / " << c.length;
  }
}

}  // namespace
}  // namespace TavroRTC
