/*
 * Exercises the timer-driven external device, partly through the module and partly on its own with
 * just a buffer. Once a side is started, the device's clock thread pulls playout blocks from the
 * counting transport or pushes silence into it, and the transport's plan decides how long the
 * thread then sleeps. Some tests run in real time and bound the number of blocks by the elapsed
 * time. Others install a fake sleeper, move its time with Advance and must wait until the thread
 * has settled before they read any count. The last test compares the fixed answers of the external
 * and the idle layer.
 */
#include "modules/audio_device/audio_device_external.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "device_test_support.h"
#include "fake_clock_sleeper.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/audio_device_impl.h"
#include "modules/audio_device/idle_audio_device.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

using test::CountingTransport;
using test::MonotonicMs;


// True while a thread of this process carries the name.
bool ThreadNamed(const std::string& name) {
  // Linux lists each thread of the process as a directory here, with its name in the file comm,
  // followed by a newline. The comparison is exact, so a caller must pass the name as the kernel
  // keeps it, cut to 15 characters.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::ReadFile(task.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// Owns one module and the transport it feeds. The context passed in has to outlive it, so tests
// declare their parameters first.
struct RunningModule {
  explicit RunningModule(tavro::media::MediaEngineContext* context)
      : adm(AudioDeviceModuleImpl::Create(context, 7, kDummyAudio)) {
    // Create hands the module out without a reference; this one is given back in the destructor.
    adm->AddRef();
    adm->SetAudioTransport(&transport);
  }
  ~RunningModule() {
    // Terminate joins the clock thread while the transport still exists, since members are
    // destroyed after the destructor body. Many tests have terminated the module already, so a
    // second call has to be harmless.
    adm->Terminate();
    adm->Release();
  }
  // Brings playout up in the required order: choose the external device, Init, InitPlayout,
  // StartPlayout. A result of -2 points at InitPlayout.
  int StartPlayout() {
    if (adm->SetExternalDeviceEnabled(true) != 0 || adm->Init() != 0) return -1;
    if (adm->InitPlayout() != 0) return -2;
    return adm->StartPlayout();
  }
  CountingTransport transport;
  AudioDeviceModuleImpl* adm;
};

// One block per tick of the device's timer, in the device's format, on its own thread, and
// never more blocks than the 10 ms grid holds: a load only delays ticks, and catching up stops
// at the grid. Terminate joins the thread.
TEST(AudioDeviceExternal, PullsOneBlockPerTickOnItsThreadAndJoins) {
  // No context member is touched by the test after this; the table just has to exist before the
  // module is created and stay until it is gone.
  test::Parameters params;
  ASSERT_EQ(params.Set("{\"che.audio.audioSampleRate\":48000}"), 0);
  RunningModule m(params.context());
  // Taken before the start, so the elapsed time also covers the wait for the first tick and the
  // bound below cannot be too tight because of it.
  const int64_t start = MonotonicMs();
  // Playing starts with the tick that StartPlayout waits for; that tick pulls the first block.
  ASSERT_EQ(m.StartPlayout(), 0);
  EXPECT_TRUE(m.adm->IsPlaying());
  // 100 blocks are about one second of playing.
  ASSERT_TRUE(test::WaitUntil([&] { return m.transport.PlayCount() >= 100; }));
  const int64_t elapsed = MonotonicMs() - start;
  // With 1005 ms elapsed at most 1005 / 10 + 2 = 102 blocks are allowed. The 2 leaves room at the
  // ends, such as a block pulled between reading the time and reading the count.
  EXPECT_LE(static_cast<int64_t>(m.transport.PlayCount()), elapsed / 10 + 2)
      << "elapsed " << elapsed;

  const int64_t before = MonotonicMs();
  EXPECT_EQ(m.adm->Terminate(), 0);
  EXPECT_LT(MonotonicMs() - before, 1000);
  // Terminate has joined the clock thread, so no block can follow.
  const size_t after = m.transport.PlayCount();
  // A Linux thread name holds 15 characters and a terminating zero, so the constant is cut the
  // same way before it is compared.
  const std::string name = std::string(ExternalAudioClock::kThreadName).substr(0, 15);
  EXPECT_FALSE(ThreadNamed(name));
  EXPECT_EQ(m.transport.PlayCount(), after);

  // The calls are read after the join, so no thread adds to them meanwhile.
  for (const CountingTransport::Call& c : m.transport.PlayCalls()) {
    ASSERT_EQ(c.samples, 480u);
    ASSERT_EQ(c.bytes_per_sample, 2);
    ASSERT_EQ(c.channels, 1);
    ASSERT_EQ(c.rate, 48000u);
    // The transport notes the name of the calling thread: every block was pulled on the clock
    // thread, not on the one that called StartPlayout.
    ASSERT_EQ(c.thread, name);
  }
}

// The device's clock, moved by the test: every wake-up of the device thread is counted.
class SleeperInstalled {
 public:
  // Declare it before the module. The fake is then in place when the device starts, and the module
  // is destroyed, its thread joined, before the fake is taken out.
  SleeperInstalled() : sleeper(std::make_shared<test::FakeClockSleeper>(kStartUs)) {
    SetAudioClockSleeperForTesting(sleeper);
  }
  // Null removes the fake, so the tests that follow run on real time again.
  ~SleeperInstalled() { SetAudioClockSleeperForTesting(nullptr); }
  // A start other than 0 shows that step times are times of this clock and not counts from zero:
  // the first step is at 5010000 us.
  static constexpr int64_t kStartUs = 5000000;
  std::shared_ptr<test::FakeClockSleeper> sleeper;
};

// One step of the grid, 10000 us.
constexpr int64_t kStepUs = ExternalAudioClock::kTickUs;

// The device keeps to the 10 ms grid of its clock: a wake-up far behind runs every step it
// owes back to back, each as one block with its own exact time, and stops at the grid. Step k
// is due at Init + (k + 1) x 10 ms.
TEST(AudioDeviceExternal, CatchesUpEveryStepOfTheGridInOneWakeUp) {
  SleeperInstalled fake;
  RunningModule m(nullptr);
  ASSERT_EQ(m.StartPlayout(), 0);
  // The device works on its own thread. Without this wait the count and the wake-ups could be read
  // while it is still going to sleep.
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  EXPECT_EQ(m.transport.PlayCount(), 0u) << "no step is due before the clock moves";
  // Starting the device may have woken its thread already, so wake-ups are compared with this
  // value.
  const int wakeups = fake.sleeper->wakeups();
  const int64_t kSteps = 60000;  // ten minutes
  // One jump of 600 s. The default plan has stepsPerWake 1, which does not limit catching up: all
  // 60000 steps are run in the one wake-up.
  fake.sleeper->Advance(kSteps * kStepUs);
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  EXPECT_EQ(fake.sleeper->wakeups(), wakeups + 1);
  const std::vector<int64_t> steps = m.transport.Steps();
  ASSERT_EQ(static_cast<int64_t>(steps.size()), kSteps);
  EXPECT_EQ(m.transport.PlayCount(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // The clock stood still from Init to the jump, so the grid starts at kStartUs: step 0 is at
    // 5010000 us and step 59999 at 605000000 us, the new present.
    ASSERT_EQ(steps[i], SleeperInstalled::kStartUs + static_cast<int64_t>(i + 1) * kStepUs) << i;
  }
  // Nothing is owed any more, and the thread sleeps until the next step, 605010000 us.
  EXPECT_EQ(fake.sleeper->deadline(), steps.back() + kStepUs);
  EXPECT_EQ(m.adm->Terminate(), 0);
}

// The transport's plan sets the pace: n steps per wake-up (each still its own block); an idle
// plan sleeps with no deadline until the kept wake is called, and the steps resume on the same
// grid with the first step after the work arrived; the skipped steps are not played.
TEST(AudioDeviceExternal, PlanBatchesStepsAndIdleSleepsUntilWoken) {
  SleeperInstalled fake;
  RunningModule m(nullptr);
  PlayoutPlan four;
  four.stepsPerWake = 4;
  // Set before the start so that it already holds when the device first asks for a plan.
  m.transport.SetPlan(four);
  ASSERT_EQ(m.StartPlayout(), 0);
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  int wakeups = fake.sleeper->wakeups();
  for (int i = 0; i < 40; ++i) {
    // Time moves one step at a time. A device that woke for each step would show 40 wake-ups here
    // instead of 40 / 4 = 10.
    fake.sleeper->Advance(kStepUs);
    ASSERT_TRUE(fake.sleeper->WaitSettled());
  }
  EXPECT_EQ(m.transport.PlayCount(), 40u);
  EXPECT_EQ(fake.sleeper->wakeups() - wakeups, 10) << "one wake-up per four steps";

  PlayoutPlan idle;
  idle.idle = true;
  m.transport.SetPlan(idle);
  // The device is already asleep under the old plan and learns of the new one after its next
  // steps, so one more batch of four is played: 40 + 4 = 44.
  fake.sleeper->Advance(4 * kStepUs);  // the next batch runs, then the plan says idle
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  EXPECT_EQ(m.transport.PlayCount(), 44u);
  // No deadline at all: from here on the passing of time cannot wake the thread, just the wake it
  // handed to the transport.
  EXPECT_EQ(fake.sleeper->deadline(), AudioClockSleeper::kForever);
  wakeups = fake.sleeper->wakeups();
  fake.sleeper->Advance(3600LL * 1000000);  // an hour without work
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  EXPECT_EQ(fake.sleeper->wakeups(), wakeups) << "an idle device does not wake";
  EXPECT_EQ(m.transport.PlayCount(), 44u);

  // The wake that the transport kept when it answered idle.
  std::shared_ptr<PlayoutWake> wake = m.transport.TakeWake();
  ASSERT_TRUE(wake);
  // Replace the plan before calling the wake; with the idle plan still set the device would go
  // back to sleep after its first steps.
  m.transport.SetPlan(PlayoutPlan());
  // The last step before the sleep, used to check that the grid did not shift.
  const int64_t last = m.transport.Steps().back();
  // Work arrived 2.5 steps into the hour's last 10 ms... the first step after it plays.
  const int64_t arrival = fake.sleeper->NowUs() - 7500;
  // The hour ended at 3605440000 us, so the work arrived at 3605432500 and time now moves on to
  // 3605450000. The first step after the arrival is the one at 3605440000, already past when the
  // wake is called.
  fake.sleeper->Advance(kStepUs);
  wake->Wake(arrival);
  ASSERT_TRUE(fake.sleeper->WaitSettled());
  const std::vector<int64_t> steps = m.transport.Steps();
  // At least 45, because the step at 3605450000 is due by now as well.
  ASSERT_GE(steps.size(), 45u);
  // Index 44 is the first step after the 44 played before the sleep. It lies 7500 us after the
  // arrival, within one step.
  const int64_t first = steps[44];
  EXPECT_GT(first, arrival);
  EXPECT_LE(first - arrival, kStepUs);
  // 3605440000 - 5440000 = 3600000000 us, a whole number of 10000 us steps.
  EXPECT_EQ((first - last) % kStepUs, 0) << "the same grid";
  EXPECT_EQ(fake.sleeper->wakeups(), wakeups + 1);
  EXPECT_EQ(m.adm->Terminate(), 0);
}

// A step of the wall clock is nothing to the device: no burst of blocks, no pause.
TEST(AudioDeviceExternal, WallClockStepNeitherBurstsNorStalls) {
  test::SteppedWallClock wall;
  RunningModule m(nullptr);
  const int64_t start = MonotonicMs();
  ASSERT_EQ(m.StartPlayout(), 0);
  size_t pulled = 0;
  // One jump forward and a longer one back. A device timed by the wall clock would burst after the
  // first and stall after the second.
  for (int64_t step : {10000, -20000}) {
    // Blocks must be flowing before each jump, so that it meets a running device and not one that
    // is still starting.
    ASSERT_TRUE(test::WaitUntil([&] { return m.transport.PlayCount() >= pulled + 20; }));
    pulled = m.transport.PlayCount();
    wall.Step(step);
  }
  // A stall after the backward jump would let this wait run out; a burst would break the bound on
  // the total below.
  ASSERT_TRUE(test::WaitUntil([&] { return m.transport.PlayCount() >= pulled + 50; }));
  EXPECT_EQ(m.adm->Terminate(), 0);
  const int64_t elapsed = MonotonicMs() - start;
  EXPECT_LE(static_cast<int64_t>(m.transport.PlayCount()), elapsed / 10 + 2)
      << "elapsed " << elapsed;
}

TEST(AudioDeviceExternal, DeviceRateFromParameterTable) {
  struct Case {
    const char* json;  // null: no parameter collection at all
    // Expected samples per 10 ms block, from which the test also derives the rate: 1920 x 100 =
    // 192000. The rate of 400000 is refused with a warning and the device falls back to 48000,
    // hence 480. A rate of 16000 set explicitly is used (160), although an unset key with the same
    // default gives 480.
    uint32_t samples;
    bool warned;
  } cases[] = {
      {nullptr, 480, false},
      // A collection whose rate key still holds its registered default (16000) is unset.
      {"{\"che.audienceMode\":true}", 480, false},
      {"{\"che.audio.audioSampleRate\":16000}", 160, false},
      {"{\"che.audio.audioSampleRate\":192000}", 1920, false},
      {"{\"che.audio.audioSampleRate\":400000}", 480, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "no collection");
    // Opened before the module exists, so a warning traced while the device is being set up is
    // caught too.
    test::TraceLines traces;
    test::Parameters params;
    if (c.json) ASSERT_EQ(params.Set(c.json), 0);
    RunningModule m(c.json ? params.context() : nullptr);
    ASSERT_EQ(m.StartPlayout(), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return m.transport.PlayCount() >= 3; }));
    // Terminated first, so the list of calls no longer grows while it is checked.
    m.adm->Terminate();
    for (const CountingTransport::Call& call : m.transport.PlayCalls()) {
      ASSERT_EQ(call.samples, c.samples);
      ASSERT_EQ(call.rate, c.samples * 100);
    }
    EXPECT_EQ(traces.Count("unusable device sample rate") > 0, c.warned);
  }
}

