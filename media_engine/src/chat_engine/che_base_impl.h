// The core of the audio engine: the modules every audio operation shares (device module,
// near-end and far-end processing, the sending coding module, the output mixer, the process
// thread "EngineMonitorThread", the statistics), the ChEBase control operations, and the
// callbacks through which the device module, the coding module and the output mixer reach the
// engine.
//
// Locks: the API lock serialises the control operations (Init, Terminate, start and stop,
// device selection); the callback lock guards the observer, the transports, the jitter
// statistics callback, the receive entries' drop counters and the send side's packet buffer,
// packing settings and local level report settings; the capture raw lock guards the capture raw
// handler, and the capture thread holds it across the host's raw call (the host must not call
// back into the engine's capture settings from there); Statistics has its own. Where two meet the
// API lock is taken first. Device callbacks come on the device module's threads and never
// take the API lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_modules.h"
#include "chat_engine/decoded_audio_source.h"
#include "chat_engine/packet_assembler.h"
#include "chat_engine/raw_audio_handler.h"
#include "chat_engine/statistics.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/process_thread.h"

namespace tavro {
namespace media {
class IAudioTransport;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class AudioFileWriter;
class ChEBaseTestImpl;
class AudioFrame;
class AudioLevel;
class Int16RingBuffer;
class ICMFile;
class PushResampler;
class RTPFragmentationHeader;

// The modules and identity shared by every part of the engine.
class ChESharedData {
 public:
  explicit ChESharedData(const Config& config);
  virtual ~ChESharedData();

  int instanceId() const { return instanceId_; }
  // instance id x 65536 + 99: engine-wide trace lines.
  int engineTraceId() const { return instanceId_ * 65536 + 99; }
  tavro::media::MediaEngineContext* context() const { return context_; }
  Statistics& statistics() { return statistics_; }
  CriticalSectionWrapper* apiLock() { return apiLock_.get(); }
  che::DeviceModule* deviceModule() { return deviceModule_; }
  che::CodingModule* codingModule() { return codingModule_.get(); }
  che::OutputMixer* outputMixer() { return outputMixer_.get(); }
  che::ProcessingModule* nearEnd() { return nearEnd_.get(); }
  che::ProcessingModule* farEnd() { return farEnd_.get(); }
  int deviceLayer() const { return deviceLayer_; }
  ICMFile* localRecordingSink() { return localSink_; }
  // Replaces the device module for another layer; -1 (nothing changed) when none can be made.
  int ChangeDeviceLayer(int layer);

