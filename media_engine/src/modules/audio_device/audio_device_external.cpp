/*
 * Runs an audio device that opens no sound hardware: a thread steps along a fixed time grid and,
 * on each step, requests a playout block from the attached AudioDeviceBuffer and hands it a
 * capture block. ExternalAudioClock owns the thread and its state, AudioClockSleeper supplies the
 * time and a sleep that can be interrupted, and AudioDeviceExternal forwards to a clock and gives
 * fixed answers elsewhere. A side is used in the order choose device, initialise, start. A start
 * sets a request flag, wakes the thread and waits until the thread has taken the request.
 */
#include "modules/audio_device/audio_device_external.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

const char ExternalAudioClock::kThreadName[] = "external_audio_module_thread";

namespace {
// The longest a start call waits for the clock thread to take its request.
const uint64_t kStartWaitMs = 10000;
const char kOutputDeviceName[] = "External Audio Output Device";
const char kInputDeviceName[] = "External Audio Input Device";

// Shared answer for operations this device lacks: an error trace and -1.
int32_t NotSupported(const char* message) {
  Trace::Add(kTraceError, kTraceAudioDevice, -1, "%s", message);
  return -1;
}
}  // namespace

AudioClockSleeper::AudioClockSleeper() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The timed wait must use the clock that NowUs reads. With the default wall clock, a monotonic
  // deadline would be compared with an unrelated time, and clock changes would shift it.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

AudioClockSleeper::~AudioClockSleeper() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

int64_t AudioClockSleeper::NowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 5 s and 250000000 ns give 5250000.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Returns at the deadline or after a Wake, without telling which, so the caller checks its own
// flags after each return. A Wake that came before the call is remembered in woken_ and makes it
// return at once; several wakes before one sleep count as one.
void AudioClockSleeper::SleepUntil(int64_t deadlineUs) {
  pthread_mutex_lock(&mutex_);
  struct timespec at;
  at.tv_sec = static_cast<time_t>(deadlineUs / 1000000);
  // The reverse of NowUs: 5250000 gives 5 s and 250000000 ns. With kForever the value is not used.
  at.tv_nsec = static_cast<long>(deadlineUs % 1000000) * 1000;
  // One wait to the absolute deadline: the kernel's timer wakes the thread once, on time.
  while (!woken_) {
    const int r = deadlineUs == kForever ? pthread_cond_wait(&cond_, &mutex_)
                                         : pthread_cond_timedwait(&cond_, &mutex_, &at);
    // Any other return is a signal or a spurious wake-up; the loop condition tells them apart, and
    // since the deadline is absolute, waiting again does not lengthen the sleep.
    if (r == ETIMEDOUT) break;
    if (r != 0 && r != EINTR) break;
  }
  // Consumes the wake, so that the next sleep lasts until its own deadline.
  woken_ = false;
  pthread_mutex_unlock(&mutex_);
}

void AudioClockSleeper::Wake(int64_t arrivalUs) {
  pthread_mutex_lock(&mutex_);
  // Set under the mutex before the signal, so a wake is not lost when the thread is not asleep
  // yet.
  woken_ = true;
  // A negative time means a wake without work. Otherwise the earliest arrival is kept: 700
  // followed by 500 leaves 500, and a later 900 changes nothing.
  if (arrivalUs >= 0 && (arrival_ < 0 || arrivalUs < arrival_)) arrival_ = arrivalUs;
  pthread_cond_signal(&cond_);
  pthread_mutex_unlock(&mutex_);
}

// Hands over the earliest arrival since the last call, or -1, and clears it so that the next wake
// starts afresh.
int64_t AudioClockSleeper::TakeArrival() {
  pthread_mutex_lock(&mutex_);
  const int64_t arrival = arrival_;
  arrival_ = -1;
  pthread_mutex_unlock(&mutex_);
  return arrival;
}

