/*
 * Runs the audio engine's life cycle and its calls, and relays packets, events and statistics
 * between that engine and the RTC layer. A call needs init first, then setupCall, which settles
 * the application mode and codec, then startCall; stopCall and terminate wind it down. The
 * parameter keys in the context's collection are shared state: set-up both reads and rewrites
 * them, and the packet paths consult them again per packet. Codec name, packetisation and DTX go
 * through codecControl_, and the wrapper mirrors the values it accepted. The automatic codec
 * switch has no timer of its own and advances with outgoing packets.
 */
#include "chat_engine/audio_engine_wrapper.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ICMFile.h"
#include "chat_engine/audio_engine_wrapper_internal.h"
#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/send_codec_control.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using wrapper_internal::C;

constexpr int kTraceInfo = TavroRTC::kTraceInfo;
constexpr int kTraceWarning = TavroRTC::kTraceWarning;

// The secondary-stream bit of payloadFlags: such packets keep the send sequence.
constexpr int kSecondaryStreamFlag = 0x80;
// Packet kinds of the transport.
constexpr int kPacketKindEmpty = 0;
constexpr int kPacketKindNormal = 1;
constexpr int kPacketKindSilence = 2;
// DTX mode that sends the engine's silence kinds.
constexpr int kDtxOn = 2;
// The automatic codec switch: the bad condition class, the quality at or below which the robust
// codec is chosen, the quality at which the normal one returns, and the wait before it does.
// The video FEC manager publishes quality on a 0..100 scale, so the way back asks for the top of
// the scale: a test for "above 100" would never hold and leave the robust codec in for good.
constexpr int kConditionBad = TavroRTC::kNetworkConditionBad;
// Unknown quality is kept out of the poor test in automaticCodecSwitch, so a missing measurement
// cannot trigger the robust codec.
constexpr int kQualityNone = TavroRTC::kNetworkQualityUnknown;
constexpr int kQualityPoor = 79;
constexpr int kQualityGood = TavroRTC::kNetworkQualityBest;
// Must be strictly exceeded: a switch made at 5000 ms can be undone at 17001 ms, not at 17000.
constexpr int64_t kSwitchBackWaitMs = 12000;
constexpr int kRobustFramesPerPacket = 8;
// The device type whose engine is re-initialised by the audio switch.
constexpr int kMagicIdReinit = 810;
// The recording-side external buffer that the capture raw format makes.
constexpr uint32_t kRecordingBufferCapacity = 131072;
// Sample rate stored with the external device.
constexpr int kExternalDeviceSampleRate = 32000;
// "che.audio.audioSampleRate" as registered (che_parameter_keys.h).
constexpr int kRegisteredSampleRate = 16000;

// Engine events of the application-mode logic.
constexpr int kEventCommunication = 23;
constexpr int kEventThirdProfile = 24;
constexpr int kEventSoloBroadcaster = 20;
constexpr int kEventBroadcaster = 21;
constexpr int kEventAudience = 22;

// Devices that need game sound suppression.
bool needsSuppression(int d) {
  static const int kSingles[] = {1,   9,   11,  13,  14,  20,  21,  23,  51,  57,  75,  131,
                                 139, 151, 152, 170, 179, 180, 300, 308, 92,  93,  94,  98};
  for (int s : kSingles) {
    if (d == s) return true;
  }
  // The ranges include both ends: 46 to 49 match, while 45 and 50 match neither a range nor the
  // list above.
  return (d >= 46 && d <= 49) || (d >= 60 && d <= 65) || (d >= 69 && d <= 72) ||
         (d >= 134 && d <= 136) || (d >= 201 && d <= 203);
}

JsonNode viewOf(const void* json) {
  // The raw-format setters receive their JSON as an untyped pointer, so it must really point to a
  // cJSON node; nothing here checks the type.
  return JsonNode(const_cast<cJSON*>(static_cast<const cJSON*>(json)), false);
}

bool storeString(config::IParameter* parameter, const char* value) {
  if (!parameter) return false;
  config::AnyValue v;
  v.setString(value);
  return parameter->setValue(v, true);
}

// The recording-side external buffer, made once for the process and never replaced.
std::unique_ptr<TavroRTC::CAudioBufferEx>& recordingBufferSlot() {
  // A function-local static, so the buffer outlives any one wrapper: the pointer handed to
  // setRecordingAudioBuffer stays valid after the wrapper that made it is gone.
  static std::unique_ptr<TavroRTC::CAudioBufferEx> buffer;
  return buffer;
}

}  // namespace

AudioEngineWrapper* AudioEngineWrapper::Create(MediaEngineContext* context,
                                               IChatEngineObserver* observer) {
  // The context and its collection are used without further null checks throughout the wrapper, so
  // both are required here, once, before an object exists.
  if (!context || !context->parameters) return nullptr;
  return new AudioEngineWrapper(context, observer);
}

// The initialisers follow the declaration order in the class: ownCodecControl_ needs context_ and
// clock_ to be set already, and codecControl_ takes its pointer from ownCodecControl_. Reordering
// those members in the header would break this.
AudioEngineWrapper::AudioEngineWrapper(MediaEngineContext* context, IChatEngineObserver* observer)
    : context_(context),
      observer_(observer),
      clock_(SendCodecSteadyClock()),
      ownCodecControl_(new SendCodecControl(context, clock_)),
      codecControl_(ownCodecControl_.get()) {}

AudioEngineWrapper::~AudioEngineWrapper() {
  // The engine goes while the key bindings still exist; disconnectAll then cuts them, before the
  // members their handlers use are destroyed.
  terminate();
  disconnectAll();
}

