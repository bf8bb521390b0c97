/*
 * Connects the chat engine's abstract device and coding interfaces to the real audio device and
 * audio coding modules. DeviceAdapter and CodingAdapter pass the engine's calls down, converting
 * enums, codec rows and result structures where the two sides have different types. Events, audio
 * and encoded packets come back up through small bridge objects held inside the adapters: the
 * module is given the bridge's address, and the bridge calls the engine's current target.
 * Registering null withdraws the bridge. The adapters differ in ownership: the device one counts
 * references and shares its module, the coding one owns its module outright.
 */
#include "chat_engine/real_audio_modules.h"

#include <cstring>
#include <memory>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "modules/audio_device/audio_device_impl.h"
#include "modules/audio_device/interface/audio_device.h"
#include "system_wrappers/interface/atomic32.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace che {

namespace {

// ---- Device ----

class TransportBridge : public TavroRTC::AudioTransport {
 public:
  // DeviceAdapter sets this before it hands the bridge to the device. The callbacks below use it
  // without a null test, so it has to stay non-null for as long as the device holds the bridge.
  che::AudioTransport* target = nullptr;
  // newMicLevel is handed on by reference, so what the engine writes there reaches the device
  // directly, as does the engine's return code.
  int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                           int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                           uint32_t& newMicLevel) override {
    return target->PushRecordedData(audioSamples, nSamples, nBytesPerSample, nChannels,
                                    samplesPerSec, totalDelayMS, clockDrift, currentMicLevel,
                                    keyPressed, newMicLevel);
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples,
                           uint32_t& nSamplesOut) override {
    return target->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                    audioSamples, nSamplesOut);
  }
  int32_t PushLoopbackData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec) override {
    return target->PushLoopbackData(audioSamples, nSamples, nBytesPerSample, nChannels,
                                    samplesPerSec);
  }
  void BeginPlayoutStep(int64_t stepUs) override { target->BeginPlayoutStep(stepUs); }
  PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) override { return target->PlanPlayout(wake); }
};

class EventBridge : public AudioDeviceEventObserver {
 public:
  DeviceEventCallback* target = nullptr;
  void OnErrorIsReported(ErrorCode error) override { target->OnErrorIsReported(error); }
  void OnWarningIsReported(WarningCode warning) override { target->OnWarningIsReported(warning); }
  void OnDeviceWarning(int32_t warning) override { target->OnDeviceWarning(warning); }
  void OnDeviceError(int32_t error) override { target->OnDeviceError(error); }
};

// The engine's reference-counted view of an AudioDeviceModule. Two counts are involved: refs_
// decides when the adapter dies, and the one reference taken on the module keeps that alive for as
// long as the adapter exists.
class DeviceAdapter : public DeviceModule {
 public:
  // Takes a reference of its own, given back in the destructor, and leaves the caller's untouched.
  // The adapter's own count starts at 0, not 1, so whoever receives it has to call AddRef before
  // the first Release.
  explicit DeviceAdapter(AudioDeviceModule* adm) : adm_(adm) { adm_->AddRef(); }

  int32_t AddRef() override { return refs_.Increment(); }
  // The count is copied to a local because the object, refs_ included, is gone after the delete.
  // After two AddRef calls the first Release returns 1, and the second deletes the adapter and
  // returns 0.
  int32_t Release() override {
    const int left = refs_.Decrement();
    if (left == 0) delete this;
    return left;
  }
  int32_t TimeUntilNextProcess() override { return adm_->TimeUntilNextProcess(); }
  int32_t Process() override { return adm_->Process(); }

