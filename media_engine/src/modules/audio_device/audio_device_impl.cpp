/*
 * Carries out the audio device API on one current layer: the idle device after construction, the
 * external one after SetExternalDeviceEnabled(true). Both layers and the optional second device
 * are handed the same buffer_, which also takes the transport, the channel counts and the file
 * recordings. Init brings up the layer and then the second device; until it succeeds, many
 * operations answer without reaching the layer. Where external capture or render is configured,
 * that side's init, start and stop go to the second device instead. Process, run periodically,
 * turns the layer's warning and error flags into observer calls.
 */
#include "modules/audio_device/audio_device_impl.h"

#include <errno.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

// The module answers -1 (or false) before Init without touching the layer.
#define CHECK_INITIALIZED() \
  if (!initialized_) return -1
#define CHECK_INITIALIZED_BOOL() \
  if (!initialized_) return false

namespace TavroRTC {

uint32_t AudioDeviceUtility::GetTimeInMS() {
  // The cast keeps the low 32 bits, so the value starts again at 0 about every 49.7 days (2^32
  // ms). Compare two times by their unsigned difference, not by which is larger.
  return static_cast<uint32_t>(TickTime::MillisecondTimestamp());
}

namespace {

// One byte of standard input, unbuffered; -1 at the end or on an error.
int ReadStdinByte() {
  unsigned char c = 0;
  for (;;) {
    // One byte per call and no stdio buffer, so nothing beyond the wanted byte is taken from the
    // input.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    // A signal that interrupts the wait is no answer, so the read is repeated. A result of 0 (end
    // of input) and other errors fall through to -1.
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

// Waits for one key press without needing Enter: the terminal leaves line mode and echo for the
// duration of the read. If standard input is a pipe or a file, tcgetattr fails, the settings are
// left alone and a byte is simply read.
void AudioDeviceUtility::WaitForKey() {
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    // Changed in a copy, so that saved still holds the settings to put back at the end.
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  }
  // A newline read first does not count as the key, and a second byte is awaited: "\nx" uses up
  // both bytes, "x" only one. At the end of input the first read gives -1, which is no newline, so
  // there is no second read.
  if (ReadStdinByte() == '\n') ReadStdinByte();
  // Without this the shell would be left without echo and line editing after the program ends.
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Compares at most length characters and ignores case, so "Default" and "DEFAULT" match. A null on
// either side gives false, even when both are null; a length of 0 gives true for two non-null
// strings.
bool AudioDeviceUtility::StringCompare(const char* a, const char* b, uint32_t length) {
  if (a == nullptr || b == nullptr) return false;
  return strncasecmp(a, b, length) == 0;
}

// Hands out a raw pointer. The object is reference counted and deletes itself in Release, so
// callers must not delete it.
AudioDeviceModuleImpl* AudioDeviceModuleImpl::Create(tavro::media::MediaEngineContext* context,
                                                     int32_t id, AudioLayer audioLayer) {
  return new AudioDeviceModuleImpl(context, id, audioLayer);
}

AudioDeviceModuleImpl::AudioDeviceModuleImpl(tavro::media::MediaEngineContext* context,
                                             int32_t id, AudioLayer audioLayer)
    : context_(context),
      module_lock_(CriticalSectionWrapper::Create()),
      event_lock_(CriticalSectionWrapper::Create()),
      audio_lock_(CriticalSectionWrapper::Create()),
      id_(id),
      audio_layer_(audioLayer),
      clock_(&AudioDeviceUtility::GetTimeInMS) {
  // Counts as a first run, so that the first Process falls due one full period after construction.
  last_process_time_ = Now();
  // ReportWarning lets a warning through when more than kWarningSpacingMs has passed since the
  // last one. Set back by exactly that much, the first warning may be reported from 1 ms after
  // construction. If the subtraction goes below 0 it wraps, and the later unsigned difference is
  // right again.
  last_play_warning_ = last_process_time_ - kWarningSpacingMs;
  last_rec_warning_ = last_process_time_ - kWarningSpacingMs;
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s created", "AudioDeviceModuleImpl");
  // Without a context or parameters both flags keep their initial values and nothing is read.
  if (context_ && context_->parameters) {
    using tavro::media::MediaEngineParameterCollection;
    MediaEngineParameterCollection::readBool(context_->parameters->audio_external_capture.parameter,
                                             external_capture_);
    MediaEngineParameterCollection::readBool(context_->parameters->audio_external_render.parameter,
                                             external_render_);
  }
  // One second device serves both sides, so a single flag is enough to create it. Which side
  // really uses it is decided by that side's own flag at each operation.
  if (external_capture_ || external_render_) {
    extend_.reset(new AudioDeviceExternalExtend(context_, id_));
  }
  // Both layers are made here and live as long as the module, so that switching between them later
  // only moves the layer_ pointer.
  idle_.reset(new IdleAudioDevice());
  utility_.reset(new AudioDeviceUtility());
  external_.reset(new AudioDeviceExternal(context_, id_));
  // The external device gets its buffer now, although the idle one is current:
  // SetExternalDeviceEnabled does not attach it when it switches.
  external_->SetAudioDeviceBuffer(&buffer_);
  layer_ = idle_.get();
  buffer_.SetId(id_);
  layer_->SetAudioDeviceBuffer(&buffer_);
  if (extend_) extend_->SetAudioDeviceBuffer(&buffer_);
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  Trace::Add(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "~AudioDeviceModuleImpl");
  // The external device joins its thread before the buffer it pulls through goes away.
  layer_ = nullptr;
  external_.reset();
  idle_.reset();
  utility_.reset();
  // The second device holds a pointer to buffer_ too. Members are destroyed only after this body,
  // so resetting here ends it before the buffer whatever the order in which the members are
  // declared.
  extend_.reset();
}

// Moves all three stored times to the new clock, since times of two clocks cannot be compared.
// With an old stamp of 5,000,000 and a new clock starting at 0, the next Process would otherwise
// seem about 5,000,000 ms away.
void AudioDeviceModuleImpl::SetClockForTesting(std::function<uint32_t()> clock) {
  clock_ = std::move(clock);
  last_process_time_ = Now();
  last_play_warning_ = last_process_time_ - kWarningSpacingMs;
  last_rec_warning_ = last_process_time_ - kWarningSpacingMs;
}

// Changes only the id this module writes in its traces. The external devices hold the id they were
// constructed with as a const member and keep it.
int32_t AudioDeviceModuleImpl::ChangeModuleId(int32_t id) {
  id_ = id;
  return 0;
}

int32_t AudioDeviceModuleImpl::TimeUntilNextProcess() {
  // Negative once the run is overdue: 30 ms late gives -30. The cast to a signed type is what
  // makes this visible, as the times themselves are unsigned.
  return static_cast<int32_t>(last_process_time_ + kProcessPeriodMs - Now());
}

// Traces each warning but calls the observer only if more than kWarningSpacingMs has passed since
// lastReport. The caller holds event_lock_ and has checked that observer_ is set. lastReport
// refers to the stamp of one side, so playout and recording are limited separately.
void AudioDeviceModuleImpl::ReportWarning(AudioDeviceEventObserver::WarningCode code,
                                          const char* trace, uint32_t& lastReport, uint32_t now) {
  Trace::Add(kTraceWarning, kTraceAudioDevice, id_, "%s", trace);
  // The unsigned difference stays right when the clock wraps: from 4294967000 to 704 is 1000 ms. A
  // warning held back does not move the stamp, so a steady stream still gets through once per
  // interval.
  if (now - lastReport > kWarningSpacingMs) {
    observer_->OnWarningIsReported(code);
    lastReport = now;
  }
}

// Tests an output or name pointer and records error 1 for a null one; callers then return -1.
// last_error_ is written although the method is const, so it must stay mutable.
bool AudioDeviceModuleImpl::NullArgument(const void* argument) const {
  if (argument != nullptr) return false;
  last_error_ = 1;
  return true;
}

// The common body of the availability queries. query is a pointer to a member function, called on
// whichever layer is current. line is a trace format that must contain exactly one %d. Before Init
// or with a null pointer the output is not touched; from then on it is false unless the layer
// succeeds.
int32_t AudioDeviceModuleImpl::Availability(bool* available,
                                            int32_t (AudioDeviceLayer::*query)(bool&),
                                            const char* line) const {
  CHECK_INITIALIZED();
  if (NullArgument(available)) return -1;
  *available = false;
  // The layer writes to a local value. Should it write something and then still answer -1, the
  // caller sees false and not that leftover.
  bool value = false;
  if ((layer_->*query)(value) == -1) return -1;
  *available = value;
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, line, value);
  return 0;
}

// The common body of the const getters that have one output. It has no initialized check, because
// its callers differ in what they require and test that themselves. A null line means no trace;
// otherwise the format needs one %u. Only -1 counts as failure, and the output is then T(), that
// is 0 or false.
template <typename T>
int32_t AudioDeviceModuleImpl::Query(T* out, int32_t (AudioDeviceLayer::*query)(T&) const,
                                     const char* line) const {
  if (NullArgument(out)) return -1;
  *out = T();
  T value = T();
  if ((layer_->*query)(value) == -1) return -1;
  *out = value;
  // The cast gives the variadic call the unsigned argument that %u expects, whether T is bool,
  // uint16_t, int32_t or uint32_t.
  if (line) Trace::Add(kTraceInfo, kTraceAudioDevice, id_, line, static_cast<unsigned>(value));
  return 0;
}

// Looks at the layer's four flags in turn, reports those that are set and clears them. Returns 0
// in every case, as a reported device error is no failure of Process itself.
int32_t AudioDeviceModuleImpl::Process() {
  const uint32_t now = Now();
  // Stamped before the layer is tested, so that TimeUntilNextProcess moves on even when there is
  // no layer.
  last_process_time_ = now;
  if (!layer_) return 0;
  if (layer_->HasPlayoutWarning()) {
    // SetEventObserver takes the same lock, so another thread cannot replace the observer between
    // the null test and the call. It also means that the observer runs with event_lock_ held and
    // should return soon.
    CriticalSectionScoped lock(event_lock_.get());
    if (observer_) {
      ReportWarning(AudioDeviceEventObserver::kPlayoutWarning,
                    "=> OnWarningIsReported(kPlayoutWarning)", last_play_warning_, now);
    }
    // Cleared even when no observer is set or the spacing held the report back. Such a warning is
    // dropped; it is not kept for a later run.
    layer_->ClearPlayoutWarning();
  }
  // Errors are not spaced out like warnings: each run that finds the flag set calls the observer.
  if (layer_->HasPlayoutError()) {
    CriticalSectionScoped lock(event_lock_.get());
    if (observer_) {
      Trace::Add(kTraceError, kTraceAudioDevice, id_, "=> OnErrorIsReported(kPlayoutError)");
      observer_->OnErrorIsReported(AudioDeviceEventObserver::kPlayoutError);
    }
    layer_->ClearPlayoutError();
  }
  // Uses a stamp of its own, so a playout warning reported a moment ago does not hold back this
  // one.
  if (layer_->HasRecordingWarning()) {
    CriticalSectionScoped lock(event_lock_.get());
    if (observer_) {
      ReportWarning(AudioDeviceEventObserver::kRecordingWarning,
                    "=> OnWarningIsReported(kRecordingWarning)", last_rec_warning_, now);
    }
    layer_->ClearRecordingWarning();
  }
  if (layer_->HasRecordingError()) {
    CriticalSectionScoped lock(event_lock_.get());
    if (observer_) {
      Trace::Add(kTraceError, kTraceAudioDevice, id_, "=> OnErrorIsReported(kRecordingError)");
      observer_->OnErrorIsReported(AudioDeviceEventObserver::kRecordingError);
    }
    layer_->ClearRecordingError();
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::AddRef() { return ref_count_.Increment(); }

int32_t AudioDeviceModuleImpl::Release() {
  // The count is kept in a local variable because the members are gone after delete. The thread
  // that drops the last reference also runs the destructor, with all the waiting that involves.
  const int32_t count = ref_count_.Decrement();
  if (count == 0) delete this;
  return count;
}

int32_t AudioDeviceModuleImpl::GetAudioDeviceLayer(AudioLayer& layer) const {
  // A refusing layer leaves the default behind, never what the caller's variable held.
  layer = kPlatformDefaultAudio;
  AudioLayer value = kPlatformDefaultAudio;
  if (layer_->GetAudioDeviceLayer(value) == -1) return -1;
  layer = value;
  switch (value) {
    case kWindowsWaveAudio:
      Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: kWindowsWaveAudio");
      break;
    case kWindowsCoreAudio:
      Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: kWindowsCoreAudio");
      break;
    case kLinuxAlsaAudio:
      Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: kLinuxAlsaAudio");
      break;
    // An audio layer without a case here is still a success: the caller gets its value and 0, and
    // only the trace text differs.
    default:
      Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: NOT_SUPPORTED");
      break;
  }
  return 0;
}

// Switches between the idle and the external layer. An unchanged setting does nothing. A module
// that was initialized is initialized again on the new layer, but playout and recording are not
// restarted; the caller has to set them up again.
int32_t AudioDeviceModuleImpl::SetExternalDeviceEnabled(bool enabled) {
  if (enabled == external_enabled_) return 0;
  const bool wasInitialized = initialized_;
  // Must come before layer_ is moved, since it ends the device that layer_ points to at that
  // moment.
  Terminate();
  external_enabled_ = enabled;
  // The cast gives both branches one type; the two device classes have only their base in common.
  layer_ = enabled ? static_cast<AudioDeviceLayer*>(external_.get()) : idle_.get();
  return wasInitialized ? Init() : 0;
}

// The observer goes to three places: this module for Process, the buffer, and the layer that is
// current now. event_lock_ keeps the change apart from a report that Process is making.
int32_t AudioDeviceModuleImpl::SetEventObserver(AudioDeviceEventObserver* observer) {
  CriticalSectionScoped lock(event_lock_.get());
  observer_ = observer;
  buffer_.SetEventObserver(observer);
  layer_->SetEventObserver(observer);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetAudioTransport(AudioTransport* transport) {
  // A lock other than event_lock_, so setting the transport does not wait for an observer call
  // that is under way.
  CriticalSectionScoped lock(audio_lock_.get());
  buffer_.SetAudioTransport(transport);
  return 0;
}

// Brings up the utility, the layer and then the second device. A repeated call returns 0 at once.
// initialized_ is set last, so after a failure the other operations stay closed and the next Init
// goes through all the steps again.
int32_t AudioDeviceModuleImpl::Init() {
  if (initialized_) return 0;
  if (!utility_ || !layer_) return kAdmErrDeviceInit;
  utility_->Init();
  const int32_t res = layer_->Init();
  // Only the plain -1 is replaced by the module's own code. Any other non-zero result, positive
  // ones included, stops Init and reaches the caller unchanged.
  if (res != 0) return res == -1 ? kAdmErrDeviceInit : res;
  if (extend_) {
    const int32_t ext = extend_->Init();
    // Here only negative results are failures, and they are passed on as they are.
    if (ext < 0) return ext;
  }
  initialized_ = true;
  return 0;
}

// Ends the layer first and then the second device. If either fails, initialized_ stays true, so
// the caller can try again; that second try calls the layer's Terminate once more. Calling it on a
// module that is not initialized is a success.
int32_t AudioDeviceModuleImpl::Terminate() {
  if (!initialized_) return 0;
  int32_t res = layer_->Terminate();
  if (res < 0) return res;
  if (extend_) {
    res = extend_->Terminate();
    if (res < 0) return res;
  }
  initialized_ = false;
  return 0;
}

bool AudioDeviceModuleImpl::IsInitialized() const {
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: %d", initialized_);
  return initialized_;
}

int16_t AudioDeviceModuleImpl::GetNumOfPlayoutDevices() { return layer_->GetNumOfPlayoutDevices(); }
int16_t AudioDeviceModuleImpl::GetNumOfRecordingDevices() {
  return layer_->GetNumOfRecordingDevices();
}

// name must have room for kAdmDeviceNameSize characters, the size the layer declares; the plain
// pointer here no longer shows it. The same holds for a guid. Any layer result except -1 becomes
// 0.
int32_t AudioDeviceModuleImpl::GetPlayoutDeviceName(uint16_t index, char* name, char* guid) {
  if (NullArgument(name)) return -1;
  return layer_->GetPlayoutDeviceName(index, name, guid) == -1 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::GetRecordingDeviceName(uint16_t index, char* name, char* guid) {
  if (NullArgument(name)) return -1;
  return layer_->GetRecordingDeviceName(index, name, guid) == -1 ? -1 : 0;
}

// Unlike the name queries above, this returns the layer's result unchanged. The buffer needs
// kAdmDeviceNameSize characters here too.
int32_t AudioDeviceModuleImpl::GetCurrentPlayoutDevice(char* id) {
  if (NullArgument(id)) return -1;
  return layer_->GetCurrentPlayoutDevice(id);
}

int32_t AudioDeviceModuleImpl::GetCurrentRecordingDevice(char* id) {
  if (NullArgument(id)) return -1;
  return layer_->GetCurrentRecordingDevice(id);
}

int32_t AudioDeviceModuleImpl::GetCurrentPlayoutDeviceName(char* name) {
  if (NullArgument(name)) return -1;
  return layer_->GetCurrentPlayoutDeviceName(name);
}

int32_t AudioDeviceModuleImpl::GetCurrentRecordingDeviceName(char* name) {
  if (NullArgument(name)) return -1;
  return layer_->GetCurrentRecordingDeviceName(name);
}

// Does by hand what Query does, because the layer's method is not const and so does not fit
// Query's parameter. The output is 0 when the layer refuses.
int32_t AudioDeviceModuleImpl::GetCurrentPlayoutDeviceType(int32_t* type) {
  if (NullArgument(type)) return -1;
  *type = 0;
  int32_t value = 0;
  if (layer_->GetCurrentPlayoutDeviceType(value) == -1) return -1;
  *type = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::GetCurrentRecordingDeviceType(int32_t* type) {
  if (NullArgument(type)) return -1;
  *type = 0;
  int32_t value = 0;
  if (layer_->GetCurrentRecordingDeviceType(value) == -1) return -1;
  *type = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  return layer_->SetPlayoutDevice(index);
}
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType kind) {
  // The module and the layer each have their own enum and the cast carries over only the number,
  // so the two must keep the same values. The same goes for the channel and buffer types further
  // down.
  return layer_->SetPlayoutDevice(static_cast<AudioDeviceLayer::WindowsDeviceType>(kind));
}
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(const char* name) {
  if (NullArgument(name)) return -1;
  return layer_->SetPlayoutDevice(name);
}
int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  return layer_->SetRecordingDevice(index);
}
int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType kind) {
  return layer_->SetRecordingDevice(static_cast<AudioDeviceLayer::WindowsDeviceType>(kind));
}
int32_t AudioDeviceModuleImpl::SetRecordingDevice(const char* name) {
  if (NullArgument(name)) return -1;
  return layer_->SetRecordingDevice(name);
}

int32_t AudioDeviceModuleImpl::PlayoutIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::PlayoutIsAvailable,
                      "PlayoutIsAvailable(), output: available=%d");
}

int32_t AudioDeviceModuleImpl::RecordingIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::RecordingIsAvailable,
                      "RecordingIsAvailable(), output: available=%d");
}

// Prepares the buffer first and then the device of the playout side. With only external capture
// configured, extend_ exists but external_render_ is false, so playout is still initialized on the
// layer.
int32_t AudioDeviceModuleImpl::InitPlayout() {
  CHECK_INITIALIZED();
  buffer_.InitPlayout();
  const int32_t res = external_render_ && extend_ ? extend_->InitPlayout() : layer_->InitPlayout();
  // -1 becomes a code that names the failed operation; other results pass unchanged. The start and
  // stop operations below follow the same pattern.
  return res == -1 ? kAdmErrInitPlayout : res;
}

int32_t AudioDeviceModuleImpl::InitRecording() {
  CHECK_INITIALIZED();
  buffer_.InitRecording();
  // The mirror of InitPlayout: external_capture_ alone decides for the recording side, whatever is
  // configured for playout.
  const int32_t res =
      external_capture_ && extend_ ? extend_->InitRecording() : layer_->InitRecording();
  return res == -1 ? kAdmErrInitRecording : res;
}

bool AudioDeviceModuleImpl::IsPlayoutInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->IsPlayoutInitialized();
}
bool AudioDeviceModuleImpl::IsRecordingInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->IsRecordingInitialized();
}

