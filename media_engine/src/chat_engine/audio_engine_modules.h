// What the audio engine needs of the modules it owns - the audio device module, the sending
// audio coding module, the audio processing instances and the output mixer - and the callback
// interfaces through which those modules call back into the engine.
//
// The engine makes its modules through one process-wide AudioEngineModuleFactory. The built-in
// factory makes the real ones (real_audio_modules.h: the audio device module with its external
// device, and the audio coding module), the processing instances (the audio processing module
// behind processing_module_adapter.h) and the output mixer; tests install their own. Every
// operation a module does not override answers -1 (the device module's pass-through answer).
//
// Threads: the device module calls AudioTransport and DeviceEventCallback on its own threads;
// the coding module calls EncodedAudioCallback and VADCallback on the encoding thread; the
// output mixer calls MixerCallback on the playout thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/audio_device/interface/audio_device_defines.h"
#include "system_wrappers/interface/module.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
class IJitterStatistics;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class Clock;

class ACMAudioFileCallback;
class AudioConferenceMixer;
class AudioFrame;
class RTPFragmentationHeader;
class Statistics;

namespace che {

// The coding module's codec record.
struct CodecInst {
  int pltype = 0;
  char plname[32] = {};
  int plfreq = 0;
  int pacsize = 0;
  int channels = 0;
  int rate = 0;
};

// The jitter buffer's network figures of one user's coding module: buffer sizes and waiting
// times in ms, rates in Q14, clock drift in ppm, and nine further figures of the jitter buffer.
struct NetworkStatistics {
  uint16_t currentBufferSize = 0;
  uint16_t preferredBufferSize = 0;
  bool jitterPeaksFound = false;
  uint16_t currentPacketLossRate = 0;
  uint16_t currentDiscardRate = 0;
  uint16_t currentExpandRate = 0;
  uint16_t currentPreemptiveRate = 0;
  uint16_t currentAccelerateRate = 0;
  int32_t clockDriftPPM = 0;
  int meanWaitingTimeMs = 0;
  int medianWaitingTimeMs = 0;
  int minWaitingTimeMs = 0;
  int maxWaitingTimeMs = 0;
  int addedSamples = 0;
  uint16_t extended[9] = {};
};

// Engine side of the device module.
class AudioTransport {
 public:
  virtual int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples,
                                   uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, uint32_t totalDelayMS,
                                   int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                   uint32_t& newMicLevel) = 0;
  virtual int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples,
                                   uint32_t& nSamplesOut) = 0;
  virtual int32_t PushLoopbackData(const void* audioSamples, uint32_t nSamples,
                                   uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec) = 0;
  virtual int32_t OnReserved() = 0;
  // The device's step timing and sleep plan (TavroRTC::AudioTransport has the contract).
  virtual void BeginPlayoutStep(int64_t stepUs) { (void)stepUs; }
  virtual PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
    (void)wake;
    return PlayoutPlan();
  }

 protected:
  virtual ~AudioTransport() {}
};

class DeviceEventCallback {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 2, kPlayoutWarning = 3 };

  virtual void OnErrorIsReported(int error) = 0;
  virtual void OnWarningIsReported(int warning) = 0;
  virtual void OnDeviceListChange() = 0;
  virtual void OnReservedEvent() = 0;
  virtual void OnDeviceStalled(int value) = 0;
  virtual void OnDeviceNotify(int code, int value) = 0;
  virtual void OnDeviceSampleRate(int code, int rate) = 0;
  virtual void OnAudioRoutingChanged(int route) = 0;
  virtual void OnAudioInterruption(bool interrupted, int flag) = 0;
  virtual void OnDeviceWarning(int warning) = 0;
  virtual void OnDeviceError(int error) = 0;
  virtual void OnDeviceAbnormal() = 0;

 protected:
  virtual ~DeviceEventCallback() {}
};