namespace {
std::mutex g_sleeper_mutex;
std::shared_ptr<AudioClockSleeper> g_test_sleeper;

std::shared_ptr<AudioClockSleeper> MakeSleeper() {
  std::lock_guard<std::mutex> guard(g_sleeper_mutex);
  // While a test sleeper is set, all clocks built share that one object; otherwise each clock gets
  // its own, so waking one leaves the others asleep.
  if (g_test_sleeper) return g_test_sleeper;
  return std::make_shared<AudioClockSleeper>();
}
}  // namespace

// Affects clocks constructed afterwards, since a clock takes its sleeper in its constructor. Null
// brings back real sleepers.
void SetAudioClockSleeperForTesting(std::shared_ptr<AudioClockSleeper> sleeper) {
  std::lock_guard<std::mutex> guard(g_sleeper_mutex);
  g_test_sleeper = std::move(sleeper);
}

ExternalAudioClock::ExternalAudioClock(tavro::media::MediaEngineContext* context, int32_t id)
    : context_(context),
      id_(id),
      lock_(CriticalSectionWrapper::Create()),
      sleeper_(MakeSleeper()),
      rec_start_event_(EventWrapper::Create()),
      play_start_event_(EventWrapper::Create()) {}

ExternalAudioClock::~ExternalAudioClock() {
  if (initialized_) Terminate();
}

void ExternalAudioClock::SetAudioDeviceBuffer(AudioDeviceBuffer* buffer) {
  CriticalSectionScoped lock(lock_.get());
  // Attach the buffer before Init: Init is where the device rate and the mono format are written
  // to it. The clock does not own the buffer.
  buffer_ = buffer;
}

// Copies the pointer out under the lock so that the caller can use it with the lock released.
AudioDeviceBuffer* ExternalAudioClock::attached_buffer() {
  CriticalSectionScoped lock(lock_.get());
  return buffer_;
}

uint32_t ExternalAudioClock::ChooseRate() {
  int rate = 0;
  bool have = false;
  // The key reads its registered default (16000) until somebody sets it; unset means 48000.
  if (context_ && context_->parameters && context_->parameters->audioSampleRateSet) {
    tavro::config::IParameter* p = context_->parameters->audio_audioSampleRate.parameter;
    int first = 0;
    // A first read that fails or gives zero or less counts as unset and takes the default without
    // a warning. If the second read fails, rate becomes 0 and the check further down replaces it
    // with a warning.
    if (tavro::media::MediaEngineParameterCollection::readInt(p, first) && first > 0) {
      if (!tavro::media::MediaEngineParameterCollection::readInt(p, rate)) rate = 0;
      have = true;
    }
  }
  if (!have) return kAdmDefaultSampleRate;
  // The device's blocks live in fixed 3840-byte buffers: a rate whose 10 ms mono block would
  // not fit them (or no rate at all) falls back to the default.
  if (rate <= 0 || static_cast<uint32_t>(rate) / 100 * 2 > kAdmMaxBlockBytes) {
    Trace::Add(kTraceWarning, kTraceAudioDevice, id_,
               "unusable device sample rate %d, using %u", rate, kAdmDefaultSampleRate);
    return kAdmDefaultSampleRate;
  }
  return static_cast<uint32_t>(rate);
}

// Sets up the grid, starts the thread and writes the mono format to the buffer. A second call on a
// running device returns 0 and changes nothing.
int32_t ExternalAudioClock::Init() {
  CriticalSectionScoped lock(lock_.get());
  if (initialized_) return 0;
  if (thread_) return 0;
  if (!rec_start_event_ || !play_start_event_) {
    Trace::Add(kTraceFatal, kTraceAudioDevice, id_, "failed to start the timer event");
    return -1;
  }
  // The grid starts with the thread: its first step is due one period after Init.
  origin_us_ = sleeper_->NowUs() + kTickUs;
  // All state that Tick reads is reset before the thread is created, as Tick may run as soon as
  // the thread starts.
  next_step_ = 0;
  idle_ = false;
  plan_ = PlayoutPlan();
  stopping_ = false;
  thread_ = ThreadWrapper::CreateThread(Run, this, kRealtimePriority, kThreadName);
  if (!thread_) {
    Trace::Add(kTraceFatal, kTraceAudioDevice, id_, "failed to create the external audio thread");
    return -1;
  }
  if (!thread_->Start(thread_id_)) {
    Trace::Add(kTraceFatal, kTraceAudioDevice, id_, "failed to start the audio thread");
    // Clearing thread_ lets a later Init try again; initialized_ is still false here.
    delete thread_;
    thread_ = nullptr;
    return -1;
  }
  // The rate is chosen once per Init, so a changed parameter takes effect after Terminate and a
  // new Init.
  device_rate_ = ChooseRate();
  if (buffer_) {
    buffer_->SetRecordingSampleRate(device_rate_);
    buffer_->SetPlayoutSampleRate(device_rate_);
    buffer_->SetRecordingChannels(1);
    buffer_->SetPlayoutChannels(1);
  }
  initialized_ = true;
  return 0;
}

