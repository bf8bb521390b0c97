// The audio engine and its interfaces. Users never hold the engine object itself: they make it
// with AudioEngine::Create, take views with the static GetInterface of each interface (each view
// holds one reference), give views back with Release, and end with AudioEngine::Delete. The
// object lives until its last reference goes, on whatever thread drops it.
//
// Every operation answers 0 for success and -1 for failure and records a code of che_errors.h,
// read back through ChEBase::LastError. "Checked" operations fail with 8026 before Init.
// Operations whose media paths are not part of this engine yet keep their slots and answer -1
// with 8003.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "chat_engine/audio_engine_modules.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
class IAudioTransport;
class IJitterStatistics;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class TraceCallback;

// Named settings of an engine; each value is released with the configuration that owns it.
class Config {
 public:
  class Value {
   public:
    virtual void release() = 0;

   protected:
    virtual ~Value() {}
  };

  // An empty configuration that records context; the caller owns it.
  static Config* Create(tavro::media::MediaEngineContext* context) { return new Config(context); }

  explicit Config(tavro::media::MediaEngineContext* context) : context_(context) {}
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  tavro::media::MediaEngineContext* context() const { return context_; }
  // Stores value under name (taking it), releasing a value stored there before.
  void Set(const std::string& name, Value* value);
  Value* Get(const std::string& name) const;

 private:
  tavro::media::MediaEngineContext* context_;
  std::map<std::string, Value*> values_;
};

class AudioEngine {
 public:
  // An engine over an empty configuration holding context (owned by the engine).
  static AudioEngine* Create(tavro::media::MediaEngineContext* context);
  // An engine over the caller's configuration, which must outlive it.
  static AudioEngine* Create(const Config& config);
  // Drops the creator's reference and clears engine; false for a null engine.
  static bool Delete(AudioEngine*& engine);
  static int SetTraceFilter(unsigned int filter);
  static int SetTraceFile(const char* fileNameUTF8, bool addFileCounter = false);
  static int SetTraceCallback(TraceCallback* callback);

 protected:
  AudioEngine() {}
  ~AudioEngine() {}
};

class AudioEngineObserver {
 public:
  virtual void OnEngineEvent(int code, int value) = 0;
  virtual void OnEngineError(int code) = 0;
  virtual void OnEngineWarning(int code) = 0;
  virtual void OnDeviceStateChange(const char* deviceId, int deviceType, int state) = 0;
  virtual void OnCurrentDeviceChange(const char* deviceId, const char* deviceName,
                                     int deviceType) = 0;
  virtual void OnDeviceStatus(int value) = 0;
  virtual void OnAudioInterrupted(bool interrupted, int flag) = 0;
  // kind: the category of the status word (chat_engine_result.h).
  virtual void OnEngineStatus(int kind, int value) = 0;
  virtual void OnDeviceNotification(int code, int value) = 0;
  virtual void OnEffectFinished(int effectId) = 0;

 protected:
  virtual ~AudioEngineObserver() {}
};

class ChEBase {
 public:
  static constexpr int kVersionMaxMessageSize = 1024;
  static ChEBase* GetInterface(AudioEngine* engine);