MediaEngineParameterCollection* AudioEngineWrapper::collection() const {
  return context_->parameters;
}

// False stands for two cases, a key that could not be read and a key that holds false; callers
// cannot tell them apart.
bool AudioEngineWrapper::readBool(config::IParameter* parameter) const {
  bool value = false;
  return C::readBool(parameter, value) && value;
}

int AudioEngineWrapper::readInt(config::IParameter* parameter, int fallback) const {
  int value = fallback;
  // A failed read answers the fallback even if the read had already written something into value.
  return C::readInt(parameter, value) ? value : fallback;
}

int64_t AudioEngineWrapper::nowMs() const { return clock_->NowMs(); }

void AudioEngineWrapper::setCodecControl(AudioCodecControl* control) {
  // A control passed in is borrowed. It is called again when the engine is released, so it must
  // live until it is replaced here or the wrapper is destroyed. It is attached at once, because it
  // may arrive after init; before init it receives null interfaces.
  codecControl_ = control ? control : ownCodecControl_.get();
  codecControl_->attachEngine(base_, codec_);
  codecControl_->setClock(clock_);
}

void AudioEngineWrapper::setClock(TavroRTC::Clock* clock) {
  clock_ = clock ? clock : SendCodecSteadyClock();
  // The wrapper's own control gets the clock even while another is in use, so that falling back to
  // it later does not bring back an old clock.
  ownCodecControl_->setClock(clock_);
  codecControl_->setClock(clock_);
}

int AudioEngineWrapper::init() {
  // A second init leaves the running engine and its bindings as they are.
  if (engine_) return 0;
  engine_ = TavroRTC::AudioEngine::Create(context_);
  if (!engine_) return -1;
  base_ = TavroRTC::ChEBase::GetInterface(engine_);
  codec_ = TavroRTC::ChECodec::GetInterface(engine_);
  processing_ = TavroRTC::ChEAudioProcessing::GetInterface(engine_);
  volume_ = TavroRTC::ChEVolumeControl::GetInterface(engine_);
  hardware_ = TavroRTC::ChEHardware::GetInterface(engine_);
  network_ = TavroRTC::ChENetwork::GetInterface(engine_);
  videoSync_ = TavroRTC::VoEVideoSync::GetInterface(engine_);
  // The interfaces are all or nothing: an engine is kept only with all seven. Later code relies on
  // this when it tests engine_ or started_ and then uses base_, codec_, processing_ or hardware_
  // directly.
  if (!base_ || !codec_ || !processing_ || !volume_ || !hardware_ || !network_ || !videoSync_) {
    releaseInterfaces();
    TavroRTC::AudioEngine::Delete(engine_);
    return -1;
  }

  MediaEngineParameterCollection* p = collection();
  // Starting value of the role that switchMediaEngineMode compares with: in live mode 2 for a solo
  // broadcaster, 3 for the audience and 1 otherwise, 4 for the third mode, and 0 for the rest.
  // Solo is tested first, so it wins over the audience key.
  switch (p->applicationMode.load()) {
    case C::kApplicationModeLive:
      audioRole_ = p->soloBroadcaster ? 2 : readBool(p->audienceMode) ? 3 : 1;
      break;
    case C::kApplicationModeThird:
      audioRole_ = 4;
      break;
    default:
      audioRole_ = 0;
      break;
  }

  // The own control is attached even when another one is in force, so setCodecControl(nullptr) can
  // return to it. With no replacement both lines reach the same object.
  ownCodecControl_->attachEngine(base_, codec_);
  codecControl_->attachEngine(base_, codec_);
  // Both callbacks are registered before Init, so whatever the engine reports from Init onwards
  // already has a receiver.
  base_->registerJitterStatisticsCallBack(*this);
  base_->RegisterAudioEngineObserver(*this);
  if (base_->Init(readBool(p->audio_use_dualmic)) != 0) {
    // An engine kept after a failed Init would make the next init answer 0 with nothing bound
    // and let calls start on it: it goes, and the next init tries again.
    WRAPPER_TRACE(TavroRTC::kTraceError, "Audio Engine Init failed");
    terminate();
    return -1;
  }

  // A new engine starts with no automatic switch in force; a time left from the previous engine
  // would make the first packets look like part of an old switch.
  switchDeadline_ = -1;
  codecControl_->setPolicyInForce(false);
  // Comes last because keys set earlier reach their handlers during binding, and those handlers
  // need an initialised engine and attached codec controls.
  bindParameters();
  WRAPPER_TRACE(kTraceInfo, "Audio Engine Init success");
  return 0;
}

void AudioEngineWrapper::releaseInterfaces() {
  // The controls drop their pointers before the interfaces are released, so neither is left
  // holding a released one.
  ownCodecControl_->attachEngine(nullptr, nullptr);
  codecControl_->attachEngine(nullptr, nullptr);
  // Last taken first.
  TavroRTC::VoEVideoSync* sync = videoSync_;
  videoSync_ = nullptr;
  if (sync) sync->Release();
  if (network_) network_->Release();
  network_ = nullptr;
  if (hardware_) hardware_->Release();
  hardware_ = nullptr;
  if (volume_) volume_->Release();
  volume_ = nullptr;
  if (processing_) processing_->Release();
  processing_ = nullptr;
  if (codec_) codec_->Release();
  codec_ = nullptr;
  if (base_) base_->Release();
  base_ = nullptr;
}