// Stops the thread and resets both sides. If the thread does not stop, it returns -1 and the
// device stays initialised.
int32_t ExternalAudioClock::Terminate() {
  ThreadWrapper* thread;
  {
    CriticalSectionScoped lock(lock_.get());
    // Taking the pointer out under the lock means a second caller finds null and does not stop the
    // same thread twice. The lock is then free while Stop waits, so other device calls are not
    // blocked.
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread) {
    thread->SetNotAlive();
    // Must come before the wake. The other way round, the thread could use up the wake, find
    // stopping_ still false and go back to a sleep without deadline.
    stopping_ = true;
    sleeper_->Wake(-1);
    if (!thread->Stop()) {
      Trace::Add(kTraceWarning, kTraceAudioDevice, id_, "failed to close down the audio thread");
      CriticalSectionScoped lock(lock_.get());
      // Puts the thread back so that a later Terminate can try to stop it again.
      thread_ = thread;
      return -1;
    }
    delete thread;
  }
  CriticalSectionScoped lock(lock_.get());
  // A device terminated without a stop starts over: both sides must be initialised and started
  // again, as after a stop.
  start_play_ = false;
  start_rec_ = false;
  playing_ = false;
  recording_ = false;
  play_is_initialized_ = false;
  rec_is_initialized_ = false;
  initialized_ = false;
  return 0;
}

bool ExternalAudioClock::Run(void* obj) { return static_cast<ExternalAudioClock*>(obj)->Tick(); }

// Number of the first step strictly later than t. A time exactly two periods after the origin
// gives 3, one microsecond less gives 2, and a time before the origin gives 0.
int64_t ExternalAudioClock::StepAfter(int64_t t) const {
  if (t < origin_us_) return 0;
  return (t - origin_us_) / kTickUs + 1;
}

// One round of the clock thread: sleep, take start requests, run the steps that are due, then ask
// the transport for the next plan. The plan decides how long the following round sleeps.
bool ExternalAudioClock::Tick() {
  int64_t deadline = AudioClockSleeper::kForever;
  if (!idle_) {
    // Below 1 the deadline would be a step already run, and the thread would spin; the upper limit
    // bounds how many steps are gathered in one wake-up.
    const int steps = std::min(std::max(plan_.stepsPerWake, 1), kMaxStepsPerWake);
    // Wakes at the last step of the group: with next_step_ 10 and 3 steps it sleeps until step 12,
    // then runs 10, 11 and 12 together.
    deadline = StepTime(next_step_ + steps - 1);
  }
  sleeper_->SleepUntil(deadline);
  if (stopping_) {
    // Tells the transport that the steps are over before the thread ends.
    EndSteps();
    return true;
  }
  // Read once, so steps that fall due while the loop below runs are left for the next round.
  const int64_t now = sleeper_->NowUs();
  if (start_play_) {
    start_play_ = false;
    // Set before the event, because StartPlayout checks playing_ right after its wait.
    playing_ = true;
    play_start_event_->Set();
  }
  if (start_rec_) {
    start_rec_ = false;
    recording_ = true;
    rec_start_event_->Set();
  }
  // Taken on each round, also when not idle, so an old arrival cannot place the restart after a
  // later idle time.
  const int64_t arrival = sleeper_->TakeArrival();
  if (idle_) {
    // Nothing was played while idle; the steps resume on the same grid with the first one
    // after the work arrived (or, woken without work, with the step now due).
    idle_ = false;
    // The step now due is the last one at or before now: between steps 7 and 8, StepAfter gives 8,
    // minus 1 is 7, and step 7 runs at once. The maximum keeps a step number from being run twice.
    next_step_ = std::max(next_step_, arrival >= 0 ? StepAfter(arrival) : StepAfter(now) - 1);
  }
  // Catches up when the thread wakes late: each missed step still runs, and is given its time on
  // the grid rather than the real time.
  while (StepTime(next_step_) <= now && !stopping_) {
    RunStep(StepTime(next_step_));
    ++next_step_;
  }
  // Covers a playout stopped since the last round, which has to be closed before a new plan is
  // made.
  if (!playing_) EndSteps();
  AudioDeviceBuffer* buffer = buffer_;
  plan_ = playing_ && buffer ? buffer->PlanPlayout(sleeper_) : PlayoutPlan();
  // Neither side running, or nothing to play and no capture wanted: sleep until a start
  // request or the transport's wake.
  idle_ = (!playing_ && !recording_) ||
          (plan_.idle && playing_ && (!recording_ || !plan_.captureUsed));
  return true;
}