// Before Init the four answer 0 without reaching the layer; the fifth has no check.
int32_t AudioDeviceModuleImpl::PassFlagA(bool flag) {
  if (!initialized_) return 0;
  return layer_->PassFlagA(flag);
}
int32_t AudioDeviceModuleImpl::PassFlagB(bool flag) {
  if (!initialized_) return 0;
  return layer_->PassFlagB(flag);
}
int32_t AudioDeviceModuleImpl::PassValueA(int32_t value) {
  if (!initialized_) return 0;
  return layer_->PassValueA(value);
}
int32_t AudioDeviceModuleImpl::PassValueB(int32_t value) {
  if (!initialized_) return 0;
  return layer_->PassValueB(value);
}
int32_t AudioDeviceModuleImpl::PassFlagC(bool flag) { return layer_->PassFlagC(flag); }

// Answers 0 before Init, whereas starting and stopping loopback answer -1 there. A 0 from here is
// therefore no proof that loopback was prepared.
int32_t AudioDeviceModuleImpl::InitLoopbackRecording() {
  if (!initialized_) return 0;
  const int32_t res = layer_->InitLoopbackRecording();
  return res == -1 ? kAdmErrInitLoopback : res;
}
int32_t AudioDeviceModuleImpl::StartLoopbackRecording() {
  CHECK_INITIALIZED();
  const int32_t res = layer_->StartLoopbackRecording();
  return res == -1 ? kAdmErrStartLoopback : res;
}
int32_t AudioDeviceModuleImpl::StopLoopbackRecording() {
  CHECK_INITIALIZED();
  const int32_t res = layer_->StopLoopbackRecording();
  return res == -1 ? kAdmErrStopLoopback : res;
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  CHECK_INITIALIZED();
  // Init, start and stop of a side must choose the device by the same test. If one of them
  // differed, a device would be started that was not initialized, or one would be stopped while
  // the other kept running.
  const int32_t res =
      external_render_ && extend_ ? extend_->StartPlayout() : layer_->StartPlayout();
  return res == -1 ? kAdmErrStartPlayout : res;
}
int32_t AudioDeviceModuleImpl::StopPlayout() {
  CHECK_INITIALIZED();
  const int32_t res = external_render_ && extend_ ? extend_->StopPlayout() : layer_->StopPlayout();
  return res == -1 ? kAdmErrStopPlayout : res;
}
bool AudioDeviceModuleImpl::IsPlaying() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->IsPlaying();
}
int32_t AudioDeviceModuleImpl::StartRecording() {
  CHECK_INITIALIZED();
  const int32_t res =
      external_capture_ && extend_ ? extend_->StartRecording() : layer_->StartRecording();
  return res == -1 ? kAdmErrStartRecording : res;
}
int32_t AudioDeviceModuleImpl::StopRecording() {
  CHECK_INITIALIZED();
  const int32_t res =
      external_capture_ && extend_ ? extend_->StopRecording() : layer_->StopRecording();
  return res == -1 ? kAdmErrStopRecording : res;
}
bool AudioDeviceModuleImpl::IsRecording() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->IsRecording();
}