// Engine side of the output mixer.
class MixerCallback {
 public:
  virtual void OnMixingFinished() = 0;
  virtual void OnMixerEffectFinished(int effectId) = 0;
  virtual void OnPlayerStarted() = 0;
  virtual void OnPlayerStopped() = 0;

 protected:
  virtual ~MixerCallback() {}
};

// Engine side of the coding module.
class EncodedAudioCallback {
 public:
  virtual ~EncodedAudioCallback() {}
  // fragmentation: the RED blocks of the payload (null for a plain frame).
  virtual int32_t SendData(int frameType, uint8_t payloadType, uint32_t timestamp,
                           const uint8_t* payload, uint16_t length,
                           const RTPFragmentationHeader* fragmentation) = 0;
};

class VADCallback {
 public:
  virtual ~VADCallback() {}
  virtual int32_t OnEncodedFrameType(int frameType) = 0;
};

// One packet of the RTP/RTCP packet transport, valid only during the call.
struct RtpPacket {
  const uint8_t* data;
  size_t length;
};

// The RTP/RTCP packet transport: registered with the engine (ChENetwork::SetExternalTransport)
// as the sink of the engine's Transport view; encoded audio packets never go here, they go to
// the engine transport. Results: bytes sent, negative on failure.
class Transport {
 public:
  virtual int SendPacket(int channel, const RtpPacket& packet) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, size_t length) = 0;

 protected:
  virtual ~Transport() {}
};

// Property keys of DeviceModule::QueryProperty.
enum DeviceProperty : int {
  kPropertyKind = 1,            // 4-byte input k, 4-byte kind out
  kPropertyPlayoutChange = 2,   // next playout change record
  kPropertyRecordingChange = 3, // next recording change record
  kPropertyInterruption = 4,    // 4-byte interruption flag
  kPropertyError = 5,           // 4-byte error code
};
// Kinds answered by kPropertyKind.
enum DevicePropertyKind : int {
  kKindQueryWarning = 2,
  kKindQueryDeviceList = 4,
  kKindPlayoutDevicesChanged = 2,
  kKindRecordingDevicesChanged = 3,
  kKindInterruption = 4,
  kKindError = 5,
};
struct DeviceChangeRecord {
  int32_t deviceType;  // 1 recording, 0 playout
  int32_t state;
  char deviceId[128];
};

class DeviceModule : public Module {
 public:
  enum DeviceKind { kDefaultDevice = -1, kDefaultCommunicationDevice = -2 };

  int32_t ChangeId(const int32_t) override { return 0; }
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  virtual int32_t RegisterEventObserver(DeviceEventCallback*) { return -1; }
  virtual int32_t RegisterAudioCallback(AudioTransport*) { return -1; }
  virtual int32_t SelectExternalDevice(bool) { return -1; }
  virtual int32_t Init() { return -1; }
  virtual int32_t Terminate() { return -1; }
  virtual int32_t ActiveAudioLayer(int*) const { return -1; }

  virtual int16_t PlayoutDevices() { return 0; }
  virtual int16_t RecordingDevices() { return 0; }
  virtual int32_t PlayoutDeviceName(uint16_t, char*, char*) { return -1; }
  virtual int32_t RecordingDeviceName(uint16_t, char*, char*) { return -1; }
  virtual int32_t SetPlayoutDevice(uint16_t) { return -1; }
  virtual int32_t SetPlayoutDevice(DeviceKind) { return -1; }
  virtual int32_t SetPlayoutDeviceByName(const char*) { return -1; }
  virtual int32_t SetRecordingDevice(uint16_t) { return -1; }
  virtual int32_t SetRecordingDevice(DeviceKind) { return -1; }
  virtual int32_t SetRecordingDeviceByName(const char*) { return -1; }
  virtual int32_t GetCurrentPlayoutDevice(char*) { return -1; }
  virtual int32_t GetCurrentRecordingDevice(char*) { return -1; }
  virtual int32_t GetCurrentPlayoutDeviceType(int*) { return -1; }
  virtual int32_t GetCurrentRecordingDeviceType(int*) { return -1; }