// Plays first, then records, for one grid time. It works with the plan from the end of the
// previous round.
void ExternalAudioClock::RunStep(int64_t stepUs) {
  AudioDeviceBuffer* buffer = buffer_;
  if (!buffer) return;
  if (playing_) {
    const int32_t rate = buffer->PlayoutSampleRate();
    // Remembers that the transport was given a step, so that EndSteps knows there is something to
    // close.
    steps_named_ = true;
    buffer->BeginPlayoutStep(stepUs);
    // CopyPlayoutData refuses a block larger than the member buffer.
    if (buffer->RequestPlayoutData(static_cast<uint32_t>(rate / 100)) >= 0 && plan_.playoutUsed) {
      buffer->CopyPlayoutData(play_buffer_, sizeof(play_buffer_));
    }
  }
  if (recording_ && plan_.captureUsed) {
    const int32_t rate = buffer->RecordingSampleRate();
    const uint32_t samples = static_cast<uint32_t>(rate / 100);
    // The record buffer is fixed: a block that would read past it is not delivered.
    if (samples * buffer->RecordingBytesPerSample() <= sizeof(rec_buffer_) &&
        buffer->SetRecordedBuffer(rec_buffer_, samples) == 0) {
      buffer->DeliverRecordedData();
    }
  }
}

// Sends the end mark once per run of steps: the flag is cleared first, and further calls do
// nothing until RunStep sets it again.
void ExternalAudioClock::EndSteps() {
  AudioDeviceBuffer* buffer = buffer_;
  if (!steps_named_ || !buffer) return;
  steps_named_ = false;
  buffer->BeginPlayoutStep(AudioTransport::kPlayoutStepsEnd);
}

int32_t ExternalAudioClock::InitPlayout() {
  CriticalSectionScoped lock(lock_.get());
  // A device must have been chosen with SetPlayoutDevice first, and a running playout must be
  // stopped before it is initialised again.
  if (playing_ || !play_specified) return -1;
  play_is_initialized_ = true;
  return 0;
}

int32_t ExternalAudioClock::InitRecording() {
  CriticalSectionScoped lock(lock_.get());
  // The same two conditions for recording, with SetRecordingDevice.
  if (recording_ || !rec_specified) return -1;
  rec_is_initialized_ = true;
  return 0;
}

int32_t ExternalAudioClock::StartPlayout() {
  // Takes no lock, so a stop from another thread can get through during the wait of up to ten
  // seconds.
  if (!play_is_initialized_) return -1;
  if (playing_) return 0;
  // Set before the wake, so the thread sees the request when it returns from its sleep; when idle
  // it has no deadline and would not look otherwise.
  start_play_ = true;
  sleeper_->Wake(-1);
  const EventWaitResult res = play_start_event_->Wait(kStartWaitMs);
  if (res == kEventTimeout) {
    start_play_ = false;
    // The request is withdrawn and the side loses its initialised state, so the caller has to call
    // InitPlayout again before another start.
    StopPlayout();
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to activate playout");
    return -1;
  }
  // Checked again because a StopPlayout may have cleared it between the event and this line.
  if (playing_) return 0;
  Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to activate playing");
  return -1;
}