int AudioEngineWrapper::terminate() {
  if (!engine_) return 0;
  // The three recordings are stopped while base_ is still valid; after Terminate and
  // releaseInterfaces there is nothing left to stop them through.
  base_->StopAudioRecording();
  base_->StopNearendAudioRecording();
  base_->StopFarendAudioRecording();
  base_->Terminate();
  releaseInterfaces();
  TavroRTC::AudioEngine::Delete(engine_);
  // Without an engine no call runs; a later init starts from a stopped call.
  started_ = false;
  return 0;
}

int AudioEngineWrapper::registerTransport(IAudioTransport* transport) {
  // The pointer is borrowed and read without a lock on the send path, which tests it and then uses
  // it. Change it only while no packets are being sent. terminate leaves it registered.
  transport_ = transport;
  return 0;
}

int AudioEngineWrapper::deregisterTransport() {
  transport_ = nullptr;
  return 0;
}

int AudioEngineWrapper::registerJitterStatistics(IJitterStatistics* statistics) {
  jitterStatistics_ = statistics;
  return 0;
}

int AudioEngineWrapper::deregisterJitterStatistics() {
  jitterStatistics_ = nullptr;
  return 0;
}

int AudioEngineWrapper::registerObserver(IChatEngineObserver* observer) {
  observer_ = observer;
  return 0;
}

int AudioEngineWrapper::deregisterObserver() {
  observer_ = nullptr;
  return 0;
}

// Keeps the device keys and the engine in step. With the rate key at 16000, a selection handed
// over at binding raises it to 32000; with 44100 in the key it stays, unless the host is selecting
// the device now. The keys are stored even when there is no hardware interface and the answer is
// -1.
int AudioEngineWrapper::selectExternalDevice(bool external, bool selectedNow) {
  MediaEngineParameterCollection* p = collection();
  // The device's own rate is stored when the host selects it now, or when the selection it made
  // earlier left the rate at its registered default.
  if (external && (selectedNow || readInt(p->audio_audioSampleRate.parameter,
                                          kRegisteredSampleRate) == kRegisteredSampleRate)) {
    C::storeInt(p->audio_audioSampleRate.parameter, kExternalDeviceSampleRate);
    p->audioSampleRateSet = true;
  }
  C::storeBool(p->audio_external_device.parameter, external);
  return hardware_ ? hardware_->SelectExternalDevice(external) : -1;
}

// Pauses and resumes a call. audioOff_ records that this switch did the stopping, so switching on
// restarts only a call that was stopped here, not one ended by stopCall. Switching off without a
// running call changes nothing.
int AudioEngineWrapper::audioSwitch(bool off) {
  MediaEngineParameterCollection* p = collection();
  if (!off) {
    if (started_ || !audioOff_) return 0;
    C::storeBool(p->audio_mute_speakerphone, true);
    audioOff_ = false;
    // Counterpart of the Terminate in the off branch: for this device type the engine was shut
    // down, so it must be initialised again before startCall.
    if (readInt(p->audio_magicId) == kMagicIdReinit && base_) {
      base_->Init(readBool(p->audio_use_dualmic));
    }
    return startCall();
  }
  if (!started_ || audioOff_) return 0;
  audioOff_ = true;
  const int result = stopCall();
  if (readInt(p->audio_magicId) == kMagicIdReinit && base_) return base_->Terminate();
  return result;
}

int AudioEngineWrapper::setCaptureRawAudioFormat(const void* json) {
  JsonNode value = viewOf(json);
  const int mode = value.getIntValue("mode", 0);
  const int channels = value.getIntValue("channelCnt", 1);
  const int rate = value.getIntValue("sampleRate", -1);
  const int result = base_ ? base_->SetCaptureRawAudioFormat(rate, channels, mode) : -1;
  // Made only when the push key is set and no buffer is registered yet. The first format therefore
  // stays: a later call with another rate changes the engine's format but not this buffer's.
  if (readBool(collection()->audio_external_capture_push) && !recordingAudioBuffer()) {
    auto buffer = std::make_unique<TavroRTC::CAudioBufferEx>();
    buffer->setCapacity(kRecordingBufferCapacity);
    buffer->setFormat(value.getIntValue("channelCnt", -1), value.getIntValue("sampleRate", -1));
    // The raw pointer is registered before ownership moves to the static slot; moving a unique_ptr
    // does not move the object, so the registered address remains right.
    setRecordingAudioBuffer(buffer.get());
    recordingBufferSlot() = std::move(buffer);
  }
  // Also the guard for a missing engine: without base_ the result is -1, so the dereference below
  // is reached only with a valid interface.
  if (result != 0) return result;
  return base_->SetCaptureRawAudioInterval(value.getIntValue("samplesPerCall", -1));
}

int AudioEngineWrapper::setRenderRawAudioFormat(const void* json) {
  if (!base_) return -1;
  JsonNode value = viewOf(json);
  const int result = base_->SetRenderRawAudioFormat(value.getIntValue("sampleRate", -1),
                                                    value.getIntValue("channelCnt", 1),
                                                    value.getIntValue("mode", 0));
  // The interval is set only once the format was accepted; a refusal is returned and the interval
  // stays as it was.
  if (result != 0) return result;
  return base_->SetRenderRawAudioInterval(value.getIntValue("samplesPerCall", -1));
}

int AudioEngineWrapper::setMixedRawAudioFormat(const void* json) {
  if (!base_) return -1;
  JsonNode value = viewOf(json);
  return base_->SetMixedRawAudioFormat(value.getIntValue("sampleRate", -1),
                                       value.getIntValue("samplesPerCall", -1));
}