  virtual int Release() = 0;
  virtual int RegisterAudioEngineObserver(AudioEngineObserver& observer) = 0;
  virtual int DeRegisterAudioEngineObserver() = 0;
  virtual int Init(bool flag = false) = 0;
  virtual int Terminate() = 0;
  virtual int StartReceive() = 0;
  virtual int StopReceive() = 0;
  virtual int StartPlayout() = 0;
  virtual int StopPlayout() = 0;
  virtual int StartSend() = 0;
  virtual int StopSend() = 0;
  virtual int QueryLoudspeakerStatus(int& route) = 0;
  virtual int SetDualChannelProcessing(bool enabled) = 0;
  // The device test bench: the device runs with the test transport in place of the engine's
  // audio path. mode: the level report interval in ms; bitrate 24000, 32000 or 48000.
  virtual int InitTestADM(bool playout) = 0;
  virtual void TerminateTest() = 0;
  virtual int StartTestSend(int mode) = 0;
  virtual int StopTestSend() = 0;
  virtual int StartTestPlayout(const char* fileName, int bitrate) = 0;
  virtual int StopTestPlayout(bool stopFile) = 0;
  virtual int GetVersion(char version[kVersionMaxMessageSize]) = 0;
  virtual int LastError() = 0;
  virtual int SetOnHoldStatus(bool enable, int mode) = 0;
  virtual int GetOnHoldStatus(bool& enabled, int& mode) = 0;
  virtual int StartRecapPlaying() = 0;
  virtual int StopRecapPlaying() = 0;
  virtual int ResetSendCodecState() = 0;
  virtual int SetBweEnable(bool enable) = 0;
  virtual int SetRecapFunctionEnable(int interval) = 0;
  virtual int SetVolumeReportEnable(int intervalMs) = 0;
  virtual int EnableCaptureFileSource(bool enable) = 0;
  // The test transport records fileName at rate, samplesPerBlock samples at a time.
  virtual int StartTestTransportRecording(const char* fileName, int rate, int samplesPerBlock) = 0;
  virtual int StopTestTransportRecording() = 0;
  // Far-end file mixing and effects: no file decoder is part of this engine, so a file or an
  // effect never starts (-1, error 701 to the observer). Binaural positions of remote users:
  // pan -1 (left) .. 1 (right), clamped.
  virtual int StartRenderFarendAudioFile(const char* path, int cycle, bool publish,
                                         bool replace) = 0;
  virtual int StopRenderFarendAudioFile() = 0;
  virtual int PauseRenderFarendAudioFile(bool pause) = 0;
  virtual int SetFarendAudioFileReplace(bool replace) = 0;
  virtual int SetFarendAudioFileVolume(int percent) = 0;
  virtual int GetFarendAudioFileVolume() = 0;
  virtual int64_t GetFarendAudioFileDuration() = 0;
  virtual int GetFarendAudioFilePosition() = 0;
  virtual int SetFarendAudioFilePosition(int ms) = 0;
  virtual int GetFarendAudioFileRemaining() = 0;
  virtual int SaveFarendAudioFileState() = 0;
  virtual int RestoreFarendAudioFileState() = 0;
  virtual int PlayEffect(int soundId, const char* filePath, bool loop, float pitch, float pan,
                         float gain) = 0;
  virtual int StopEffect(int soundId) = 0;
  virtual int StopAllEffects() = 0;
  virtual int PreloadEffect(int soundId, const char* filePath) = 0;
  virtual int UnloadEffect(int soundId) = 0;
  virtual int PauseEffect(int soundId) = 0;
  virtual int ResumeEffect(int soundId) = 0;
  virtual int PauseAllEffects() = 0;
  virtual int ResumeAllEffects() = 0;
  virtual float GetEffectsVolume() = 0;
  virtual int SetEffectsVolume(float volume) = 0;
  virtual int SetVolumeOfEffect(int soundId, float volume) = 0;
  virtual int SetRemoteVoicePosition(unsigned int uid, float pan, float gain) = 0;
  // Conversation (near end + far end), near-end and far-end recording to 32 kHz mono WAV files.
  // fileName: relative, without a ".." component (it may come from outside the host); -1 for
  // any other, else 0 (a name ending in "aac" records nothing).
  virtual int StartAudioRecording(const char* fileName, int quality) = 0;
  virtual int StopAudioRecording() = 0;
  virtual int StartNearendAudioRecording(const char* fileName) = 0;
  virtual int StopNearendAudioRecording() = 0;
  virtual int StartFarendAudioRecording(const char* fileName) = 0;
  virtual int StopFarendAudioRecording() = 0;
  virtual int SetPlayoutVolumeScale(int percent) = 0;
  virtual int SetUserVolume(unsigned int uid, int percent) = 0;
  virtual int SetCaptureRawAudioFormat(int sampleRate, int channels, int mode) = 0;
  virtual int SetCaptureRawAudioInterval(int samplesPerCall) = 0;
  virtual int SetRenderRawAudioFormat(int sampleRate, int channels, int mode) = 0;
  virtual int SetRenderRawAudioInterval(int samplesPerCall) = 0;
  virtual int SetMixedRawAudioFormat(int sampleRate, int samplesPerCall) = 0;
  virtual int SetBinauralMode(int mode) = 0;
  virtual int SetPacketInterleave(int framesPerPacket, int repeatedFrames) = 0;
  virtual int SetNetEQPlayoutMode(int mode) = 0;
  virtual int GetNetEQPlayoutMode(int& mode) = 0;
  virtual int SetNetEQMaximumPlayoutDelay(unsigned int uid, int delayMs) = 0;
  virtual int SetNetEQMinimumPlayoutDelay(unsigned int uid, int delayMs) = 0;
  virtual int SetAudioRouting(int routing) = 0;
  virtual int SetExternalJitterInfo(unsigned int uid, int delayMs, bool flag) = 0;
  virtual int SetLocalVolumeReportSuspended(bool suspended) = 0;
  virtual int SetDtxMode(int mode) = 0;
  virtual int SetSendCodecRate(int bitrate) = 0;
  virtual int SetMuteOutput(bool mute) = 0;
  virtual int SetTestPlayoutDevice(const char* name) = 0;
  virtual int SetTestRecordingDevice(const char* name) = 0;
  virtual int GetPlayoutTimestampForUser(unsigned int uid, uint32_t& timestamp) = 0;
  virtual int registerJitterStatisticsCallBack(tavro::media::IJitterStatistics& callback) = 0;
  virtual int deRegisterJitterStatisticsCallBack() = 0;