// Returns without waiting for the thread, so a step in progress may still finish afterwards.
// Playout needs a new InitPlayout before it can start again.
int32_t ExternalAudioClock::StopPlayout() {
  CriticalSectionScoped lock(lock_.get());
  if (play_is_initialized_) {
    play_is_initialized_ = false;
    // A thread asleep without work ends its steps now, not at its next wake-up.
    if (playing_.exchange(false)) sleeper_->Wake(-1);
  }
  return 0;
}

int32_t ExternalAudioClock::StartRecording() {
  if (!rec_is_initialized_) return -1;
  if (recording_) return 0;
  // Same handshake as StartPlayout, with its own flag and event, so the two sides start
  // independently.
  start_rec_ = true;
  sleeper_->Wake(-1);
  const EventWaitResult res = rec_start_event_->Wait(kStartWaitMs);
  if (res == kEventTimeout) {
    start_rec_ = false;
    StopRecording();
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to activate recording");
    return -1;
  }
  if (recording_) return 0;
  Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to activate recording");
  return -1;
}

int32_t ExternalAudioClock::StopRecording() {
  CriticalSectionScoped lock(lock_.get());
  if (rec_is_initialized_) {
    rec_is_initialized_ = false;
    // No wake is needed: recording has no end mark to send, and the thread sees the flag on its
    // next round.
    recording_ = false;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

AudioDeviceExternal::AudioDeviceExternal(tavro::media::MediaEngineContext* context, int32_t id)
    : id_(id), clock_(context, id) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s created", "AudioDeviceExternal");
}

AudioDeviceExternal::~AudioDeviceExternal() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "~AudioDeviceExternal");
  // Ends the thread before any member is destroyed. Should it fail, initialized() stays true and
  // the clock's own destructor tries once more.
  if (clock_.initialized()) clock_.Terminate();
}

int32_t AudioDeviceExternal::GetAudioDeviceLayer(AudioLayer& layer) const {
  layer = kDummyAudio;
  return 0;
}

int32_t AudioDeviceExternal::Init() {
  if (clock_.initialized()) return 0;
  // Reports left from an earlier session are cleared only on a real start; a repeated Init leaves
  // them alone.
  play_warning_ = play_error_ = rec_warning_ = rec_error_ = 0;
  return clock_.Init();
}

int32_t AudioDeviceExternal::Terminate() { return clock_.Terminate(); }
bool AudioDeviceExternal::IsInitialized() const { return clock_.initialized(); }
int16_t AudioDeviceExternal::GetNumOfPlayoutDevices() { return clock_.play_index; }
int16_t AudioDeviceExternal::GetNumOfRecordingDevices() { return clock_.rec_index; }

static int32_t FillName(const char* text, char name[kAdmDeviceNameSize],
                        char guid[kAdmDeviceNameSize]) {
  memset(name, 0, kAdmDeviceNameSize);
  // Copies at most one byte less than the size, so the last zero byte remains and a long text
  // stays terminated.
  strncpy(name, text, kAdmDeviceNameSize - 1);
  // guid may be null; name may not.
  if (guid) memset(guid, 0, kAdmDeviceNameSize);
  return 0;
}