TEST(AudioDeviceExternal, RecordingSideDeliversSilencePerTick) {
  RunningModule m(nullptr);
  // The level the transport writes back as newMicLevel; it must turn up in the device buffer at
  // the end.
  m.transport.new_level = 77;
  ASSERT_EQ(m.adm->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(m.adm->Init(), 0);
  ASSERT_EQ(m.adm->InitRecording(), 0);
  ASSERT_EQ(m.adm->StartRecording(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return m.transport.RecordCalls().size() >= 5; }));
  m.adm->StopRecording();
  // Set by the transport from the samples it was given: the blocks carry silence, not leftover
  // memory.
  EXPECT_TRUE(m.transport.recorded_all_zero);
  for (const CountingTransport::Call& call : m.transport.RecordCalls()) {
    EXPECT_EQ(call.samples, 480u);
    EXPECT_EQ(call.channels, 1);
  }
  EXPECT_EQ(m.adm->audio_buffer()->GetNewMicrophoneLevel(), 77u);
  // Recording alone pulls no playout: each side moves blocks after its own start.
  EXPECT_EQ(m.transport.PlayCount(), 0u);
}

TEST(AudioDeviceExternal, SideRules) {
  // Declared before the device, which keeps a pointer to it.
  AudioDeviceBuffer buffer;
  AudioDeviceExternal device(nullptr, 1);
  device.SetAudioDeviceBuffer(&buffer);
  EXPECT_EQ(device.StartPlayout(), -1);  // before InitPlayout
  // The external device has no list to check against. The index it is given comes back as its
  // number of devices, so 3 is accepted and then reported.
  EXPECT_EQ(device.SetPlayoutDevice(uint16_t{3}), 0);
  EXPECT_EQ(device.GetNumOfPlayoutDevices(), 3);
  ASSERT_EQ(device.Init(), 0);
  // Init writes the device's format into the buffer, here 48000 Hz mono because there is no
  // parameter context.
  EXPECT_EQ(buffer.PlayoutSampleRate(), 48000);
  EXPECT_EQ(buffer.RecordingSampleRate(), 48000);
  EXPECT_EQ(buffer.PlayoutChannels(), 1);
  ASSERT_EQ(device.InitPlayout(), 0);
  // Once the side is initialised its device can no longer be changed, neither by index nor by
  // name.
  EXPECT_EQ(device.SetPlayoutDevice(uint16_t{3}), -1);
  EXPECT_EQ(device.SetPlayoutDevice("any"), -1);
  ASSERT_EQ(device.StartPlayout(), 0);
  const int64_t t = MonotonicMs();
  EXPECT_EQ(device.StartPlayout(), 0);  // already playing: no wait
  EXPECT_LT(MonotonicMs() - t, 1000);
  EXPECT_EQ(device.StopPlayout(), 0);
  EXPECT_FALSE(device.IsPlaying());
  // Stopping also drops the initialisation, so playing again needs InitPlayout before
  // StartPlayout.
  EXPECT_FALSE(device.IsPlayoutInitialized());
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_FALSE(device.IsInitialized());
}