  virtual int32_t PlayoutIsAvailable(bool*) { return -1; }
  virtual int32_t RecordingIsAvailable(bool*) { return -1; }
  virtual int32_t InitPlayout() { return -1; }
  virtual int32_t StartPlayout() { return -1; }
  virtual int32_t StopPlayout() { return -1; }
  virtual bool Playing() const { return false; }
  // Initialised for playout / recording (started or not).
  virtual bool PlayoutIsInitialized() const { return false; }
  virtual int32_t InitRecording() { return -1; }
  virtual int32_t StartRecording() { return -1; }
  virtual int32_t StopRecording() { return -1; }
  virtual bool Recording() const { return false; }
  virtual bool RecordingIsInitialized() const { return false; }
  virtual int32_t SetRecordingChannel(int) { return -1; }
  virtual int32_t StereoPlayoutIsAvailable(bool*) const { return -1; }
  virtual int32_t SetStereoPlayout(bool) { return -1; }
  virtual int32_t StereoRecordingIsAvailable(bool*) const { return -1; }
  virtual int32_t SetStereoRecording(bool) { return -1; }

  virtual int32_t SpeakerIsAvailable(bool*) { return -1; }
  virtual int32_t InitSpeaker() { return -1; }
  virtual int32_t MicrophoneIsAvailable(bool*) { return -1; }
  virtual int32_t InitMicrophone() { return -1; }
  virtual int32_t SetSpeakerVolume(uint32_t) { return -1; }
  virtual int32_t SpeakerVolume(uint32_t*) const { return -1; }
  virtual int32_t MaxSpeakerVolume(uint32_t*) const { return -1; }
  virtual int32_t SetMicrophoneVolume(uint32_t) { return -1; }
  virtual int32_t MicrophoneVolume(uint32_t*) const { return -1; }
  virtual int32_t MaxMicrophoneVolume(uint32_t*) const { return -1; }
  virtual int32_t SetSpeakerMute(bool) { return -1; }
  virtual int32_t SpeakerMute(bool*) const { return -1; }
  virtual int32_t SetMicrophoneMute(bool) { return -1; }
  virtual int32_t MicrophoneMute(bool*) const { return -1; }
  virtual int32_t SetAGC(bool) { return -1; }

  virtual int32_t PlayoutBuffer(int*, uint16_t*) const { return -1; }
  virtual int32_t PlayoutDelay(uint16_t*) const { return -1; }
  virtual int32_t CPULoad(uint16_t*) const { return -1; }
  virtual int32_t RecordingError() { return 0; }
  virtual int32_t PlayoutError() { return 0; }
  virtual int32_t GetLoudspeakerRoute(int*) const { return -1; }
  virtual int32_t SetRecordingSampleRate(uint32_t) { return -1; }
  virtual int32_t RecordingSampleRate(uint32_t*) const { return -1; }
  virtual int32_t SetPlayoutSampleRate(uint32_t) { return -1; }
  virtual int32_t PlayoutSampleRate(uint32_t*) const { return -1; }
  virtual bool BuiltInAECIsAvailable() const { return false; }
  virtual int32_t EnableBuiltInAEC(bool) { return -1; }
  virtual bool BuiltInAECIsEnabled() const { return false; }
  virtual int32_t SetAudioMode(int) { return -1; }
  virtual int32_t GetAudioMode() const { return -1; }
  virtual int32_t PassFlagA(bool) { return -1; }
  virtual int32_t PassFlagB(bool) { return -1; }
  virtual int32_t PassValueA(int) { return -1; }
  virtual int32_t PassValueB(int) { return -1; }
  // 0 when the device answered; outCapacity in: the room, out: bytes written.
  virtual int32_t QueryProperty(int, const void*, int, void*, int&) { return -1; }

 protected:
  ~DeviceModule() override {}
};