// ---- Call control ----

int AudioEngineWrapper::setupCall() {
  // Refused during a call, because the steps below rewrite processing keys and packetisation that
  // a running call depends on.
  if (!engine_ || started_) return -1;
  MediaEngineParameterCollection* p = collection();
  // Snapshots for restoreCodec. They must be taken before applyApplicationMode, which overwrites
  // the howling-control key in live mode; taken afterwards, the restore would put back the mode's
  // value instead of the host's.
  builtinAec_ = readBool(p->audio_enable_builtin_aec.parameter);
  howlingControl_ = readBool(p->audio_enable_howling_control);
  aecDelayOffset_ = readInt(p->audio_aec_delay_offset.parameter);
  applyApplicationMode();
  std::string name;
  if (C::readString(p->audio_codec_name.parameter, name)) codecControl_->setCodecByName(name.c_str());
  if (p->applicationMode == C::kApplicationModeLive) {
    // Live mode carried over a communication call leaves here and so keeps its DTX mode and
    // packetisation; plain live mode goes on to switch DTX off and send one frame per packet.
    if (readBool(p->audio_live_for_comm)) {
      C::storeBool(p->audio_quality_streaming, false);
      return 0;
    }
    setDtxMode(0);
    setPacketization(1, 0);
  }
  return 0;
}

// Answers 0 both for a call that started and for one held back by the disable key. In the second
// case started_ stays false, so isCalling tells the two apart and a following stopCall answers -1.
int AudioEngineWrapper::startCall() {
  if (!engine_ || started_) return -1;
  MediaEngineParameterCollection* p = collection();
  if (readBool(p->disable_audio.parameter)) {
    engineEventData().setBits(ChatEngineEventData::kStateFlags,
                              ChatEngineEventData::kStateAudioDisabled);
    WRAPPER_TRACE(kTraceInfo, "Audio is manually disabled");
    return 0;
  }
  engineEventData().clearBits(ChatEngineEventData::kStateFlags,
                              ChatEngineEventData::kStateAudioDisabled);
  TavroRTC::ChECodec::CodecInst codec;
  // Applies the index the control remembers, so a codec chosen before the call or before a restart
  // takes effect now. If the engine has no codec at that index, its current send codec stays.
  if (codec_->GetCodec(codecControl_->lastCodecIndex(), codec) == 0) codec_->SetSendCodec(codec);
  codec_->SetREDStatus(codecControl_->redStatus());
  // Registered before StartSend, so the first encoded packet already has a way out.
  if (network_) network_->RegisterChETransport(*this);
  base_->StartReceive();
  base_->StartPlayout();
  // Depends on the mode number that applyApplicationMode stored, which is why setupCall has to run
  // first. The audience does not send unless an external device is selected, and even then
  // sendAllowed_ stays false.
  sendAllowed_ = p->audioApplicationMode != kAudioModeAudience;
  if (sendAllowed_ || readBool(p->audio_external_device.parameter)) base_->StartSend();
  started_ = true;
  int route = 0;
  // If the query fails, route_ keeps its last known value and the processing is set up for that.
  if (base_->QueryLoudspeakerStatus(route) == 0) route_ = route;
  applyProcessingConfig(route_);
  codec_->PassToLocalSinkA(0);
  return 0;
}

int AudioEngineWrapper::stopCall() {
  if (!engine_ || !started_) return -1;
  codec_->PassToLocalSinkB(0);
  base_->StopRenderFarendAudioFile();
  base_->StopRecapPlaying();
  processing_->StopDebugRecording();
  // Sending ends before the transport is taken away below, so packets produced up to this point
  // can still be delivered.
  base_->StopSend();
  base_->StopReceive();
  base_->StopPlayout();
  if (network_) network_->DeRegisterChETransport();
  started_ = false;
  return 0;
}

int AudioEngineWrapper::restoreCodec() {
  MediaEngineParameterCollection* p = collection();
  // Puts back what setupCall saved; the keys without a snapshot return to fixed values, with echo
  // cancellation, gain control and noise suppression on and the codec named PESK. Without an
  // earlier setupCall the members' initial values are written, false here and true for howling
  // control.
  C::storeBool(p->audio_enable_builtin_aec.parameter, builtinAec_);
  C::storeBool(p->audio_headset_quality_mode, false);
  C::storeBool(p->audio_enable_howling_control, howlingControl_);
  C::storeBool(p->audio_AESforSpeaker, false);
  C::storeBool(p->audio_enable_aec.parameter, true);
  C::storeBool(p->audio_agcOn.parameter, true);
  C::storeBool(p->audio_enable_ns.parameter, true);
  C::storeBool(p->audio_override_apm, false);
  p->codecOverride = false;
  storeString(p->audio_codec_name.parameter, "PESK");
  C::storeBool(p->pause_audio.parameter, false);
  C::storeBool(p->audio_default_speaker_set, false);
  return 0;
}

int AudioEngineWrapper::restartEngine() {
  if (!started_) return 0;
  MediaEngineParameterCollection* p = collection();
  // Saved before stopCall, because stopCall ends the far-end file and there would be no state left
  // to keep. It is restored only after startCall, when playout runs again.
  base_->SaveFarendAudioFileState();
  stopCall();
  base_->Terminate();
  // The same engine object is initialised again, so interfaces, registrations and key bindings
  // survive the restart.
  base_->Init(readBool(p->audio_use_dualmic));
  codecControl_->codecPolicy(0);
  const int result = startCall();
  base_->RestoreFarendAudioFileState();
  return result;
}