int32_t AudioDeviceExternal::GetPlayoutDeviceName(uint16_t, char name[kAdmDeviceNameSize],
                                                  char guid[kAdmDeviceNameSize]) {
  return FillName(kOutputDeviceName, name, guid);
}
int32_t AudioDeviceExternal::GetRecordingDeviceName(uint16_t, char name[kAdmDeviceNameSize],
                                                    char guid[kAdmDeviceNameSize]) {
  return FillName(kInputDeviceName, name, guid);
}
int32_t AudioDeviceExternal::GetCurrentPlayoutDevice(char id[kAdmDeviceNameSize]) {
  memset(id, 0, kAdmDeviceNameSize);
  return 0;
}
int32_t AudioDeviceExternal::GetCurrentRecordingDevice(char id[kAdmDeviceNameSize]) {
  memset(id, 0, kAdmDeviceNameSize);
  return 0;
}
// These four report success and leave the argument untouched, so a caller gives it a value
// beforehand.
int32_t AudioDeviceExternal::GetCurrentPlayoutDeviceName(char*) { return 0; }
int32_t AudioDeviceExternal::GetCurrentRecordingDeviceName(char*) { return 0; }
int32_t AudioDeviceExternal::GetCurrentPlayoutDeviceType(int32_t&) { return 0; }
int32_t AudioDeviceExternal::GetCurrentRecordingDeviceType(int32_t&) { return 0; }

int32_t AudioDeviceExternal::SetPlayoutDevice(uint16_t index) {
  CriticalSectionScoped lock(clock_.lock());
  // The choice is locked once playout is initialised; StopPlayout or Terminate frees it.
  if (clock_.playout_initialized()) return -1;
  clock_.play_index = index;
  // InitPlayout refuses until this is set, even though the index has no effect on the audio.
  clock_.play_specified = true;
  return 0;
}
int32_t AudioDeviceExternal::SetPlayoutDevice(const char*) {
  CriticalSectionScoped lock(clock_.lock());
  if (clock_.playout_initialized()) return -1;
  // The name is ignored; any string selects device 0.
  clock_.play_index = 0;
  clock_.play_specified = true;
  return 0;
}
int32_t AudioDeviceExternal::SetPlayoutDevice(WindowsDeviceType) { return -1; }
int32_t AudioDeviceExternal::SetRecordingDevice(uint16_t index) {
  CriticalSectionScoped lock(clock_.lock());
  // The recording choice is locked by InitRecording in the same way.
  if (clock_.recording_initialized()) return -1;
  clock_.rec_index = index;
  clock_.rec_specified = true;
  return 0;
}
int32_t AudioDeviceExternal::SetRecordingDevice(const char*) {
  CriticalSectionScoped lock(clock_.lock());
  if (clock_.recording_initialized()) return -1;
  clock_.rec_index = 0;
  clock_.rec_specified = true;
  return 0;
}
int32_t AudioDeviceExternal::SetRecordingDevice(WindowsDeviceType) { return -1; }