int32_t AudioDeviceModuleImpl::SetAutomaticGain(bool enable) {
  CHECK_INITIALIZED();
  return layer_->SetAutomaticGain(enable);
}
bool AudioDeviceModuleImpl::IsAutomaticGainOn() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->IsAutomaticGainOn();
}

int32_t AudioDeviceModuleImpl::SetOutputChannelVolumes(uint16_t left, uint16_t right) {
  CHECK_INITIALIZED();
  return layer_->SetOutputChannelVolumes(left, right);
}

// Query handles a single output, so this pair is written out. Both pointers are tested before
// anything is written: with one null, the other output stays as it was. If the layer fails, both
// are 0.
int32_t AudioDeviceModuleImpl::GetOutputChannelVolumes(uint16_t* left, uint16_t* right) const {
  CHECK_INITIALIZED();
  if (NullArgument(left) || NullArgument(right)) return -1;
  *left = 0;
  *right = 0;
  uint16_t l = 0;
  uint16_t r = 0;
  if (layer_->GetOutputChannelVolumes(l, r) == -1) return -1;
  *left = l;
  *right = r;
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "outputs: volumeLeft=%u, volumeRight=%u",
             static_cast<unsigned>(l), static_cast<unsigned>(r));
  return 0;
}

// Not done through Availability because the trace differs: only a missing speaker is traced, and
// as an error. The call still returns 0 then, so callers have to look at *available as well.
int32_t AudioDeviceModuleImpl::SpeakerIsAvailable(bool* available) {
  CHECK_INITIALIZED();
  if (NullArgument(available)) return -1;
  *available = false;
  bool value = false;
  if (layer_->SpeakerIsAvailable(value) == -1) return -1;
  *available = value;
  if (!value) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "SpeakerIsAvailable() output: available=%d",
               value);
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::PrepareSpeaker() {
  CHECK_INITIALIZED();
  return layer_->PrepareSpeaker();
}