// Turns the mode and role keys into one mode number, adjusts the processing keys for live mode,
// and reports the result as an engine event. The numbers are 0 or 1 for communication, 2 or 3 for
// the third mode, 4 to 6 for live and 7 for mode 3; an unknown mode counts as 0.
void AudioEngineWrapper::applyApplicationMode() {
  MediaEngineParameterCollection* p = collection();
  const int mode = p->applicationMode;
  const bool alternative = readBool(p->audio_alternative_mode.parameter);
  const bool audience = readBool(p->audienceMode);
  const bool liveForComm = readBool(p->audio_live_for_comm);
  const bool solo = p->soloBroadcaster;
  int number = 0;
  switch (mode) {
    case C::kApplicationModeCommunication:
      number = alternative ? 1 : 0;
      break;
    case C::kApplicationModeLive: {
      // The audience key wins: it gives 6 even with the alternative mode set. Otherwise either the
      // alternative mode or a carried-over communication call gives 5, and plain live gives 4.
      number = audience ? kAudioModeAudience : (alternative || liveForComm) ? 5 : 4;
      const bool builtinApmOff = readBool(p->audio_disable_builtin_apm);
      const bool reduced = solo || audience || builtinApmOff;
      // An override set by the host leaves the three processing keys alone. For the others, a solo
      // broadcaster gets them off, or on when live_for_comm is set; the audience gets them off in
      // both cases.
      const bool overridden = readBool(p->audio_override_apm);
      if (!overridden) {
        // Broadcasters without their own processing, and the audience, run none of it; a
        // communication call carried over live keeps it.
        const bool on = !reduced || (liveForComm && !audience);
        C::storeBool(p->audio_enable_aec.parameter, on);
        C::storeBool(p->audio_agcOn.parameter, on);
        C::storeBool(p->audio_enable_ns.parameter, on);
      }
      if (readBool(p->audio_enable_livehc)) {
        C::storeBool(p->audio_enable_howling_control, true);
        if (processing_) {
          processing_->SetHowlingControl(true);
          processing_->EnableNearEndExceptionDetection(true);
        }
      } else {
        C::storeBool(p->audio_enable_howling_control, false);
      }
      break;
    }
    case C::kApplicationModeThird:
      number = alternative ? 3 : 2;
      break;
    case 3:
      number = 7;
      C::storeBool(p->audio_AESforSpeaker, false);
      C::storeBool(p->audio_enable_howling_control, false);
      break;
    default:
      number = 0;
      break;
  }
  // startCall reads this number to decide whether to send, so a role changed during a call affects
  // sending only at the next start.
  p->audioApplicationMode = number;
  WRAPPER_TRACE(kTraceInfo, "Set Application Mode in RTC Engine to No. %d", number);
  // Mode 3 and unknown modes raise no event.
  if (mode == C::kApplicationModeCommunication) {
    OnEngineEvent(kEventCommunication, 0);
  } else if (mode == C::kApplicationModeThird) {
    OnEngineEvent(kEventThirdProfile, 0);
  } else if (mode == C::kApplicationModeLive) {
    OnEngineEvent(solo ? kEventSoloBroadcaster : audience ? kEventAudience : kEventBroadcaster, 0);
  }
  WRAPPER_TRACE(kTraceInfo,
                "Set Application Mode details solo %d, extend %d, audience %d, br %d, "
                "streamType %d",
                solo, alternative, audience, readInt(p->audio_codec_bitrate.parameter),
                readBool(p->audio_stream_music));
}

int AudioEngineWrapper::switchMediaEngineMode(int mode) {
  if (mode == audioRole_) return 0;
  // Remembered even without a call; the keys themselves are read afresh by the next setupCall, so
  // nothing needs applying yet.
  audioRole_ = mode;
  if (!started_) return 0;
  if (readBool(collection()->audio_live_for_comm)) {
    // In a carried-over communication call only two changes count: becoming audience, or becoming
    // broadcaster when the call started without sending. Going from role 1 to 2, for example,
    // reapplies nothing.
    if (mode == 3 || (mode == 1 && !sendAllowed_)) applyApplicationMode();
  } else {
    applyApplicationMode();
  }
  return 0;
}

void AudioEngineWrapper::setVideoPresent(bool present) { videoPresent_ = present; }

void AudioEngineWrapper::onWebPeerJoined(bool joined) {
  MediaEngineParameterCollection* p = collection();
  const bool interop = readBool(p->enable_unified_comm) || readBool(p->audio_live_for_comm) ||
                       readBool(p->video_web_h264_interop_enable.parameter);
  // Nothing is undone when a web peer leaves: the codec and packetisation set below stay in force.
  if (!interop || !joined) return;
  codecControl_->setCodecByName("OPUS");
  setDtxMode(0);
  setPacketization(1, 0);
}

void AudioEngineWrapper::onPeerCount(int count) {
  MediaEngineParameterCollection* p = collection();
  const bool interop = readBool(p->enable_unified_comm) || readBool(p->audio_live_for_comm) ||
                       readBool(p->video_web_h264_interop_enable.parameter);
  if (!interop || !processing_) return;
  // Two thresholds with a gap, so a count moving around one value does not toggle the smoother.
  // Growing from 3 to 10 leaves it off and 11 turns it on; shrinking back to 4 leaves it on until
  // 3 is reached.
  if (count <= 3) {
    processing_->SetNearendPitchSmootherStatus(false);
  } else if (count >= 11) {
    processing_->SetNearendPitchSmootherStatus(true);
  }
}