  // The bridges are registered with the device only while the engine has a target.
  int32_t RegisterEventObserver(DeviceEventCallback* callback) override {
    events_.target = callback;
    return adm_->SetEventObserver(callback ? &events_ : nullptr);
  }
  int32_t RegisterAudioCallback(che::AudioTransport* transport) override {
    // Withdrawal runs in this order so that the device is told to let go of the bridge before
    // target becomes null; the other way round, a device callback arriving in between would
    // dereference null.
    if (!transport) {
      const int32_t r = adm_->SetAudioTransport(nullptr);
      transport_.target = nullptr;
      return r;
    }
    // Set first, because the device may call the bridge as soon as it is registered.
    transport_.target = transport;
    return adm_->SetAudioTransport(&transport_);
  }
  int32_t SelectExternalDevice(bool external) override {
    return adm_->SetExternalDeviceEnabled(external);
  }
  int32_t Init() override { return adm_->Init(); }
  int32_t Terminate() override { return adm_->Terminate(); }
  int32_t ActiveAudioLayer(int* layer) const override {
    AudioLayer l = kPlatformDefaultAudio;
    if (adm_->GetAudioDeviceLayer(l) != 0) return -1;
    *layer = static_cast<int>(l);
    return 0;
  }
  int16_t PlayoutDevices() override { return adm_->GetNumOfPlayoutDevices(); }
  int16_t RecordingDevices() override { return adm_->GetNumOfRecordingDevices(); }
  int32_t PlayoutDeviceName(uint16_t i, char* name, char* guid) override {
    return adm_->GetPlayoutDeviceName(i, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t i, char* name, char* guid) override {
    return adm_->GetRecordingDeviceName(i, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t i) override { return adm_->SetPlayoutDevice(i); }
  int32_t SetPlayoutDevice(DeviceKind kind) override { return adm_->SetPlayoutDevice(Kind(kind)); }
  int32_t SetRecordingDevice(uint16_t i) override { return adm_->SetRecordingDevice(i); }
  int32_t SetRecordingDevice(DeviceKind kind) override {
    return adm_->SetRecordingDevice(Kind(kind));
  }
  int32_t SetPlayoutDeviceByName(const char* name) override {
    return adm_->SetPlayoutDevice(name);
  }
  int32_t SetRecordingDeviceByName(const char* name) override {
    return adm_->SetRecordingDevice(name);
  }
  int32_t GetCurrentPlayoutDevice(char* id) override { return adm_->GetCurrentPlayoutDevice(id); }
  int32_t GetCurrentRecordingDevice(char* id) override {
    return adm_->GetCurrentRecordingDevice(id);
  }
  int32_t GetCurrentPlayoutDeviceType(int* type) override {
    return adm_->GetCurrentPlayoutDeviceType(type);
  }
  int32_t GetCurrentRecordingDeviceType(int* type) override {
    return adm_->GetCurrentRecordingDeviceType(type);
  }
  int32_t PlayoutIsAvailable(bool* a) override { return adm_->PlayoutIsAvailable(a); }
  int32_t RecordingIsAvailable(bool* a) override { return adm_->RecordingIsAvailable(a); }
  int32_t InitPlayout() override { return adm_->InitPlayout(); }
  int32_t StartPlayout() override { return adm_->StartPlayout(); }
  int32_t StopPlayout() override { return adm_->StopPlayout(); }
  bool Playing() const override { return adm_->IsPlaying(); }
  bool PlayoutIsInitialized() const override { return adm_->IsPlayoutInitialized(); }
  int32_t InitRecording() override { return adm_->InitRecording(); }
  int32_t StartRecording() override { return adm_->StartRecording(); }
  int32_t StopRecording() override { return adm_->StopRecording(); }
  bool Recording() const override { return adm_->IsRecording(); }
  bool RecordingIsInitialized() const override { return adm_->IsRecordingInitialized(); }
  int32_t SetRecordingChannel(int channel) override {
    return adm_->SetRecordingChannel(static_cast<AudioDeviceModule::ChannelType>(channel));
  }
  int32_t StereoPlayoutIsAvailable(bool* a) const override {
    return adm_->StereoPlayoutIsAvailable(a);
  }
  int32_t SetStereoPlayout(bool e) override { return adm_->SetStereoPlayout(e); }
  int32_t StereoRecordingIsAvailable(bool* a) const override {
    return adm_->StereoRecordingIsAvailable(a);
  }
  int32_t SetStereoRecording(bool e) override { return adm_->SetStereoRecording(e); }
  int32_t SpeakerIsAvailable(bool* a) override { return adm_->SpeakerIsAvailable(a); }
  int32_t InitSpeaker() override { return adm_->PrepareSpeaker(); }
  int32_t MicrophoneIsAvailable(bool* a) override { return adm_->MicrophoneIsAvailable(a); }
  int32_t InitMicrophone() override { return adm_->PrepareMicrophone(); }
  int32_t SetSpeakerVolume(uint32_t v) override { return adm_->SetSpeakerVolume(v); }
  int32_t SpeakerVolume(uint32_t* v) const override { return adm_->GetSpeakerVolume(v); }
  int32_t MaxSpeakerVolume(uint32_t* v) const override { return adm_->GetMaxSpeakerVolume(v); }
  int32_t SetMicrophoneVolume(uint32_t v) override { return adm_->SetMicrophoneVolume(v); }
  int32_t MicrophoneVolume(uint32_t* v) const override { return adm_->GetMicrophoneVolume(v); }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override {
    return adm_->GetMaxMicrophoneVolume(v);
  }
  int32_t SetSpeakerMute(bool e) override { return adm_->SetSpeakerMute(e); }
  int32_t SpeakerMute(bool* e) const override { return adm_->GetSpeakerMute(e); }
  int32_t SetMicrophoneMute(bool e) override { return adm_->SetMicrophoneMute(e); }
  int32_t MicrophoneMute(bool* e) const override { return adm_->GetMicrophoneMute(e); }
  int32_t SetAGC(bool e) override { return adm_->SetAutomaticGain(e); }
  int32_t PlayoutBuffer(int* type, uint16_t* ms) const override {
    // The buffer type goes through a local of the module's enum. type may be null and is written
    // only on success; ms goes straight to the module.
    AudioDeviceModule::BufferType t = AudioDeviceModule::kFixedBufferSize;
    const int32_t r = adm_->GetPlayoutBufferSize(&t, ms);
    if (r == 0 && type) *type = static_cast<int>(t);
    return r;
  }
  int32_t PlayoutDelay(uint16_t* ms) const override { return adm_->GetPlayoutDelay(ms); }
  int32_t CPULoad(uint16_t* load) const override { return adm_->GetCPULoad(load); }
  int32_t RecordingError() override { return adm_->GetRecordingStatusCode(); }
  int32_t PlayoutError() override { return adm_->GetPlayoutStatusCode(); }
  int32_t SetRecordingSampleRate(uint32_t r) override { return adm_->SetRecordingSampleRate(r); }
  int32_t RecordingSampleRate(uint32_t* r) const override { return adm_->RecordingSampleRate(r); }
  int32_t SetPlayoutSampleRate(uint32_t r) override { return adm_->SetPlayoutSampleRate(r); }
  int32_t PlayoutSampleRate(uint32_t* r) const override { return adm_->PlayoutSampleRate(r); }
  bool BuiltInAECIsAvailable() const override { return adm_->BuiltInAECIsAvailable(); }
  int32_t EnableBuiltInAEC(bool e) override { return adm_->EnableBuiltInAEC(e); }
  bool BuiltInAECIsEnabled() const override { return adm_->BuiltInAECIsEnabled(); }
  int32_t SetAudioMode(int mode) override { return adm_->SetAudioMode(mode); }
  // The mode, or the device's failure.
  int32_t GetAudioMode() const override {
    int32_t mode = 0;
    const int32_t r = adm_->GetAudioMode(&mode);
    return r != 0 ? r : mode;
  }
  int32_t PassFlagA(bool flag) override { return adm_->PassFlagA(flag); }
  int32_t PassFlagB(bool flag) override { return adm_->PassFlagB(flag); }
  int32_t PassValueA(int value) override { return adm_->PassValueA(value); }
  int32_t PassValueB(int value) override { return adm_->PassValueB(value); }

 private:
  // Reached from the delete in Release. The module may outlive the adapter if others hold
  // references to it, so both bridges are withdrawn first; otherwise it would keep pointers to
  // members that no longer exist. The module's reference goes last, since the calls above still
  // need it.
  ~DeviceAdapter() override {
    adm_->SetAudioTransport(nullptr);
    adm_->SetEventObserver(nullptr);
    adm_->Release();
  }
  // Only kDefaultDevice selects the default device; any other DeviceKind value selects the default
  // communication device.
  static AudioDeviceModule::WindowsDeviceType Kind(DeviceKind kind) {
    return kind == kDefaultDevice ? AudioDeviceModule::kDefaultDevice
                                  : AudioDeviceModule::kDefaultCommunicationDevice;
  }

  AudioDeviceModule* adm_;
  AtomicInt32 refs_{0};
  // The device holds the addresses of this bridge and the next while they are registered, so the
  // adapter must not be copied or moved.
  TransportBridge transport_;
  EventBridge events_;
};

// ---- Coding ----

class SendBridge : public ACMSendCallback {
 public:
  // May be null: packets are then dropped and answered with 0, so the module sees no error when
  // the engine has no callback.
  EncodedAudioCallback* target = nullptr;
  int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                   const uint8_t* payload, uint16_t size,
                   const RTPFragmentationHeader* fragmentation) override {
    return target ? target->SendData(frameType, payloadType, timestamp, payload, size,
                                     fragmentation)
                  : 0;
  }
};

class FrameTypeBridge : public ACMFrameTypeCallback {
 public:
  VADCallback* target = nullptr;
  int32_t ReportFrameType(int16_t frameType) override {
    return target ? target->OnEncodedFrameType(frameType) : 0;
  }
};

// The engine's and the coding module's codec rows carry the same fields under the same names.
template <typename From, typename To>
void CopyCodec(const From& in, To* out) {
  // The name is copied by the size of the destination, so a shorter source array would be read
  // past its end; the build stops instead.
  static_assert(sizeof(in.plname) == sizeof(out->plname), "codec names differ in size");
  out->pltype = in.pltype;
  std::memcpy(out->plname, in.plname, sizeof(out->plname));
  // Closes the name even when the source filled the whole array without a terminator; such a name
  // loses its last character.
  out->plname[sizeof(out->plname) - 1] = '\0';
  out->plfreq = in.plfreq;
  out->pacsize = in.pacsize;
  out->channels = in.channels;
  out->rate = in.rate;
}

// To the compiler the two CodecInst types are unrelated although their fields agree, so rows are
// copied field by field and not cast.
void ToModule(const che::CodecInst& in, TavroRTC::CodecInst* out) { CopyCodec(in, out); }

void FromModule(const TavroRTC::CodecInst& in, che::CodecInst* out) { CopyCodec(in, out); }

// Owns one AudioCodingModule and presents it under the engine's CodingModule interface. Codec rows
// are converted through a local copy in both directions, and the codec getters return -1 on
// failure before writing to the caller's row. The module talks back through send_ and frameType_.
class CodingAdapter : public CodingModule {
 public:
  explicit CodingAdapter(AudioCodingModule* acm) : acm_(acm) {}