bool AudioDeviceModuleImpl::IsSpeakerPrepared() const {
  CHECK_INITIALIZED_BOOL();
  const bool prepared = layer_->IsSpeakerPrepared();
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: %d", prepared);
  return prepared;
}

// Follows SpeakerIsAvailable: an unavailable microphone is traced as an error, yet the query
// itself succeeds.
int32_t AudioDeviceModuleImpl::MicrophoneIsAvailable(bool* available) {
  CHECK_INITIALIZED();
  if (NullArgument(available)) return -1;
  *available = false;
  bool value = false;
  if (layer_->MicrophoneIsAvailable(value) == -1) return -1;
  *available = value;
  if (!value) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_,
               "MicrophoneIsAvailable(), output: available=%d", value);
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::PrepareMicrophone() {
  CHECK_INITIALIZED();
  return layer_->PrepareMicrophone();
}

bool AudioDeviceModuleImpl::IsMicrophonePrepared() const {
  CHECK_INITIALIZED_BOOL();
  const bool prepared = layer_->IsMicrophonePrepared();
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: %d", prepared);
  return prepared;
}

int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::SpeakerVolumeIsAvailable,
                      "SpeakerVolumeIsAvailable(), output: available=%d");
}

// The four volume operations need a layer, not an initialized module.
int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
  if (!layer_) return -1;
  return layer_->SetSpeakerVolume(volume);
}
int32_t AudioDeviceModuleImpl::GetSpeakerVolume(uint32_t* volume) const {
  // Without a layer the output is left alone; with one, Query first sets it to 0.
  if (!layer_) return -1;
  return Query(volume, &AudioDeviceLayer::GetSpeakerVolume, "output: volume=%u");
}