int AudioEngineWrapper::setDtxMode(int mode) {
  const int result = codecControl_->setDtxMode(mode);
  if (result == 0) {
    // inForce writes through all three references, so the packetisation goes into throwaway copies
    // and only the DTX mode is taken over. This matters after a switch for poor quality, when the
    // control was given 8 frames while framesPerPacket_ keeps the value to return to.
    int frames = framesPerPacket_, interleave = interleave_;
    dtxMode_ = mode;
    codecControl_->inForce(frames, interleave, dtxMode_);
  }
  return result;
}

int AudioEngineWrapper::setPacketization(int frames, int interleave) {
  const int result = codecControl_->setPacketization(frames, interleave);
  if (result == 0) {
    // A value out of range keeps the one in force: the control says which.
    int dtx = dtxMode_;
    // The asked values are stored first because a control that keeps no record leaves inForce's
    // arguments untouched; then these are what remains. A control that does keep one overwrites
    // them.
    framesPerPacket_ = frames;
    interleave_ = interleave;
    codecControl_->inForce(framesPerPacket_, interleave_, dtx);
  }
  return result;
}

// ---- Forwards ----

int AudioEngineWrapper::startRecap() { return base_ ? base_->StartRecapPlaying() : -1; }

int AudioEngineWrapper::setRecapInterval(int interval) {
  if (interval < 0 || !base_) return -1;
  return base_->SetRecapFunctionEnable(interval);
}

int AudioEngineWrapper::setNetEQMaximumPlayoutDelay(int delayMs) {
  if (!base_) return 0;
  WRAPPER_TRACE(kTraceInfo, "setNetEQMaximumPlayoutDelay delay(%d)", delayMs);
  // User id 0 is passed where no particular user is meant; the WithUid variants pass a real one.
  return base_->SetNetEQMaximumPlayoutDelay(0, delayMs);
}

int AudioEngineWrapper::setNetEQMinimumPlayoutDelay(int delayMs) {
  if (!base_) return 0;
  WRAPPER_TRACE(kTraceInfo, "setNetEQMinimumPlayoutDelay delay(%d)", delayMs);
  return base_->SetNetEQMinimumPlayoutDelay(0, delayMs);
}

int AudioEngineWrapper::setNetEQMaxPlayoutDelayWithUid(unsigned int uid, int delayMs) {
  if (!base_) return 0;
  WRAPPER_TRACE(kTraceInfo, "setNetEQMaxPlayoutDelayWithUid delay(%d) uid %u", delayMs, uid);
  return base_->SetNetEQMaximumPlayoutDelay(uid, delayMs);
}

int AudioEngineWrapper::setNetEQMinPlayoutDelayWithUid(unsigned int uid, int delayMs) {
  if (!base_) return 0;
  WRAPPER_TRACE(kTraceInfo, "setNetEQMinPlayoutDelayWithUid delay(%d) uid %u", delayMs, uid);
  return base_->SetNetEQMinimumPlayoutDelay(uid, delayMs);
}

int AudioEngineWrapper::setLoudspeaker(bool on) {
  // A running call implies a complete engine, so hardware_ needs no check of its own.
  if (!started_) return -1;
  return hardware_->SetLoudspeakerStatus(on);
}

bool AudioEngineWrapper::getPlayoutTimestamp(unsigned int uid, uint32_t& timestamp) {
  // Without an engine the timestamp keeps what the caller put in, and the answer is still true;
  // callers should initialise it.
  if (base_) base_->GetPlayoutTimestampForUser(uid, timestamp);
  return true;
}

int AudioEngineWrapper::needsGameSoundSuppression(bool& needed) {
  MediaEngineParameterCollection* p = collection();
  if (!engine_ || p->applicationMode != C::kApplicationModeThird) return -1;
  const int d = readInt(p->audio_magicId);
  if (needsSuppression(d)) {
    if (d == 92 || d == 93 || d == 94 || d == 98) C::storeInt(p->audio_recordingDevice, 1);
    // Splits the matching devices in two. Device 21 gets audio mode 3 without the music stream;
    // device 92 gets mode 0 with it, and recording device 1 from the line above.
    const bool musicStream = !(d == 9 || d == 11 || d == 13 || d == 14 || d == 20 || d == 21 ||
                               d == 23);
    C::storeInt(p->audio_audioMode, musicStream ? 0 : 3);
    C::storeBool(p->audio_stream_music, musicStream);
    WRAPPER_TRACE(kTraceInfo, "device %d require game sound suppression via audio engine", d);
    needed = true;
    return 0;
  }
  C::storeInt(p->audio_audioMode, 3);
  C::storeBool(p->audio_stream_music, false);
  WRAPPER_TRACE(kTraceInfo, "device %d does not require game sound suppression via audio engine",
                d);
  needed = false;
  return 0;
}

int AudioEngineWrapper::setVolumeIndication(int interval, int smoothing) {
  // A negative interval or a smoothing above 10 is ignored and answered with 0, so the caller sees
  // no error. The smoothing value is only checked, not passed on.
  if (!base_ || interval < 0 || smoothing > 10) return 0;
  return base_->SetVolumeReportEnable(interval);
}

int AudioEngineWrapper::setMuteStatus(bool muted) {
  // Muting forces the detection off without touching exceptionDetection_, so unmuting returns to
  // the setting that was there before.
  if (processing_) processing_->EnableNearEndExceptionDetection(muted ? false : exceptionDetection_);
  if (base_) base_->SetLocalVolumeReportSuspended(muted);
  WRAPPER_TRACE(kTraceInfo, "setMuteStatus, muted: %s", muted ? "On" : "Off");
  return 0;
}