  int32_t InitializeReceiver() override { return acm_->InitializeReceiver(); }
  int32_t InitializeSender() override { return acm_->InitSender(); }
  int32_t RegisterTransportCallback(EncodedAudioCallback* callback) override {
    // The target may change before the module is told, because SendBridge tests it for null. The
    // module gets the same bridge address each time, or null to withdraw it.
    send_.target = callback;
    return acm_->RegisterTransportCallback(callback ? &send_ : nullptr);
  }
  int32_t RegisterVADCallback(VADCallback* callback) override {
    frameType_.target = callback;
    return acm_->RegisterVADCallback(callback ? &frameType_ : nullptr);
  }
  // Registered without a bridge, since the engine and the module share the callback type here.
  int32_t RegisterFileCallback(ACMAudioFileCallback* callback) override {
    return acm_->RegisterAudioFileCallback(callback);
  }
  // The codec table is reached through static functions, so this answer, like Codec and
  // IsCodecValid, does not go through the acm_ instance.
  int NumberOfCodecs() const override { return AudioCodingModule::NumberOfCodecs(); }
  int32_t Codec(int index, che::CodecInst* codec) const override {
    TavroRTC::CodecInst c;
    if (AudioCodingModule::CodecByIndex(index, &c) != 0) return -1;
    FromModule(c, codec);
    return 0;
  }
  bool IsCodecValid(const che::CodecInst& codec) const override {
    TavroRTC::CodecInst c;
    ToModule(codec, &c);
    return AudioCodingModule::IsCodecValid(c);
  }
  int32_t RegisterSendCodec(const che::CodecInst& codec) override {
    TavroRTC::CodecInst c;
    ToModule(codec, &c);
    return acm_->RegisterSendCodec(c);
  }
  int32_t RegisterReceiveCodec(const che::CodecInst& codec) override {
    TavroRTC::CodecInst c;
    ToModule(codec, &c);
    return acm_->RegisterReceiveCodec(c);
  }
  int32_t SendCodec(che::CodecInst* codec) const override {
    TavroRTC::CodecInst c;
    if (acm_->SendCodec(&c) != 0) return -1;
    FromModule(c, codec);
    return 0;
  }
  int32_t ReceiveCodec(che::CodecInst* codec) const override {
    TavroRTC::CodecInst c;
    if (acm_->ReceiveCodec(&c) != 0) return -1;
    FromModule(c, codec);
    return 0;
  }
  int32_t SetVAD(bool dtx, bool vad, int mode) override { return acm_->SetVAD(dtx, vad, mode); }
  int32_t VAD(bool* dtx, bool* vad, int* mode) const override { return acm_->VAD(dtx, vad, mode); }
  int32_t SetDtxMode(int mode) override { return acm_->SetDtxMode(mode); }
  int32_t SetREDStatus(bool enable) override { return acm_->SetREDStatus(enable); }
  bool REDStatus() const override { return acm_->REDStatus(); }
  int32_t ResetEncoder() override { return acm_->ResetEncoder(); }
  int32_t ResetSendCodecState() override { return 0; }
  int32_t SetSendCodecRate(int bitrate) override { return acm_->SetBitRate(bitrate); }
  int32_t SetPlayoutMode(int mode) override {
    // Tested before the cast: 0 to 3 go through to the module, while -1 and 4 are refused with -1.
    if (mode < 0 || mode > 3) return -1;
    return acm_->SetPlayoutMode(static_cast<AudioPlayoutMode>(mode));
  }
  int32_t PlayoutMode(int* mode) const override {
    *mode = static_cast<int>(acm_->PlayoutMode());
    return 0;
  }
  int32_t PlayoutTimestamp(uint32_t* timestamp) override {
    return acm_->PlayoutTimestamp(timestamp);
  }
  int32_t PlayoutFrequency() const override { return acm_->PlayoutFrequency(); }