class CodingModule {
 public:
  virtual ~CodingModule() {}
  virtual int32_t InitializeReceiver() { return -1; }
  virtual int32_t InitializeSender() { return -1; }
  virtual int32_t RegisterTransportCallback(EncodedAudioCallback*) { return -1; }
  virtual int32_t RegisterVADCallback(VADCallback*) { return -1; }
  virtual int32_t RegisterFileCallback(ACMAudioFileCallback*) { return -1; }
  virtual int NumberOfCodecs() const { return 0; }
  virtual int32_t Codec(int, CodecInst*) const { return -1; }
  virtual bool IsCodecValid(const CodecInst&) const { return false; }
  virtual int32_t RegisterSendCodec(const CodecInst&) { return -1; }
  virtual int32_t RegisterReceiveCodec(const CodecInst&) { return -1; }
  virtual int32_t SendCodec(CodecInst*) const { return -1; }
  virtual int32_t ReceiveCodec(CodecInst*) const { return -1; }
  virtual int32_t SetVAD(bool, bool, int) { return -1; }
  virtual int32_t VAD(bool*, bool*, int*) const { return -1; }
  virtual int32_t SetDtxMode(int) { return -1; }
  virtual int32_t SetREDStatus(bool) { return -1; }
  virtual bool REDStatus() const { return false; }
  virtual int32_t ResetEncoder() { return -1; }
  virtual int32_t ResetSendCodecState() { return -1; }
  virtual int32_t SetSendCodecRate(int) { return -1; }
  // Playout mode of the jitter buffer (0..3).
  virtual int32_t SetPlayoutMode(int) { return -1; }
  virtual int32_t PlayoutMode(int*) const { return -1; }
  virtual int32_t PlayoutTimestamp(uint32_t*) { return -1; }
  // Hz; below 1 when unknown.
  virtual int32_t PlayoutFrequency() const { return -1; }

  // Receive side: each remote user's player owns one module.
  // One packet's payload into the jitter buffer; negative when refused.
  virtual int32_t IncomingPayload(const uint8_t*, uint16_t, uint8_t, uint32_t, uint16_t,
                                  uint8_t) {
    return -1;
  }
  // 10 ms of playout into frame at frame->sample_rate_hz_ (0: the decoder's own rate); the
  // registered file callback receives the same 10 ms. state: 0, or 1 / -1 when the stream
  // starts / stops.
  virtual int32_t PlayoutData10Ms(AudioFrame*, int* state) {
    *state = 0;
    return -1;
  }
  virtual int32_t UpdatePacketLayout(int, int, int) { return -1; }
  virtual int32_t SetMinimumPlayoutDelay(int) { return -1; }
  virtual int32_t SetMaximumPlayoutDelay(int) { return -1; }
  virtual int32_t SetInitialPlayoutDelay(int) { return -1; }
  virtual int32_t SetAudioRouting(int) { return -1; }
  virtual int32_t SetExternalJitterInfo(int, bool) { return -1; }
  virtual int32_t SetReceiveDtxMode(int) { return -1; }
  virtual int32_t SetBweEnable(bool) { return -1; }
  virtual int32_t EnableRecap(bool) { return -1; }
  virtual int32_t SetRecapPlaying(bool) { return -1; }
  // Writes at most capacity status bytes; their count.
  virtual int GetRecapStatus(uint8_t*, int) { return 0; }
  virtual int32_t SetNetEqVadCng(bool, bool) { return -1; }
  // The jitter buffer's current delay in samples; -1 when it cannot be read.
  virtual int32_t BufferDelay(int*) { return -1; }
  // The jitter buffer's second delay figure; -1 when it cannot be read.
  virtual int32_t SecondDelay(int*) { return -1; }
  // Two figures reset by each read; -1 when they cannot be read.
  virtual int32_t ReadAndResetFigures(int*, int*) { return -1; }
  virtual int32_t GetNetworkStatistics(NetworkStatistics*) { return -1; }

  // Send side: one 10 ms block into the encoder, then the encoding itself, whose frames reach
  // the registered EncodedAudioCallback. The result of adding; *encodeResult the encoder's.
  virtual int32_t Add10MsDataAndEncode(const AudioFrame&, int32_t* encodeResult) {
    *encodeResult = -1;
    return -1;
  }
};