 protected:
  tavro::media::MediaEngineContext* context_;
  const int instanceId_;
  std::unique_ptr<CriticalSectionWrapper> apiLock_;
  Statistics statistics_;
  std::unique_ptr<che::ProcessingModule> nearEnd_;
  std::unique_ptr<che::ProcessingModule> farEnd_;
  ProcessThread* processThread_ = nullptr;
  int deviceLayer_ = 0;
  che::DeviceModule* deviceModule_ = nullptr;  // one reference held
  std::unique_ptr<che::CodingModule> codingModule_;
  std::unique_ptr<che::OutputMixer> outputMixer_;
  ICMFile* localSink_ = nullptr;  // the registered file observer's uid-0 sink, not owned
};

// A file that can stand in for the captured signal. No decoder is part of this engine, so none
// is ever made and the engine's capture file source stays null.
class CaptureFileSource : public DecodedAudioSource {
 public:
  virtual bool Open(bool enable) = 0;
};

class ChEBaseImpl : public ChESharedData,
                    public ChEBase,
                    public che::AudioTransport,
                    public che::DeviceEventCallback,
                    public che::MixerCallback,
                    public che::Transport,
                    public che::EncodedAudioCallback,
                    public che::VADCallback {
 public:
  explicit ChEBaseImpl(const Config& config);
  ~ChEBaseImpl() override;

  // ChEBase
  int RegisterAudioEngineObserver(AudioEngineObserver& observer) override;
  int DeRegisterAudioEngineObserver() override;
  int Init(bool flag = false) override;
  int Terminate() override;
  int StartReceive() override;
  int StopReceive() override;
  int StartPlayout() override;
  int StopPlayout() override;
  int StartSend() override;
  int StopSend() override;
  int QueryLoudspeakerStatus(int& route) override;
  int SetDualChannelProcessing(bool enabled) override;
  int InitTestADM(bool playout) override;
  void TerminateTest() override;
  int StartTestSend(int mode) override;
  int StopTestSend() override;
  int StartTestPlayout(const char* fileName, int bitrate) override;
  int StopTestPlayout(bool stopFile) override;
  int GetVersion(char version[kVersionMaxMessageSize]) override;
  int LastError() override;
  int SetOnHoldStatus(bool enable, int mode) override;
  int GetOnHoldStatus(bool& enabled, int& mode) override;
  int StartRecapPlaying() override;
  int StopRecapPlaying() override;
  int ResetSendCodecState() override;
  int SetBweEnable(bool enable) override;
  int SetRecapFunctionEnable(int interval) override;
  int SetVolumeReportEnable(int intervalMs) override;
  int EnableCaptureFileSource(bool enable) override;
  int StartTestTransportRecording(const char* fileName, int rate, int samplesPerBlock) override;
  int StopTestTransportRecording() override;
  int SetPlayoutVolumeScale(int percent) override;
  int SetUserVolume(unsigned int uid, int percent) override;
  int SetCaptureRawAudioFormat(int sampleRate, int channels, int mode) override;
  int SetCaptureRawAudioInterval(int samplesPerCall) override;
  int SetRenderRawAudioFormat(int sampleRate, int channels, int mode) override;
  int SetRenderRawAudioInterval(int samplesPerCall) override;
  int SetMixedRawAudioFormat(int sampleRate, int samplesPerCall) override;
  int SetBinauralMode(int mode) override;
  int SetPacketInterleave(int framesPerPacket, int repeatedFrames) override;
  int SetNetEQPlayoutMode(int mode) override;
  int GetNetEQPlayoutMode(int& mode) override;
  int SetNetEQMaximumPlayoutDelay(unsigned int uid, int delayMs) override;
  int SetNetEQMinimumPlayoutDelay(unsigned int uid, int delayMs) override;
  int SetAudioRouting(int routing) override;
  int SetExternalJitterInfo(unsigned int uid, int delayMs, bool flag) override;
  int SetLocalVolumeReportSuspended(bool suspended) override;
  int SetDtxMode(int mode) override;
  int SetSendCodecRate(int bitrate) override;
  int SetMuteOutput(bool mute) override;
  int SetTestPlayoutDevice(const char* name) override;
  int SetTestRecordingDevice(const char* name) override;
  int GetPlayoutTimestampForUser(unsigned int uid, uint32_t& timestamp) override;
  int registerJitterStatisticsCallBack(tavro::media::IJitterStatistics& callback) override;
  int deRegisterJitterStatisticsCallBack() override;
  int StartRenderFarendAudioFile(const char* path, int cycle, bool publish,
                                 bool replace) override;
  int StopRenderFarendAudioFile() override;
  int PauseRenderFarendAudioFile(bool pause) override;
  int SetFarendAudioFileReplace(bool replace) override;
  int SetFarendAudioFileVolume(int percent) override;
  int GetFarendAudioFileVolume() override;
  int64_t GetFarendAudioFileDuration() override;
  int GetFarendAudioFilePosition() override;
  int SetFarendAudioFilePosition(int ms) override;
  int GetFarendAudioFileRemaining() override;
  int SaveFarendAudioFileState() override;
  int RestoreFarendAudioFileState() override;
  int PlayEffect(int soundId, const char* filePath, bool loop, float pitch, float pan,
                 float gain) override;
  int StopEffect(int soundId) override;
  int StopAllEffects() override;
  int PreloadEffect(int soundId, const char* filePath) override;
  int UnloadEffect(int soundId) override;
  int PauseEffect(int soundId) override;
  int ResumeEffect(int soundId) override;
  int PauseAllEffects() override;
  int ResumeAllEffects() override;
  float GetEffectsVolume() override;
  int SetEffectsVolume(float volume) override;
  int SetVolumeOfEffect(int soundId, float volume) override;
  int SetRemoteVoicePosition(unsigned int uid, float pan, float gain) override;
  int StartAudioRecording(const char* fileName, int quality) override;
  int StopAudioRecording() override;
  int StartNearendAudioRecording(const char* fileName) override;
  int StopNearendAudioRecording() override;
  int StartFarendAudioRecording(const char* fileName) override;
  int StopFarendAudioRecording() override;

  // Conversation recording feeds and pump (the capture and playout paths call them).
  int FeedFarendRecording(const int16_t* data, int samplesPerChannel, int channels);
  int FeedNearendRecording(const int16_t* data, int samples);
  int RecordConversation();
  // The next 10 ms of the capture file source in (rate, channels) into out; -1 when there is no
  // source (always here: no file decoder is part of this engine, so none is ever made).
  int ReadCaptureFile(int channels, int rate, int16_t* out);

  // The sink of encoded audio (ChENetwork): -1 with 8088 when one is set.
  int RegisterEngineTransport(tavro::media::IAudioTransport& transport);
  // 0; 8088 at level 2 when none is set.
  int DeRegisterEngineTransport();
  // The packet transport that takes the send path's packets in place of the engine transport
  // (ChENetwork): -1 with 8088 when one is set.
  int RegisterExternalTransport(che::Transport& transport);
  // 0; 8088 at level 2 when none is set.
  int DeRegisterExternalTransport();
  // The receive entry (ChENetwork): checks, then the output mixer's player of uid.
  int ReceiveRawPacket(unsigned int uid, const uint8_t* data, uint16_t length, int payloadType,
                        uint32_t timestamp, uint16_t sequence);
  // The RTP and RTCP entries (ChENetwork): received audio travels as raw packets, so an RTP
  // packet is only checked; an RTCP packet then refreshes the playout timestamp.
  int ReceiveRtpPacket(const void* data, size_t length);
  int ReceiveRtcpPacket(const void* data, size_t length);
  // The engine coding module's playout timestamp less the device's playout delay, kept as the
  // RTCP playout timestamp (rtcp) or the playout timestamp, with the delay; -1 with 9033 and
  // the previous values kept when either cannot be read.
  int UpdatePlayoutTimestamp(bool rtcp);
  uint32_t playoutTimestamp() const { return playoutTimestamp_.load(); }
  uint32_t rtcpPlayoutTimestamp() const { return rtcpPlayoutTimestamp_.load(); }
  uint16_t playoutDelayMs() const { return playoutDelayMs_.load(); }

  // che::AudioTransport
  int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                           int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                           uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples,
                           uint32_t& nSamplesOut) override;
  int32_t PushLoopbackData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec) override;
  int32_t OnReserved() override { return 0; }
  // The device's step time and sleep plan go to the output mixer, which knows the users.
  void BeginPlayoutStep(int64_t stepUs) override;
  PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) override;

  // che::DeviceEventCallback
  void OnErrorIsReported(int error) override;
  void OnWarningIsReported(int warning) override;
  void OnDeviceListChange() override;
  void OnReservedEvent() override {}
  void OnDeviceStalled(int value) override;
  void OnDeviceNotify(int code, int value) override;
  void OnDeviceSampleRate(int code, int rate) override;
  void OnAudioRoutingChanged(int route) override;
  void OnAudioInterruption(bool interrupted, int flag) override;
  void OnDeviceWarning(int warning) override;
  void OnDeviceError(int error) override;
  void OnDeviceAbnormal() override;

  // che::MixerCallback
  void OnMixingFinished() override;
  void OnMixerEffectFinished(int effectId) override;
  void OnPlayerStarted() override;
  void OnPlayerStopped() override;

  // che::Transport: to the registered external transport (-1 without one, or for its negative
  // result); under the callback lock, so a registration never changes under a send.
  int SendPacket(int channel, const che::RtpPacket& packet) override;
  int SendRTCPPacket(int channel, const void* data, size_t length) override;

  // che::EncodedAudioCallback, che::VADCallback: the send path's entries.
  int32_t SendData(int frameType, uint8_t payloadType, uint32_t timestamp,
                   const uint8_t* payload, uint16_t length,
                   const RTPFragmentationHeader* fragmentation) override;
  int32_t OnEncodedFrameType(int frameType) override;

  bool receiving() const { return receiving_; }

 private:
  // Send path, on the capture thread (the payload buffer and the send bookkeeping under the
  // callback lock in SendData).
  void ProcessCapturedBlock(const int16_t* samples, uint32_t nSamples, uint8_t nChannels,
                            uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift,
                            uint32_t currentMicLevel, uint32_t& newMicLevel);
  // false when the block is to be dropped (failed tap or refused format); suffix names the tap.
  bool CaptureRawTap(const char* suffix);
  uint32_t ProcessNearendDataWithAPM(const int16_t* samples, uint32_t samplesPerSec,
                                     uint8_t nChannels, uint32_t samplesPerChannel,
                                     uint32_t totalDelayMS, int32_t clockDrift,
                                     uint32_t currentMicLevel);
  // Status words 11-16, 21 and 27 from the near-end instance after a processed block; 1051 to
  // the observer when the exception detector's value rises above 1024.
  void NearendStatusWords();
  int GenerateRecordFrame(const int16_t* samples, uint32_t samplesPerChannel, uint8_t nChannels,
                          uint32_t samplesPerSec);
  int EncodeAndSend();
  void CaptureStatistics(bool encodeInMeasured);
  // One side's feed: block (rate = samplesPerChannel x 100) to 320 samples of 32 kHz mono.
  int FeedRecording(Int16RingBuffer* ring, PushResampler& resampler, const int16_t* data,
                    int samplesPerChannel, int channels);
  enum RecordingSide { kConversation, kNearend, kFarend };
  int StartRecording(RecordingSide side, const char* fileName, int quality);
  int StopRecording(RecordingSide side);
  // The mixed raw tap of one 320-sample conversation block; false when its format is refused.
  bool MixedRawTap(const int16_t* sum);
  // Capture step: the placeholder conversation writer and rings for the mixed tap.
  void EnsureConversationForTap();
  int32_t SendREDData(uint32_t timestamp, const uint8_t* payload, uint16_t length,
                      const RTPFragmentationHeader* fragmentation);
  // The built packet (length bytes of the payload buffer) to the engine transport; 0 when none
  // is registered (the send counts as done).
  int32_t HandOverPacket(uint16_t length, int payloadFlags, int packetKind, uint32_t timestamp,
                         uint16_t sequence);

  bool CheckInitialized(const char* name);
  // Records 8003 for an operation this engine does not have and traces it at `level`: error for
  // a caller that should not have asked, lower where every call of a receive-only engine asks.
  int NotSupported(const char* name, TraceLevel level = kTraceError);
  int32_t InitADM();
  int32_t InitAPM();
  int32_t InitACMAndRtpRtcp();
  int32_t TerminateInternal();
  int32_t StopSendLocked();
  int32_t StopPlayoutLocked();
  void ReportEngineError(int code);
  void DeviceListChangeFor(bool recording);
  // The cached frame length follows the codec table's row of payloadType (comfort noise keeps
  // it).
  void LookUpFrameLength(int payloadType);
  void PlayoutStatistics();
  // Counts a packet refused for what its sender put in it; true when its line is due (once per
  // burst), with the counts in since and total. Takes the callback lock.
  bool CountDrop(DropCounter& drops, uint64_t& since, uint64_t& total);
  // Records error for a refused packet, with message and the counts traced when a line is due.
  void RefusePacket(DropCounter& drops, int32_t error, const char* message);

  AudioEngineObserver* observer_ = nullptr;
  std::unique_ptr<CriticalSectionWrapper> callbackLock_;
  std::unique_ptr<CriticalSectionWrapper> recordingLock_;
  che::Transport* externalTransport_ = nullptr;
  tavro::media::IAudioTransport* engineTransport_ = nullptr;
  tavro::media::IJitterStatistics* jitterCallback_ = nullptr;
  bool receiving_ = false;
  bool playing_ = false;
  bool sending_ = false;
  bool playoutWanted_ = false;
  bool recordingWanted_ = false;
  bool holdPlayout_ = false;
  bool holdSend_ = false;
  bool dualChannelProcessing_ = false;
  // Set by the API, read by every playout block.
  std::atomic<bool> muteOutput_{false};
  int localLevelReportInterval_ = -1;
  bool localLevelReportSuspended_ = false;
  std::string testPlayoutDevice_;
  std::string testRecordingDevice_;
  PacketAssembler assembler_;
  PacketAssembler assembler2_;

  // Send path (capture thread, except where marked).
  std::unique_ptr<AudioFrame> recordFrame_;
  std::atomic<uint32_t> sendTimestamp_{0};  // also reset from the controlling thread
  bool stereoSend_ = false;
  std::unique_ptr<PushResampler> captureResampler_;
  std::vector<int16_t> monoScratch_;
  std::unique_ptr<RawAudioHandler> captureRaw_;  // captureRawLock_ (settings and the tap)
  std::unique_ptr<CriticalSectionWrapper> captureRawLock_;
  uint8_t payload_[2048] = {};  // callback lock
  int framesPerPacket_ = 1;     // callback lock
  int repeatedFrames_ = 0;      // callback lock
  uint32_t lastSentTimestamp_ = 0;
  uint8_t lastSentPayloadType_ = 0;
  bool speech_ = true;  // callback lock
  std::unique_ptr<AudioLevel> levelMeter_;
  int smoothedLevel_ = 0;
  int levelFrameCount_ = 0;
  // The one entry of the local speaker-level report: uid 0, the smoothed level (callback lock).
  tavro::media::IJitterStatistics::SpeakerInfo localSpeaker_{0, 0};
  uint16_t lastAnalogLevel_ = 0;
  int lastDeviceLevel_ = 0;
  int captureCount_ = 0;
  std::atomic<int> emptyFrames_{0};
  std::atomic<int> encodedFrames_{0};
  int captureCountAtLastLog_ = 0;
  int64_t captureStartMs_ = 0;
  // Conversation recording. The writer lock guards the three writers and the mixed raw tap; the
  // pump (playout thread) writes the files under it and start/stop (API threads) only swap
  // writers under it, opening and closing outside. The recording lock guards the two rings and
  // resamplers, shared by the capture and playout threads, and the capture file source's block;
  // it is never held across file I/O.
  // Order: writer lock, then recording lock.
  std::unique_ptr<CriticalSectionWrapper> writerLock_;
  std::unique_ptr<AudioFileWriter> conversationWriter_;
  std::unique_ptr<AudioFileWriter> nearendWriter_;
  std::unique_ptr<AudioFileWriter> farendWriter_;
  std::unique_ptr<Int16RingBuffer> farendRing_;
  std::unique_ptr<Int16RingBuffer> nearendRing_;
  std::unique_ptr<PushResampler> nearendResampler_;
  std::unique_ptr<PushResampler> farendResampler_;
  // The pump's 320-sample blocks of each side (writer lock), made on first use.
  std::unique_ptr<int16_t[]> nearendBlock_;
  std::unique_ptr<int16_t[]> farendBlock_;
  std::unique_ptr<RawAudioHandler> mixedRaw_;  // the mixed raw stream (writer lock)
  std::unique_ptr<PushResampler> mixedResampler_;
  std::atomic<bool> conversationActive_{false};
  std::atomic<bool> nearendActive_{false};
  std::atomic<bool> farendActive_{false};
  std::unique_ptr<AudioFrame> playoutCopy_;  // playout thread
  // The capture file source, its 10 ms block (made when the source is enabled) and resampler
  // (recording lock).
  std::unique_ptr<CaptureFileSource> captureFileSource_;  // always null here
  std::unique_ptr<int16_t[]> captureFileBuffer_;
  std::unique_ptr<PushResampler> captureFileResampler_;
  // The device test bench (API lock).
  std::unique_ptr<ChEBaseTestImpl> testTransport_;
  bool testPlayoutActive_ = false;
  bool testSendActive_ = false;
  bool playoutRunning_ = false;
  bool recordingRunning_ = false;
  std::vector<int16_t> loopback_;
  int loopbackFill_ = 0;
  int loopbackRate_ = 44100;
  int loopbackChannels_ = 2;
  bool loopbackReady_ = false;

  // Receive and playout path. The cached payload type and frame length are shared by all uids
  // and change only when the payload type does.
  uint8_t cachedPayloadType_ = 255;
  uint16_t cachedFrameLength_ = 640;
  int playoutCount_ = 0;         // playout thread only
  int playoutCountAtLastLog_ = 0;
  int64_t playoutStatisticsTime_ = 0;  // monotonic ms; construction time, then each check
  int playoutTimeMs_ = 0;
  // Results of UpdatePlayoutTimestamp (the RTCP thread writes, any thread reads).
  std::atomic<uint32_t> playoutTimestamp_{0};
  std::atomic<uint32_t> rtcpPlayoutTimestamp_{0};
  std::atomic<uint16_t> playoutDelayMs_{0};
  // Packets the receive entries refused, a counter for each line (callback lock).
  DropCounter rawLengthDrops_;
  DropCounter rawPayloadDrops_;
  DropCounter rtpLengthDrops_;
  DropCounter rtcpLengthDrops_;
};

}  // namespace TavroRTC