 protected:
  virtual ~ChEBase() {}
};

class ChEHardware {
 public:
  static ChEHardware* GetInterface(AudioEngine* engine);

  virtual int Release() = 0;
  virtual int GetNumOfRecordingDevices(int& devices) = 0;
  virtual int GetNumOfPlayoutDevices(int& devices) = 0;
  virtual int GetRecordingDeviceName(int index, char name[128], char id[128]) = 0;
  virtual int GetPlayoutDeviceName(int index, char name[128], char id[128]) = 0;
  virtual int GetRecordingDeviceStatus(bool& available) = 0;
  virtual int GetPlayoutDeviceStatus(bool& available) = 0;
  virtual int SetRecordingDevice(int index, int channel = 0, bool restart = false,
                                 bool skipRestart = false) = 0;
  virtual int SetRecordingDevice(const char* name, int channel = 0, bool restart = false,
                                 bool skipRestart = false) = 0;
  virtual int SetPlayoutDevice(int index, bool skipRestart = false) = 0;
  virtual int SetPlayoutDevice(const char* name, bool skipRestart = false) = 0;
  virtual int GetCurrentRecordingDevice(char* id) = 0;
  virtual int GetCurrentPlayoutDevice(char* id) = 0;
  virtual int GetCurrentRecordingDeviceType(int* type) = 0;
  virtual int GetCurrentPlayoutDeviceType(int* type) = 0;
  virtual int SetAudioDeviceLayer(int layer) = 0;
  virtual int GetAudioDeviceLayer(int& layer) = 0;
  virtual int PassDeviceFlagA(bool flag) = 0;
  virtual int PassDeviceFlagB(bool flag) = 0;
  virtual int PassDeviceValueA(int value) = 0;
  virtual int PassDeviceValueB(int value) = 0;
  virtual int SelectExternalDevice(bool flag) = 0;
  virtual int GetSpeakerVolume(uint32_t& volume) = 0;
  virtual int GetMicrophoneVolume(uint32_t& volume) = 0;
  virtual int SetSpeakerVolume(uint32_t volume) = 0;
  virtual int SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int GetSpeakerMute(bool& enabled) = 0;
  virtual int GetMicrophoneMute(bool& enabled) = 0;
  virtual int SetSpeakerMute(bool enable) = 0;
  virtual int SetMicrophoneMute(bool enable) = 0;
  virtual int GetCPULoad(int& loadPercent) = 0;
  virtual int ResetAudioDevice() = 0;
  virtual int AudioDeviceControl(unsigned int a, unsigned int b, unsigned int c) = 0;
  virtual int SetLoudspeakerStatus(bool enable) = 0;
  virtual int GetLoudspeakerStatus(bool& enabled) = 0;
  virtual int SetRecordingSampleRate(unsigned int rate) = 0;
  virtual int RecordingSampleRate(unsigned int* rate) = 0;
  virtual int SetPlayoutSampleRate(unsigned int rate) = 0;
  virtual int PlayoutSampleRate(unsigned int* rate) = 0;
  virtual bool BuiltInAECIsAvailable() = 0;
  virtual int EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() = 0;
  virtual int SetAudioMode(int mode) = 0;
  virtual int GetAudioMode() = 0;