int AudioEngineWrapper::setExternalJitterInfo(unsigned int uid, int delayMs, int minimumMs,
                                              bool flag) {
  if (!base_) return 0;
  if (collection()->applicationMode == C::kApplicationModeLive && minimumMs >= 0 && flag) {
    // The minimum is a floor for live mode only: a delay of 40 with a minimum of 100 becomes 100,
    // while 150 stays 150. A negative minimum means there is none.
    delayMs = std::max(delayMs, minimumMs);
  }
  return base_->SetExternalJitterInfo(uid, delayMs, flag);
}

// ---- Packets ----

int AudioEngineWrapper::receivePacket(unsigned int uid, const uint8_t* data, uint16_t length,
                                      int payloadType, uint32_t timestamp, uint16_t sequence) {
  MediaEngineParameterCollection* p = collection();
  // Checked per packet because DTX may have been set before the mode became live. A successful
  // reset makes dtxMode_ 0, so the warning does not repeat for the next packet.
  if (dtxMode_ != 0 && !readBool(p->audio_live_for_comm) &&
      p->applicationMode == C::kApplicationModeLive) {
    WRAPPER_TRACE(kTraceWarning,
                  "Temporarily not to support dtx mode with live mode, curr mode %d", dtxMode_);
    setDtxMode(0);
  }
  if (readBool(p->audio_use_raw_stream.parameter)) {
    // With the raw stream on, the observer takes the packet instead of the engine and the counter
    // does not move. Without an observer the packet goes the normal way.
    if (TavroRTC::ICMFileObserver* files = fileObserver()) {
      return files->onRawAudioPacket(uid, data, length, payloadType, timestamp, sequence);
    }
  }
  // Stored before the increment, so the event data shows the packets that came before this one: 0
  // while the first is handled.
  engineEventData().store(ChatEngineEventData::kReceivedPackets,
                          static_cast<int32_t>(receiveCounter_));
  ++receiveCounter_;
  if (!network_) return -1;
  return network_->ReceivedRawPacket(uid, data, length, payloadType, timestamp, sequence);
}

// Moves between the codecs PESK and HALC. Despite its name, switchDeadline_ holds the time of the
// switch to HALC, and -1 means no switch is in force. A newly bad condition switches at once;
// otherwise known quality of 79 or less does. The way back needs both top quality and the elapsed
// wait, so quality between the two thresholds changes nothing in either direction.
void AudioEngineWrapper::automaticCodecSwitch() {
  const int condition = networkCondition().conditionClass.load(std::memory_order_relaxed);
  const int quality = networkCondition().quality.load(std::memory_order_relaxed);
  // A condition that stays bad is handled once, on its first packet; without this the codec would
  // be set again for every packet.
  if (condition == kConditionBad && lastCondition_ == kConditionBad) return;
  if (condition == kConditionBad) {
    codecControl_->setCodecByName("HALC");
    codecControl_->setPacketization(kRobustFramesPerPacket, 0);
    framesPerPacket_ = kRobustFramesPerPacket;
    interleave_ = 0;
    // Restarts the wait even if a switch was already in force: after poor quality at 5000 ms and a
    // bad condition at 9000 ms, the way back opens after 21000 ms.
    switchDeadline_ = nowMs();
    codecControl_->setPolicyInForce(true);
  } else if (switchDeadline_ == -1) {
    if (quality != kQualityNone && quality <= kQualityPoor) {
      // The packetisation kept in the wrapper stays: it returns with the normal codec.
      codecControl_->setCodecByName("HALC");
      codecControl_->setPacketization(kRobustFramesPerPacket, 0);
      switchDeadline_ = nowMs();
      codecControl_->setPolicyInForce(true);
    }
  } else if (quality >= kQualityGood && nowMs() - switchDeadline_ > kSwitchBackWaitMs) {
    // The switch's own policy ends first: while it held, the codec policy would bypass the way
    // back as well, and the robust codec would stay for good.
    switchDeadline_ = -1;
    codecControl_->setPolicyInForce(false);
    codecControl_->setCodecByName("PESK");
    codecControl_->setPacketization(framesPerPacket_, interleave_);
  }
}

int AudioEngineWrapper::sendAudioPacket(const uint8_t* data, uint16_t length, int payloadFlags,
                                        int packetKind, uint32_t timestamp, uint16_t) {
  if (!transport_) return -1;
  MediaEngineParameterCollection* p = collection();
  if (readBool(p->extSmoothMode)) automaticCodecSwitch();
  // Updated after the switch has run, so automaticCodecSwitch compares the present condition with
  // that of the previous packet. It is kept up to date with smooth mode off as well.
  lastCondition_ = networkCondition().conditionClass.load(std::memory_order_relaxed);
  engineEventData().store(ChatEngineEventData::kSentPackets, static_cast<int32_t>(sendCounter_));
  ++sendCounter_;
  // Muting drops the packet after the codec switch and the counter but before the sequence number
  // moves, so the first packet after unmuting follows on without a gap.
  if (readBool(p->audio_mute_me.parameter)) return 0;
  const bool secondary = (payloadFlags & kSecondaryStreamFlag) != 0;
  int kind = kPacketKindNormal;
  // With DTX on, the number advances only for primary packets that are neither empty nor silence.
  // Starting at 7, speech goes out as 8, a silence packet repeats 8 with the empty kind but keeps
  // its data, and the next speech is 9.
  if (dtxMode_ == kDtxOn) {
    if (packetKind == kPacketKindEmpty) {
      // An empty packet is still handed on, without data and with the current number, so the
      // transport learns of the gap in speech.
      return transport_->sendAudioPacket(nullptr, 0, payloadFlags, kPacketKindEmpty, timestamp,
                                         sendSequence_);
    }
    if (packetKind == kPacketKindSilence) {
      kind = kPacketKindEmpty;
    } else {
      if (!secondary) ++sendSequence_;
      kind = packetKind;
    }
  } else if (!secondary) {
    // With DTX not on, the engine's packet kind is ignored and the packet goes out as normal. The
    // 16-bit number wraps from 65535 to 0.
    ++sendSequence_;
  }
  return transport_->sendAudioPacket(data, length, payloadFlags, kind, timestamp, sendSequence_);
}