  int32_t IncomingPayload(const uint8_t* payload, uint16_t length, uint8_t payloadType,
                          uint32_t timestamp, uint16_t sequence, uint8_t marker) override {
    // The marker byte becomes a bool, so any non-zero value counts as set.
    return acm_->IncomingPayload(payload, length, payloadType, timestamp, sequence, marker != 0);
  }
  // The frame is input as well as output: its sample_rate_hz_ is the rate asked of the module, so
  // the caller has to set it first. *state is written on failure too, with 0 if the module left
  // change alone.
  int32_t PlayoutData10Ms(AudioFrame* frame, int* state) override {
    int change = 0;
    const int32_t r = acm_->PlayoutData10Ms(frame->sample_rate_hz_, frame, change);
    *state = change;
    return r;
  }
  int32_t UpdatePacketLayout(int samples, int frames, int mode) override {
    return acm_->SetPacketInfo(samples, frames, mode);
  }
  int32_t SetMinimumPlayoutDelay(int ms) override { return acm_->SetMinimumPlayoutDelay(ms); }
  int32_t SetMaximumPlayoutDelay(int ms) override { return acm_->SetMaximumPlayoutDelay(ms); }
  int32_t SetInitialPlayoutDelay(int ms) override { return acm_->SetInitialPlayoutDelay(ms); }
  int32_t SetAudioRouting(int routing) override { return acm_->SetAudioRouting(routing); }
  int32_t SetExternalJitterInfo(int delayMs, bool flag) override {
    return acm_->SetExternalJitterInfo(delayMs, flag);
  }
  int32_t SetReceiveDtxMode(int mode) override { return acm_->SetDtxMode(mode); }
  int32_t SetBweEnable(bool enable) override { return acm_->SetBweEnable(enable ? 1 : 0); }
  int32_t EnableRecap(bool enable) override { return acm_->EnableRecap(enable); }
  int32_t SetRecapPlaying(bool playing) override {
    return playing ? acm_->StartRecapPlaying() : acm_->StopRecapPlaying();
  }
  int GetRecapStatus(uint8_t* status, int capacity) override {
    // The jitter buffer's map holds one byte per 20 ms slot of its recap window.
    uint8_t map[1024] = {};
    const int n = acm_->GetRecapMap(map);
    if (n <= 0) return 0;
    // Limits the copy to the caller's array: 50 bytes from the module with a capacity of 32 give
    // 32, and the rest of the map is dropped. The return value is the number written.
    const int count = n < capacity ? n : capacity;
    std::memcpy(status, map, static_cast<size_t>(count));
    return count;
  }
  int32_t SetNetEqVadCng(bool vad, bool cng) override {
    return acm_->EnableNetEqVadAndCng(vad, cng);
  }
  int32_t BufferDelay(int* samples) override {
    uint32_t ahead = 0;
    if (acm_->GetBufferedAhead(&ahead) != 0) return -1;
    *samples = static_cast<int>(ahead);
    return 0;
  }
  // The span of timestamps waiting in the jitter buffer: newest - oldest, 0 when it is empty
  // (the module leaves both untouched then) or holds one packet; modulo 2^32 across a wrap.
  int32_t SecondDelay(int* samples) override {
    uint32_t newest = 0, oldest = 0;
    if (acm_->GetBufferedTimestamps(&newest, &oldest) != 0) return -1;
    // Unsigned subtraction gives the right span across a wrap: oldest 4294967196 and newest 100
    // give 200. A span above 2147483647, as when newest lies just behind oldest, is limited on the
    // next line, because it does not fit an int.
    const uint32_t span = newest - oldest;
    *samples = span > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(span);
    return 0;
  }
  int32_t ReadAndResetFigures(int* first, int* second) override {
    return acm_->GetExtractedSequenceRange(first, second) == 0 ? 0 : -1;
  }
  // Delivers one 10 ms block and runs the encoder step at once. The return value tells whether the
  // block was accepted, *encodeResult what Process answered; a refused block skips Process and
  // sets -1 there, so a caller has to look at both.
  int32_t Add10MsDataAndEncode(const AudioFrame& frame, int32_t* encodeResult) override {
    const int32_t added = acm_->Add10MsData(frame);
    *encodeResult = added == 0 ? acm_->Process() : -1;
    return added;
  }
  int32_t GetNetworkStatistics(NetworkStatistics* out) override {
    ACMNetworkStatistics s;
    if (acm_->NetworkStatistics(&s) != 0) return -1;
    out->currentBufferSize = s.current_buffer_ms;
    out->preferredBufferSize = s.preferred_buffer_ms;
    out->jitterPeaksFound = s.jitter_peaks_found;
    // The three rates are passed on unscaled in Q14, where 16384 stands for 1.0, so 1638 is about
    // 10 percent.
    out->currentPacketLossRate = s.loss_rate_q14;
    out->currentPreemptiveRate = s.preemptive_rate_q14;
    out->currentAccelerateRate = s.accelerate_rate_q14;
    out->clockDriftPPM = s.clock_drift_ppm;
    out->meanWaitingTimeMs = s.mean_waiting_time_ms;
    out->medianWaitingTimeMs = s.median_waiting_time_ms;
    out->minWaitingTimeMs = s.min_waiting_time_ms;
    out->maxWaitingTimeMs = s.max_waiting_time_ms;
    out->addedSamples = s.added_zero_samples;
    // Position is the only label these figures have in out->extended, so the order is part of the
    // interface: a reader of index 1 gets missing_copies. The destination must hold at least these
    // nine values, 18 bytes.
    const uint16_t extended[9] = {s.in_time_percent,     s.missing_copies,
                                  s.concealed_slots,     s.longest_concealment,
                                  s.long_concealments,   s.long_concealment_ms,
                                  s.distinct_sequence_numbers, s.new_packets,
                                  s.late_packets};
    std::memcpy(out->extended, extended, sizeof(extended));
    return 0;
  }