int32_t AudioDeviceModuleImpl::GetMaxSpeakerVolume(uint32_t* volume) const {
  CHECK_INITIALIZED();
  return Query(volume, &AudioDeviceLayer::GetMaxSpeakerVolume, nullptr);
}

int32_t AudioDeviceModuleImpl::GetMinSpeakerVolume(uint32_t* volume) const {
  CHECK_INITIALIZED();
  return Query(volume, &AudioDeviceLayer::GetMinSpeakerVolume, "output: minVolume=%u");
}

int32_t AudioDeviceModuleImpl::GetSpeakerVolumeStep(uint16_t* step) const {
  CHECK_INITIALIZED();
  // Tested here although Query tests it again: a null pointer then returns without the trace
  // below, which is meant for a layer that refused.
  if (NullArgument(step)) return -1;
  if (Query(step, &AudioDeviceLayer::GetSpeakerVolumeStep, "output: stepSize=%u") == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_,
               "failed to retrieve the speaker-volume step size");
    return -1;
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::MicrophoneVolumeIsAvailable,
                      "MicrophoneVolumeIsAvailable(), output: available=%d");
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
  if (!layer_) return -1;
  return layer_->SetMicrophoneVolume(volume);
}
int32_t AudioDeviceModuleImpl::GetMicrophoneVolume(uint32_t* volume) const {
  if (!layer_) return -1;
  return Query(volume, &AudioDeviceLayer::GetMicrophoneVolume, nullptr);
}