// ---- Jitter view ----

int AudioEngineWrapper::GetJitterStatistics(int uid, JitterStatistics* statistics) {
  if (!statistics) return -1;
  JitterStatistics copy = *statistics;
  // The third field is the report window's maximum jitter-buffer delay in ms.
  jitterBufferMaxMetric_.store(std::max<int32_t>(copy.j3, 0));
  // Tested only after the metric is stored, so jitterBufferMaxMetric works without a registered
  // receiver. Negative delays were raised to 0 there, which keeps -1 free to mean that no report
  // has come yet.
  if (!jitterStatistics_) return -1;
  return jitterStatistics_->GetJitterStatistics(uid, &copy);
}

int AudioEngineWrapper::GetJitterStatisticsByPkt(int uid, long* timing, unsigned short* flag) {
  if (!jitterStatistics_) return -1;
  return jitterStatistics_->GetJitterStatisticsByPkt(uid, timing, flag);
}

int AudioEngineWrapper::GetRecapStatistics(unsigned char* result, int length) {
  if (!jitterStatistics_) return 0;
  return jitterStatistics_->GetRecapStatistics(result, length);
}

// Called on the playout thread (the users) and on the capture thread (the local speaker): each
// report is kept under the speakers lock and handed on from a copy of the caller's own thread.
int AudioEngineWrapper::GetSpeakersReport(SpeakerInfo* speakers, int count, int totalVolume) {
  // One vector per thread: the pointer handed to the RTC layer below cannot be changed by the
  // other reporting thread, and the storage is reused from report to report.
  thread_local std::vector<SpeakerInfo> report;
  if (speakers && count > 0) {
    report.assign(speakers, speakers + count);
  } else {
    report.clear();
  }
  {
    std::lock_guard<std::mutex> lock(speakersLock_);
    // The lock covers just this copy and is released before the call below, so a receiver may call
    // speakers() from within its handler without deadlock.
    speakers_ = report;
  }
  if (!jitterStatistics_) return 0;
  return jitterStatistics_->GetSpeakersReport(report.data(), static_cast<int>(report.size()),
                                              totalVolume);
}

std::vector<AudioEngineWrapper::SpeakerInfo> AudioEngineWrapper::speakers() const {
  // The copy is made under the lock, so the caller gets one whole report and may keep it while
  // newer ones arrive.
  std::lock_guard<std::mutex> lock(speakersLock_);
  return speakers_;
}

int AudioEngineWrapper::GetActiveSpeakerUid(unsigned int uid) {
  if (!jitterStatistics_) return 0;
  return jitterStatistics_->GetActiveSpeakerUid(uid);
}

// ---- Observer view ----

void AudioEngineWrapper::OnEngineEvent(int code, int) {
  if (observer_) observer_->OnChatEngineEvent(code);
}

void AudioEngineWrapper::OnEngineError(int code) {
  if (observer_) observer_->OnChatEngineError(code);
}

void AudioEngineWrapper::OnEngineWarning(int code) {
  if (observer_) observer_->OnChatEngineWarning(code);
}

void AudioEngineWrapper::OnDeviceStateChange(const char* deviceId, int deviceType, int state) {
  if (observer_) observer_->OnAudioDeviceStateChange(deviceId, deviceType, state);
}

void AudioEngineWrapper::OnCurrentDeviceChange(const char* deviceId, const char* deviceName,
                                               int deviceType) {
  if (observer_) observer_->OnAudioCurrentDeviceChange(deviceId, deviceName, deviceType);
}

void AudioEngineWrapper::OnDeviceStatus(int) {}

void AudioEngineWrapper::OnAudioInterrupted(bool interrupted, int) {
  WRAPPER_TRACE(kTraceInfo, "call is %s", interrupted ? "interrupted" : "uninterrupted");
  interrupted_ = interrupted;
}

void AudioEngineWrapper::OnEngineStatus(int kind, int value) {
  // Packs both numbers into one word, kind in the top 8 bits and the low 24 bits of value below:
  // kind 2 with value 5 gives 0x02000005. A negative value loses its sign, so -1 arrives as
  // 0xFFFFFF.
  const uint32_t word = (static_cast<uint32_t>(kind) << 24) | (static_cast<uint32_t>(value) & 0xFFFFFF);
  if (observer_) observer_->OnChatEngineStatus(static_cast<int>(word));
}

// The code is taken as the new audio route and the processing is set up for it; route_ is not
// written here.
void AudioEngineWrapper::OnDeviceNotification(int code, int) { applyProcessingConfig(code); }

void AudioEngineWrapper::OnEffectFinished(int effectId) {
  if (observer_) observer_->OnAudioEffectFinished(effectId);
}

}  // namespace media
}  // namespace tavro