// Settings the engine gives a processing instance at Init.
enum ProcessingSetting : int {
  kApmEchoDeviceSampleRate,
  kApmSampleRate,
  kApmChannels,          // input, output
  kApmReverseChannels,
  kApmHighPassFilter,
  kApmEchoDriftCompensation,
  kApmNoiseSuppressionLevel,
  kApmNoiseSuppressionEnable,
  kApmNoiseSuppression2Level,
  kApmGainAnalogLimits,  // minimum, maximum
  kApmGainMode,
  kApmGainEnable,
  kApmLevelEstimatorEnable,
  kApmExceptionDetectionEnable,
  // Set and read back by the processing control (ChEAudioProcessing).
  kApmNoiseSuppression2Enable,
  kApmBssTargetAngle,        // float, degrees
  kApmBssMicSpacing,         // float, cm
  kApmBssDoaTracking,
  kApmBssEnable,
  kApmDownlinkCompression,
  kApmTransientSuppression,
  kApmPitchSmoother,
  kApmIntelligibility,
  kApmGainTargetLevel,       // dBOv
  kApmGainCompression,       // dB
  kApmGainLimiter,
  kApmLevelMultiplier,
  kApmMagicIdRouting,        // magic id, routing
  kApmEchoEnable,
  kApmEchoSuppressionLevel,  // 1 moderate, 2 high
  kApmEchoMetrics,
  kApmEchoDelayLogging,
  kApmEchoDelayParameters,   // first, second
  kApmEchoDelayParameter3,
  kApmEchoExtendedMode,
  kApmEchoAutoDelayOffset,
  kApmDelayOffset,           // ms
  kApmMobileEchoEnable,
  kApmMobileEchoRoutingMode,
  kApmMobileEchoComfortNoise,
  kApmMobileEchoMagicId,
  kApmVoiceDetectionEnable,
  kApmVoiceLikelihood,
  kApmMusicDetectionEnable,
  kApmHowlingControl,
  kApmExceptionDetectionParameters,  // first, second
  kApmPitchShift,
  kApmFileQueueClear,
  kApmFileAudioActive,       // read only
  // Read only: the echo canceller's instant metrics and delay figures.
  kApmEchoMetricsInstant,    // ERL, ERLE
  kApmEchoMetricsInstant2,   // RERL, A_NLP
  kApmEchoDelayMetrics,      // median, standard deviation; ReadFloat: the poor-delay fraction
};

class ProcessingModule {
 public:
  virtual ~ProcessingModule() {}
  // 0 on success.
  virtual int Configure(ProcessingSetting setting, int value, int value2) = 0;
  virtual int ConfigureFloat(ProcessingSetting, float) { return -1; }
  // The setting's current value(s); 0 when the module answered.
  virtual int Read(ProcessingSetting, int* value, int* value2) const {
    (void)value;
    (void)value2;
    return -1;
  }
  virtual int ReadFloat(ProcessingSetting, float*) const { return -1; }
  // The module's debug recording of its input and output into fileName.
  virtual int StartDebugRecording(const char*) { return -1; }
  virtual int StopDebugRecording() { return -1; }

  // Far end: the played mix analysed for echo control, gain control and intelligibility (and
  // counted), kept as the near-end processing's reference, and measured.
  virtual int AnalyzeReverseStream(const AudioFrame&) { return 0; }
  virtual void RecordFarendFrame(const AudioFrame&) {}
  virtual void MeasureFarendLevel(const AudioFrame&) {}
  // The far-end frame balance; the output mixer writes 0 while nothing plays.
  virtual void SetFarendFrameCount(int) {}
  // Whether the intelligibility enhancer runs.
  virtual bool IntelligibilityEnhancerRuns() const { return false; }
  // Loudness at a measuring point.
  enum LoudnessPoint : int { kNearIn = 0, kNearOut = 1, kEncoderIn = 2, kFarIn = 3 };
  virtual int Loudness(LoudnessPoint) const { return 0; }
  // The exception detector's input from the far end: the file-audio bit of a received frame.
  virtual void SetFarendFileAudio(uint8_t) {}