// A device terminated while both sides run (no stop first) starts over: after Init both sides
// are initialised and started again, and its thread pulls and pushes blocks again.
TEST(AudioDeviceExternal, TerminatedWithoutAStopStartsOverAfterInit) {
  AudioDeviceBuffer buffer;
  CountingTransport transport;
  buffer.SetAudioTransport(&transport);
  AudioDeviceExternal device(nullptr, 1);
  device.SetAudioDeviceBuffer(&buffer);
  // The second round shows that nothing left over from the first Terminate blocks a new start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(device.Init(), 0);
    ASSERT_EQ(device.InitPlayout(), 0);
    ASSERT_EQ(device.InitRecording(), 0);
    ASSERT_EQ(device.StartPlayout(), 0);
    ASSERT_EQ(device.StartRecording(), 0);
    // The transport keeps counting across both rounds, so progress is measured from here.
    const size_t played = transport.PlayCount();
    const size_t recorded = transport.RecordCalls().size();
    ASSERT_TRUE(test::WaitUntil([&] {
      return transport.PlayCount() >= played + 3 && transport.RecordCalls().size() >= recorded + 3;
    }));
    ASSERT_EQ(device.Terminate(), 0);
    EXPECT_FALSE(device.IsPlaying());
    EXPECT_FALSE(device.IsRecording());
    EXPECT_FALSE(device.IsPlayoutInitialized());
    EXPECT_FALSE(device.IsRecordingInitialized());
    // Terminate has cleared the side's initialisation, so a start needs Init and InitPlayout
    // again.
    EXPECT_EQ(device.StartPlayout(), -1);  // not initialised
  }
}