int32_t AudioDeviceExternal::PlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceExternal::InitPlayout() { return clock_.InitPlayout(); }
bool AudioDeviceExternal::IsPlayoutInitialized() const { return clock_.playout_initialized(); }
int32_t AudioDeviceExternal::RecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceExternal::InitRecording() { return clock_.InitRecording(); }
bool AudioDeviceExternal::IsRecordingInitialized() const { return clock_.recording_initialized(); }
int32_t AudioDeviceExternal::InitLoopbackRecording() { return -1; }
int32_t AudioDeviceExternal::StartLoopbackRecording() { return -1; }
int32_t AudioDeviceExternal::StopLoopbackRecording() { return -1; }
int32_t AudioDeviceExternal::StartPlayout() { return clock_.StartPlayout(); }
int32_t AudioDeviceExternal::StopPlayout() { return clock_.StopPlayout(); }
bool AudioDeviceExternal::IsPlaying() const { return clock_.playing(); }
int32_t AudioDeviceExternal::StartRecording() { return clock_.StartRecording(); }
int32_t AudioDeviceExternal::StopRecording() { return clock_.StopRecording(); }
bool AudioDeviceExternal::IsRecording() const { return clock_.recording(); }
int32_t AudioDeviceExternal::SetAutomaticGain(bool) { return -1; }
bool AudioDeviceExternal::IsAutomaticGainOn() const { return false; }
int32_t AudioDeviceExternal::SetOutputChannelVolumes(uint16_t, uint16_t) { return -1; }
int32_t AudioDeviceExternal::GetOutputChannelVolumes(uint16_t&, uint16_t&) const { return -1; }
int32_t AudioDeviceExternal::SpeakerIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceExternal::PrepareSpeaker() { return 0; }
bool AudioDeviceExternal::IsSpeakerPrepared() const { return true; }
int32_t AudioDeviceExternal::MicrophoneIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceExternal::PrepareMicrophone() { return 0; }
bool AudioDeviceExternal::IsMicrophonePrepared() const { return true; }
int32_t AudioDeviceExternal::SpeakerVolumeIsAvailable(bool& available) {
  // There is no volume control: setting a level below is accepted and ignored, and reading it
  // gives the fixed maximum of 255.
  available = false;
  return 0;
}
int32_t AudioDeviceExternal::SetSpeakerVolume(uint32_t) { return 0; }
int32_t AudioDeviceExternal::GetSpeakerVolume(uint32_t& v) const {
  v = 255;
  return 0;
}
int32_t AudioDeviceExternal::GetMaxSpeakerVolume(uint32_t& v) const {
  v = 255;
  return 0;
}
int32_t AudioDeviceExternal::GetMinSpeakerVolume(uint32_t& v) const {
  v = 0;
  return 0;
}
int32_t AudioDeviceExternal::GetSpeakerVolumeStep(uint16_t& s) const {
  s = 1;
  return 0;
}
int32_t AudioDeviceExternal::MicrophoneVolumeIsAvailable(bool& available) {
  available = false;
  return 0;
}
// Unlike the speaker setter, this one refuses, while the getter still reports 255.
int32_t AudioDeviceExternal::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t AudioDeviceExternal::GetMicrophoneVolume(uint32_t& v) const {
  v = 255;
  return 0;
}
int32_t AudioDeviceExternal::GetMaxMicrophoneVolume(uint32_t& v) const {
  v = 255;
  return 0;
}
int32_t AudioDeviceExternal::GetMinMicrophoneVolume(uint32_t& v) const {
  v = 0;
  return 0;
}
int32_t AudioDeviceExternal::GetMicrophoneVolumeStep(uint16_t& s) const {
  s = 1;
  return 0;
}
// Expands to a whole method that writes false and returns 0. The second macro does the same for
// const methods, as the qualifier is part of the signature.
#define TAVRO_ADM_WRITE_FALSE(op)            \
  int32_t AudioDeviceExternal::op(bool& b) { \
    b = false;                               \
    return 0;                                \
  }
#define TAVRO_ADM_WRITE_FALSE_CONST(op)            \
  int32_t AudioDeviceExternal::op(bool& b) const { \
    b = false;                                     \
    return 0;                                      \
  }