  // Near end, the captured block: processed in place (0 on success), then the file-audio stage
  // that mixes queued file audio into it. The first two header bytes of a sent packet come
  // from here: the level estimator's value with the file-audio flag in bit 0, and the second
  // noise suppressor's value.
  virtual int ProcessCaptureStream(AudioFrame&) { return 0; }
  virtual void ProcessFileAudio(AudioFrame&) {}
  // Near end, the stream figures each captured block is processed with: the capture-to-playout
  // delay in ms, the microphone's analog level (0..255) for the gain control, the echo
  // canceller's clock drift in samples (wanted only while drift compensation is on). 0 when
  // the module took the value.
  virtual int SetStreamDelay(int) { return 0; }
  virtual int SetStreamAnalogLevel(int) { return 0; }
  virtual void SetStreamDrift(int) {}
  // Whether the send codec is stereo: queued file audio is then widened to both channels.
  virtual void SetStereoSend(bool) {}
  // Figures of the last processed block: the delay the module used (ms), the analog level the
  // gain control proposes, the exception detector's value (its event count is consumed by the
  // read), the echo canceller's echo status, and its six-value quality report (ERL, ERLE, poor
  // delays in permille, delay quality in tenths, two NLP averages; 0 when the canceller
  // answered, the outputs left as preset otherwise, apart from the canceller's own fills).
  virtual int StreamDelay() const { return 0; }
  virtual int StreamAnalogLevel() { return 0; }
  virtual int ExceptionValue() { return 0; }
  virtual int EchoValue() const { return 0; }
  virtual int EchoQuality(int (&figures)[6]) {
    (void)figures;
    return -1;
  }
  virtual uint8_t SendHeaderByte0() const { return 0; }
  virtual uint8_t SendHeaderByte1() const { return 0; }
  // The capture checks of the statistics: signal too small, all zero since the last check.
  virtual bool CaptureSignalTooSmall() const { return false; }
  virtual bool CaptureSignalAllZero() { return false; }
  virtual void MeasureLoudness(LoudnessPoint, const AudioFrame&) {}
};