 protected:
  virtual ~ChEHardware() {}
};

class ChEVolumeControl {
 public:
  static ChEVolumeControl* GetInterface(AudioEngine* engine);

  virtual int Release() = 0;
  virtual int SetSpeakerVolume(unsigned int volume) = 0;
  virtual int GetSpeakerVolume(unsigned int& volume) = 0;
  virtual int SetSystemOutputMute(bool enable) = 0;
  virtual int GetSystemOutputMute(bool& enabled) = 0;
  virtual int SetMicVolume(unsigned int volume) = 0;
  virtual int GetMicVolume(unsigned int& volume) = 0;
  virtual int SetInputMute(bool enable) = 0;
  virtual int GetInputMute(bool& enabled) = 0;
  virtual int SetSystemInputMute(bool enable) = 0;
  virtual int GetSystemInputMute(bool& enabled) = 0;
  virtual int GetSpeechInputLevel(unsigned int& level) = 0;
  virtual int GetSpeechOutputLevel() = 0;
  virtual int GetSpeechInputLevelFullRange(unsigned int& level) = 0;
  virtual int GetSpeechOutputLevelFullRange() = 0;
  virtual int SetChannelOutputVolumeScaling(float scaling) = 0;
  virtual int GetChannelOutputVolumeScaling() = 0;
  virtual int SetOutputVolumePan(float left, float right) = 0;
  virtual int GetOutputVolumePan() = 0;

 protected:
  virtual ~ChEVolumeControl() {}
};

class ChECodec {
 public:
  using CodecInst = che::CodecInst;
  static ChECodec* GetInterface(AudioEngine* engine);

  virtual int Release() = 0;
  virtual int NumOfCodecs() = 0;
  virtual int GetCodec(int index, CodecInst& codec) = 0;
  virtual int SetSendCodec(const CodecInst& codec) = 0;
  virtual int GetSendCodec(CodecInst& codec) = 0;
  virtual int GetRecCodec(CodecInst& codec) = 0;
  virtual int SetVADStatus(bool enable, int mode, bool disableDTX) = 0;
  virtual int GetVADStatus(bool& enabled, int& mode, bool& disabledDTX) = 0;
  virtual int SetDtxMode(int mode) = 0;
  virtual int SetREDStatus(bool enable) = 0;
  virtual int GetREDStatus(bool& enabled) = 0;
  virtual int PassToLocalSinkA(int value) = 0;
  virtual int PassToLocalSinkB(int value) = 0;

 protected:
  virtual ~ChECodec() {}
};

class VoEVideoSync {
 public:
  static VoEVideoSync* GetInterface(AudioEngine* engine);