int32_t AudioDeviceModuleImpl::GetMaxMicrophoneVolume(uint32_t* volume) const {
  CHECK_INITIALIZED();
  return Query(volume, &AudioDeviceLayer::GetMaxMicrophoneVolume, nullptr);
}

int32_t AudioDeviceModuleImpl::GetMinMicrophoneVolume(uint32_t* volume) const {
  CHECK_INITIALIZED();
  return Query(volume, &AudioDeviceLayer::GetMinMicrophoneVolume, "output: minVolume=%u");
}

int32_t AudioDeviceModuleImpl::GetMicrophoneVolumeStep(uint16_t* step) const {
  CHECK_INITIALIZED();
  return Query(step, &AudioDeviceLayer::GetMicrophoneVolumeStep, "output: stepSize=%u");
}

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::SpeakerMuteIsAvailable,
                      "SpeakerMuteIsAvailable(), output: available=%d");
}
int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
  CHECK_INITIALIZED();
  return layer_->SetSpeakerMute(enable);
}
int32_t AudioDeviceModuleImpl::GetSpeakerMute(bool* enabled) const {
  CHECK_INITIALIZED();
  return Query(enabled, &AudioDeviceLayer::GetSpeakerMute, "output: enabled=%u");
}

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::MicrophoneMuteIsAvailable,
                      "MicrophoneMuteIsAvailable(), output: available=%d");
}
int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
  CHECK_INITIALIZED();
  return layer_->SetMicrophoneMute(enable);
}
int32_t AudioDeviceModuleImpl::GetMicrophoneMute(bool* enabled) const {
  CHECK_INITIALIZED();
  return Query(enabled, &AudioDeviceLayer::GetMicrophoneMute, "output: enabled=%u");
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostIsAvailable(bool* available) {
  return Availability(available, &AudioDeviceLayer::MicrophoneBoostIsAvailable,
                      "MicrophoneBoostIsAvailable(), output: available=%d");
}
int32_t AudioDeviceModuleImpl::SetMicrophoneBoost(bool enable) {
  CHECK_INITIALIZED();
  return layer_->SetMicrophoneBoost(enable);
}
int32_t AudioDeviceModuleImpl::GetMicrophoneBoost(bool* enabled) const {
  CHECK_INITIALIZED();
  return Query(enabled, &AudioDeviceLayer::GetMicrophoneBoost, "output: enabled=%u");
}

// Can be const although the layer's query is not: constness covers the layer_ pointer, not the
// device it points to.
int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool* available) const {
  return Availability(available, &AudioDeviceLayer::StereoPlayoutIsAvailable,
                      "StereoPlayoutIsAvailable(), output: available=%d");
}

// Possible only while the playout side is not initialized. The layer decides first and the buffer
// follows, with three outcomes: -1 is a failure, -2 means unsupported and still returns 0,
// anything else sets the buffer to 2 channels or 1.
int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  CHECK_INITIALIZED();
  if (layer_->IsPlayoutInitialized()) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_,
               "unable to set stereo mode while playing side is initialized");
    return -1;
  }
  const int32_t res = layer_->SetStereoPlayout(enable);
  if (res == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to enable stereo playout");
    return -1;
  }
  if (res == -2) {
    Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "stereo playout not supported on this platform");
    // The buffer keeps its channel count here. A caller that asked for stereo gets 0 without
    // having it; GetStereoPlayout asks the layer for its setting.
    return 0;
  }
  // Done only after the layer has accepted, so that the device and the buffer change together or
  // not at all.
  buffer_.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::GetStereoPlayout(bool* enabled) const {
  CHECK_INITIALIZED();
  return Query(enabled, &AudioDeviceLayer::GetStereoPlayout, "output: enabled=%u");
}

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool* available) const {
  return Availability(available, &AudioDeviceLayer::StereoRecordingIsAvailable,
                      "StereoRecordingIsAvailable(), output: available=%d");
}