class OutputMixer {
 public:
  virtual ~OutputMixer() {}
  // 0 once stored.
  virtual int SetAudioProcessing(ProcessingModule*) { return -1; }
  virtual int SetStatistics(Statistics*) { return -1; }
  virtual void SetMixerCallback(MixerCallback*) {}
  virtual int SetJitterStatisticsCallback(tavro::media::IJitterStatistics*) { return -1; }
  virtual int StartRecapPlaying() { return -1; }
  virtual int StopRecapPlaying() { return -1; }
  virtual int SetBweEnable(bool) { return -1; }
  virtual int SetRecapFunctionEnable(int) { return -1; }
  virtual int SetVolumeReportEnable(int, int) { return -1; }
  virtual int SetPlayoutVolumeScale(int) { return -1; }
  virtual int SetUserVolume(unsigned, int) { return -1; }
  virtual int SetAudioRouting(int) { return -1; }
  virtual int SetDtxMode(int) { return -1; }
  virtual int SetBinauralMode(bool) { return -1; }
  // uid 0: every player and the default of new players.
  virtual int SetMinimumPlayoutDelay(unsigned, int) { return -1; }
  virtual int SetMaximumPlayoutDelay(unsigned, int) { return -1; }
  virtual int SetInitialPlayoutDelay(unsigned, int) { return -1; }
  virtual int SetExternalJitterInfo(unsigned, int, bool) { return -1; }
  virtual int GetDelayEstimate(unsigned, int*) { return -1; }
  virtual int GetPlayoutTimestamp(unsigned, uint32_t*) { return -1; }
  virtual int GetNtpTime(unsigned, uint32_t*, uint32_t*) { return -1; }
  virtual int GetLeastRequiredDelay(unsigned, int*) { return -1; }
  virtual int GetLastPacketTime(unsigned, int64_t*) { return -1; }
  // One received frame of user uid, for that user's player (made on the uid's first frame).
  virtual int ReceivePacket(unsigned, const uint8_t*, uint16_t, uint8_t, uint32_t, uint16_t,
                            uint8_t, uint8_t) {
    return -1;
  }
  virtual int UpdatePacketLayout(unsigned, int, int, int) { return 0; }
  // The playout format of the raw playback tap; -1 for what the tap cannot serve.
  virtual int SetRenderRawAudioFormat(int, int, int) { return -1; }
  virtual int SetRenderRawAudioInterval(int) { return -1; }
  // One 10 ms playout block in the device's format.
  virtual int GetMixedPlayoutData(uint32_t, uint8_t, uint8_t, uint32_t, void*, uint32_t&) {
    return -1;
  }
  // The device's step time and sleep plan (AudioTransport has the contract).
  virtual void BeginPlayoutStep(int64_t) {}
  virtual PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>&) { return PlayoutPlan(); }
  // A copy of the last block played out (no samples before the first).
  virtual void GetPlayoutCopy(AudioFrame&) {}

  // Far-end file mixing and effects (no file decoder: starts fail) and binaural positions.
  virtual int StartPlayingFile(const char*, int, bool, bool) { return -1; }
  virtual int StopPlayingFile() { return 0; }
  virtual int PauseFile(bool) { return 0; }
  virtual int SetFileReplace(bool) { return 0; }
  virtual int SetFileVolume(int) { return 0; }
  virtual int GetFileVolume() { return 100; }
  virtual int64_t GetFileDuration() { return 0; }
  virtual int GetFilePosition() { return 0; }
  virtual int SetFilePosition(int) { return -1; }
  virtual int GetFileRemaining() { return -1; }
  virtual int SaveFileState() { return 0; }
  virtual int RestoreFileState() { return 0; }
  virtual int PlayEffect(int, const char*, bool, float, float, float) { return -1; }
  virtual int StopEffect(int) { return 0; }
  virtual int StopAllEffects() { return 0; }
  virtual int PreloadEffect(int, const char*) { return -1; }
  virtual int PauseEffect(int) { return 0; }
  virtual int ResumeEffect(int) { return 0; }
  virtual int PauseAllEffects() { return 0; }
  virtual int ResumeAllEffects() { return 0; }
  virtual float GetEffectsVolume() { return 1.0f; }
  virtual int SetEffectsVolume(float) { return 0; }
  virtual int SetVolumeOfEffect(int, float) { return 0; }
  // pan -1 (left) .. 1 (right), clamped; gain 1 leaves the user's level.
  virtual int SetRemoteVoicePosition(unsigned, float, float) { return -1; }
};

class AudioEngineModuleFactory {
 public:
  virtual ~AudioEngineModuleFactory() {}
  // A device module with no reference taken yet, or null.
  virtual DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* context, int id,
                                           int layer) = 0;
  virtual CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* context, int id) = 0;
  virtual ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* context,
                                             int id) = 0;
  virtual OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* context) = 0;
  // The coding module of one remote user's player, on the player's clock (null: the system's);
  // by default one like the engine's own.
  virtual CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* context,
                                                 unsigned uid, Clock* clock) {
    (void)clock;
    return CreateCodingModule(context, static_cast<int>(uid));
  }
  // The output mixer's conference mixer; by default the real one.
  virtual AudioConferenceMixer* CreateConferenceMixer(tavro::media::MediaEngineContext* context,
                                                      int id);
};

// Replaces the process-wide factory (null: the built-in one); the factory is never deleted.
void SetAudioEngineModuleFactory(AudioEngineModuleFactory* factory);
AudioEngineModuleFactory* GetAudioEngineModuleFactory();

}  // namespace che
}  // namespace TavroRTC