// The constant answers of the two device layers, side by side.
TEST(AudioDeviceLayerAnswers, ExternalAndIdleTable) {
  // One operation with the answer expected from each layer. The lambdas share the output variables
  // below, so one that must prove a write first sets its variable to something else.
  struct Row {
    const char* op;
    std::function<int(AudioDeviceLayer&)> call;
    int external;
    int idle;
  };
  char name[kAdmDeviceNameSize];
  char guid[kAdmDeviceNameSize];
  bool b = true;
  uint32_t u32 = 7;
  uint16_t u16 = 7;
  int32_t i32 = 0;
  AudioLayer layer = kPlatformDefaultAudio;
  AudioDeviceLayer::BufferType bt = AudioDeviceLayer::kFixedBufferSize;
  // An answer is the return value; for "writes" operations, 1000 + the written value.
  const Row rows[] = {
      {"GetAudioDeviceLayer", [&](AudioDeviceLayer& d) {
         // kDummyAudio is 6, so success reads as 1006.
         int r = d.GetAudioDeviceLayer(layer);
         return r == 0 ? 1000 + layer : r; }, 1006, -1},
      {"GetPlayoutDeviceName", [&](AudioDeviceLayer& d) {
         // Filled with x so that a zero at guid[5] can come just from the device. Index 9 is
         // accepted, as any index is not checked against a list here.
         memset(guid, 'x', sizeof(guid));
         int r = d.GetPlayoutDeviceName(9, name, guid);
         return r == 0 && strcmp(name, "External Audio Output Device") == 0 && guid[5] == 0 ? 1
                                                                                          : r; },
       1, -1},
      {"GetRecordingDeviceName", [&](AudioDeviceLayer& d) {
         // The guid is optional: a null pointer is accepted.
         int r = d.GetRecordingDeviceName(0, name, nullptr);
         return r == 0 && strcmp(name, "External Audio Input Device") == 0 ? 1 : r; }, 1, -1},
      {"GetCurrentPlayoutDeviceName", [&](AudioDeviceLayer& d) {
         return d.GetCurrentPlayoutDeviceName(name); }, 0, 0},
      {"GetCurrentRecordingDeviceType", [&](AudioDeviceLayer& d) {
         return d.GetCurrentRecordingDeviceType(i32); }, 0, 0},
      {"SetPlayoutDevice(kind)", [&](AudioDeviceLayer& d) {
         return d.SetPlayoutDevice(AudioDeviceLayer::kDefaultDevice); }, -1, -1},
      {"SetRecordingDevice(kind)", [&](AudioDeviceLayer& d) {
         return d.SetRecordingDevice(AudioDeviceLayer::kDefaultCommunicationDevice); }, -1, -1},
      {"PlayoutIsAvailable", [&](AudioDeviceLayer& d) {
         // Preset to false, so 1001 proves that true was written; rows that expect 1000 start from
         // true.
         b = false; int r = d.PlayoutIsAvailable(b); return r == 0 ? 1000 + b : r; }, 1001, -1},
      {"InitPlayout", [&](AudioDeviceLayer& d) { return d.InitPlayout(); }, 0, -1},
      {"InitLoopbackRecording", [&](AudioDeviceLayer& d) { return d.InitLoopbackRecording(); },
       -1, -1},
      {"StartLoopbackRecording", [&](AudioDeviceLayer& d) { return d.StartLoopbackRecording(); },
       -1, -1},
      {"SetAutomaticGain", [&](AudioDeviceLayer& d) { return d.SetAutomaticGain(true); }, -1, -1},
      {"IsAutomaticGainOn", [&](AudioDeviceLayer& d) { return int(d.IsAutomaticGainOn()); }, 0, 0},
      {"SetOutputChannelVolumes", [&](AudioDeviceLayer& d) {
         return d.SetOutputChannelVolumes(1, 1); }, -1, -1},
      {"GetOutputChannelVolumes", [&](AudioDeviceLayer& d) {
         return d.GetOutputChannelVolumes(u16, u16); }, -1, -1},
      {"SpeakerIsAvailable", [&](AudioDeviceLayer& d) {
         b = false; int r = d.SpeakerIsAvailable(b); return r == 0 ? 1000 + b : r; }, 1001, -1},
      {"PrepareMicrophone", [&](AudioDeviceLayer& d) { return d.PrepareMicrophone(); }, 0, -1},
      {"IsSpeakerPrepared", [&](AudioDeviceLayer& d) { return int(d.IsSpeakerPrepared()); }, 1, 0},
      {"SpeakerVolumeIsAvailable", [&](AudioDeviceLayer& d) {
         b = true; int r = d.SpeakerVolumeIsAvailable(b); return r == 0 ? 1000 + b : r; }, 1000,
       -1},
      {"SetSpeakerVolume", [&](AudioDeviceLayer& d) { return d.SetSpeakerVolume(3); }, 0, -1},
      {"SetMicrophoneVolume", [&](AudioDeviceLayer& d) { return d.SetMicrophoneVolume(3); }, -1,
       -1},
      {"GetSpeakerVolume", [&](AudioDeviceLayer& d) {
         int r = d.GetSpeakerVolume(u32); return r == 0 ? int(1000 + u32) : r; }, 1255, -1},
      {"GetMinMicrophoneVolume", [&](AudioDeviceLayer& d) {
         u32 = 7; int r = d.GetMinMicrophoneVolume(u32); return r == 0 ? int(1000 + u32) : r; },
       1000, -1},
      {"GetMicrophoneVolumeStep", [&](AudioDeviceLayer& d) {
         int r = d.GetMicrophoneVolumeStep(u16); return r == 0 ? 1000 + u16 : r; }, 1001, -1},
      {"SpeakerMuteIsAvailable", [&](AudioDeviceLayer& d) {
         b = true; int r = d.SpeakerMuteIsAvailable(b); return r == 0 ? 1000 + b : r; }, 1000,
       -1},
      {"SetMicrophoneMute", [&](AudioDeviceLayer& d) { return d.SetMicrophoneMute(true); }, -1,
       -1},
      {"GetMicrophoneBoost", [&](AudioDeviceLayer& d) {
         b = true; int r = d.GetMicrophoneBoost(b); return r == 0 ? 1000 + b : r; }, 1000, -1},
      {"StereoPlayoutIsAvailable", [&](AudioDeviceLayer& d) {
         b = true; int r = d.StereoPlayoutIsAvailable(b); return r == 0 ? 1000 + b : r; }, 1000,
       -1},
      {"SetStereoRecording", [&](AudioDeviceLayer& d) { return d.SetStereoRecording(true); }, 0,
       -1},
      {"SetPlayoutBufferSize", [&](AudioDeviceLayer& d) {
         return d.SetPlayoutBufferSize(AudioDeviceLayer::kFixedBufferSize, 40); }, 0, -1},
      {"GetPlayoutBufferSize", [&](AudioDeviceLayer& d) {
         // Preset to 9, and the external layer answers 1009: it reports success and leaves the
         // size untouched.
         u16 = 9; int r = d.GetPlayoutBufferSize(bt, u16); return r == 0 ? 1000 + u16 : r; },
       1009, -1},
      {"GetPlayoutDelay", [&](AudioDeviceLayer& d) {
         // Here it is the idle layer that succeeds without writing (1009), while the external one
         // writes 0.
         u16 = 9; int r = d.GetPlayoutDelay(u16); return r == 0 ? 1000 + u16 : r; }, 1000, 1009},
      {"GetCPULoad", [&](AudioDeviceLayer& d) {
         u16 = 9; int r = d.GetCPULoad(u16); return r == 0 ? 1000 + u16 : r; }, 1000, -1},
      {"SetRecordingSampleRate", [&](AudioDeviceLayer& d) {
         return d.SetRecordingSampleRate(16000); }, -1, -1},
      {"GetLoudspeakerStatus", [&](AudioDeviceLayer& d) { return d.GetLoudspeakerStatus(b); }, -1,
       -1},
      {"ResetAudioDevice", [&](AudioDeviceLayer& d) { return d.ResetAudioDevice(); }, -1, -1},
      {"SoundDeviceControl", [&](AudioDeviceLayer& d) { return d.SoundDeviceControl(0, 0, 0, 0); },
       -1, -1},
      {"BuiltInAECIsAvailable", [&](AudioDeviceLayer& d) { return int(d.BuiltInAECIsAvailable()); },
       0, 0},
      {"EnableBuiltInAEC", [&](AudioDeviceLayer& d) { return d.EnableBuiltInAEC(true); }, -1, -1},
      {"SetAudioMode", [&](AudioDeviceLayer& d) { return d.SetAudioMode(1); }, 0, 0},
      {"GetAudioMode", [&](AudioDeviceLayer& d) { return d.GetAudioMode(i32); }, 0, 0},
      {"HasPlayoutWarning", [&](AudioDeviceLayer& d) { return int(d.HasPlayoutWarning()); }, 0, 0},
      {"IsInitialized", [&](AudioDeviceLayer& d) { return int(d.IsInitialized()); }, 0, 1},
      {"Init", [&](AudioDeviceLayer& d) { return d.Init(); }, 0, 0},
      {"Terminate", [&](AudioDeviceLayer& d) { return d.Terminate(); }, 0, 0},
  };
  test::TraceLines traces;
  AudioDeviceExternal external(nullptr, 1);
  IdleAudioDevice idle;
  // Both devices live through the whole table, so the order of rows matters: IsInitialized is
  // asked before Init, and Terminate comes last.
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(external), row.external) << "external " << row.op;
    EXPECT_EQ(row.call(idle), row.idle) << "idle " << row.op;
  }
  // Both layers trace the same "not supported" lines.
  EXPECT_EQ(traces.Count("Reset audio device not supported on this platform"), 2);
  // Two rows, BuiltInAECIsAvailable and EnableBuiltInAEC, each on two layers.
  EXPECT_EQ(traces.Count("Built-in AEC not supported on this platform"), 4);
}

}  // namespace
}  // namespace TavroRTC