 private:
  std::unique_ptr<AudioCodingModule> acm_;
  SendBridge send_;
  FrameTypeBridge frameType_;
};

}  // namespace

// Null in gives null out, so the result of a failed creation can be passed straight in. The
// adapter returned has a count of 0 and needs an AddRef from its holder.
DeviceModule* AdaptDeviceModule(AudioDeviceModule* module) {
  return module ? new DeviceAdapter(module) : nullptr;
}

// Takes over the module: the adapter's unique_ptr deletes it, so the caller must not. Null passes
// through as null.
CodingModule* AdaptCodingModule(AudioCodingModule* module) {
  return module ? new CodingAdapter(module) : nullptr;
}

DeviceModule* CreateRealDeviceModule(tavro::media::MediaEngineContext* context, int id,
                                     int layer) {
  return AdaptDeviceModule(
      AudioDeviceModuleImpl::Create(context, id, static_cast<AudioLayer>(layer)));
}

CodingModule* CreateRealCodingModule(tavro::media::MediaEngineContext* context, int id,
                                     Clock* clock) {
  // With a clock from the caller, the module is made without the bitrate parameter; without one it
  // runs on the system clock and is given the parameter.
  if (clock) return AdaptCodingModule(AudioCodingModule::Create(context, id, clock));
  // The engine's sending module: its AAC encoders run at, and are capped by, the configured
  // "che.audio.codec.bitrate".
  tavro::config::IParameter* aacBitrate =
      context && context->parameters ? context->parameters->audio_codec_bitrate.parameter
                                     : nullptr;
  // aacBitrate is null when there is no context or no parameter collection, and is passed on in
  // that case as well.
  return AdaptCodingModule(
      AudioCodingModule::Create(context, id, Clock::GetSystemClock(), aacBitrate));
}

}  // namespace che
}  // namespace TavroRTC