// The counterpart of SetStereoPlayout, with the same three outcomes. The first refusal applies to
// any change, to mono as well as stereo, once the recording side is initialized.
int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  CHECK_INITIALIZED();
  if (layer_->IsRecordingInitialized()) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "recording in stereo is not supported");
    return -1;
  }
  const int32_t res = layer_->SetStereoRecording(enable);
  if (res == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to enable stereo recording");
    return -1;
  }
  if (res == -2) {
    Trace::Add(kTraceInfo, kTraceAudioDevice, id_,
               "stereo recording not supported on this platform");
    return 0;
  }
  buffer_.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::GetStereoRecording(bool* enabled) const {
  CHECK_INITIALIZED();
  return Query(enabled, &AudioDeviceLayer::GetStereoRecording, "output: enabled=%u");
}

int32_t AudioDeviceModuleImpl::SetRecordingChannel(ChannelType channel) {
  CHECK_INITIALIZED();
  // Needed only as an argument; its value is not looked at. The query serves as a test of whether
  // the layer can answer at all, so a layer that reports mono does not stop the call.
  bool stereo = false;
  if (layer_->GetStereoRecording(stereo) == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "recording in stereo is not supported");
    return -1;
  }
  // The choice of channel is kept in the buffer; the layer is not told.
  return buffer_.SetRecordingChannel(static_cast<AudioDeviceBuffer::ChannelType>(channel));
}

int32_t AudioDeviceModuleImpl::RecordingChannel(ChannelType* channel) const {
  CHECK_INITIALIZED();
  if (NullArgument(channel)) return -1;
  AudioDeviceBuffer::ChannelType value;
  // When this fails *channel keeps the caller's value; it is not reset first as the outputs of
  // Query are.
  if (buffer_.RecordingChannel(value) == -1) return -1;
  *channel = static_cast<ChannelType>(value);
  return 0;
}

// Must be called before the playout side is initialized. The range applies to the fixed type only:
// 10 and 250 pass, 9 and 251 are refused before the layer is asked. With another type sizeMS goes
// on unchecked.
int32_t AudioDeviceModuleImpl::SetPlayoutBufferSize(BufferType type, uint16_t sizeMS) {
  CHECK_INITIALIZED();
  if (layer_->IsPlayoutInitialized()) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_,
               "unable to modify the playout buffer while playing side is initialized");
    return -1;
  }
  // A fixed buffer must lie within 10..250 ms.
  if (type == kFixedBufferSize && (sizeMS < 10 || sizeMS > 250)) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "size parameter is out of range");
    return -1;
  }
  const int32_t res =
      layer_->SetPlayoutBufferSize(static_cast<AudioDeviceLayer::BufferType>(type), sizeMS);
  if (res == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to set the playout buffer (error: %d)",
               LastError());
  }
  return res;
}

// Both pointers must be set, otherwise neither output is written. If the layer refuses, the caller
// finds the fixed type and a size of 0.
int32_t AudioDeviceModuleImpl::GetPlayoutBufferSize(BufferType* type, uint16_t* sizeMS) const {
  CHECK_INITIALIZED();
  if (NullArgument(type) || NullArgument(sizeMS)) return -1;
  AudioDeviceLayer::BufferType t = AudioDeviceLayer::kFixedBufferSize;
  uint16_t size = 0;
  *type = kFixedBufferSize;
  *sizeMS = 0;
  if (layer_->GetPlayoutBufferSize(t, size) == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the buffer type and size");
    return -1;
  }
  *type = static_cast<BufferType>(t);
  *sizeMS = size;
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: type=%u, sizeMS=%u", t, size);
  return 0;
}