  virtual int Release() = 0;
  virtual int GetPlayoutBufferSize(int& bufferMs) = 0;
  virtual int SetMinimumPlayoutDelay(unsigned int uid, int delayMs) = 0;
  virtual int SetInitialPlayoutDelay(unsigned int uid, int delayMs) = 0;
  virtual int GetDelayEstimate(unsigned int uid, int* delayMs, int* playoutDelayMs) = 0;
  virtual int GetLeastRequiredDelayMS(unsigned int uid) = 0;
  virtual int SetInitTimestamp(unsigned int uid, unsigned int timestamp) = 0;
  virtual int SetInitSequenceNumber(unsigned int uid, short sequenceNumber) = 0;
  virtual int GetPlayoutTimestamp(unsigned int uid, unsigned int& timestamp) = 0;
  virtual int GetNTP(unsigned int uid, unsigned int& first, unsigned int& second) = 0;
  virtual int GetLeastRequiredDelay(unsigned int uid, int& delayMs) = 0;
  virtual int GetLastPacketTime(unsigned int uid, int64_t& timeMs) = 0;

 protected:
  virtual ~VoEVideoSync() {}
};

class FarendVadObserver;

// Switches and tuning of the near-end processing (the captured signal) and the far-end
// processing (the received signal before playout). Operations marked "checked" in
// che_audio_processing_impl.cpp fail with 8026 before Init; a refusing component gives 8097.
class ChEAudioProcessing {
 public:
  struct AgcConfig {
    uint16_t targetLeveldBOv = 0;
    uint16_t digitalCompressionGaindB = 0;
    bool limiterEnable = false;
  };

  static ChEAudioProcessing* GetInterface(AudioEngine* engine);
  static bool DriftCompensationSupported() { return false; }