TAVRO_ADM_WRITE_FALSE(SpeakerMuteIsAvailable)
TAVRO_ADM_WRITE_FALSE(MicrophoneMuteIsAvailable)
TAVRO_ADM_WRITE_FALSE(MicrophoneBoostIsAvailable)
TAVRO_ADM_WRITE_FALSE(StereoPlayoutIsAvailable)
TAVRO_ADM_WRITE_FALSE(StereoRecordingIsAvailable)
TAVRO_ADM_WRITE_FALSE_CONST(GetSpeakerMute)
TAVRO_ADM_WRITE_FALSE_CONST(GetMicrophoneMute)
TAVRO_ADM_WRITE_FALSE_CONST(GetMicrophoneBoost)
TAVRO_ADM_WRITE_FALSE_CONST(GetStereoPlayout)
TAVRO_ADM_WRITE_FALSE_CONST(GetStereoRecording)
#undef TAVRO_ADM_WRITE_FALSE
#undef TAVRO_ADM_WRITE_FALSE_CONST
int32_t AudioDeviceExternal::SetSpeakerMute(bool) { return -1; }
int32_t AudioDeviceExternal::SetMicrophoneMute(bool) { return -1; }
int32_t AudioDeviceExternal::SetMicrophoneBoost(bool) { return -1; }
// Accepted without effect, as Init sets both directions to mono and GetStereoPlayout reports
// false.
int32_t AudioDeviceExternal::SetStereoPlayout(bool) { return 0; }
int32_t AudioDeviceExternal::SetStereoRecording(bool) { return 0; }
int32_t AudioDeviceExternal::SetPlayoutBufferSize(BufferType, uint16_t) { return 0; }
int32_t AudioDeviceExternal::GetPlayoutBufferSize(BufferType&, uint16_t&) const { return 0; }
int32_t AudioDeviceExternal::GetPlayoutDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(clock_.lock());
  delayMS = static_cast<uint16_t>(play_delay_);
  return 0;
}
int32_t AudioDeviceExternal::GetRecordingDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(clock_.lock());
  delayMS = static_cast<uint16_t>(rec_delay_);
  return 0;
}
int32_t AudioDeviceExternal::GetCPULoad(uint16_t& load) const {
  load = 0;
  return 0;
}
// The rate comes from the engine parameters during Init, so it cannot be set here.
int32_t AudioDeviceExternal::SetRecordingSampleRate(uint32_t) {
  return NotSupported("Set recording sample rate not supported on this platform");
}
int32_t AudioDeviceExternal::SetPlayoutSampleRate(uint32_t) {
  return NotSupported("Set playout sample rate not supported on this platform");
}
int32_t AudioDeviceExternal::SetLoudspeakerStatus(bool) {
  return NotSupported("Set loudspeaker status not supported on this platform");
}
int32_t AudioDeviceExternal::GetLoudspeakerStatus(bool&) const {
  return NotSupported("Get loudspeaker status not supported on this platform");
}
int32_t AudioDeviceExternal::ResetAudioDevice() {
  return NotSupported("Reset audio device not supported on this platform");
}
int32_t AudioDeviceExternal::SoundDeviceControl(uint32_t, uint32_t, uint32_t, uint32_t) {
  return NotSupported("Sound device control not supported on this platform");
}
bool AudioDeviceExternal::BuiltInAECIsAvailable() const {
  // Called for its trace only. Its -1 must not be returned from a bool method, where it would turn
  // into true.
  NotSupported("Built-in AEC not supported on this platform");
  return false;
}
int32_t AudioDeviceExternal::EnableBuiltInAEC(bool) {
  return NotSupported("Built-in AEC not supported on this platform");
}
bool AudioDeviceExternal::BuiltInAECIsEnabled() const {
  NotSupported("Built-in AEC not supported on this platform");
  return false;
}
int32_t AudioDeviceExternal::SetAudioMode(int32_t) {
  // An info trace and 0 rather than -1, so a caller that sets a mode on any device does not see a
  // failure.
  Trace::Add(kTraceInfo, kTraceAudioDevice, -1, "SetAudioMode not supported on this platform");
  return 0;
}
int32_t AudioDeviceExternal::GetAudioMode(int32_t&) const {
  Trace::Add(kTraceInfo, kTraceAudioDevice, -1, "GetAudioMode not supported on this platform");
  return 0;
}
void AudioDeviceExternal::SetAudioDeviceBuffer(AudioDeviceBuffer* buffer) {
  clock_.SetAudioDeviceBuffer(buffer);
}
void AudioDeviceExternal::ReportDeviceWarning(int32_t warning) {
  // The device lock is not held while the observer runs.
  if (AudioDeviceBuffer* buffer = clock_.attached_buffer()) buffer->ForwardDeviceWarning(warning);
}
void AudioDeviceExternal::ReportDeviceError(int32_t error) {
  if (AudioDeviceBuffer* buffer = clock_.attached_buffer()) buffer->ForwardDeviceError(error);
}

AudioDeviceExternalExtend::AudioDeviceExternalExtend(tavro::media::MediaEngineContext* context,
                                                     int32_t id)
    : id_(id), clock_(context, id) {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s created", "AudioDeviceExternalExtend");
}

AudioDeviceExternalExtend::~AudioDeviceExternalExtend() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "~AudioDeviceExternalExtend");
  // Stops the clock thread while the object is still whole, as in AudioDeviceExternal.
  if (clock_.initialized()) clock_.Terminate();
}

}  // namespace TavroRTC