int32_t AudioDeviceModuleImpl::GetPlayoutDelay(uint16_t* delayMS) const {
  CHECK_INITIALIZED();
  if (NullArgument(delayMS)) return -1;
  *delayMS = 0;
  // As with the other getters, a refusing layer leaves 0 in the output, not a partly written
  // value.
  uint16_t value = 0;
  if (layer_->GetPlayoutDelay(value) == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the playout delay");
    return -1;
  }
  *delayMS = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::GetRecordingDelay(uint16_t* delayMS) const {
  CHECK_INITIALIZED();
  if (NullArgument(delayMS)) return -1;
  *delayMS = 0;
  uint16_t value = 0;
  if (layer_->GetRecordingDelay(value) == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the recording delay");
    return -1;
  }
  *delayMS = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::PassOperationA() {
  CHECK_INITIALIZED();
  return layer_->PassOperationA();
}
int32_t AudioDeviceModuleImpl::PassOperationB() {
  CHECK_INITIALIZED();
  return layer_->PassOperationB();
}

int32_t AudioDeviceModuleImpl::GetCPULoad(uint16_t* load) const {
  CHECK_INITIALIZED();
  if (NullArgument(load)) return -1;
  *load = 0;
  uint16_t value = 0;
  if (layer_->GetCPULoad(value) == -1) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the CPU load");
    return -1;
  }
  *load = value;
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: load=%u", value);
  return 0;
}

// Handled by the buffer, so it works the same for either layer. A null name returns -1 without
// recording an error, unlike the tests made with NullArgument.
int32_t AudioDeviceModuleImpl::StartOutputFileRecording(const char* fileName) {
  CHECK_INITIALIZED();
  if (!fileName) return -1;
  return buffer_.StartOutputFileRecording(fileName);
}
int32_t AudioDeviceModuleImpl::StopOutputFileRecording() {
  CHECK_INITIALIZED();
  return buffer_.StopOutputFileRecording();
}
int32_t AudioDeviceModuleImpl::StartInputFileRecording(const char* fileName) {
  CHECK_INITIALIZED();
  if (!fileName) return -1;
  return buffer_.StartInputFileRecording(fileName);
}
int32_t AudioDeviceModuleImpl::StopInputFileRecording() {
  CHECK_INITIALIZED();
  return buffer_.StopInputFileRecording();
}

int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  // Any non-zero layer result becomes -1 here, so the layer's own code does not reach the caller.
  return layer_->SetRecordingSampleRate(samplesPerSec) != 0 ? -1 : 0;
}
// Reads the rate from the buffer, while the setter speaks to the layer. A new rate shows up here
// only once the layer has passed it to the buffer.
int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t* samplesPerSec) const {
  CHECK_INITIALIZED();
  if (NullArgument(samplesPerSec)) return -1;
  *samplesPerSec = static_cast<uint32_t>(buffer_.RecordingSampleRate());
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: samplesPerSec=%u", *samplesPerSec);
  return 0;
}
int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  return layer_->SetPlayoutSampleRate(samplesPerSec) != 0 ? -1 : 0;
}
int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t* samplesPerSec) const {
  CHECK_INITIALIZED();
  if (NullArgument(samplesPerSec)) return -1;
  *samplesPerSec = static_cast<uint32_t>(buffer_.PlayoutSampleRate());
  Trace::Add(kTraceInfo, kTraceAudioDevice, id_, "output: samplesPerSec=%u", *samplesPerSec);
  return 0;
}
int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  CHECK_INITIALIZED();
  // Only -1 is a failure here, whereas the loudspeaker setter below fails on any non-zero result:
  // a layer answer of -2 gives 0 here and -1 there.
  return layer_->ResetAudioDevice() == -1 ? -1 : 0;
}
int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  CHECK_INITIALIZED();
  return layer_->SetLoudspeakerStatus(enable) != 0 ? -1 : 0;
}
// Does not use Query, which accepts every result but -1; here anything other than 0 fails, and
// *enabled is then false.
int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool* enabled) const {
  CHECK_INITIALIZED();
  if (NullArgument(enabled)) return -1;
  *enabled = false;
  bool value = false;
  if (layer_->GetLoudspeakerStatus(value) != 0) return -1;
  *enabled = value;
  return 0;
}
int32_t AudioDeviceModuleImpl::PassOperationC() {
  CHECK_INITIALIZED();
  return layer_->PassOperationC();
}
int32_t AudioDeviceModuleImpl::SoundDeviceControl(uint32_t a, uint32_t b, uint32_t c,
                                                  uint32_t d) {
  CHECK_INITIALIZED();
  return layer_->SoundDeviceControl(a, b, c, d);
}
int32_t AudioDeviceModuleImpl::PassOperationD() {
  CHECK_INITIALIZED();
  return layer_->PassOperationD();
}
int32_t AudioDeviceModuleImpl::PassOperationE() {
  CHECK_INITIALIZED();
  return layer_->PassOperationE();
}

// False before Init means only that the layer was not asked; it says nothing about the device.
bool AudioDeviceModuleImpl::BuiltInAECIsAvailable() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->BuiltInAECIsAvailable();
}
int32_t AudioDeviceModuleImpl::EnableBuiltInAEC(bool enable) {
  CHECK_INITIALIZED();
  return layer_->EnableBuiltInAEC(enable);
}
bool AudioDeviceModuleImpl::BuiltInAECIsEnabled() const {
  CHECK_INITIALIZED_BOOL();
  return layer_->BuiltInAECIsEnabled();
}

// Before Init both answer 0 without reaching the layer.
int32_t AudioDeviceModuleImpl::SetAudioMode(int32_t mode) {
  if (!initialized_) return 0;
  return layer_->SetAudioMode(mode);
}
// Before Init the 0 comes back with *mode untouched, so a caller should set it beforehand. After
// Init, Query clears it first and a null pointer gives -1.
int32_t AudioDeviceModuleImpl::GetAudioMode(int32_t* mode) const {
  if (!initialized_) return 0;
  return Query(mode, &AudioDeviceLayer::GetAudioMode, nullptr);
}

// The buffer keeps both counts, so they can be read without Init and after Terminate.
int32_t AudioDeviceModuleImpl::RecordedDataCount() const { return buffer_.RecordedDataCount(); }
int32_t AudioDeviceModuleImpl::PlayoutRequestCount() const { return buffer_.PlayoutRequestCount(); }
// The first entry wins when it is not 0, otherwise the second is returned: {3, 5} gives 3, {0, 5}
// gives 5 and {0, 0} gives 0.
int32_t AudioDeviceModuleImpl::GetRecordingStatusCode() const {
  return rec_status_[0] != 0 ? rec_status_[0] : rec_status_[1];
}
// Chooses between the two playout entries by the same rule as for recording.
int32_t AudioDeviceModuleImpl::GetPlayoutStatusCode() const {
  return play_status_[0] != 0 ? play_status_[0] : play_status_[1];
}

}  // namespace TavroRTC