  virtual int Release() = 0;
  virtual int SetNsStatus(bool enable, int mode = 0) = 0;
  virtual int GetNsStatus(bool& enabled, int& mode) = 0;
  virtual int SetBssTargetAngle(float degrees) = 0;
  virtual int SetBssMicrophoneSpacing(float cm) = 0;
  virtual int SetBssDoaTrackingStatus(bool enable) = 0;
  virtual int SetBssStatus(bool enable) = 0;
  virtual int GetBssStatus(bool& enabled) = 0;
  virtual int SetDownlinkCompressionStatus(bool enable) = 0;
  virtual int SetNearendTransSuppStatus(bool enable) = 0;
  virtual int GetNearendTransSuppStatus(bool& enabled) = 0;
  virtual int SetNearendPitchSmootherStatus(bool enable) = 0;
  virtual int SetNearendIntelligibilityStatus(bool enable) = 0;
  virtual int SetAgcStatus(bool enable, int mode = 0) = 0;
  virtual int GetAgcStatus(bool& enabled, int& mode) = 0;
  virtual int SetAgcConfig(AgcConfig config) = 0;
  virtual int GetAgcConfig(AgcConfig& config) = 0;
  virtual int SetRecordSignalMultiplier(int multiplier) = 0;
  virtual int GetRecordSignalMultiplier() = 0;
  virtual int SetAPMMagicIDRouting(int magicId, int routing) = 0;
  // mode: 0 unchanged, 1..3 echo canceller, 4 mobile echo control.
  virtual int SetEcStatus(bool enable, int mode = 0) = 0;
  virtual int GetEcStatus(bool& enabled, int& mode) = 0;
  virtual int EnableDriftCompensation(bool enable) = 0;
  virtual bool DriftCompensationEnabled() = 0;
  virtual int SetDelayOffsetMs(int offset) = 0;
  virtual int DelayOffsetMs() = 0;
  virtual int SetEcDelayParameters(int a, int b, int c) = 0;
  virtual int SetExceptionDetectionParameters(int a, int b) = 0;
  virtual int SetEcExtendedMode(bool enable) = 0;
  virtual int EnableAutoDelayOffset(bool enable) = 0;
  virtual bool AutoDelayOffsetEnabled() = 0;
  virtual int SetAECMMode(int routingMode, bool comfortNoise, int magicId) = 0;
  virtual int EnableHighPassFilter(bool enable) = 0;
  virtual bool IsHighPassFilterEnabled() = 0;
  virtual int SetFarendNsStatus(bool enable, int mode = 0) = 0;
  virtual int GetRxNsStatus(bool& enabled, int& mode) = 0;
  virtual int SetRxAgcStatus(bool enable, int mode = 0) = 0;
  virtual int GetFarendAgcStatus(bool& enabled, int& mode) = 0;
  virtual int SetRxAgcConfig(AgcConfig config) = 0;
  virtual int GetRxAgcConfig(AgcConfig& config) = 0;
  virtual int RegisterFarendVadObserver(FarendVadObserver& observer) = 0;
  virtual int DeRegisterFarendVadObserver() = 0;
  virtual int EnableVoiceDetection(bool enable) = 0;
  virtual int SetEcMetricsStatus(bool enable) = 0;
  virtual int GetEcMetricsStatus(bool& enabled) = 0;
  virtual int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) = 0;
  virtual int GetEcDelayMetrics(int& delayMedian, int& delayStd) = 0;
  // fileName: relative, without a ".." component (it may come from outside the host).
  virtual int StartDebugRecording(const char* fileName) = 0;
  virtual int StopDebugRecording() = 0;
  virtual int ClearNearendFileQueue() = 0;
  virtual bool IsNearendFileAudioActive() = 0;
  virtual int EnableNearEndMusicDetection(bool enable) = 0;
  virtual bool IsNearEndMusicDetection() = 0;
  virtual int EnableNearEndExceptionDetection(bool enable) = 0;
  virtual bool IsNearEndExceptionDetection() = 0;
  virtual int SetHowlingControl(bool enable) = 0;
  virtual int setNearEndAudioEffectPitchShift(int shift) = 0;
  virtual int SetTypingDetectionStatus(bool enable) = 0;
  virtual int GetTypingDetectionStatus(bool& enabled) = 0;
  virtual int TimeSinceLastTyping(int& seconds) = 0;
  virtual int SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold,
                                           int penaltyDecay, int typeEventDelay) = 0;
  virtual void EnableStereoChannelSwapping(bool enable) = 0;
  virtual bool IsStereoChannelSwappingEnabled() = 0;

 protected:
  virtual ~ChEAudioProcessing() {}
};

// The network entry of received audio and the sink of encoded audio.
class ChENetwork {
 public:
  static ChENetwork* GetInterface(AudioEngine* engine);
  virtual int Release() = 0;
  // The RTP/RTCP packet transport behind the engine's Transport view (SendPacket, SendRTCPPacket);
  // the send path's encoded packets go to the sink below, never here. A second registration
  // fails with 8088, as does a deregistration without one (which still answers 0).
  virtual int SetExternalTransport(che::Transport& transport) = 0;
  virtual int DeRegisterExternalTransport() = 0;
  // One sink; a second registration fails with 8088.
  virtual int RegisterChETransport(tavro::media::IAudioTransport& transport) = 0;
  virtual int DeRegisterChETransport() = 0;
  // An RTP packet (12..1292 bytes): checked only, received audio travels as raw packets.
  virtual int ReceivedRTPPacket(const void* data, size_t length) = 0;
  // An RTCP packet (at least 4 bytes): checked, then the playout timestamp is refreshed.
  virtual int ReceivedRTCPPacket(const void* data, size_t length) = 0;
  // One received packet of user uid: at least 3 bytes.
  virtual int ReceivedRawPacket(unsigned int uid, const uint8_t* data, uint16_t length,
                                int payloadType, uint32_t timestamp, uint16_t sequence) = 0;

 protected:
  virtual ~ChENetwork() {}
};

}  // namespace TavroRTC
